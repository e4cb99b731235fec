// One collection pass of the built monitors (system statistics, key 0, and sessions, key 2) in
// DB mode against the stand-in database, beside the same SQL fetched through plain ODBC.
//
//   BM_AgentPass        CAltiDBM::Monitor as the collector runs it: connect, version, then
//                       Collect, Analyze and CheckAlert of each monitor, disconnect.
//   BM_PlainOdbcPass    the same six statements (taken from the monitors' own constants)
//                       through raw unixODBC calls: connect, SQLExecDirect, SQLFetch and
//                       SQLGetData of every column, disconnect. The agent connects once per
//                       pass, so this does too.
//   BM_AgentProcessSample
//                       the statistics monitor's sample of the database processes' CPU and
//                       memory (every command line of the machine is read, the matching
//                       processes are sampled in full): agent work in the pass that the plain
//                       program has no counterpart for.
//   BM_AgentCollectOpenConnection, BM_PlainOdbcOpenConnection
//                       the same two without the connection set-up (one connection kept open),
//                       so that the collectors' own cost shows beside the driver's.
//
// Time is wall time per pass; CPU is the whole process's CPU time per pass (the database
// server's processes are not counted). The two pass benchmarks count the resident memory
// (VmRSS, and its anonymous part RssAnon) after pass 10 and after pass 100, with the machine's
// process count at those points (the statistics monitor keeps a record per database process);
// bench/run_collect_bench runs each benchmark in a process of its own. Needs the stand-in
// database: bench/run_collect_bench starts it and exports its environment; without it every
// benchmark is skipped with a message.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "abmgr.h"
#include "altisess.h"
#include "altistat.h"
#include "collect/collect_app.h"
#include "dbversion.h"
#include "monmgr.h"

namespace {

constexpr int kPasses = 100;
constexpr int kEarlyPass = 10;

// A "Name:  N kB" figure of /proc/self/status (VmRSS, RssAnon) in KiB, 0 when it cannot be read.
long StatusKib(const char* name) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(fopen("/proc/self/status", "re"), fclose);
  if (!in) return 0;
  const size_t length = strlen(name);
  char line[256];
  while (fgets(line, sizeof(line), in.get()) != nullptr) {
    if (strncmp(line, name, length) == 0 && line[length] == ':') return atol(line + length + 1);
  }
  return 0;
}

// The processes of the machine (the entries of the process table the statistics monitor keeps).
int ProcessCount() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && isdigit(static_cast<unsigned char>(name[0]))) ++count;
  }
  return count;
}

// Resident memory counters of this process (KiB) and the machine's process count, which the
// statistics monitor's process table follows.
void CountResident(benchmark::State& state, const std::string& label) {
  state.counters["rss_" + label + "_KiB"] = static_cast<double>(StatusKib("VmRSS"));
  state.counters["anon_" + label + "_KiB"] = static_cast<double>(StatusKib("RssAnon"));
  state.counters["processes_" + label] = ProcessCount();
}

// The stand-in's environment, from the run script's exports or else from the CTest fixture's
// env file. False with the reason when it is not there.
bool StandinReady(std::string* why) {
  if (getenv("VELMAR_STANDIN_DSN") == nullptr) LoadStandinEnv();
  for (const char* name : {"VELMAR_STANDIN_DSN", "VELMAR_STANDIN_USER", "VELMAR_STANDIN_PASSWORD",
                           "VELMAR_STANDIN_ISQL_DIR", "ODBCINI", "ODBCSYSINI"}) {
    if (getenv(name) == nullptr) {
      *why = std::string("stand-in database not running (") + name +
             " not set): run bench/run_collect_bench";
      return false;
    }
  }
  return true;
}

// The application set up for DB-mode collection in a scratch work directory.
class CollectWorld {
 public:
  // False, with the benchmark skipped and the reason given, when the stand-in is missing or the
  // set-up failed.
  bool Start(benchmark::State& state) {
    std::string why;
    if (StandinReady(&why)) why = setup_.Start(dir_);
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
  }
  AgentInfo& Info() { return setup_.app()->GetAgentInfo(); }

 private:
  ScratchDir dir_;
  CollectApp setup_;
};

// ---- plain ODBC ----

// Owns one ODBC handle.
class OdbcHandle {
 public:
  OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (SQLAllocHandle(type, parent, &handle_) != SQL_SUCCESS) handle_ = SQL_NULL_HANDLE;
  }
  ~OdbcHandle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;
  SQLHANDLE get() const { return handle_; }
  bool ok() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// A statement of the pass and the C type and buffer size of each column, as the monitors bind
// them.
struct sPlainColumn {
  SQLSMALLINT type;
  SQLLEN size;
};
struct sPlainStatement {
  const char* sql;
  std::vector<sPlainColumn> columns;
};

const std::vector<sPlainStatement>& PassStatements() {
  static const std::vector<sPlainStatement> statements = {
      {kProductVersionQuery, {{SQL_C_CHAR, 128}}},
      {CAltiStat::kSysstatQuery, {{SQL_C_CHAR, 128}, {SQL_C_SBIGINT, 8}}},
      {CAltiStat::kTaskStateQuery, {{SQL_C_CHAR, 16}, {SQL_C_SLONG, 4}}},
      {CAltiStat::kActiveSessionQuery, {{SQL_C_SLONG, 4}}},
      {CAltiStat::kUptimeQuery, {{SQL_C_ULONG, 4}}},
      {CAltiSess::kSessionQuery,
       {{SQL_C_SLONG, 4},
        {SQL_C_CHAR, 64},
        {SQL_C_SBIGINT, 8},
        {SQL_C_CHAR, 64},
        {SQL_C_SLONG, 4},
        {SQL_C_CHAR, 1024},
        {SQL_C_CHAR, 16}}},
  };
  return statements;
}

// Runs one statement and reads every column of every row; the rows, or -1 on failure.
int PlainStatement(SQLHDBC dbc, const sPlainStatement& statement) {
  OdbcHandle stmt(SQL_HANDLE_STMT, dbc);
  if (!stmt.ok()) return -1;
  SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.sql));
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt.get(), text, SQL_NTS))) return -1;
  char buffer[1024];
  int rows = 0;
  while (SQLFetch(stmt.get()) == SQL_SUCCESS) {
    SQLUSMALLINT number = 1;
    for (const sPlainColumn& column : statement.columns) {
      SQLLEN indicator = 0;
      SQLGetData(stmt.get(), number++, column.type, buffer, column.size, &indicator);
    }
    ++rows;
  }
  return rows;
}

// An open connection of its own, with the same connection string as the agent's.
class PlainConnection {
 public:
  explicit PlainConnection(const AgentInfo& info) : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
    if (!env_.ok()) return;
    SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    dbc_ = std::make_unique<OdbcHandle>(SQL_HANDLE_DBC, env_.get());
    if (!dbc_->ok()) return;
    const int port = info.GetDbTnsPort() > 0 ? info.GetDbTnsPort() : CABMgr::kDefaultPort;
    std::string conn = FormatConnString(info.GetDbHost(), info.GetDbUser(), info.GetDbPass(),
                                        info.GetDbNls(), port, false);
    connected_ = SQLDriverConnect(dbc_->get(), nullptr, reinterpret_cast<SQLCHAR*>(conn.data()),
                                  SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT) == SQL_SUCCESS;
    // The string holds the password: wiped as the agent wipes its own.
    OPENSSL_cleanse(conn.data(), conn.size());
  }
  ~PlainConnection() {
    if (connected_) SQLDisconnect(dbc_->get());
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool ok() const { return connected_; }
  // The rows of all statements, or -1 when one failed.
  int RunAll() const {
    int rows = 0;
    for (const sPlainStatement& statement : PassStatements()) {
      const int n = PlainStatement(dbc_->get(), statement);
      if (n < 0) return -1;
      rows += n;
    }
    return rows;
  }

 private:
  OdbcHandle env_;
  std::unique_ptr<OdbcHandle> dbc_;  // freed before env_
  bool connected_ = false;
};

// ---- the benchmarks ----

void BM_AgentPass(benchmark::State& state) {
  CollectWorld world;
  if (!world.Start(state)) return;
  CAltiDBM dbm;
  dbm.CreateMonitors();
  auto* sessions = static_cast<CAltiSess*>(dbm.GetMonitor(2));
  int pass = 0;
  for (auto _ : state) {
    dbm.Monitor();
    if (++pass == kEarlyPass) {
      state.PauseTiming();
      CountResident(state, "pass10");
      state.ResumeTiming();
    }
  }
  CountResident(state, "pass100");
  // A pass that reached the database has read the version and at least one session row.
  const int rows = sessions->RowCount(1 - sessions->CurrentIndex());
  if (dbm.GetVersionText()[0] == '\0' || rows == 0) {
    state.SkipWithError("the pass read nothing from the stand-in database");
    return;
  }
  state.counters["sess_rows"] = rows;
}

void BM_PlainOdbcPass(benchmark::State& state) {
  CollectWorld world;
  if (!world.Start(state)) return;
  int rows = 0;
  int pass = 0;
  for (auto _ : state) {
    PlainConnection connection(world.Info());
    rows = connection.ok() ? connection.RunAll() : -1;
    if (rows < 0) {
      state.SkipWithError("plain ODBC could not run the pass's statements");
      return;
    }
    if (++pass == kEarlyPass) {
      state.PauseTiming();
      CountResident(state, "pass10");
      state.ResumeTiming();
    }
  }
  CountResident(state, "pass100");
  state.counters["rows"] = rows;
}

// The part of the statistics monitor's pass that is no database work: the sample of the
// whole process table behind the database processes' CPU and memory figures, with the table
// kept from one pass to the next as the collector keeps it.
void BM_AgentProcessSample(benchmark::State& state) {
  CollectWorld world;
  if (!world.Start(state)) return;
  CAltiStat stat;
  stat.Init();
  float cpu = 0.0f;
  float mem = 0.0f;
  for (auto _ : state) stat.GetDbmsCpuMem(&cpu, &mem);
  state.counters["processes"] = ProcessCount();
}

void BM_AgentCollectOpenConnection(benchmark::State& state) {
  CollectWorld world;
  if (!world.Start(state)) return;
  AgentInfo& info = world.Info();
  CABMgr db;
  if (db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
              info.GetDbTnsPort(), info.GetDbNls()) != 1) {
    state.SkipWithError("cannot connect to the stand-in database");
    return;
  }
  CAltiStat stat;
  CAltiSess sess;
  stat.Init();
  sess.Init();
  char version[128] = {};
  for (auto _ : state) {
    // The body of CAltiDBM::Monitor between its connect and its disconnect.
    CAltiDBM::GetVersion(&db, version, sizeof(version));
    info.SetDbVersion(version);
    for (CAltiObject* monitor :
         {static_cast<CAltiObject*>(&stat), static_cast<CAltiObject*>(&sess)}) {
      auto lock = monitor->LockForPass();
      monitor->Collect(&db);
      monitor->Analyze();
      monitor->CheckAlert(0);
    }
  }
}

void BM_PlainOdbcOpenConnection(benchmark::State& state) {
  CollectWorld world;
  if (!world.Start(state)) return;
  PlainConnection connection(world.Info());
  if (!connection.ok()) {
    state.SkipWithError("cannot connect to the stand-in database");
    return;
  }
  for (auto _ : state) {
    if (connection.RunAll() < 0) {
      state.SkipWithError("plain ODBC could not run the pass's statements");
      return;
    }
  }
}

// 100 passes each, wall time and the whole process's CPU time per pass.
void PassOptions(benchmark::internal::Benchmark* b) {
  b->Iterations(kPasses)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_AgentPass)->Apply(PassOptions);
BENCHMARK(BM_PlainOdbcPass)->Apply(PassOptions);
BENCHMARK(BM_AgentProcessSample)->Apply(PassOptions);
BENCHMARK(BM_AgentCollectOpenConnection)->Apply(PassOptions);
BENCHMARK(BM_PlainOdbcOpenConnection)->Apply(PassOptions);
