// The parameter and replication monitors of the real agent, with the manager peer fetching as a
// manager that connects to the agent's port: the first pass reports every property and records
// the replication statuses in the state files, a pass without change reports nothing, a real
// change between passes is reported once, and a restart with the state files present reports
// nothing new. The stand-in holds rows of the test's own: a property whose value has a blank
// and a replication with a status number the agent does not know, each followed by a row that
// the test changes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

struct Fetched {
  std::vector<int> codes;
  std::vector<Json::Value> rows;  // each row by field name
};

class ChangeReports : public CollectAgent, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectAgent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(StandinSql("INSERT INTO v$property VALUES "
                         "('ZZ_SPACED', NULL, NULL, '/data/my logs', NULL, NULL), "
                         "('ZZ_AFTER', '0', '9', '1', NULL, NULL);"
                         "INSERT INTO v$repsender VALUES "
                         "('REP_ODD', 7, '10.1.1.1', 36001, '10.1.1.2', 36000), "
                         "('REP_AFTER', 1, '10.2.2.1', 37001, '10.2.2.2', 37000);"
                         "INSERT INTO v$repgap VALUES ('REP_ODD', 5), ('REP_AFTER', 6);"),
              0);
  }

  // One request for sub-code sub, its rows decoded by name (record kind "param" or "rep").
  Fetched Fetch(int sub, const std::string& kind) {
    const auto events = Connect(R"([{"request":10005,"sub":)" + std::to_string(sub) +
                                R"(,"records":")" + kind + "\"}]");
    Fetched fetched;
    const auto replies = ReplyCodes(events);
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) fetched.codes = replies[0];
    for (const Json::Value& frame : OfKind(events, "frame")) {
      if (frame["code"].asInt() != 1 || !frame.isMember("record")) continue;
      EXPECT_EQ(frame["problems"].size(), 0u) << frame.toStyledString();
      fetched.rows.push_back(frame["record"]);
    }
    EXPECT_FALSE(fetched.codes.empty());
    if (!fetched.codes.empty()) {
      EXPECT_EQ(fetched.codes.back(), 5);
    }
    return fetched;
  }
  Fetched Params() { return Fetch(17008, "param"); }
  Fetched Reps() { return Fetch(17009, "rep"); }

  // name -> change mark of rows.
  static std::map<std::string, int> Marks(const std::vector<Json::Value>& rows) {
    std::map<std::string, int> marks;
    for (const Json::Value& row : rows) marks[row["name"].asString()] = row["change"].asInt();
    return marks;
  }

  // Waits until two more passes have completed, so that one ran whole after now.
  void NextPasses() { ASSERT_TRUE(WaitPasses(PassCount() + 2)) << rig_.ServiceLog(); }

  void ExpectNothingNew(const char* when) {
    EXPECT_EQ(Params().rows.size(), 0u) << when;
    EXPECT_EQ(Reps().rows.size(), 0u) << when;
  }
};

TEST_P(ChangeReports, AChangeIsReportedOnceAlsoAcrossARestart) {
  StartManager({});
  StartAgent(GetParam());
  ASSERT_TRUE(WaitPasses(1)) << rig_.ServiceLog();

  // First pass: no state files yet. Every property comes, unmarked; the statuses are recorded.
  const Fetched first = Params();
  EXPECT_EQ(first.rows.size(), 7u);
  for (const auto& [name, mark] : Marks(first.rows)) EXPECT_EQ(mark, 0) << name;
  for (const Json::Value& row : first.rows) {
    if (row["name"].asString() == "ZZ_SPACED") {
      EXPECT_EQ(row["value1"].asString(), "/data/my logs");
      EXPECT_EQ(row["min"].asString(), "-");
    }
  }
  EXPECT_EQ(Reps().rows.size(), 0u);
  const std::string params = rig_.Log("altiparam.out");
  EXPECT_NE(params.find(" ZZ_SPACED - - /data/my logs - - 0\n"), std::string::npos) << params;
  const std::string reps = rig_.Log("altirep.out");
  EXPECT_NE(reps.find("REP_ODD - 10.1.1.1 36001 10.1.1.2 36000 5 0\n"), std::string::npos) << reps;
  EXPECT_EQ(CountOf(reps, "\n"), 3);

  NextPasses();
  ExpectNothingNew("passes without change");

  // A real change of the rows after the unreadable one; a gap alone changes nothing.
  ASSERT_EQ(StandinSql("UPDATE v$property SET value1 = '2' WHERE name = 'ZZ_AFTER';"
                       "UPDATE v$repsender SET status = 0 WHERE rep_name = 'REP_AFTER';"
                       "UPDATE v$repgap SET rep_gap = 500 WHERE rep_name = 'REP_ODD';"),
            0);
  NextPasses();
  // The pass that saw the change marked it. A pass after it without a request queues its own
  // list, whose marks are 0 again (the state file holds the new values), so the list fetched
  // here carries the mark only when no pass came between.
  EXPECT_NE(rig_.Log("Gathering.log").find(" ZZ_AFTER / 0 / 9 / 2 / - / - / 1\n"),
            std::string::npos);
  const Fetched changedParams = Params();
  EXPECT_EQ(changedParams.rows.size(), 7u);
  for (const Json::Value& row : changedParams.rows) {
    if (row["name"].asString() == "ZZ_AFTER") {
      EXPECT_EQ(row["value1"].asString(), "2");
    } else {
      EXPECT_EQ(row["change"].asInt(), 0) << row["name"].asString();
    }
  }
  // One copy of the three replications per pass since the change; the first one is marked.
  const Fetched changedReps = Reps();
  ASSERT_GE(changedReps.rows.size(), 3u);
  EXPECT_EQ(changedReps.rows.size() % 3, 0u);
  const std::vector<Json::Value> firstCopy(changedReps.rows.begin(), changedReps.rows.begin() + 3);
  EXPECT_EQ(Marks(firstCopy),
            (std::map<std::string, int>{{"REP_AFTER", 1}, {"REP_ODD", 0}, {"REP_SITE_B", 0}}));
  for (const Json::Value& row : firstCopy) {
    if (row["name"].asString() == "REP_AFTER") {
      EXPECT_EQ(row["status"].asString(), "STOP");
    }
    if (row["name"].asString() == "REP_ODD") {
      EXPECT_EQ(row["status"].asString(), "");
      EXPECT_EQ(row["gap"].asInt64(), 500);
    }
  }

  NextPasses();
  ExpectNothingNew("after the change was fetched");

  // A new worker compares with the state files the old one wrote.
  ASSERT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
  ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  ASSERT_TRUE(rig_.WaitListening()) << rig_.ServiceLog();
  NextPasses();
  ExpectNothingNew("after a restart");
  EXPECT_NE(rig_.Log("altiparam.out").find(" ZZ_AFTER 0 9 2 - - "), std::string::npos);
  EXPECT_NE(rig_.Log("altirep.out").find("REP_AFTER STOP "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangeReports, ::testing::Values(kDbMode, kCommandMode), ModeName);

}  // namespace
}  // namespace collecttest
