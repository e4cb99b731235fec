// dberror.cpp
#include "dberror.h"

#include <fcntl.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "safeprintf.h"
#include "velstrncpy.h"

namespace {

// An atomic pointer, so one thread can set the sink while others read it without a lock.
std::atomic<CDbErrorSink*> g_pDbErrorSink{nullptr};

// Closes the descriptor when the scope ends.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd >= 0) close(fd);
  }
};

// The first diagnostic record of the statement (or connection) of a failed call.
struct DriverMessage {
  SQLINTEGER native = 0;
  char text[256] = {};
};

// Reads the first diagnostic record through SQLError, looking at the statement when it is given
// and otherwise at the connection. A failed read returns native 0 and an empty text, which
// ReportOdbcError treats as nothing to report.
DriverMessage ReadDriverMessage(SQLHDBC conn, SQLHSTMT stmt) {
  DriverMessage message;
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN rc = SQLError(SQL_NULL_HENV, conn, stmt, state, &message.native,
                                reinterpret_cast<SQLCHAR*>(message.text),
                                static_cast<SQLSMALLINT>(sizeof(message.text)), &length);
  if (!SQL_SUCCEEDED(rc)) return DriverMessage{};
  // Some drivers end their message with a line end; the log line adds its own.
  for (size_t n = strlen(message.text);
       n > 0 && isspace(static_cast<unsigned char>(message.text[n - 1])); --n) {
    message.text[n - 1] = '\0';
  }
  return message;
}

}  // namespace

void SetDbErrorSink(CDbErrorSink* sink) { g_pDbErrorSink.store(sink); }

CDbErrorSink* GetDbErrorSink() { return g_pDbErrorSink.load(); }

void AppendDbLog(const char* file, const char* text) {
  struct stat status;
  if (stat(file, &status) == 0 && status.st_size >= kDbLogRotateBytes) {
    char aside[PATH_MAX];
    // The rename happens only when the ".1" name was formatted with a positive count.
    if (SafeSnprintf(aside, sizeof(aside), "%s.1", file) > 0) rename(file, aside);
  }
  ScopedFd out{open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (out.fd < 0) return;

  // ctime_r ends its text with a newline, which is cut so that the stamp stays on the same line as
  // text; a failed ctime_r leaves the stamp empty ("[] ").
  const time_t now = time(nullptr);
  char when[64] = {};
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  when[strcspn(when, "\n")] = '\0';

  std::string line;
  // No line end is added here: the text brings its own, as the lines of ReportOdbcError and
  // ReportOdbcWarning do.
  line.reserve(strlen(when) + strlen(text) + 3);
  line.append("[").append(when).append("] ").append(text);
  // One write per line, so that lines of different threads do not interleave.
  const ssize_t written = write(out.fd, line.data(), line.size());
  (void)written;
}

void DbReport(const char* text) {
  velfprintf(stderr, "%s", text);
  AppendDbLog(kDbLogFile, text);
}

int ReportOdbcError(SQLHDBC conn, SQLHSTMT stmt, SQLRETURN rc, const char* text, int is_connect,
                    int extra) {
  // Only SQL_SUCCESS skips the driver query; SQL_SUCCESS_WITH_INFO still reads the record.
  if (rc == SQL_SUCCESS) return 0;
  const DriverMessage driver = ReadDriverMessage(conn, stmt);
  if (driver.native == 0 || driver.native == kIgnoredNativeError) return 0;
  if (text == nullptr) text = "";

  char line[4096 + 8];
  // The text is cut at 4095 characters, so the buffer of 4104 holds the brackets, the blank, the
  // line end and the terminator.
  SafeSnprintf(line, sizeof(line), "[%.4095s] \n", text);
  DbReport(line);
  char driver_line[sizeof(driver.text) + 32];
  SafeSnprintf(driver_line, sizeof(driver_line), "%s (errno %d)\n", driver.text,
               static_cast<int>(driver.native));
  DbReport(driver_line);

  CDbErrorSink* sink = g_pDbErrorSink.load();
  if (sink != nullptr) {
    char message[512];
    SafeSnprintf(message, sizeof(message), "%s (errno %d)", driver.text,
                 static_cast<int>(driver.native));
    // Only a connect failure hands over the driver line as the event's detail, and that line keeps
    // its "\n"; a query failure hands over the statement text.
    if (is_connect == 1) {
      sink->AddDbAbnormal(kAbnormalDbConnect, extra, message, driver_line);
    } else {
      sink->AddDbAbnormal(kAbnormalDbQuery, extra, message, text);
    }
  }
  return static_cast<int>(driver.native);
}

void ReportOdbcWarning(SQLHDBC conn, SQLHSTMT stmt, const char* label, const char* text) {
  const DriverMessage driver = ReadDriverMessage(conn, stmt);
  char line[4096 + 64];
  SafeSnprintf(line, sizeof(line), "WARN: %s SQL %.4095s\n", label, text != nullptr ? text : "");
  DbReport(line);
  // The WARN line is written even when the driver gives no record; the driver line follows only
  // when its text is not empty.
  if (driver.text[0] == '\0') return;
  char driver_line[sizeof(driver.text) + 32];
  SafeSnprintf(driver_line, sizeof(driver_line), "%s (errno %d)\n", driver.text,
               static_cast<int>(driver.native));
  DbReport(driver_line);
}
