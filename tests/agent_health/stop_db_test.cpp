// A stop of the real velmar-agent in DB mode while its threads wait on the database or on silent
// peers: SIGTERM must end the worker and the watchdog within 10 seconds whatever is in flight.
//
// Each test gives the agent a data source of its own: a private schema first on the search path
// and an application name that marks the agent's connections in pg_stat_activity, so that what
// the agent left running on the stand-in can be seen (and is ended at the test's end). The
// second test puts a forwarder between the agent and the stand-in and pauses it: the database
// then stops answering with its sockets open, as a server whose processes were stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agentrig.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/forwarder.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;

// Only a hang bound: the agent's own stop allows its threads 7 seconds.
constexpr int kStopBoundMs = 10000;
constexpr char kLeftLine[] = "stop bound of 7 seconds reached";
// A user query that would run far beyond the test.
constexpr char kLongQuery[] = R"json([{"myid": 9601, "item": 7, "name": "long", "severe": 2,
                                   "thr": 1000000.0, "compare": 0, "cycle": 0,
                                   "str1": "SELECT 1 FROM pg_sleep(200)"}])json";

class StopDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.ok());
    ASSERT_GT(rig_.hostPort(), 0);
    std::mt19937_64 random(std::random_device{}());
    schema_ = "stop_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    ASSERT_EQ(StandinSql("CREATE SCHEMA " + schema_ + "; CREATE TABLE " + schema_ +
                         ".v$sysstat AS SELECT * FROM public.v$sysstat"),
              0);
    created_ = true;
  }

  void TearDown() override {
    rig_.Kill();
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    if (!created_) return;
    // Whatever still runs for this test (the agent's abandoned statements, the lock holder).
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name IN ('" +
        schema_ + "', '" + schema_ + "_holder')");
    StandinSql("DROP SCHEMA " + schema_ + " CASCADE");
  }

  // The agent's data source: the stand-in's (or one on port), the private schema first on the
  // search path, the test's application name.
  void WriteDataSource(int port = 0) {
    std::string ini = Slurp(getenv("ODBCINI"));
    const size_t settings = ini.find("ConnSettings=");
    ASSERT_NE(settings, std::string::npos) << ini;
    ini.insert(ini.find('\n', settings), ";SET search_path TO " + schema_ +
                                             ", public;SET application_name TO '" + schema_ + "'");
    if (port > 0) {
      const size_t at = ini.find("\nPort=");
      ASSERT_NE(at, std::string::npos) << ini;
      ini.replace(at + 6, ini.find('\n', at + 1) - at - 6, std::to_string(port));
    }
    ASSERT_TRUE(dir_.WriteFile("odbc.ini", ini));
    rig_.SetEnv("ODBCINI=" + (dir_ / "odbc.ini"));
    rig_.SetEnv(std::string("ODBCSYSINI=") + getenv("ODBCSYSINI"));
  }

  // The manager: the monitor sessions send the plan's definitions, the event sessions get the
  // given login code (0: no answer at all).
  void StartManager(const std::string& definitions, int eventLoginCode) {
    const std::string plan = R"([{"sesstype": 1, "script": [{"request": 10003, "list": )" +
                             definitions + R"(}]}, {"sesstype": 2, "login_code": )" +
                             std::to_string(eventLoginCode) + "}]";
    ASSERT_TRUE(dir_.WriteFile("plan.json", plan));
    std::vector<std::string> args = rig_.PeerManagerArgs(120);
    args.insert(args.end(), {"--cycle", "2", "--timeout", "60", "--plan", dir_ / "plan.json"});
    ASSERT_TRUE(manager_.Start(args));
    managerPort_ = manager_.ReadPort();
    ASSERT_GT(managerPort_, 0);
  }

  void StartAgent() {
    rig_.WriteSettings({{"HOSTPORT", std::to_string(rig_.hostPort())},
                        {"AGENT_CPU_LIMIT", "1000"},
                        {"COLLECT_TYPE", "0"},
                        {"USE_CHECKDBVERSION", "0"},
                        {"DBHOST", getenv("VELMAR_STANDIN_DSN")},
                        {"DBUSER", getenv("VELMAR_STANDIN_USER")},
                        {"DBPASS", getenv("VELMAR_STANDIN_PASSWORD")},
                        {"DBPASS_TYPE", "1"},
                        {"DBTNS", "tns"},
                        {"MANAGERIP1", "127.0.0.1"},
                        {"MANAGERPORT1", std::to_string(managerPort_)}});
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  }

  // psql's output for one statement, unaligned and without headings.
  std::string Sql(const std::string& sql) {
    return rig_.Tool({StandinStateDir() + "/psql.sh", "-qAtc", sql}).out;
  }

  // The agent's backends (by the test's application name) matching a condition.
  int AgentBackends(const std::string& condition) {
    return atoi(Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + schema_ +
                    "' AND " + condition)
                    .c_str());
  }

  // A psql session of its own that holds the private v$sysstat locked until the test ends, so
  // that the collection statement reading it waits.
  void HoldSysstatLock() {
    const std::string script = StandinStateDir() + "/psql.sh";
    const std::string sql = "BEGIN; LOCK TABLE " + schema_ +
                            ".v$sysstat IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);";
    std::vector<std::string> env{"PGAPPNAME=" + schema_ + "_holder"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string quiet = "-q", command = "-c", text = sql;
    char* argv[] = {const_cast<char*>(script.c_str()), quiet.data(), command.data(), text.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&holder_, script.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                     "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '" +
                     schema_ + "' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1\n";
        },
        kHangMs));
  }

  // Reads the manager's events until one of the kind (and login code) arrives.
  bool AwaitManagerEvent(const std::string& kind, const std::string& text) {
    const auto end = Clock::now() + std::chrono::milliseconds(kHangMs);
    std::string line;
    while (Clock::now() < end) {
      if (!manager_.ReadLine(&line, 1000)) continue;
      if (line.find("\"event\": \"" + kind + "\"") != std::string::npos &&
          line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // SIGTERM to the worker; true when the watchdog ended with status 0 within the hang bound.
  bool TerminateWithinBound() {
    const auto start = Clock::now();
    const bool sent = rig_.Terminate();
    const int status = rig_.WaitWatchdog(kStopBoundMs);
    stopMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return sent && status == 0;
  }

  AgentRig rig_;
  ScratchDir dir_;
  testutil::PeerProcess manager_;
  int managerPort_ = -1;
  std::string schema_;
  bool created_ = false;
  pid_t holder_ = -1;
  long long stopMs_ = 0;
};

// A connection to HOSTPORT that sends the first two bytes of a frame header and then nothing.
testutil::Fd HalfHeader(int port) {
  testutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return testutil::Fd(-1);
  const unsigned char head[2] = {0x62, 0x38};
  if (write(fd.get(), head, sizeof head) != 2) return testutil::Fd(-1);
  return fd;
}

// Everything in flight on a database that answers: a user query that sleeps 200 seconds, a
// collection statement waiting for a locked table, three connections to HOSTPORT that never
// finish their frame header, and an event session whose login the manager never answers. The
// stop cancels both statements on the server and ends every thread and session before its bound.
TEST_F(StopDbTest, StopEndsEverythingInFlightOnALiveDatabase) {
  WriteDataSource();
  HoldSysstatLock();
  // 9501 raises at once (its response time is at least 0 ms), so an event session follows.
  StartManager(R"json([{"myid": 9501, "item": 7, "name": "quick", "severe": 2, "thr": 0.0,
                    "compare": 0, "cycle": 0, "str1": "SELECT 1"},
                   {"myid": 9502, "item": 7, "name": "long", "severe": 2, "thr": 1000000.0,
                    "compare": 0, "cycle": 0, "str1": "SELECT 1 FROM pg_sleep(200)"}])json",
               0);
  StartAgent();
  ASSERT_TRUE(AwaitManagerEvent("login", "\"held\": true")) << rig_.Log("agent_event.log");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AgentBackends("state = 'active' AND query LIKE '%pg_sleep(200)%'") == 1 &&
               AgentBackends("wait_event_type = 'Lock'") == 1;
      },
      kHangMs))
      << Sql("SELECT application_name, state, wait_event_type, query FROM pg_stat_activity");
  std::vector<testutil::Fd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(HalfHeader(rig_.hostPort()));
    ASSERT_GE(silent.back().get(), 0);
  }
  // Each is taken by a connection thread of the agent, which waits for the rest of the header.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const testutil::Fd& fd : silent) {
          sockaddr_in local{};
          socklen_t len = sizeof local;
          getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
          if (ConnectionsTo(rig_.worker(), ntohs(local.sin_port)).empty()) return false;
        }
        return true;
      },
      kHangMs));

  ASSERT_TRUE(TerminateWithinBound()) << stopMs_ << " ms\n" << rig_.ServiceLog();
  const std::string log = rig_.ServiceLog();
  EXPECT_EQ(log.find(kLeftLine), std::string::npos) << log;
  EXPECT_NE(log.find("Agent stops: signal 15"), std::string::npos) << log;
  // Both statements were cancelled on the server: nothing of the agent's still runs there.
  EXPECT_TRUE(WaitUntil([&] { return AgentBackends("state = 'active'") == 0; }, kHangMs))
      << Sql("SELECT application_name, state, wait_event_type, query FROM pg_stat_activity");
  for (const testutil::Fd& fd : silent) EXPECT_TRUE(testutil::PeerClosed(fd.get(), 1000));
  std::cout << "stop took " << stopMs_ << " ms\n";
}

// A database that stops answering with its sockets open, before the agent ever reached it: the
// collector's connect waits for a login answer that never comes. It ends at the login time-out,
// so the collector ends before the stop's bound.
TEST_F(StopDbTest, AConnectToADatabaseThatStoppedAnsweringEndsAtTheLoginTimeout) {
  testutil::Forwarder road(atoi(getenv("VELMAR_STANDIN_PGPORT")));
  ASSERT_TRUE(road.ok());
  road.Pause();
  WriteDataSource(road.port());
  StartManager("[]", 1);
  StartAgent();
  // The first connection is the collector's first pass logging in (nothing else connects
  // without definitions). The stop comes a little into that connect's login time-out, as a
  // stop comes at any moment of it.
  ASSERT_TRUE(WaitUntil([&] { return road.accepted() > 0; }, kHangMs));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_TRUE(TerminateWithinBound()) << stopMs_ << " ms\n" << rig_.ServiceLog();
  const std::string log = rig_.ServiceLog();
  EXPECT_EQ(log.find(kLeftLine), std::string::npos) << log;
  EXPECT_EQ(road.accepted(), 1);  // nothing connects once the stop has begun
  std::cout << "stop took " << stopMs_ << " ms\n";
}

// The same database stops answering while statements run on it: the user query's and the
// collection statement (waiting for a locked table) are held inside the driver, and the cancel
// cannot get through either. The two threads are named and left to the process's exit, which
// comes within the bound.
TEST_F(StopDbTest, StatementsHeldByADatabaseThatStoppedAnsweringAreLeftToTheExit) {
  testutil::Forwarder road(atoi(getenv("VELMAR_STANDIN_PGPORT")));
  ASSERT_TRUE(road.ok());
  WriteDataSource(road.port());
  HoldSysstatLock();
  StartManager(kLongQuery, 1);
  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AgentBackends("state = 'active' AND query LIKE '%pg_sleep(200)%'") == 1 &&
               AgentBackends("wait_event_type = 'Lock'") == 1;
      },
      kHangMs))
      << Sql("SELECT application_name, state, wait_event_type, query FROM pg_stat_activity");
  road.Pause();

  ASSERT_TRUE(TerminateWithinBound()) << stopMs_ << " ms\n" << rig_.ServiceLog();
  const std::string log = rig_.ServiceLog();
  const size_t left = log.find(kLeftLine);
  ASSERT_NE(left, std::string::npos) << log;
  const std::string line = log.substr(left, log.find('\n', left) - left);
  EXPECT_NE(line.find("threads still running [monmgr,querymonmgr]"), std::string::npos) << line;
  std::cout << "stop took " << stopMs_ << " ms\n";
}

}  // namespace
