// The agent's DB-mode statements against the stand-in database through the real driver
// manager (unixODBC) and driver (psqlODBC): each is prepared, bound with the C types and buffer
// sizes the collectors use, executed and fetched, and the seed values come back.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "standin.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The connection string exactly as the agent builds it.
std::string AgentConnectString(const std::string& dsn, const std::string& password) {
  // snprintf cuts the text at 255 characters. With the fixed fields a short setup gives, for
  // example, "DSN=x;UID=u;PWD=p;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300".
  char text[256];
  std::snprintf(text, sizeof text, "DSN=%s;UID=%s;PWD=%s;CONNTYPE=%d;NLS_USE=%s;PORT_NO=%d",
                dsn.c_str(), Env("VELMAR_STANDIN_USER").c_str(), password.c_str(), 1, "KO16KSC5601",
                20300);
  return text;
}

// An environment and a connection handle, allocated by Connect (after the stand-in's
// environment is loaded: the driver manager reads ODBCINI then) and freed at the end.
class Connection {
 public:
  // Handles are released child first: disconnect, then the connection handle, then the
  // environment. connected_ keeps a failed Connect from being disconnected.
  Connection() = default;
  ~Connection() {
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Works once per object. A second call returns SQL_ERROR without touching the handles it already
  // holds.
  SQLRETURN Connect(const std::string& text) {
    if (env_ != SQL_NULL_HENV) return SQL_ERROR;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // The driver manager needs the ODBC version set on the environment before a connection handle
    // can be allocated from it. So this call must stay between the two allocations.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    // SQLDriverConnect takes a non-const SQLCHAR pointer, so the call gets a private copy instead
    // of the caller's string.
    std::string copy = text;
    // With SQL_DRIVER_NOPROMPT and no window handle, nothing is asked interactively. An incomplete
    // or wrong string simply fails.
    const SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(copy.data()),
                                          SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // SQL_SUCCEEDED also counts SQL_SUCCESS_WITH_INFO as connected, so the destructor disconnects
    // then too. The tests compare the return code with SQL_SUCCESS exactly.
    connected_ = SQL_SUCCEEDED(rc);
    return rc;
  }

  // The native error of the last failure on the connection, as the agent reads it.
  SQLINTEGER NativeError() {
    // Only diagnostic record 1 of the connection is read. Its SQLSTATE and message text are
    // dropped.
    SQLINTEGER native = 0;
    SQLCHAR state[6], message[256];
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc_, 1, state, &native, message, sizeof message, &length);
    return native;
  }

  // The caller borrows this handle for statements. The Connection keeps ownership and frees it.
  SQLHDBC handle() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

// A bound column's C type and buffer size. Execute allocates the buffer from size, and passes size
// as the buffer length only for SQL_C_CHAR.
struct Column {
  SQLSMALLINT type;
  SQLLEN size;
};
// The size includes the terminating NUL: Text(11) holds at most 10 characters, enough for
// "EXECUTING".
Column Text(SQLLEN size) { return {SQL_C_CHAR, size}; }
// The sizes of the fixed-width columns match their C types, 4 or 8 bytes.
constexpr Column kInt{SQL_C_SLONG, 4};
constexpr Column kUInt{SQL_C_ULONG, 4};
constexpr Column kInt64{SQL_C_SBIGINT, 8};
constexpr Column kFloat{SQL_C_FLOAT, 4};
constexpr Column kDouble{SQL_C_DOUBLE, 8};

using Row = std::vector<std::string>;  // each value as text; NULL as "<null>"

// Results start as SQL_ERROR and -1, so a step Execute never reached reads as a failure.
struct Result {
  SQLRETURN prepare = SQL_ERROR;
  SQLRETURN execute = SQL_ERROR;
  SQLSMALLINT column_count = -1;
  // The SQL_NO_DATA or error that ends fetching is not stored here.
  std::vector<SQLRETURN> fetches;  // the result of every fetch that gave a row
  std::vector<Row> rows;
};

std::string ValueText(const Column& c, const std::vector<char>& buf, SQLLEN indicator) {
  if (indicator == SQL_NULL_DATA) return "<null>";
  char text[64];
  switch (c.type) {
    case SQL_C_CHAR:
      // Each buffer is zeroed before every fetch and driver text arrives NUL-terminated, so the
      // buffer reads as a C string.
      return std::string(buf.data());
    case SQL_C_SLONG:
      return std::to_string(*reinterpret_cast<const int32_t*>(buf.data()));
    case SQL_C_ULONG:
      return std::to_string(*reinterpret_cast<const uint32_t*>(buf.data()));
    case SQL_C_SBIGINT:
      return std::to_string(*reinterpret_cast<const int64_t*>(buf.data()));
    case SQL_C_FLOAT:
      // Floats print with two decimals, so 50.0f becomes "50.00" and 4.75f becomes "4.75".
      std::snprintf(text, sizeof text, "%.2f", *reinterpret_cast<const float*>(buf.data()));
      return text;
    // SQL_C_DOUBLE lands here.
    default:
      std::snprintf(text, sizeof text, "%.2f", *reinterpret_cast<const double*>(buf.data()));
      return text;
  }
}

// Prepares, binds, executes and fetches one statement the way the agent's cursor does:
// every bound buffer is cleared before each fetch.
Result Execute(Connection& db, const std::string& sql, const std::vector<Column>& columns) {
  Result r;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // If no statement handle can be allocated, the caller gets the all-failure defaults.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db.handle(), &stmt))) return r;
  // Autocommit is switched on for the whole connection on every call, not just for this statement.
  SQLSetConnectAttr(db.handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(1), 0);
  std::string text = sql;
  r.prepare = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  // All buffers are created before any is bound. Moving the outer vector keeps each inner vector's
  // heap storage, so the bound pointers stay valid.
  std::vector<std::vector<char>> buffers;
  std::vector<SQLLEN> indicators(columns.size());
  for (const auto& c : columns) buffers.emplace_back(static_cast<size_t>(c.size));
  // Only SQL_SUCCESS goes on. A prepare with warnings leaves execute at SQL_ERROR, so nothing is
  // fetched.
  if (r.prepare == SQL_SUCCESS) {
    for (size_t i = 0; i < columns.size(); ++i) {
      SQLBindCol(stmt, static_cast<SQLUSMALLINT>(i + 1), columns[i].type, buffers[i].data(),
                 columns[i].type == SQL_C_CHAR ? columns[i].size : 0, &indicators[i]);
    }
    r.execute = SQLExecute(stmt);
    SQLNumResultCols(stmt, &r.column_count);
  }
  // The loop runs only after a successful execute. It ends at the first fetch that neither
  // succeeds nor warns, normally SQL_NO_DATA.
  while (SQL_SUCCEEDED(r.execute)) {
    for (size_t i = 0; i < columns.size(); ++i) {
      // Clearing stops a short value from keeping the tail of a longer one from the previous row.
      // It also resets the indicator.
      std::fill(buffers[i].begin(), buffers[i].end(), 0);
      indicators[i] = 0;
    }
    const SQLRETURN rc = SQLFetch(stmt);
    if (!SQL_SUCCEEDED(rc)) break;
    r.fetches.push_back(rc);
    Row row;
    for (size_t i = 0; i < columns.size(); ++i) {
      row.push_back(ValueText(columns[i], buffers[i], indicators[i]));
    }
    r.rows.push_back(row);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return r;
}

// Overloads picked by argument count, each formatting into a 4096-byte buffer. Printf(kTsUsage, 4,
// 4) fills the DECODE selector and the SPACEID filter.
std::string Printf(const char* format, const std::string& value) {
  char text[4096];
  std::snprintf(text, sizeof text, format, value.c_str());
  return text;
}
std::string Printf(const char* format, int a) {
  char text[4096];
  std::snprintf(text, sizeof text, format, a);
  return text;
}
std::string Printf(const char* format, int a, int b) {
  char text[4096];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The statements of the collectors, the version check and the console query test.
const char kVersion[] = "SELECT product_version FROM v$version ";
const char kSysstat[] = "SELECT name, value FROM v$sysstat ";
const char kTaskStates[] =
    "SELECT task_state, count(task_state) FROM v$session GROUP BY task_state ";
const char kActiveSessions[] =
    "SELECT count(*) as active_count FROM v$session where ACTIVE_FLAG = 1";
const char kUptime[] = "SELECT working_time_sec FROM v$instance ";
const char kSessions[] =
    "SELECT a.id, a.comm_name, a.client_pid, a.db_username, a.idle_start_time, substrb(b.query, "
    "1, 1022) query, a.session_state FROM v$statement b left outer join v$session a on b.id = "
    "a.current_stmt_id ";
// Whole days since 1970-01-01 times 86400, minus 32400 seconds, plus the seconds of the current
// day. The tests expect this to be within 60 seconds of time().
const char kDbTime[] =
    "select trunc(sysdate - to_date('19700101', 'yyyymmdd')) * 60 * 60 * 24 - (9 * 60 * 60) + "
    "to_char(sysdate,'sssss') unixtime from dual";
const char kTablespaces[] =
    "SELECT id, name, state, datafile_count, total_page_count, extent_page_count, "
    "allocated_page_count, page_size, next_file_id, type FROM v$tablespaces ";
// The first %d picks the branch: 7 divides the undo and temporary segment pages by D.MAX, any
// other value uses ALLOCATED_PAGE_COUNT. D.MAX adds up MAXSIZE per file, using CURRSIZE where
// MAXSIZE is 0.
const char kTsUsage[] =
    "SELECT DECODE(%d,7,ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) FROM "
    "V$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT)FROM V$TSSEGS)) / D.MAX * "
    "100,2), ROUND(ALLOCATED_PAGE_COUNT / D.MAX * 100, 2)) FROM V$TABLESPACES T, (SELECT SPACEID, "
    "SUM(DECODE(MAXSIZE, 0, CURRSIZE, MAXSIZE)) AS MAX FROM V$DATAFILES GROUP BY SPACEID) D WHERE "
    "T.ID = D.SPACEID AND D.SPACEID = %d ";
// Used pages are ALLOC minus FREE, times PAGE_SIZE. They are divided by MEM_MAX_DB_SIZE when
// MAXSIZE equals 140737488322560, else by MAXSIZE.
const char kMemTsUsage[] =
    "SELECT DECODE(MAXSIZE,140737488322560, ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * "
    "T.PAGE_SIZE /D.MEM_MAX_DB_SIZE * 100,2), ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * "
    "T.PAGE_SIZE /MAXSIZE * 100,2)) FROM V$DATABASE D, V$TABLESPACES T, V$MEM_TABLESPACES M WHERE "
    "T.ID = M.SPACE_ID AND M.SPACE_ID = %d ";
const char kTsSize[] = "SELECT MAX(maxsize), SUM(currsize) FROM v$datafiles WHERE spaceid = %d ";
const char kDatafiles[] =
    "SELECT spaceid, name, nextsize, maxsize, initsize, currsize, autoextend, iocount, state FROM "
    "v$datafiles ";
const char kMemstatSum[] = "SELECT SUM(max_total_size) FROM v$memstat ";
const char kMemstat[] = "SELECT name, alloc_size, alloc_count, max_total_size FROM v$memstat ";
const char kMemTsStatus[] = "SELECT status, status_desc from v$mem_tablespace_status_desc ";
// The %s slot takes either kMemTsMaxOld or kMemTsMax as the fourth column. With the aliases a and
// b in the FROM list, both forms run.
const char kMemTs[] =
    "SELECT a.space_id, a.autoextend_mode, a.autoextend_nextsize, %s, a.current_size, "
    "a.dbfile_size, a.alloc_page_count, a.free_page_count, a.restore_type, a.high_limit_page, "
    "a.page_count_per_file, a.page_count_in_disk, a.space_status FROM v$mem_tablespaces a, "
    "v$database b ";
const char kMemTsMaxOld[] = "a.autoextend_maxsize";
const char kMemTsMax[] = "DECODE(a.MAXSIZE, 140737488322560, b.MEM_MAX_DB_SIZE, a.MAXSIZE)";
const char kMemTsV4[] =
    "SELECT a.tablespace_id, b.name, SUM(a.fixed_alloc_mem) / 1024, SUM(a.fixed_used_mem) / 1024, "
    "SUM(a.var_alloc_mem) / 1024, SUM(a.var_used_mem) / 1024, COUNT(*) FROM v$memtbl_info a, "
    "v$tablespaces b WHERE a.tablespace_id = b.id GROUP BY a.tablespace_id, b.name ";
const char kProperties[] =
    "SELECT name, nvl(min, '-'), nvl(max, '-'), nvl(value1, '-'), nvl(value2, '-'), nvl(value3, "
    "'-') FROM v$property ";
const char kReplication[] =
    "SELECT a.rep_name, a.status, a.sender_ip, a.sender_port, a.peer_ip, a.peer_port, b.rep_gap "
    "FROM v$repsender a, v$repgap b WHERE a.rep_name = b.rep_name ";
const char kConsoleQuery[] = "select 1 from dual";

// The lock statement of the lock collector, byte for byte. PostgreSQL cannot parse its
// single-quoted column alias 'LOGFILE#'; the rest of it runs with the alias in double quotes.
const char kLock[] =
    "SELECT  TX.ID TX_ID,         LW.WAIT_FOR_TRANS_ID,         DECODE(TX.FIRST_UPDATE_TIME, 0, "
    "0, TX.FIRST_UPDATE_TIME ) FIRST_UPDATE_TIME,         DECODE(TX.FIRST_UNDO_NEXT_LSN_FILENO, "
    "-1, -1, TX.FIRST_UNDO_NEXT_LSN_FILENO) 'LOGFILE#',         DECODE(TX.LOG_TYPE, 0, "
    "SUBSTR(ST.QUERY, 1, 1022), 'REMOTE TX_ID '||REMOTE_TID) CURRENT_QUERY FROM      "
    "V$TRANSACTION TX,         V$LOCK L         LEFT OUTER JOIN         (           SELECT "
    "ST.SESSION_ID, ST.ID, ST.TX_ID, ST.QUERY           FROM   V$STATEMENT ST,                  "
    "V$SESSION SS           WHERE  SS.ID = ST.SESSION_ID                  AND SS.CURRENT_STMT_ID "
    "= ST.ID         ) ST ON L.TRANS_ID = ST.TX_ID          LEFT OUTER JOIN          "
    "V$REPRECEIVER_TRANSTBL RT ON L.TRANS_ID = RT.LOCAL_TID          LEFT OUTER JOIN          "
    "V$REPRECEIVER RR ON RT.REP_NAME = RR.REP_NAME          LEFT OUTER JOIN          V$LOCK_WAIT "
    "LW ON L.TRANS_ID = LW.TRANS_ID WHERE    TX.ID = L.TRANS_ID AND TX.STATUS != 6 ORDER BY "
    "TX.ID, ST.ID, TX.FIRST_UPDATE_TIME DESC ";
// One entry for each of the five selected columns. FIRST_UPDATE_TIME is read as unsigned 32-bit.
const std::vector<Column> kLockColumns{kInt64, kInt64, kUInt, kInt64, Text(1024)};

// Replaces the 10-character single-quoted alias with a double-quoted one. If the alias is absent,
// the text comes back unchanged.
std::string LockWithQuotedAlias() {
  std::string text = kLock;
  const auto at = text.find("'LOGFILE#'");
  if (at != std::string::npos) text.replace(at, 10, "\"LOGFILE#\"");
  return text;
}

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
    ASSERT_EQ(
        db_.Connect(AgentConnectString(Env("VELMAR_STANDIN_DSN"), Env("VELMAR_STANDIN_PASSWORD"))),
        SQL_SUCCESS);
  }
  Connection db_;
};

struct StatementCase {
  const char* name;
  std::string sql;
  std::vector<Column> columns;
};

// Prints only the case name, so gtest does not dump the statement and column bytes.
void PrintTo(const StatementCase& c, std::ostream* os) { *os << c.name; }

class StatementTest : public OdbcTest, public ::testing::WithParamInterface<StatementCase> {};

// Each statement prepares and executes with SQL_SUCCESS, has the bound column count, and
// every seed row fetches with SQL_SUCCESS (no truncation or conversion warning).
TEST_P(StatementTest, PreparesExecutesAndFetchesCleanly) {
  const StatementCase& c = GetParam();
  const Result r = Execute(db_, c.sql, c.columns);
  ASSERT_EQ(r.prepare, SQL_SUCCESS);
  ASSERT_EQ(r.execute, SQL_SUCCESS);
  EXPECT_EQ(r.column_count, static_cast<SQLSMALLINT>(c.columns.size()));
  EXPECT_FALSE(r.rows.empty());
  for (const SQLRETURN rc : r.fetches) EXPECT_EQ(rc, SQL_SUCCESS);
}

// The name lambda turns each case name into the test name, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Agent, StatementTest,
    ::testing::Values(
        StatementCase{"version", kVersion, {Text(128)}},
        StatementCase{"sysstat", kSysstat, {Text(128), kInt64}},
        StatementCase{"task_states", kTaskStates, {Text(11), kInt}},
        StatementCase{"active_sessions", kActiveSessions, {kInt}},
        StatementCase{"uptime", kUptime, {kUInt}},
        StatementCase{
            "sessions", kSessions, {kInt, Text(64), kInt64, Text(64), kInt, Text(1024), Text(16)}},
        StatementCase{"db_time", kDbTime, {kUInt}},
        StatementCase{"lock_with_quoted_alias", LockWithQuotedAlias(), kLockColumns},
        StatementCase{"tablespaces",
                      kTablespaces,
                      {kUInt, Text(64), kUInt, kUInt, kInt64, kUInt, kInt64, kUInt, kUInt, kInt}},
        StatementCase{"ts_usage_disk", Printf(kTsUsage, 4, 4), {kFloat}},
        StatementCase{"ts_usage_undo", Printf(kTsUsage, 7, 3), {kFloat}},
        StatementCase{"mem_ts_usage", Printf(kMemTsUsage, 1), {kFloat}},
        StatementCase{"ts_size", Printf(kTsSize, 4), {kInt64, kInt64}},
        StatementCase{"datafiles",
                      kDatafiles,
                      {kUInt, Text(256), kInt64, kInt64, kInt64, kInt64, kInt, kInt, kInt}},
        StatementCase{"memstat_sum", kMemstatSum, {kInt64}},
        StatementCase{"memstat", kMemstat, {Text(65), kInt64, kInt64, kInt64}},
        StatementCase{"mem_ts_status", kMemTsStatus, {kInt, Text(128)}},
        StatementCase{"mem_ts_old",
                      Printf(kMemTs, kMemTsMaxOld),
                      {kUInt, kInt, kInt64, kInt64, kInt64, kDouble, kInt64, kInt64, kInt64, kInt64,
                       kInt64, kInt64, kInt}},
        StatementCase{"mem_ts",
                      Printf(kMemTs, kMemTsMax),
                      {kUInt, kInt, kInt64, kInt64, kInt64, kDouble, kInt64, kInt64, kInt64, kInt64,
                       kInt64, kInt64, kInt}},
        StatementCase{
            "mem_ts_v4", kMemTsV4, {kInt, Text(64), kInt64, kInt64, kInt64, kInt64, kInt64}},
        StatementCase{"properties",
                      kProperties,
                      {Text(256), Text(256), Text(256), Text(256), Text(256), Text(256)}},
        StatementCase{
            "replication", kReplication, {Text(64), kInt, Text(64), kInt, Text(64), kInt, kInt64}},
        StatementCase{"console_query", kConsoleQuery, {Text(1024)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OdbcTest, LockStatementIsPinnedAndOnlyItsAliasFailsOnPostgreSQL) {
  // Pins the length, so any edit to the collector's text fails here first.
  EXPECT_EQ(std::string(kLock).size(), 1001u);
  const Result as_written = Execute(db_, kLock, kLockColumns);
  // The parse error may surface at prepare or at execute, so either failing is accepted.
  EXPECT_FALSE(as_written.prepare == SQL_SUCCESS && as_written.execute == SQL_SUCCESS);
  EXPECT_TRUE(as_written.rows.empty());

  const Result fixed = Execute(db_, LockWithQuotedAlias(), kLockColumns);
  ASSERT_EQ(fixed.execute, SQL_SUCCESS);
  ASSERT_EQ(fixed.rows.size(), 4u);  // 1001 holds two locks; 1004 has ended
  EXPECT_EQ(fixed.rows[0][0], "1001");
  // ODBC reports the outer join's NULL as SQL_NULL_DATA, which ValueText shows as "<null>".
  EXPECT_EQ(fixed.rows[0][1], "<null>");
  EXPECT_EQ(fixed.rows[0][3], "12");
  // The update time moves with the clock, so the row compares with its own value here and is
  // checked by difference below.
  EXPECT_EQ(fixed.rows[2], (Row{"1002", "1001", fixed.rows[2][2], "-1",
                                "UPDATE orders SET qty = 0 WHERE order_id = 7"}));
  EXPECT_EQ(fixed.rows[3], (Row{"1003", "<null>", "0", "-1", "REMOTE TX_ID 88001"}));
  EXPECT_EQ(std::stol(fixed.rows[2][2]) - std::stol(fixed.rows[0][2]), 90);
}

TEST_F(OdbcTest, VersionAndCounters) {
  EXPECT_EQ(Execute(db_, kVersion, {Text(128)}).rows, (std::vector<Row>{{"7.1.0.1"}}));

  std::map<std::string, std::string> stats;
  for (const Row& row : Execute(db_, kSysstat, {Text(128), kInt64}).rows) stats[row[0]] = row[1];
  // Counting map keys also catches duplicate names, since a repeated name would collapse into one
  // entry.
  EXPECT_EQ(stats.size(), 33u);
  EXPECT_EQ(stats["write redo log bytes"], "1099511627776");  // 2^40
  // The trailing space belongs to the stored name and must match exactly.
  EXPECT_EQ(stats["semop count for receiving via ipc "], "10");
  EXPECT_EQ(stats["semop count for sending via ipc "], "20");

  EXPECT_EQ(Execute(db_, kTaskStates, {Text(11), kInt}).rows,
            (std::vector<Row>{{"EXECUTING", "1"}, {"READY", "1"}, {"WAITING", "1"}}));
  EXPECT_EQ(Execute(db_, kActiveSessions, {kInt}).rows, (std::vector<Row>{{"2"}}));
  EXPECT_EQ(Execute(db_, kUptime, {kUInt}).rows, (std::vector<Row>{{"864000"}}));
}

TEST_F(OdbcTest, SessionsWithAStatementWithoutSession) {
  const Result r =
      Execute(db_, kSessions, {kInt, Text(64), kInt64, Text(64), kInt, Text(1024), Text(16)});
  ASSERT_EQ(r.rows.size(), 4u);
  // A client_pid of 4294967301 is 2^32 + 5, which only fits because that column is bound as
  // kInt64.
  EXPECT_EQ(r.rows[1], (Row{"2", "batch-loader", "4294967301", "APPUSER", "1700000100",
                            "UPDATE orders SET qty = 0 WHERE order_id = 7", "SERVICE"}));
  // The left outer join starts from v$statement, so a statement without a session gives NULL in
  // every session column.
  EXPECT_EQ(r.rows[3], (Row{"<null>", "<null>", "<null>", "<null>", "<null>",
                            "SELECT COUNT(*) FROM orders", "<null>"}));
}

TEST_F(OdbcTest, DatabaseTimeIsTheUnixTime) {
  const Result r = Execute(db_, kDbTime, {kUInt});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_LE(std::labs(std::stol(r.rows[0][0]) - static_cast<long>(std::time(nullptr))), 60);
}

TEST_F(OdbcTest, TablespaceUsages) {
  EXPECT_EQ(Execute(db_, Printf(kTsUsage, 4, 4), {kFloat}).rows, (std::vector<Row>{{"50.00"}}));
  EXPECT_EQ(Execute(db_, Printf(kTsUsage, 3, 2), {kFloat}).rows, (std::vector<Row>{{"75.00"}}));
  EXPECT_EQ(Execute(db_, Printf(kTsUsage, 7, 3), {kFloat}).rows, (std::vector<Row>{{"4.75"}}));
  EXPECT_EQ(Execute(db_, Printf(kMemTsUsage, 0), {kFloat}).rows, (std::vector<Row>{{"0.09"}}));
  EXPECT_EQ(Execute(db_, Printf(kMemTsUsage, 1), {kFloat}).rows, (std::vector<Row>{{"2.34"}}));
  EXPECT_EQ(Execute(db_, Printf(kTsSize, 4), {kInt64, kInt64}).rows,
            (std::vector<Row>{{"25600", "25600"}}));
}

TEST_F(OdbcTest, MemoryTablespacesByVersionColumn) {
  const std::vector<Column> columns{kUInt,  kInt,   kInt64, kInt64, kInt64, kDouble, kInt64,
                                    kInt64, kInt64, kInt64, kInt64, kInt64, kInt};
  const Result old_form = Execute(db_, Printf(kMemTs, kMemTsMaxOld), columns);
  const Result decode_form = Execute(db_, Printf(kMemTs, kMemTsMax), columns);
  ASSERT_EQ(old_form.rows.size(), 2u);
  ASSERT_EQ(decode_form.rows.size(), 2u);
  EXPECT_EQ(old_form.rows[0][3], "140737488322560");
  EXPECT_EQ(decode_form.rows[0][3], "4294967296");  // MEM_MAX_DB_SIZE stands in
  EXPECT_EQ(decode_form.rows[1][3], "2147483648");
  // The sixth column is bound as SQL_C_DOUBLE, and ValueText prints it with two decimals.
  EXPECT_EQ(decode_form.rows[1][5], "67108864.00");

  const Result v4 =
      Execute(db_, kMemTsV4, {kInt, Text(64), kInt64, kInt64, kInt64, kInt64, kInt64});
  ASSERT_EQ(v4.rows.size(), 2u);
  EXPECT_EQ(v4.rows[0], (Row{"0", "SYS_TBS_MEM_DIC", "3072", "1536", "256", "128", "2"}));
}

TEST_F(OdbcTest, PropertiesAndReplication) {
  const Result props = Execute(db_, kProperties, std::vector<Column>(6, Text(256)));
  ASSERT_EQ(props.rows.size(), 5u);
  EXPECT_EQ(props.rows[4],
            (Row{"LOGFILE_DIR", "-", "-", "/data/velmar/logs", "/data/velmar/logs2", "-"}));
  EXPECT_EQ(
      Execute(db_, kReplication, {Text(64), kInt, Text(64), kInt, Text(64), kInt, kInt64}).rows,
      (std::vector<Row>{
          {"REP_SITE_B", "1", "192.168.10.1", "35001", "192.168.10.2", "35000", "42"}}));
}

// A connection made after StandinOwnRows reads the test's copies; one made before reads the
// seed rows, which a test cannot change.
TEST_F(OdbcTest, AConnectionReadsTheTestsOwnRows) {
  // Before StandinOwnRows, the shared seed rows refuse the update.
  EXPECT_NE(StandinSql("UPDATE v$version SET product_version = '9.9.9'"), 0);
  StandinOwnRows rows;
  ASSERT_TRUE(rows.Create());
  ASSERT_EQ(StandinSql("UPDATE v$version SET product_version = '9.9.9'"), 0);
  // Connected after Create, so it sees the test's copies. db_ was connected in SetUp, before
  // Create, and still reads the seed rows.
  Connection own;
  ASSERT_EQ(
      own.Connect(AgentConnectString(Env("VELMAR_STANDIN_DSN"), Env("VELMAR_STANDIN_PASSWORD"))),
      SQL_SUCCESS);
  EXPECT_EQ(Execute(own, kVersion, {Text(128)}).rows, (std::vector<Row>{{"9.9.9"}}));
  EXPECT_EQ(Execute(db_, kVersion, {Text(128)}).rows, (std::vector<Row>{{"7.1.0.1"}}));
}

// Texts arrive as bytes of the database's character set (EUC-KR), as the agent's client
// delivers them; SUBSTRB counts those bytes.
TEST_F(OdbcTest, TextsArriveInEucKr) {
  // The bytea literal holds two EUC-KR characters of two bytes each. substrb(…, 1, 3) keeps only
  // the first, because byte 3 would split the second character.
  const Result r = Execute(db_,
                           "SELECT convert_from('\\xb0a1b0a2'::bytea, 'EUC_KR'), "
                           "substrb(convert_from('\\xb0a1b0a2'::bytea, 'EUC_KR'), 1, 3) FROM dual",
                           {Text(64), Text(64)});
  EXPECT_EQ(r.rows, (std::vector<Row>{{"\xb0\xa1\xb0\xa2", "\xb0\xa1"}}));
}

// A missing view fails at execution with a native error, which the agent's error report needs.
TEST_F(OdbcTest, MissingViewFailsWithANativeError) {
  // Raw calls are used because Execute frees its statement before the diagnostics could be read.
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db_.handle(), &stmt)));
  std::string text = "SELECT name FROM v$no_such_view ";
  SQLRETURN rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  // Execute runs only if prepare succeeded. Whichever step runs last must return SQL_ERROR.
  if (rc == SQL_SUCCESS) rc = SQLExecute(stmt);
  EXPECT_EQ(rc, SQL_ERROR);
  SQLINTEGER native = 0;
  SQLCHAR state[6], message[256];
  SQLSMALLINT length = 0;
  SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length);
  EXPECT_NE(native, 0);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// No fixture here, because connecting is what is under test.
TEST(OdbcConnect, WrongPasswordAndUnknownDataSourceFail) {
  if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
  Connection wrong;
  EXPECT_EQ(wrong.Connect(AgentConnectString(Env("VELMAR_STANDIN_DSN"), "not-the-password")),
            SQL_ERROR);
  // The native error read back from the failed login must not be 0.
  EXPECT_NE(wrong.NativeError(), 0);

  Connection unknown;
  // Only the return code is checked for the unknown data source.
  EXPECT_EQ(unknown.Connect(AgentConnectString("no_such_dsn", Env("VELMAR_STANDIN_PASSWORD"))),
            SQL_ERROR);
}

}  // namespace
