// altiquery_run.cpp
//
// One run of a user query: on the thread's ODBC connection in DB mode, through the isql tool in
// command mode; both end at the monitor's time limit.
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "abcursor.h"
#include "agentinfo.h"
#include "alertmgr.h"
#include "altiquery.h"
#include "cmdmode.h"
#include "cmdmodesql.h"
#include "isqlproc.h"
#include "monhost.h"
#include "monlog.h"
#include "querytext.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// Every message from this file goes to this log file, tagged by step.
constexpr char kQueryLog[] = "alertquerycheck.log";
constexpr char kDbTag[] = "ExcuteQuery";
constexpr char kCmdTag[] = "ExcuteQueryCmd";
constexpr int kStatementSize = 4096;

using SteadyClock = std::chrono::steady_clock;

// The definition's SQL: str1, or str7 when str1 is empty (both bounded by their fields).
std::string SqlOf(const sAlert& a) {
  // strnlen is bounded by the field size, so a field filled to its end without a terminator still
  // yields at most sizeof(str1) bytes and never reads past it.
  const size_t short_length = strnlen(a.str1, sizeof(a.str1));
  if (short_length > 0) return std::string(a.str1, short_length);
  return std::string(a.str7, strnlen(a.str7, sizeof(a.str7)));
}

void AddResult(QueryResults& results, const char* text) {
  sQueryResult result{};
  velstrncpy(result.text, text, sizeof(result.text));
  results.AddTail(result);
}

// The driver's limit in whole seconds, at least 1.
SQLULEN TimeoutSeconds(std::chrono::milliseconds limit) {
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1000 ms gives 1. A
  // limit under 1 ms gives 0, which is raised to 1 below, because an ODBC query timeout of 0 means
  // no limit at all.
  const auto seconds = (limit.count() + 999) / 1000;
  return static_cast<SQLULEN>(std::max<int64_t>(seconds, 1));
}

// True when a failed execution ended at the time limit: the driver says so (HYT00), or the
// statement failed only once the limit had passed (a driver that reports the server's cancel).
bool ExecTimedOut(SQLHSTMT stmt, std::chrono::milliseconds elapsed,
                  std::chrono::milliseconds limit) {
  // Only the first diagnostic record is read. The state buffer holds the five-character SQLSTATE
  // and its terminator, and it is zeroed before the call.
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[256];
  SQLSMALLINT length = 0;
  if (SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message,
                                  sizeof(message), &length)) &&
      strcmp(reinterpret_cast<const char*>(state), "HYT00") == 0) {
    return true;
  }
  // Otherwise elapsed time decides. With a 5000 ms limit, a failure after 5200 ms counts as a
  // timeout and one after 300 ms as a plain failure.
  return elapsed >= limit;
}

}  // namespace

// Chooses the path by mode. Command mode writes the SQL to a file named after the definition's id
// (42 gives "42.sql"), runs it through ExcuteQueryCmd and removes the file. DB mode runs it on the
// given connection. Either way it returns kQueryRan, kQueryTimedOut or kQueryNotRun.
int CAltiQuery::RunQuery(const sAlert& a, CABMgr* connection, QueryResults& results) {
  const std::string sql = SqlOf(a);
  const long long id = static_cast<long long>(a.myid);
  if (IsCommandMode()) {
    char file[64];
    snprintf(file, sizeof(file), "%lld.sql", id);
    const int ran = ExcuteQueryCmd(file, sql.c_str(), results, a.myid);
    const std::string path = CmdModeSqlPath(MonitorHost()->GetWorkDir(), file);
    // The file is removed after every run, whatever its result. An empty path means nothing is
    // removed.
    if (!path.empty()) unlink(path.c_str());
    return ran;
  }
  MonLog(kQueryLog, VLOG_TRACE, "Check", "alertid[%lld] num1 = %f, sql = %s\n", id,
         static_cast<double>(a.num1), a.str7);
  // A null connection leaves the result at kQueryNotRun, and the query is not attempted.
  int ran = kQueryNotRun;
  if (connection == nullptr) {
    MonLog(kQueryLog, VLOG_ERROR, "Check", "alertid[%lld] no database connection\n", id);
  } else {
    ran = ExcuteQuery(connection, sql.c_str(), results);
  }
  MonLog(kQueryLog, VLOG_INFO, "Check", "ExecuteSQL end alertid[%lld] name[%s]  execute success\n",
         id, a.name);
  return ran;
}

// Opens a statement on db, binds column 1 to a text-sized buffer, sets the driver timeout from
// m_limit and executes. On success, the first column of every fetched row becomes one result, in
// fetch order.
int CAltiQuery::ExcuteQuery(CABMgr* db, const char* sql, QueryResults& results) {
  CABCursor cursor(nullptr, kStatementSize);
  // Open reports success as 1. Any other value returns before any binding, timeout or execution.
  if (cursor.Open(db) != 1) {
    MonLog(kQueryLog, VLOG_TRACE, kDbTag, "err: cursor open fail  szSQLQuery[%s]\n", sql);
    return kQueryNotRun;
  }
  int ran = kQueryNotRun;
  if (!cursor.SetQuery(sql)) {
    MonLog(kQueryLog, VLOG_ERROR, kDbTag, "Parse fail [%s]\n", sql);
  } else {
    // Sized to sQueryResult::text so that each fetched value fits the copy in AddResult. It is
    // zero-filled before the first fetch.
    char value[sizeof(sQueryResult::text)] = {};
    cursor.Bind(1, value, sizeof(value));
    // Set before Exec so that the driver enforces the limit on the execution itself. As ODBC
    // expects for integer attributes, the value travels in the pointer argument.
    SQLSetStmtAttr(cursor.GetStmtHandle(), SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(TimeoutSeconds(m_limit)), 0);
    // Taken just before Exec, so the elapsed time passed to ExecTimedOut covers only the
    // execution.
    const auto start = SteadyClock::now();
    if (cursor.Exec() == 1) {
      // A query that gives no row still counts as run, with results left unchanged.
      ran = kQueryRan;
      while (cursor.Fetch() == 1) AddResult(results, value);
      MonLog(kQueryLog, VLOG_TRACE, kDbTag, "ExecuteSQL end szSQLQuery:[%s]  execute success\n",
             sql);
    } else if (ExecTimedOut(cursor.GetStmtHandle(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                SteadyClock::now() - start),
                            m_limit)) {
      ran = kQueryTimedOut;
      MonLog(kQueryLog, VLOG_ERROR, kDbTag, "Execute timeout [%lld ms] [%s]\n",
             static_cast<long long>(m_limit.count()), sql);
    } else {
      MonLog(kQueryLog, VLOG_ERROR, kDbTag, "Execute fail [%s]\n", sql);
    }
  }
  // Both calls run on every path after a successful Open, including parse and execute failures.
  cursor.CloseCursor();
  cursor.Close();
  return ran;
}

// Checks the text, writes it with a final ';' into the work directory, runs isql on it under a
// deadline, and reads the first value from the output.
int CAltiQuery::ExcuteQueryCmd(const char* file, const char* sql, QueryResults& results,
                               int64_t myid) {
  // Refused text never reaches the file, so a '!' line or a second statement is never handed to
  // the tool.
  if (const char* refused = CheckCmdQueryText(sql); refused != nullptr) {
    MonLog(kQueryLog, VLOG_ERROR, kCmdTag, "query refused alertid[%lld]: %s [%s]\n",
           static_cast<long long>(myid), refused, sql);
    return kQueryNotRun;
  }
  const std::string written = CmdQueryFileText(sql);
  MonLog(kQueryLog, VLOG_INFO, kCmdTag, "startquery[%s][%s]\n", sql, written.c_str());
  const sCmdModeEnv env = AppCmdModeEnv();
  WriteSqlFile(env.workDir, file, written.c_str());
  const std::string path = CmdModeSqlPath(env.workDir, file);
  // The file's presence is checked after writing, because WriteSqlFile reports nothing here. A
  // missing file means no run.
  if (path.empty() || !CMonitorHost::FileExists(path.c_str())) {
    MonLog(kQueryLog, VLOG_ERROR, kCmdTag, "file not exist path[%s]\n", path.c_str());
    return kQueryNotRun;
  }
  MonLog(kQueryLog, VLOG_INFO, kCmdTag, "Popen buf[%s] query[%s][%s]\n",
         MaskedIsqlCommand(env.login, path.c_str()).c_str(), written.c_str(), written.c_str());

  // The run ends at the monitor's limit as it ends at the agent's stop.
  const auto deadline = SteadyClock::now() + m_limit;
  CIsqlProcess isql;
  // The process object polls this callback. It asks for a stop once the deadline passes or the
  // agent's stopping function reports true. env is declared before isql, so it outlives the
  // captured reference.
  isql.WatchStop([&env, deadline] {
    return SteadyClock::now() >= deadline || (env.stopping && env.stopping());
  });
  if (isql.Start(env.login, path.c_str()) == 0) {
    MonLog(kQueryLog, VLOG_ERROR, kCmdTag, "error popen\n");
    return kQueryNotRun;
  }
  CQueryOutputReader reader(written);
  std::string line;
  // Reading ends at the end of output, or once the reader has its value or trailer. Output after
  // that point is not read.
  while (isql.ReadLine(&line) == 1 && reader.AddLine(CMonitorHost::Trim(line.data()))) {
  }
  // Finish is called after an early stop too.
  isql.Finish();
  if (reader.HasValue()) {
    MonLog(kQueryLog, VLOG_INFO, "Check", "ExecuteSQL retValue:[%s]\n", reader.Value().c_str());
    AddResult(results, reader.Value().c_str());
  }
  // A reached trailer with no value still counts as a run: the query gave no row, and results stay
  // empty.
  if (reader.Reached()) return kQueryRan;
  // A stop counts as a timeout only when the deadline has passed. A stop by the agent before the
  // deadline ends as kQueryNotRun.
  if (isql.TimedOut() || (isql.Stopped() && SteadyClock::now() >= deadline)) {
    MonLog(kQueryLog, VLOG_ERROR, kCmdTag, "isql killed at the time limit [%lld ms] path[%s]\n",
           static_cast<long long>(m_limit.count()), path.c_str());
    return kQueryTimedOut;
  }
  MonLog(kQueryLog, VLOG_ERROR, kCmdTag, "no result in the output of path[%s]\n", path.c_str());
  return kQueryNotRun;
}
