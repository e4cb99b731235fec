// vlog.cpp

#include "vlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

// Rotation limit in bytes, shared by every log file; SetLogSize accepts only 1000000 or more.
std::atomic<int64_t> g_nLogSize{5000000};

namespace {

std::atomic<VLogger*> g_pLogger{nullptr};

constexpr int64_t kMinLogSize = 1000000;
constexpr size_t kMaxPath = 127;
constexpr size_t kTextSize = 1023;         // formatted texts: at most 1022 characters
constexpr size_t kDefaultTextSize = 1053;  // LogDefault: at most 1052
constexpr size_t kLevelledSize = 1024;     // "|L| TAG text": at most 1023
constexpr size_t kLineSize = 1023;         // final line with its time: at most 1022

char LevelLetter(int level) {
  switch (level) {
    case VLOG_NONE:
      return '\0';
    case VLOG_FATAL:
      return 'F';
    case VLOG_ERROR:
      return 'E';
    case VLOG_WARN:
      return 'W';
    case VLOG_DEBUG:
      return 'D';
    case VLOG_TRACE:
      return 'T';
    default:
      // Any level not listed here is tagged 'I'.
      return 'I';
  }
}

}  // namespace

VLogfile::VLogfile(std::string path) : m_strPath(std::move(path)) {}

VLogfile::~VLogfile() {
  if (m_fp) fclose(m_fp);
}

int VLogfile::WriteLog(const char* text, int length, bool close) {
  CMutextGuard guard(m_mutFile);
  if (m_fp == nullptr && text != nullptr && length > 0) {
    // Opened lazily in append mode with close-on-exec; a failed open is tried again on the next
    // write.
    m_fp = fopen(m_strPath.c_str(), "ae");
    if (m_fp == nullptr) {
      printf("fopen(%s) fail.\n", m_strPath.c_str());
    } else {
      struct stat st;
      // Starting from the file's current size makes the limit count what earlier runs left in it.
      m_nBytes = fstat(fileno(m_fp), &st) == 0 ? st.st_size : 0;
    }
  }
  // Also reached when the open failed, reported as -1.
  if (text == nullptr || length <= 0 || m_fp == nullptr) {
    printf("writelog fd is null or string size is %d\n", length);
    return -1;
  }

  const size_t written = fwrite(text, 1, static_cast<size_t>(length), m_fp);
  int result = static_cast<int>(written);
  if (written < static_cast<size_t>(length)) {
    printf("writelog return size is %ld (original size %d)\n", static_cast<long>(written), length);
    result = -1;
  }
  // The bytes of a short write still count toward rotation.
  m_nBytes += static_cast<int64_t>(written);
  // Each write is flushed so that a crash loses no line already logged.
  fflush(m_fp);

  // Example: with the 5000000 limit, a write that brings the count to 5000100 rotates; the next
  // write opens a new file and takes its size afresh.
  if (m_nBytes >= g_nLogSize) Rotate();
  // m_fp may already be null here after a rotation.
  if (close && m_fp) {
    fclose(m_fp);
    m_fp = nullptr;
  }
  return result;
}

// Moves the file to its ".1" name; the next write opens a new file. When the rename fails the
// file stays, its count stays above the limit, and the next write tries again.
void VLogfile::Rotate() {
  fclose(m_fp);
  m_fp = nullptr;
  const std::string old = m_strPath + ".1";
  // Any earlier ".1" file is removed first, so only one old generation is kept.
  remove(old.c_str());
  rename(m_strPath.c_str(), old.c_str());
}

VLogger::VLogger(const char* program, const char* default_file)
    : m_strDefaultFile(default_file ? default_file : "") {
  const std::string name = program ? program : "";
  // Example: program "agent" gives "agent_fatal.log", "agent_error.log" and "agent_warn.log",
  // placed in the log directory by FindFile.
  m_strFatalFile = name + "_fatal.log";
  m_strErrorFile = name + "_error.log";
  m_strWarnFile = name + "_warn.log";
}

VLogger::~VLogger() = default;

bool VLogger::SetLevel(int level) {
  // A level outside VLOG_FATAL..VLOG_TRACE leaves the current level and returns false.
  if (level < VLOG_FATAL || level > VLOG_TRACE) return false;
  m_nLevel = level;
  return true;
}

void VLogger::SetLogDir(const char* dir) {
  if (dir == nullptr || *dir == '\0') return;
  CMutextGuard guard(m_mutFiles);
  // The directory is joined to file names with no separator added, so it must end with its own
  // '/'.
  m_strLogDir = dir;
}

std::string VLogger::GetLogDir() const {
  CMutextGuard guard(m_mutFiles);
  return m_strLogDir;
}

// The file of log directory + name, created on first use; nullptr when the path is too long.
VLogfile* VLogger::FindFile(const char* file) {
  CMutextGuard guard(m_mutFiles);
  if (!guard.Locked()) return nullptr;
  std::string path = m_strLogDir + file;
  // Example: a 120-character directory with a 10-character name gives 130 characters, above the
  // 127 limit, and the message is dropped.
  if (path.size() > kMaxPath) return nullptr;
  auto it = m_mapFiles.find(path);
  if (it == m_mapFiles.end()) {
    auto logfile = std::make_unique<VLogfile>(path);
    // Files are never removed from the map while the logger lives, so the returned pointer stays
    // usable after the lock is released.
    it = m_mapFiles.emplace(std::move(path), std::move(logfile)).first;
  }
  return it->second.get();
}

void VLogger::Log(time_t when, const char* file, const char* text) {
  if (file == nullptr || text == nullptr || *file == '\0') return;
  VLogfile* logfile = FindFile(file);
  if (logfile == nullptr) return;

  tm local;
  char stamp[32] = "";
  // When the time cannot be converted, the stamp stays empty and the line starts with a blank.
  if (localtime_r(&when, &local) != nullptr) {
    strftime(stamp, sizeof(stamp), "%y/%m/%d %H:%M:%S", &local);
  }
  char line[kLineSize];
  int length = snprintf(line, sizeof(line), "%s %s", stamp, text);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof(line)) {
    // Cut to the limit; the cut line still ends with a line end.
    length = static_cast<int>(sizeof(line) - 1);
    // Example: a 1500-character text leaves length 1022, so line[1021] becomes '\n' and line[1022]
    // keeps snprintf's terminator.
    line[length - 1] = '\n';
  }
  if (logfile->WriteLog(line, length, m_bCloseAfterWrite) < 0) {
    printf("WriteLog failed (%s)\n", line);
  }
}

void VLogger::LogLevelText(const char* file, int level, const char* tag, const char* text) {
  if (text == nullptr) return;
  const time_t now = time(nullptr);
  const char letter = LevelLetter(level);
  if (tag == nullptr) tag = "";

  char line[kLevelledSize];
  if (letter != '\0') {
    snprintf(line, sizeof(line), "|%c| %s %s", letter, tag, text);
  } else {
    snprintf(line, sizeof(line), "%s %s", tag, text);
  }
  // VLOG_NONE lines go to the file whatever the level, without a letter.
  if (m_nLevel >= level || level == VLOG_NONE) Log(now, file, line);

  const std::string* copy = level == VLOG_FATAL   ? &m_strFatalFile
                            : level == VLOG_ERROR ? &m_strErrorFile
                            : level == VLOG_WARN  ? &m_strWarnFile
                                                  : nullptr;
  // Fatal, error and warning lines also go to their own file even when the level filter kept them
  // out of the main file.
  if (copy) Log(now, copy->c_str(), line);
}

void VLogger::LogLevel(const char* file, int level, const char* tag, const char* format, ...) {
  // Filtering before formatting saves the vsnprintf for lines that would not be written; unlike
  // LogLevelText, VLOG_NONE is refused here.
  if (level == VLOG_NONE || level > m_nLevel || format == nullptr) return;
  char text[kTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  LogLevelText(file, level, tag, text);
}

void VLogger::LogFormatted(const char* file, size_t text_size, const char* format, va_list args) {
  if (format == nullptr) return;
  // An empty default file name makes Log drop the text.
  if (file == nullptr) file = m_strDefaultFile.c_str();
  char text[kDefaultTextSize];
  // The smaller of the caller's size and the buffer bounds the text: 1022 characters for
  // kTextSize, 1052 for LogDefault.
  vsnprintf(text, std::min(text_size, sizeof(text)), format, args);
  Log(time(nullptr), file, text);
}

void VLogger::LogFile(const char* file, const char* format, ...) {
  if (file == nullptr) return;
  va_list args;
  va_start(args, format);
  LogFormatted(file, kTextSize, format, args);
  va_end(args);
}

void VLogger::LogDefault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogFormatted(nullptr, kDefaultTextSize, format, args);
  va_end(args);
}

VLogger* CreateLogger(const char* program, const char* default_file) {
  VLogger* existing = g_pLogger;
  if (existing) return existing;
  auto* created = new VLogger(program, default_file);
  // When two threads create at once only one pointer is published; the loser deletes its own
  // logger and returns the winner.
  if (!g_pLogger.compare_exchange_strong(existing, created)) {
    delete created;
    return existing;
  }
  return created;
}

VLogger* GetLogger() { return g_pLogger; }

// Clears the pointer before deleting, so later calls to the free functions find no logger.
void DestroyLogger() { delete g_pLogger.exchange(nullptr); }

void LogToFile(const char* file, const char* format, ...) {
  VLogger* logger = g_pLogger;
  if (logger == nullptr || file == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->LogFormatted(file, kTextSize, format, args);
  va_end(args);
}

void LogText(const char* file, const char* text) {
  if (VLogger* logger = g_pLogger) logger->Log(time(nullptr), file, text);
}

void SvcLog(const char* format, ...) {
  VLogger* logger = g_pLogger;
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  // Goes to the default file with the 1022-character limit.
  logger->LogFormatted(nullptr, kTextSize, format, args);
  va_end(args);
}

bool SetLogSize(int64_t bytes) {
  // Smaller limits are refused and the current one is kept.
  if (bytes < kMinLogSize) return false;
  g_nLogSize = bytes;
  return true;
}
