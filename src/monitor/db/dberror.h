// dberror.h
//
// The database access layer's own log file and its error report.
//
// Every line of the layer goes to standard error and is appended to kDbLogFile in the current
// directory (the agent's work directory) as "[<ctime>] <text>". Each line is one open, one write
// and one close, so lines of different threads follow each other whole; the file is moved
// aside to "<name>.1" once it has reached 5,000,000 bytes.
//
// Database errors with a native error number are also handed to the error sink, which the
// agent points at its self-abnormal event thread. Without a sink the errors are only logged.
#ifndef VELMAR_MONITOR_DBERROR_H_
#define VELMAR_MONITOR_DBERROR_H_

#include <sql.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "safeprintf.h"

inline constexpr char kDbLogFile[] = "vabmgr.log";
inline constexpr int64_t kDbLogRotateBytes = 5000000;

// Self-abnormal event types raised by the layer.
inline constexpr int kAbnormalDbQuery = 12103;    // collection query error
inline constexpr int kAbnormalDbConnect = 12106;  // database connection error

// Native error that the layer treats as no error at all.
inline constexpr SQLINTEGER kIgnoredNativeError = 331841;

// Receives the database errors of every thread; must be safe to call from any thread.
class CDbErrorSink {
 public:
  virtual ~CDbErrorSink() = default;
  // type: kAbnormalDbQuery or kAbnormalDbConnect; text: "<driver message> (errno <native>)";
  // detail: the failing statement, or the logged driver line of a failed connect.
  virtual void AddDbAbnormal(int type, int extra, const char* text, const char* detail) = 0;
};

// Points the layer at a sink (nullptr: errors are only logged). The sink must outlive every
// thread that uses a connection while it is set.
void SetDbErrorSink(CDbErrorSink* sink);
CDbErrorSink* GetDbErrorSink();

// Appends "[<ctime>] <text>" to file, rotating it first when it has reached kDbLogRotateBytes.
// A file that cannot be opened loses the line silently.
void AppendDbLog(const char* file, const char* text);

// Writes text to standard error and appends it to kDbLogFile.
void DbReport(const char* text);

// Formats one line of at most limit - 1 characters; a longer line is cut and still ends in
// "\n".
template <typename... Args>
std::string FormatDbLine(size_t limit, const char* format, Args... args) {
  std::string line(limit, '\0');
  if (SafeSnprintf(line.data(), limit, format, args...) < 0 && limit >= 2) line[limit - 2] = '\n';
  line.resize(strlen(line.c_str()));
  return line;
}

// Reports a failed ODBC call: when the driver gives a native error (other than 0 and
// kIgnoredNativeError), writes "[<text>] " and "<message> (errno <native>)" lines and hands
// the error to the sink (connection error when is_connect is 1, query error otherwise).
// Returns the native error, 0 when rc is 0 or nothing was reported.
int ReportOdbcError(SQLHDBC conn, SQLHSTMT stmt, SQLRETURN rc, const char* text, int is_connect,
                    int extra);

// Logs the driver's warning of a call that returned SQL_SUCCESS_WITH_INFO as
// "WARN: <label> SQL <text>" and "<message> (errno <native>)"; raises no event.
void ReportOdbcWarning(SQLHDBC conn, SQLHSTMT stmt, const char* label, const char* text);

#endif  // VELMAR_MONITOR_DBERROR_H_
