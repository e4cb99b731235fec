// vlog.h
//
// The process-wide logger. VLogger writes text lines to many files in one log directory; each
// file is a VLogfile, created on its first line and kept open. Every line starts with the local
// time ("%y/%m/%d %H:%M:%S" and a blank); levelled lines add "|L| TAG " and are copied, for the
// three most severe levels, into "<program>_fatal.log", "<program>_error.log" and
// "<program>_warn.log". A file that reaches the rotation size (g_nLogSize) is renamed to
// "<path>.1", replacing the previous one, and started afresh.
//
// Texts carry their own "\n". A line is at most 1022 bytes; a longer one is cut and still ends
// in "\n". The path is the log directory immediately followed by the file name (no separator is
// inserted, so a directory ends in "/"); a path longer than 127 characters is refused.
//
// Locking: the table mutex guards the file table and the directory; each file has its own
// mutex for its writes. The two are never held together, so logging is allowed under any other
// lock. Failures are reported on standard output only; logging never stops the program.
//
// The free functions do nothing while no logger exists (before CreateLogger, after
// DestroyLogger).
#ifndef VELMAR_RUNTIME_VLOG_H_
#define VELMAR_RUNTIME_VLOG_H_

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "thread.h"

constexpr int VLOG_NONE = 0;
constexpr int VLOG_FATAL = 1;
constexpr int VLOG_ERROR = 2;
constexpr int VLOG_WARN = 3;
constexpr int VLOG_INFO = 4;
constexpr int VLOG_DEBUG = 5;
constexpr int VLOG_TRACE = 6;

// Rotation size in bytes shared by every log file; 5000000 at start.
extern std::atomic<int64_t> g_nLogSize;

class VLogfile {
 public:
  explicit VLogfile(std::string path);
  virtual ~VLogfile();  // closes the stream

  VLogfile(const VLogfile&) = delete;
  VLogfile& operator=(const VLogfile&) = delete;

  // Appends one line (opening the file when closed), rotates the file once it has reached
  // g_nLogSize, and closes it afterwards when close is set. Returns the bytes written or -1.
  int WriteLog(const char* text, int length, bool close);

 private:
  void Rotate();

  int64_t m_nBytes = 0;
  std::string m_strPath;
  FILE* m_fp = nullptr;
  CMutext m_mutFile;
};

class VLogger {
 public:
  VLogger(const char* program, const char* default_file);
  virtual ~VLogger();

  VLogger(const VLogger&) = delete;
  VLogger& operator=(const VLogger&) = delete;

  // The levelled line: nothing when level is 0 or above the current level.
  void LogLevel(const char* file, int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The levelled line for a prepared text: written to file when the current level is at least
  // level or level is 0; levels 1 to 3 are also copied to the fatal, error or warn file.
  void LogLevelText(const char* file, int level, const char* tag, const char* text);
  // Unlevelled lines to a named file and to the default file (nothing when it is empty).
  void LogFile(const char* file, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogDefault(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "<time> <text>" to file; both must be given, an empty file name writes nothing.
  void Log(time_t when, const char* file, const char* text);

  bool SetLevel(int level);  // accepts 1 to 6
  int GetLevel() const { return m_nLevel; }
  void SetLogDir(const char* dir);  // an empty text changes nothing
  std::string GetLogDir() const;
  int64_t GetLogSize() const { return g_nLogSize; }

 private:
  friend void LogToFile(const char* file, const char* format, ...);
  friend void SvcLog(const char* format, ...);

  VLogfile* FindFile(const char* file);
  // Formats into a text of at most text_size - 1 characters and writes it to file (the
  // default file when file is nullptr).
  void LogFormatted(const char* file, size_t text_size, const char* format, va_list args);

  std::atomic<int> m_nLevel{VLOG_INFO};
  std::string m_strLogDir = "./";
  std::string m_strDefaultFile;
  std::string m_strFatalFile;
  std::string m_strErrorFile;
  std::string m_strWarnFile;
  std::map<std::string, std::unique_ptr<VLogfile>> m_mapFiles;
  mutable CMutext m_mutFiles;
  bool m_bCloseAfterWrite = false;
};

// Creates the logger once (later calls return the existing one).
VLogger* CreateLogger(const char* program, const char* default_file);
VLogger* GetLogger();  // nullptr while none exists
void DestroyLogger();

// Unlevelled line to a named file.
void LogToFile(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Unlevelled prepared text to a named file.
void LogText(const char* file, const char* text);
// Unlevelled line to the service log, the logger's default file.
void SvcLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Values below 1000000 are ignored (false); others become g_nLogSize.
bool SetLogSize(int64_t bytes);

#endif  // VELMAR_RUNTIME_VLOG_H_
