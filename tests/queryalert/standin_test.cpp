// User queries against the stand-in database, in DB mode (psqlODBC) and in command mode (the
// isql stand-in): a result that differs and then matches (raise and recovery), a multi-line
// query, no rows, a failing query, a slow query over its threshold, a query over the time
// limit, a 10007 request during a running query, refused command-mode texts, and the 10007
// records as the manager peer decodes them, also after a definition was removed.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inetsock.h"
#include "queryalert/queryhost.h"
#include "standin/standin.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

namespace {

class StandinQueryTest : public QueryFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    QueryFixture::SetUp();
    const char* path = getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ASSERT_TRUE(StandinIsqlFirstOnPath());
    host_.collectType = GetParam();
    AgentInfo& info = host_.GetAgentInfo();
    velstrncpy(info.m_szDbHost, getenv("VELMAR_STANDIN_DSN"), sizeof(info.m_szDbHost));
    velstrncpy(info.m_szDbUser, getenv("VELMAR_STANDIN_USER"), sizeof(info.m_szDbUser));
    velstrncpy(info.m_szDbPass, getenv("VELMAR_STANDIN_PASSWORD"), sizeof(info.m_szDbPass));
    velstrncpy(info.m_szDbTns, "tns", sizeof(info.m_szDbTns));
    // A table of this test's own, so that tests run side by side.
    table_ = "uq_" + std::to_string(getpid());
    ASSERT_EQ(StandinSql("CREATE TABLE " + table_ + " (v varchar(64)); INSERT INTO " + table_ +
                         " VALUES ('BAD')"),
              0);
  }
  void TearDown() override {
    if (!table_.empty()) {
      // A query the tool left running on the server would hold the table.
      StandinSql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%" +
                 table_ + "%' AND pid <> pg_backend_pid()");
      StandinSql("DROP TABLE IF EXISTS " + table_);
    }
    if (!oldPath_.empty()) setenv("PATH", oldPath_.c_str(), 1);
    QueryFixture::TearDown();
  }

  void SetValue(const std::string& value) {
    ASSERT_EQ(StandinSql("UPDATE " + table_ + " SET v = '" + value + "'"), 0);
  }
  // A text definition that fires while the query's value differs from OK.
  std::unique_ptr<sAlert> DiffersFromOk(int64_t myid, const std::string& sql) {
    auto a = Query(myid, kAlertQueryValue, sql);
    a->num1 = 0;  // fires when the texts differ
    velstrncpy(a->str2, "OK", sizeof(a->str2));
    return a;
  }
  // A response-time definition that fires at 500 ms or more.
  std::unique_ptr<sAlert> SlowerThan500(int64_t myid, const std::string& sql) {
    auto a = Query(myid, kAlertQueryTime, sql);
    a->thr = 500.0f;
    a->compare = 0;
    return a;
  }
  float ValueOf(int64_t alertid) {
    for (const query& record : Monitor().GetRecords()) {
      if (record.alertid == alertid) return record.value;
    }
    return -1.0f;
  }

  std::string table_;
  std::string oldPath_;
  CQueryConnection db_;
};

TEST_P(StandinQueryTest, AValueThatDiffersRaisesAndAMatchRecovers) {
  auto def = DiffersFromOk(10, "SELECT v FROM " + table_);
  alerttest::Store(alerts_, {def.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 10);
  EXPECT_EQ(sink_.At(0).nRecover, 0);
  EXPECT_STREQ(sink_.At(0).szResVal, "BAD");
  EXPECT_EQ(Stored(kAlertQueryValue, 10)->alert, 3u);

  Pass(db_);  // still BAD: raised once only
  EXPECT_EQ(sink_.Count(), 1u);

  SetValue("OK");
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(1).nRecover, 1);
  EXPECT_STREQ(sink_.At(1).msg, "clear");
  EXPECT_EQ(Stored(kAlertQueryValue, 10)->alert, 0u);
}

TEST_P(StandinQueryTest, AMultiLineQueryIsRead) {
  auto def = DiffersFromOk(11, "SELECT v\n  FROM " + table_ + "\n WHERE v IS NOT NULL");
  alerttest::Store(alerts_, {def.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_STREQ(sink_.At(0).szResVal, "BAD");
}

TEST_P(StandinQueryTest, NoRowsClearsARaisedAlert) {
  auto def = DiffersFromOk(12, "SELECT v FROM " + table_);
  alerttest::Store(alerts_, {def.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 1u);
  ASSERT_EQ(StandinSql("DELETE FROM " + table_), 0);
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(1).nRecover, 1);
}

TEST_P(StandinQueryTest, AFailingQueryKeepsTheAlertStateAndGivesNoResponseTime) {
  auto value = DiffersFromOk(13, "SELECT v FROM " + table_);
  auto time = SlowerThan500(14, "SELECT v FROM " + table_);
  time->thr = 0.0f;  // any response time fires
  alerttest::Store(alerts_, {value.get(), time.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 2u);  // BAD raised, the response time raised
  const float taken = ValueOf(14);
  ASSERT_GE(taken, 0.0f);

  ASSERT_EQ(StandinSql("DROP TABLE " + table_), 0);
  for (int i = 0; i < 2; ++i) Pass(db_);
  EXPECT_EQ(sink_.Count(), 2u);  // no recovery of either
  EXPECT_EQ(Stored(kAlertQueryValue, 13)->alert, 3u);
  EXPECT_EQ(Stored(kAlertQueryTime, 14)->alert, 3u);
  EXPECT_EQ(ValueOf(14), taken);  // the failure is no response time
  EXPECT_NE(Log("alertquerycheck.log")
                .find("alertid:[13] name:[def-13] not evaluated: the "
                      "query did not run"),
            std::string::npos);
}

// Both response times are stored, the quick one's too although it raises nothing: it sleeps
// 50 ms, so that its time is above the millisecond clock's resolution however fast the run.
TEST_P(StandinQueryTest, ASlowQueryRaisesItsResponseTime) {
  auto slow = SlowerThan500(15, "SELECT 1 FROM pg_sleep(1.2)");
  auto quick = SlowerThan500(16, "SELECT 1 FROM pg_sleep(0.05)");
  quick->thr = 600000.0f;
  alerttest::Store(alerts_, {slow.get(), quick.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 15);
  EXPECT_GE(sink_.At(0).fResVal, 1200.0f);
  EXPECT_GE(ValueOf(15), 1200.0f);
  EXPECT_GE(ValueOf(16), 50.0f);
}

TEST_P(StandinQueryTest, AQueryOverTheTimeLimitIsEndedAndCountsAsTheLimit) {
  mgr_.Init(&monMgr_, 2);  // a hang time of 2 seconds: a limit of 1
  auto value = DiffersFromOk(17, "SELECT v FROM " + table_ + ", pg_sleep(20)");
  auto time = SlowerThan500(18, "SELECT v FROM " + table_ + ", pg_sleep(20)");
  alerttest::Store(alerts_, {value.get(), time.get()});
  Pass(db_);
  ASSERT_EQ(sink_.Count(), 1u);  // item 7 only, with the limit as its value
  EXPECT_EQ(sink_.At(0).MYID, 18);
  EXPECT_EQ(sink_.At(0).fResVal, 1000.0f);
  EXPECT_EQ(ValueOf(18), 1000.0f);
  EXPECT_EQ(Stored(kAlertQueryValue, 17)->alert, 0u);
  EXPECT_NE(Log("alertquerycheck.log").find("not evaluated: the query reached its time limit"),
            std::string::npos);
}

// A request for 10007 while a query runs is answered at once: the query runs without the
// monitor's lock.
TEST_P(StandinQueryTest, A10007RequestDoesNotWaitForARunningQuery) {
  auto fast = SlowerThan500(19, "SELECT 1");
  alerttest::Store(alerts_, {fast.get()});
  Pass(db_);
  auto slow = SlowerThan500(20, "SELECT '" + table_ + "' FROM pg_sleep(20)");
  alerttest::Store(alerts_, {fast.get(), slow.get()});
  std::thread pass([this] { Pass(db_); });
  // The slow query is running once the database shows it.
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    running = StandinSql(
                  "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE "
                  "query LIKE '%pg_sleep(20)%' AND query LIKE '%" +
                  table_ +
                  "%' AND query NOT LIKE '%pg_stat_activity%') THEN RAISE "
                  "EXCEPTION 'not yet'; END IF; END $$") == 0;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  InetSocket agent(fds[0]);
  EXPECT_EQ(Monitor().Send(&agent), 1);
  EXPECT_EQ(mgr_.GetPassCount(), 1);  // the pass with the slow query has not ended
  StandinSql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%" + table_ +
             "%' AND query LIKE '%pg_sleep(20)%' AND pid <> pg_backend_pid()");
  pass.join();
  close(fds[1]);
}

TEST_P(StandinQueryTest, TheManagerPeerReadsTheResponseTimesAndMissesRemovedDefinitions) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  auto a = SlowerThan500(21, "SELECT 1 FROM pg_sleep(0.6)");
  auto b = SlowerThan500(22, "SELECT v FROM " + table_);
  b->thr = 600000.0f;
  auto text = DiffersFromOk(23, "SELECT v FROM " + table_);  // item 6: never in 10007
  alerttest::Store(alerts_, {a.get(), b.get(), text.get()});
  Pass(db_);

  const auto fetch = [this](int act) {
    host_.m_nAct = act;
    std::vector<Json::Value> records;
    EXPECT_TRUE(dir_.WriteFile("script.json", R"([{"request":10007,"sub":0,"records":"query"}])"));
    int port = 0;
    testutil::Fd listener = testutil::Listen(AF_INET, 1, &port);
    EXPECT_GE(listener.get(), 0);
    testutil::PeerProcess peer;
    EXPECT_TRUE(peer.Start({"client", "--plain", "--host", "127.0.0.1", "--port",
                            std::to_string(port), "--script", dir_ / "script.json"}));
    const int accepted = testutil::AcceptPeer(listener.get());
    EXPECT_GE(accepted, 0) << "the peer did not connect";
    InetSocket agent(accepted);
    agent.SetTimeout(20);
    int code = 0;
    EXPECT_GT(agent.RecvHeader(&code), 0);
    EXPECT_EQ(code, 10007);
    monMgr_.SendMonitorData(&agent, code);
    EXPECT_EQ(peer.Finish(), 0);
    for (const Json::Value& frame : peer.Events("frame")) {
      if (frame["code"].asInt() == 1) {
        EXPECT_TRUE(frame["problems"].empty());
        records.push_back(frame["record"]);
      }
    }
    const std::vector<Json::Value> replies = peer.Events("reply");
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
      const Json::Value& codes = replies[0]["codes"];
      EXPECT_EQ(codes[codes.size() - 1].asInt(), 5);
    }
    host_.m_nAct = 1;
    return records;
  };

  std::vector<Json::Value> records = fetch(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["alertid"].asInt64(), 21);
  EXPECT_GE(records[0]["value"].asFloat(), 600.0f);
  EXPECT_EQ(records[0]["value"].asFloat(), ValueOf(21));
  EXPECT_EQ(records[1]["alertid"].asInt64(), 22);
  EXPECT_EQ(records[1]["value"].asFloat(), ValueOf(22));

  EXPECT_TRUE(fetch(2).empty());  // collect only: the end alone

  alerttest::Store(alerts_, {b.get(), text.get()});  // the manager removed 21
  Pass(db_);
  records = fetch(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["alertid"].asInt64(), 22);
}

TEST_P(StandinQueryTest, TheMonitorsOwnConnectionOpensWithTheAgentsSettings) {
  EXPECT_EQ(Monitor().OpenDb(), 1);
  Monitor().CloseDb();
  EXPECT_EQ(Monitor().OpenDbRetry(2), 1);
  Monitor().CloseDb();
  velstrncpy(host_.GetAgentInfo().m_szDbPass, "wrong", sizeof(host_.GetAgentInfo().m_szDbPass));
  EXPECT_EQ(Monitor().OpenDbRetry(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StandinQueryTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "Db" : "Command";
                         });

// The isql tool never sees a text that is not one SELECT. The stand-in records every file it is
// given, so a refused text that reached it shows whatever the tool then did with it; the text
// that is let through shows that the record works.
using StandinCommandText = StandinQueryTest;

TEST_P(StandinCommandText, RefusedTextsNeverReachTheTool) {
  const std::string record = dir_ / "isql.json";
  setenv("VELMAR_ISQL_RECORD", record.c_str(), 1);
  auto refused = DiffersFromOk(30, "SELECT v FROM " + table_ + "\n!touch " + (dir_ / "ran"));
  auto twice = DiffersFromOk(31, "SELECT v FROM " + table_ + "; DELETE FROM " + table_);
  auto allowed = DiffersFromOk(32, "SELECT v FROM " + table_);
  alerttest::Store(alerts_, {refused.get(), twice.get(), allowed.get()});
  Pass(db_);
  unsetenv("VELMAR_ISQL_RECORD");
  std::vector<std::string> inputs;
  std::ifstream runs(record);
  for (std::string line; std::getline(runs, line);) {
    Json::Value run;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &run, nullptr)) << line;
    inputs.push_back(run["input"].asString());
  }
  EXPECT_EQ(inputs, std::vector<std::string>{"SELECT v FROM " + table_ + ";"});
  EXPECT_FALSE(std::ifstream(dir_ / "ran").good());
  ASSERT_EQ(sink_.Count(), 1u);  // the text let through: BAD differs from OK
  EXPECT_EQ(sink_.At(0).MYID, 32);
  const std::string log = Log("alertquerycheck.log");
  EXPECT_NE(log.find("query refused alertid[30]: a line starts with '!', '@' or '/'"),
            std::string::npos);
  EXPECT_NE(log.find("query refused alertid[31]: more than one statement"), std::string::npos);
  EXPECT_EQ(StandinSql("DO $$ BEGIN IF (SELECT count(*) FROM " + table_ +
                       ") <> 1 THEN RAISE EXCEPTION 'rows'; END IF; END $$"),
            0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StandinCommandText, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int>&) { return "Command"; });

}  // namespace
