// agent_cycle_floor: the least a program can spend to run the agent's collection statements.
//
// It runs the statements of a file once per pass, with a connect and a disconnect around every
// pass, over plain ODBC: each statement executed directly, every row fetched and every column
// read as text, and nothing else. bench/agent_cycle takes the statements from the stand-in
// server's statement log of one agent pass and compares the agent's CPU and memory with this
// program's.
//
//   agent_cycle_floor STATEMENTS PASSES INTERVAL_MS
//
// STATEMENTS holds the statements separated by lines that hold only a form feed. The
// connection comes from the environment: FLOOR_DSN, FLOOR_UID and FLOOR_PWD (the password
// stays off the command line). An empty file makes passes of a bare connect and disconnect,
// which shows what the driver itself sends. A failing statement is counted and the pass goes on, as
// the agent's pass does. After every pass the program writes "pass N errors E" to standard output,
// so that a watcher knows how far it is.
//
// With FLOOR_PREPARE=1 in the environment each statement is prepared and then executed
// (SQLPrepare, SQLExecute) instead of executed directly, as the agent's cursor does, so that
// the two runs side by side show what the extra round trips cost.
//
// Exit status: 0 when every pass connected, 1 on a connection failure, 2 on a usage error.

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> ReadStatements(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line == "\f") {
      if (!current.empty()) out.push_back(current);
      current.clear();
      continue;
    }
    if (!current.empty()) current += '\n';
    current += line;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Executes one statement and reads every column of every row as text; false on failure.
bool RunStatement(SQLHDBC dbc, const std::string& text, bool prepare) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return false;
  auto* sql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
  SQLRETURN rc = SQL_ERROR;
  if (!prepare) {
    rc = SQLExecDirect(stmt, sql, SQL_NTS);
  } else if (rc = SQLPrepare(stmt, sql, SQL_NTS); SQL_SUCCEEDED(rc)) {
    rc = SQLExecute(stmt);
  }
  bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  SQLSMALLINT columns = 0;
  if (ok && SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns)) && columns > 0) {
    char buffer[4096];
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        SQLLEN length = 0;
        SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &length);
      }
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return ok;
}

// One pass: connect, run every statement, disconnect. -1 when the connection failed, else the
// number of failed statements.
int RunPass(SQLHENV env, const std::string& conn, const std::vector<std::string>& statements,
            bool prepare) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return -1;
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  const SQLRETURN rc =
      SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn.c_str())),
                       SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return -1;
  }
  int errors = 0;
  for (const std::string& text : statements) {
    if (!RunStatement(dbc, text, prepare)) ++errors;
  }
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  return errors;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_cycle_floor STATEMENTS PASSES INTERVAL_MS\n");
    return 2;
  }
  const std::vector<std::string> statements = ReadStatements(argv[1]);
  const long passes = std::strtol(argv[2], nullptr, 10);
  const long intervalMs = std::strtol(argv[3], nullptr, 10);
  if (passes <= 0 || intervalMs < 0) {
    std::fprintf(stderr, "agent_cycle_floor: a bad pass count or interval\n");
    return 2;
  }
  const bool prepare = Env("FLOOR_PREPARE") == "1";
  const std::string conn =
      "DSN=" + Env("FLOOR_DSN") + ";UID=" + Env("FLOOR_UID") + ";PWD=" + Env("FLOOR_PWD") + ";";

  SQLHENV env = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);

  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  int status = 0;
  for (long pass = 1; pass <= passes; ++pass) {
    const int errors = RunPass(env, conn, statements, prepare);
    if (errors < 0) {
      std::fprintf(stderr, "agent_cycle_floor: pass %ld could not connect\n", pass);
      status = 1;
      break;
    }
    std::printf("pass %ld errors %d\n", pass, errors);
    std::fflush(stdout);
    next += std::chrono::milliseconds(intervalMs);
    std::this_thread::sleep_until(next);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return status;
}
