// When user queries run, on an injected clock and without a database: the three interval
// gates, the connection that only a due query opens (never in command mode), the busy mark per
// definition, the run time limit, and the records of definitions the manager removed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "queryalert/queryhost.h"
#include "testutil/bounded.h"

namespace {

using GatesTest = QueryFixture;

TEST_F(GatesTest, AnIntervalOf60RunsAtTwoIntervalsThenEveryTwo) {
  // The first due pass only records checktime; at every second due pass the record's last run
  // is exactly one interval old, which is not more than the interval.
  auto def = Query(1, kAlertQueryTime, "SELECT 1 FROM dual", 60);
  alerttest::Store(alerts_, {def.get()});
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  const int64_t first = now_ + 1;
  for (int i = 0; i < 250; ++i) Pass(db);
  EXPECT_EQ(db.opens, (std::vector<int64_t>{first + 120, first + 240}));
}

TEST_F(GatesTest, AnIntervalOf0RunsEverySecond) {
  auto def = Query(1, kAlertQueryValue, "SELECT 1 FROM dual");
  alerttest::Store(alerts_, {def.get()});
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  for (int i = 0; i < 5; ++i) Pass(db);
  EXPECT_EQ(db.opens.size(), 5u);
}

TEST_F(GatesTest, NoDefinitionOrNoDueDefinitionOpensNoConnection) {
  // A wrong password must not turn into one failed login per second.
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  for (int i = 0; i < 3; ++i) Pass(db);
  auto def = Query(1, kAlertQueryTime, "SELECT 1 FROM dual", 3600);
  alerttest::Store(alerts_, {def.get()});
  for (int i = 0; i < 100; ++i) Pass(db);
  EXPECT_TRUE(db.opens.empty());
}

TEST_F(GatesTest, OneConnectionAttemptPerPassHoweverManyQueriesAreDue) {
  auto a = Query(1, kAlertQueryValue, "SELECT 1 FROM dual");
  auto b = Query(2, kAlertQueryTime, "SELECT 2 FROM dual");
  alerttest::Store(alerts_, {a.get(), b.get()});
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  for (int i = 0; i < 3; ++i) Pass(db);
  EXPECT_EQ(db.opens.size(), 3u);
  // Neither definition ran: nothing was evaluated and no response time was recorded.
  EXPECT_EQ(sink_.Count(), 0u);
  for (const query& record : Monitor().GetRecords()) EXPECT_EQ(record.value, 0.0f);
  EXPECT_NE(Log("alertquerycheck.log").find("no database connection"), std::string::npos);
}

// Writes the file isql is given to seen.sql beside its own directory, then prints nothing.
constexpr char kRecordingIsql[] =
    "#!/bin/sh\n"
    "while [ $# -gt 1 ]; do\n"
    "  if [ \"$1\" = -f ]; then cat \"$2\" > \"$(dirname \"$0\")/../seen.sql\"; exit 0; fi\n"
    "  shift\n"
    "done\n"
    "exit 2\n";

TEST_F(GatesTest, CommandModeWritesRunsAndRemovesTheFileAndOpensNoConnection) {
  ASSERT_TRUE(dir_.WriteFile("bin/isql", kRecordingIsql, 0755));
  const char* path = getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  setenv("PATH", ((dir_ / "bin") + ":" + oldPath).c_str(), 1);
  host_.collectType = 1;
  auto def = Query(42, kAlertQueryValue, "SELECT status FROM v$instance");
  alerttest::Store(alerts_, {def.get()});
  CountingConnection db([this] { return now_.load(); });
  for (int i = 0; i < 3; ++i) Pass(db);
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_TRUE(db.opens.empty());
  std::ifstream seen(dir_ / "seen.sql");
  std::ostringstream text;
  text << seen.rdbuf();
  EXPECT_EQ(text.str(), "SELECT status FROM v$instance;");
  EXPECT_FALSE(std::ifstream(dir_ / (std::string(kCmdModeSqlDir) + "42.sql")).good());
  // The tool printed no result: the query did not run and nothing was evaluated.
  EXPECT_NE(Log("alertquerycheck.log").find("not evaluated: the query did not run"),
            std::string::npos);
}

TEST_F(GatesTest, TheThreadMarksItselfBusyBeforeEveryDefinition) {
  auto a = Query(1, kAlertQueryValue, "SELECT 1 FROM dual");
  auto b = Query(2, kAlertQueryTime, "SELECT 2 FROM dual");
  auto c = Query(3, kAlertQueryTime, "SELECT 3 FROM dual");
  alerttest::Store(alerts_, {a.get(), b.get(), c.get()});
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  Pass(db);
  EXPECT_EQ(host_.busyMarks.load(), 3);
}

TEST_F(GatesTest, TheTimeLimitIsHalfTheHangTimeAtMost300Seconds) {
  const struct {
    int32_t hang;
    int64_t seconds;
  } kCases[] = {{600, 300}, {3600, 300}, {601, 300}, {120, 60}, {3, 1}, {1, 1}, {0, 1}, {-5, 1}};
  for (const auto& c : kCases) {
    EXPECT_EQ(CQueryAlertMgr::TimeLimitFor(c.hang), std::chrono::seconds(c.seconds)) << c.hang;
  }
  mgr_.Init(&monMgr_, 120);
  EXPECT_EQ(mgr_.GetTimeLimit(), std::chrono::seconds(60));
}

TEST_F(GatesTest, RecordsOfRemovedDefinitionsGoAfterThePass) {
  auto a = Query(1, kAlertQueryTime, "SELECT 1 FROM dual");
  auto b = Query(2, kAlertQueryTime, "SELECT 2 FROM dual");
  alerttest::Store(alerts_, {a.get(), b.get()});
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  Pass(db);
  ASSERT_EQ(Monitor().GetRecords().size(), 2u);
  alerttest::Store(alerts_, {b.get()});
  Pass(db);
  const std::vector<query> records = Monitor().GetRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].alertid, 2);
  alerttest::Store(alerts_, {});
  Pass(db);
  EXPECT_TRUE(Monitor().GetRecords().empty());
}

TEST_F(GatesTest, NothingRunsWhileCollectionIsOff) {
  auto def = Query(1, kAlertQueryTime, "SELECT 1 FROM dual");
  alerttest::Store(alerts_, {def.get()});
  host_.m_nAct = 0;
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  for (int i = 0; i < 3; ++i) Pass(db);
  EXPECT_TRUE(db.opens.empty());
  EXPECT_TRUE(Monitor().GetRecords().empty());
}

TEST_F(GatesTest, TheThreadLoopsUntilTheAgentStops) {
  auto def = Query(1, kAlertQueryTime, "SELECT 1 FROM dual");
  alerttest::Store(alerts_, {def.get()});
  // Command mode with a tool that prints nothing: every run happens and gives no result.
  ASSERT_TRUE(dir_.WriteFile("bin/isql", "#!/bin/sh\nexit 0\n", 0755));
  const char* path = getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  setenv("PATH", ((dir_ / "bin") + ":" + oldPath).c_str(), 1);
  host_.collectType = 1;
  std::atomic<int> sleeps{0};
  mgr_.Clock().SetSleep([this, &sleeps] {
    ++now_;
    if (++sleeps == 5) host_.running = false;
  });
  ASSERT_EQ(mgr_.Start(), 1);
  // Only the agent's stop ends the loop; past the bound the thread's own flag is cleared.
  testutil::ReturnsWithin(
      "the join of the query thread after the agent's stop", [this] { mgr_.Join(); },
      [this] { mgr_.Stop(); });
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(mgr_.GetPassCount(), 5);
  // The loop's first beat, then one mark before each of the five runs.
  EXPECT_EQ(host_.busyMarks.load(), 6);
}

TEST_F(GatesTest, MarkAndSweepDropsTheRecordsNotProcessedSinceTheReset) {
  auto a = Query(1, kAlertQueryTime, "SELECT 1 FROM dual");
  auto b = Query(2, kAlertQueryValue, "SELECT 2 FROM dual");
  CountingConnection db([this] { return now_.load(); }, /*fail=*/true);
  Monitor().Process(a.get(), db);
  Monitor().Process(b.get(), db);
  Monitor().ResetSeen();
  EXPECT_EQ(Monitor().RemoveUnseen(), 2);
  Monitor().Process(a.get(), db);
  Monitor().Process(b.get(), db);
  Monitor().ResetSeen();
  Monitor().Process(b.get(), db);
  EXPECT_EQ(Monitor().RemoveUnseen(), 1);
  const std::vector<query> records = Monitor().GetRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].alertid, 2);
  EXPECT_EQ(records[0].item, static_cast<int32_t>(kAlertQueryValue));
}

}  // namespace
