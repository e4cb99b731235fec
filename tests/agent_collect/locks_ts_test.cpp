// Tablespace and lock rows of the real agent, and their alerts end to end, against the stand-in
// database and the manager peer.
//
// Each test works on its own copies of the stand-in's tables (as every test of the rig does)
// and adds a clock of its own ("dual") to them: that of a host at UTC; the agent runs with
// TZ=UTC0: the database-time statement, written for a clock nine hours ahead of UTC, reads
// nine hours short, and the agent's correction makes the lock times right.
//
// The database-mode lock statement cannot run on the stand-in (its single-quoted column alias):
// the lock rows and alerts are checked in command mode, where the isql stand-in runs the lock
// file for real.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

const std::string kTsDecode =
    "uint32,string,uint32,uint32,int64,uint32,int64,uint32,uint32,int32,float,string,string,"
    "uint32,rest";
const std::string kLockDecode = "int64,int64,int32,int64,string,int32,rest";

class LocksAndTablespaces : public CollectAgent {
 protected:
  void SetUp() override {
    CollectAgent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string sql = "CREATE VIEW " + Table("dual") +
                      " AS SELECT (now() AT TIME ZONE 'UTC')::timestamp(0) AS sysdate;";
    // Transaction 1001 updated 100 seconds ago, 1002 30 seconds ago (the database's clock).
    sql += "UPDATE " + Table("v$transaction") +
           " SET first_update_time = trunc(extract(epoch FROM now())) - 100 WHERE id = 1001;";
    sql += "UPDATE " + Table("v$transaction") +
           " SET first_update_time = trunc(extract(epoch FROM now())) - 30 WHERE id = 1002;";
    // A tablespace without a type text, dropped and offline, and one of state 0.
    sql += "INSERT INTO " + Table("v$tablespaces") +
           " VALUES (5, 'ODD_TYPE', 129, 1, 1000, 8, 500, 8192, 1, 9),"
           " (6, 'NO_STATE', 0, 1, 1000, 8, 250, 8192, 1, 4);";
    sql += "INSERT INTO " + Table("v$datafiles") +
           " VALUES (5, '/d/odd.dbf', 0, 0, 0, 1000, 0, 0, 2), "
           "(6, '/d/nostate.dbf', 0, 2000, 0, 1000, 1, 0, 2);";
    ASSERT_EQ(StandinSql(sql), 0);
  }

  std::string Table(const std::string& name) const { return rows_.schema() + "." + name; }

  // The agent in mode, at UTC.
  void Start(int mode, const std::map<std::string, std::string>& extra = {}) {
    StartAgent(mode, extra, {"TZ=UTC0"});
  }

  // One value of a query through psql, which reads the test's copies; "" when it fails.
  std::string Value(const std::string& sql) const {
    const std::string command = StandinStateDir() + "/psql.sh -At -c \"" + sql + "\"";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "";
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
    pclose(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The usage PostgreSQL computes for one tablespace with the monitor's ROUND expressions.
  float Usage(long long id, int type) const {
    const std::string sid = std::to_string(id);
    const bool memory = type == 0 || type == 1 || type == 2 || type == 8;
    const std::string sql =
        memory ? "SELECT ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * T.PAGE_SIZE / (CASE "
                 "WHEN M.MAXSIZE = 140737488322560 THEN D.MEM_MAX_DB_SIZE ELSE M.MAXSIZE END) * "
                 "100, 2) FROM V\\$DATABASE D, V\\$TABLESPACES T, V\\$MEM_TABLESPACES M WHERE "
                 "T.ID = M.SPACE_ID AND M.SPACE_ID = " +
                     sid
               : "SELECT CASE WHEN " + std::to_string(type) +
                     " = 7 THEN ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) "
                     "FROM V\\$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) "
                     "FROM V\\$TSSEGS)) / D.MAX * 100, 2) ELSE ROUND(ALLOCATED_PAGE_COUNT / D.MAX "
                     "* 100, 2) END FROM V\\$TABLESPACES T, (SELECT SPACEID, SUM(CASE WHEN "
                     "MAXSIZE = 0 THEN CURRSIZE ELSE MAXSIZE END) AS MAX FROM V\\$DATAFILES GROUP "
                     "BY SPACEID) D WHERE T.ID = D.SPACEID AND D.SPACEID = " +
                     sid;
    const std::string value = Value(sql);
    return value.empty() ? -1.0f : std::stof(value);
  }

  // The rows of one request for sub after two more passes.
  std::vector<Json::Value> Fetch(int sub, const std::string& decode) {
    EXPECT_TRUE(WaitPasses(PassCount() + 2));
    const auto events = Connect(R"([{"request":10005,"sub":)" + std::to_string(sub) +
                                R"(,"decode":")" + decode + "\"}]");
    const auto replies = ReplyCodes(events);
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
      EXPECT_EQ(replies[0].back(), 5);
    }
    return Records(events);
  }
};

class TablespaceRows : public LocksAndTablespaces, public ::testing::WithParamInterface<int> {};

TEST_P(TablespaceRows, EachRowAsTheDatabaseHasIt) {
  StartManager({});
  Start(GetParam());
  const std::vector<Json::Value> rows = Fetch(17004, kTsDecode);
  ASSERT_EQ(rows.size(), 7u);
  for (const Json::Value& r : rows) {
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(r[14][1].asString(), "") << "bytes after the last field";
    const long long id = r[0][1].asInt64();
    const int type = r[9][1].asInt();
    EXPECT_FLOAT_EQ(r[10][1].asFloat(), Usage(id, type)) << id;
    const std::string name =
        Value("SELECT name FROM v\\$tablespaces WHERE id = " + std::to_string(id));
    EXPECT_EQ(r[1][1].asString(), name);
    EXPECT_EQ(r[6][1].asInt64(),
              std::stoll(Value("SELECT allocated_page_count FROM v\\$tablespaces WHERE id = " +
                               std::to_string(id))));
    EXPECT_EQ(IntField(r, 13), IntField(rows[0], 13));  // one pass
  }
  // Memory without a limit of its own, memory with one, the undo tablespace, by hand.
  EXPECT_FLOAT_EQ(rows[0][10][1].asFloat(), 0.09f);
  EXPECT_FLOAT_EQ(rows[1][10][1].asFloat(), 2.34f);
  EXPECT_FLOAT_EQ(rows[3][10][1].asFloat(), 4.75f);
  EXPECT_EQ(rows[3][12][1].asString(), "DISK SYSTEM UNDO");
  EXPECT_EQ(rows[5][11][1].asString(), "OFFLINE, DROPPED");
  EXPECT_EQ(rows[5][12][1].asString(), "");
  EXPECT_FLOAT_EQ(rows[5][10][1].asFloat(), 50.0f);
  EXPECT_EQ(rows[6][11][1].asString(), "");
  EXPECT_FLOAT_EQ(rows[6][10][1].asFloat(), 12.5f);
  EXPECT_EQ(rows[2][11][1].asString(), "ONLINE");
}

INSTANTIATE_TEST_SUITE_P(Modes, TablespaceRows, ::testing::Values(kDbMode, kCommandMode), ModeName);

// Command mode: MAXLOCK 2 sends the two lowest transaction ids; 1001 (two locks) is one row;
// 1003 came through replication; the lock times follow the database clock, as the log shows.
TEST_F(LocksAndTablespaces, LockRowsInCommandMode) {
  StartManager({});
  Start(kCommandMode, {{"MAXLOCK", "2"}});
  const std::vector<Json::Value> rows = Fetch(17007, kLockDecode);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(IntField(rows[0], 0), 1001);
  EXPECT_EQ(IntField(rows[0], 1), 0);
  EXPECT_EQ(IntField(rows[0], 3), 12);
  EXPECT_EQ(rows[0][4][1].asString(), "UPDATE orders SET qty = qty + 1 WHERE order_id = 7");
  EXPECT_EQ(IntField(rows[1], 0), 1002);
  EXPECT_EQ(IntField(rows[1], 1), 1001);
  EXPECT_EQ(IntField(rows[1], 3), 0);
  EXPECT_EQ(rows[0][6][1].asString(), "");
  const long long firstUpdate = IntField(rows[0], 2);
  EXPECT_EQ(std::to_string(firstUpdate),
            Value("SELECT first_update_time FROM v\\$transaction WHERE id = 1001"));

  // The whole snapshot went to the sending log: three transactions, 1003 remote; 1001 held
  // its locks 100 seconds and more (not nine hours less).
  const std::string sending = rig_.Log("Sending.log");
  EXPECT_NE(sending.find("[1003] 0 / 0(0) / 0 / REMOTE TX_ID 88001\n"), std::string::npos);
  const std::string head = "[1001] 0 / " + std::to_string(firstUpdate) + "(";
  const size_t at = sending.rfind(head);
  ASSERT_NE(at, std::string::npos) << sending;
  const long long lockTime = std::stoll(sending.substr(at + head.size()));
  EXPECT_GE(lockTime, 100);
  EXPECT_LT(lockTime, 100 + 120);
}

// The alert road: lock count and longest lock (command mode) raise and recover when the locks
// go; item 106 by id and by name raise; with the self switch on, the one tablespace that no
// definition covers gives one self-diagnosis entry of type 5.
class LockTsAlerts : public LocksAndTablespaces {
 protected:
  void StartWithPlan(int self, int mode) {
    const std::string plan = R"([
      {"sesstype": 1, "script": [
        {"request": 10003, "list": [
          {"myid": 501, "item": 110, "name": "locks", "severe": 2, "thr": 3.0, "compare": 0},
          {"myid": 502, "item": 117, "name": "long lock", "severe": 3, "thr": 60.0, "compare": 0},
          {"myid": 503, "item": 106, "name": "undo by id", "severe": 2, "thr": 1.0,
           "compare": 0, "num2": 3},
          {"myid": 504, "item": 106, "name": "user by name", "severe": 3, "thr": 10.0,
           "compare": 0, "num2": -1, "str2": "USER_DATA"},
          {"myid": 505, "item": 106, "name": "quiet", "severe": 1, "thr": 99.0, "compare": 0,
           "num2": 0},
          {"myid": 506, "item": 106, "name": "quiet", "severe": 1, "thr": 99.0, "compare": 0,
           "num2": 1},
          {"myid": 507, "item": 106, "name": "quiet", "severe": 1, "thr": 99.0, "compare": 0,
           "num2": 5},
          {"myid": 508, "item": 106, "name": "quiet", "severe": 1, "thr": 99.0, "compare": 0,
           "num2": -1, "str2": "NO_STATE"}]},
        {"request": 10030, "list": [{"myname": "tbs", "mytype": 5, "severe": 2, "thresh": 0,
                                     "alertitem": 106}]}]},
      {"sesstype": 1},
      {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"},
                                 {"request": 10004, "sub": 10, "records": "selfdiag"}]}])";
    Put(tmp_ + "/plan.json", plan);
    StartManager(
        {"--plan", tmp_ + "/plan.json", "--self", std::to_string(self), "--mgr-version", "7.0"});
    Start(mode, {{"LOCALE", "EN"}});
  }
  // Event records (alert events) and self-diagnosis records seen so far.
  std::vector<Json::Value> Seen(const char* key) const {
    std::vector<Json::Value> out;
    for (const Json::Value& e : managerEvents_->events()) {
      if (e.isMember("record") && e["record"].isMember(key)) out.push_back(e["record"]);
    }
    return out;
  }
  Json::Value EventOf(long long myid, int recover) const {
    for (const Json::Value& r : Seen("MYID")) {
      if (r["MYID"].asInt64() == myid && r["nRecover"].asInt() == recover) return r;
    }
    return Json::Value();
  }
  bool AwaitEvent(long long myid, int recover) {
    return managerEvents_->WaitFor(
               [&](const Json::Value& e) {
                 return e.isMember("record") && e["record"]["MYID"].asInt64() == myid &&
                        e["record"]["nRecover"].asInt() == recover;
               },
               90000) >= 0;
  }
};

TEST_F(LockTsAlerts, LocksAndTablespacesRaiseAndRecover) {
  StartWithPlan(1, kCommandMode);
  for (long long id : {501, 502, 503, 504}) {
    ASSERT_TRUE(AwaitEvent(id, 0)) << id << rig_.Log("alertcheck.log");
  }
  EXPECT_EQ(EventOf(501, 0)["value"].asString(), "3.00");
  const Json::Value longest = EventOf(502, 0);
  EXPECT_GE(longest["fResVal"].asDouble(), 100.0);
  EXPECT_EQ(longest["fSubVal"].asDouble(), 1001.0);  // the transaction of the longest lock
  EXPECT_EQ(EventOf(503, 0)["value"].asString(), "4.75");
  EXPECT_EQ(EventOf(504, 0)["value"].asString(), "50.00");
  for (long long quiet : {505, 506, 507, 508}) EXPECT_TRUE(EventOf(quiet, 0).isNull()) << quiet;

  // One self-diagnosis entry: tablespace 2, the one no definition covers.
  ASSERT_GE(managerEvents_->WaitFor(
                [](const Json::Value& e) {
                  return e.isMember("record") && e["record"].isMember("myname");
                },
                30000),
            0);
  managerEvents_->Pump(3000);
  const std::vector<Json::Value> self = Seen("myname");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0]["mytype"].asInt(), 5);
  EXPECT_EQ(self[0]["szStr2"].asString(), "SYS_TBS_DISK_DATA");
  EXPECT_EQ(self[0]["fCurVal"].asDouble(), 75.0);
  EXPECT_EQ(self[0]["nin"].asInt(), 1);

  // The locks go: both lock alerts recover, once.
  ASSERT_EQ(StandinSql("DELETE FROM " + Table("v$lock")), 0);
  ASSERT_TRUE(AwaitEvent(501, 1)) << rig_.Log("alertcheck.log");
  ASSERT_TRUE(AwaitEvent(502, 1));
  EXPECT_EQ(EventOf(501, 1)["msg"].asString(), "clear");
  EXPECT_TRUE(EventOf(503, 1).isNull());
}

// Database mode with the self switch off: item 106 raises as before, and no tablespace goes to
// the self-diagnosis.
TEST_F(LockTsAlerts, SelfSwitchOffGivesNoSelfDiagnosis) {
  StartWithPlan(0, kDbMode);
  ASSERT_TRUE(AwaitEvent(503, 0)) << rig_.Log("alertcheck.log");
  ASSERT_TRUE(AwaitEvent(504, 0));
  EXPECT_TRUE(WaitPasses(PassCount() + 3));
  managerEvents_->Pump(4000);
  EXPECT_TRUE(Seen("myname").empty());
}

}  // namespace
}  // namespace collecttest
