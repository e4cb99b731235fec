// The self-diagnosis items: the database and tablespace checks with their events, the posting
// of status changes, and item lists received from the manager peer over loopback.
#include "selfdiagmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "functime.h"
#include "link/link_fixture.h"
#include "msgtbl.h"
#include "session.h"
#include "sockth.h"
#include "velstrncpy.h"

namespace {

class RecordingSink : public SelfDiagSink {
 public:
  int AddSelfDiag(const sSelfDiag& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    posted.push_back(r);
    return 0;
  }
  std::vector<sSelfDiag> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(posted, {});
  }
  std::mutex mutex;
  std::vector<sSelfDiag> posted;
};

class FixedIdentity : public SelfDiagIdentity {
 public:
  std::string Ip() const override { return "10.1.2.3"; }
  std::string DbTns() const override { return "ALTI%s"; }
};

sSelfDiag Item(int32_t mytype, int32_t alertitem, double thresh, int32_t severe) {
  sSelfDiag r{};
  velstrncpy(r.myname, "item %d", sizeof r.myname);
  r.myact = 1;
  r.mytype = mytype;
  r.mytypeid = 40 + mytype;
  r.severe = severe;
  r.thresh = thresh;
  r.alertitem = alertitem;
  velstrncpy(r.myip, "10.9.9.9", sizeof r.myip);
  velstrncpy(r.mymsg, "manager text %s", sizeof r.mymsg);
  return r;
}

sSelfDiag Tablespace(const char* name, float usage) {
  sSelfDiag e{};
  e.mytype = kSelfDiagTablespace;
  e.alertitem = kSelfDiagItemTbs;
  e.listid = 7;
  e.fValue = usage;
  velstrncpy(e.mymsg, name, sizeof e.mymsg);
  return e;
}

class SelfDiagChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    table.LoadSet(false);
    mgr.Init(&sink, &table, &identity);
  }
  void Store(const sSelfDiag& item) {
    std::map<int32_t, sSelfDiag> items;
    items[item.mytype] = item;
    mgr.ReplaceItems(std::move(items));
  }
  int32_t StoredStatus(int32_t mytype) {
    sSelfDiag s{};
    s.mytype = mytype;
    EXPECT_EQ(mgr.GetSelfDiagItem(s), 1);
    return s.status;
  }
  int CheckDb(float value) {
    sSelfDiag r{};
    r.mytype = kSelfDiagDatabase;
    r.alertitem = kSelfDiagItemDb;
    r.listid = 7;
    return mgr.SelfDiagCheckByItem(value, r);
  }

  RecordingSink sink;
  FixedIdentity identity;
  CAlertMsgTab table;
  CSelfDiagMgr mgr;
};

TEST_F(SelfDiagChecks, DatabaseAlarmIsPostedOnceWhenItStartsAndOnceWhenItEnds) {
  Store(Item(kSelfDiagDatabase, kSelfDiagItemDb, 0.0, 2));
  // value, result, events posted, stored status afterwards
  const struct {
    float value;
    int result;
    size_t posted;
    int32_t status;
  } kSteps[] = {{1, 1, 1, 2}, {1, 0, 0, 2}, {0, 0, 1, 0}, {0, 0, 0, 0}, {1, 1, 1, 2}};
  std::vector<sSelfDiag> all;
  for (const auto& step : kSteps) {
    EXPECT_EQ(CheckDb(step.value), step.result) << step.value;
    const std::vector<sSelfDiag> got = sink.Take();
    EXPECT_EQ(got.size(), step.posted) << step.value;
    EXPECT_EQ(StoredStatus(kSelfDiagDatabase), step.status);
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all.size(), 3u);
  const sSelfDiag& start = all[0];
  EXPECT_EQ(start.status, 2);
  EXPECT_EQ(start.nin, 1);
  EXPECT_EQ(start.nUp, 1);
  // Texts from the manager and the settings are arguments only: "%s" in DBTNS stays as it is.
  EXPECT_STREQ(start.mymsg, "10.1.2.3 Database (TNS:ALTI%s) Connect fail");
  EXPECT_STREQ(start.szStr1, "10.1.2.3");
  EXPECT_STREQ(start.szStr2, "ALTI%s");
  EXPECT_STREQ(start.myname, "item %d");
  EXPECT_EQ(start.mytypeid, 43);
  const sSelfDiag& end = all[1];
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.nin, 0);
  EXPECT_EQ(end.nUp, 1);
}

TEST_F(SelfDiagChecks, DatabaseValueMustBeAboveTheThreshold) {
  Store(Item(kSelfDiagDatabase, kSelfDiagItemDb, 1.0, 2));
  EXPECT_EQ(CheckDb(1), 0);
  EXPECT_TRUE(sink.Take().empty());
  EXPECT_EQ(StoredStatus(kSelfDiagDatabase), 0);
}

TEST_F(SelfDiagChecks, ACheckWithoutItsItemDoesNothing) {
  Store(Item(kSelfDiagTablespace, kSelfDiagItemTbs, 80.0, 3));
  EXPECT_EQ(CheckDb(1), 0);
  std::vector<sSelfDiag> none;
  EXPECT_EQ(mgr.SelfDiagCheckByItem(none, kSelfDiagDatabase), 0);
  EXPECT_TRUE(sink.Take().empty());
}

TEST_F(SelfDiagChecks, TablespaceEntriesAtOrAboveTheThresholdArePostedWhileTheItemIsNormal) {
  Store(Item(kSelfDiagTablespace, kSelfDiagItemTbs, 80.0, 3));
  std::vector<sSelfDiag> pass{Tablespace("SYS_TBS", 79.9f), Tablespace("USER%s", 80.0f),
                              Tablespace("DATA", 95.0f)};
  EXPECT_EQ(mgr.SelfDiagCheckByItem(pass, kSelfDiagTablespace), 1);
  std::vector<sSelfDiag> got = sink.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].mymsg, "10.1.2.3  TableSpace 'USER%s' Used 80.00 High");
  EXPECT_STREQ(got[0].szStr2, "USER%s");
  EXPECT_FLOAT_EQ(got[0].fCurVal, 80.0f);
  EXPECT_EQ(got[0].nUp, 1);
  EXPECT_EQ(got[1].nUp, 0);
  for (const sSelfDiag& e : got) {
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.nin, 1);
    EXPECT_EQ(e.mytypeid, 45);
    EXPECT_STREQ(e.myip, "10.9.9.9");
    EXPECT_STREQ(e.myname, "item %d");
    EXPECT_EQ(e.listid, 7);
  }
  EXPECT_EQ(StoredStatus(kSelfDiagTablespace), 3);

  // While the alarm stands nothing more is posted; the last entry below decides the result.
  std::vector<sSelfDiag> again{Tablespace("DATA", 99.0f), Tablespace("SYS_TBS", 10.0f)};
  EXPECT_EQ(mgr.SelfDiagCheckByItem(again, kSelfDiagTablespace), 0);
  EXPECT_TRUE(sink.Take().empty());

  // All below: one end event, the stored item with status 0.
  std::vector<sSelfDiag> below{Tablespace("DATA", 50.0f), Tablespace("SYS_TBS", 10.0f)};
  EXPECT_EQ(mgr.SelfDiagCheckByItem(below, kSelfDiagTablespace), 0);
  got = sink.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].nin, 0);
  EXPECT_EQ(got[0].nUp, 1);
  EXPECT_EQ(got[0].mytype, kSelfDiagTablespace);
  EXPECT_EQ(StoredStatus(kSelfDiagTablespace), 0);
}

TEST_F(SelfDiagChecks, PostSelfDiagChangeResultIsOneOnlyWhenAnEventWasPosted) {
  Store(Item(kSelfDiagDatabase, kSelfDiagItemDb, 0.0, 2));
  sSelfDiag r = Item(kSelfDiagDatabase, kSelfDiagItemDb, 0.0, 2);
  r.status = 2;
  EXPECT_EQ(mgr.PostSelfDiagChange(r), 0);  // stored 0: only stored
  EXPECT_EQ(StoredStatus(kSelfDiagDatabase), 2);
  EXPECT_EQ(mgr.PostSelfDiagChange(r), 0);  // same status: nothing to post
  r.status = 0;
  EXPECT_EQ(mgr.PostSelfDiagChange(r), 1);
  EXPECT_EQ(sink.Take().size(), 1u);
  r.mytype = 99;
  EXPECT_EQ(mgr.PostSelfDiagChange(r), 0);
}

// Both checks on their own threads while new lists replace the items (run under
// ThreadSanitizer for the locking): every alarm that starts is posted, and nothing crashes.
TEST_F(SelfDiagChecks, ChecksRunWhileListsAreReplaced) {
  std::atomic<bool> stop{false};
  std::atomic<int> dbPasses{0};
  std::atomic<int> tbsPasses{0};
  std::thread db([&] {
    for (int i = 0; !stop; ++i, ++dbPasses) CheckDb(static_cast<float>(i % 2));
  });
  std::thread tbs([&] {
    for (int i = 0; !stop; ++i, ++tbsPasses) {
      std::vector<sSelfDiag> pass{Tablespace("DATA", static_cast<float>(i % 100))};
      mgr.SelfDiagCheckByItem(pass, kSelfDiagTablespace);
    }
  });
  // At least 200 replacements, and on until both checks have run a good number of passes: on a
  // loaded machine the replacements can otherwise end before a check thread got to run.
  for (int i = 0; i < 200 || dbPasses < 200 || tbsPasses < 200; ++i) {
    std::map<int32_t, sSelfDiag> items;
    items[kSelfDiagDatabase] = Item(kSelfDiagDatabase, kSelfDiagItemDb, 0.0, 2);
    items[kSelfDiagTablespace] = Item(kSelfDiagTablespace, kSelfDiagItemTbs, 50.0, 3);
    mgr.ReplaceItems(std::move(items));
    std::this_thread::yield();
  }
  stop = true;
  db.join();
  tbs.join();
  EXPECT_FALSE(sink.Take().empty());
}

// Item lists from the manager peer on a monitor session: 10030 goes to the registered store.
class SelfDiagLists : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (IsSkipped()) return;
    table.LoadSet(false);
    mgr.Init(&sink, &table);
  }

  // A session to the peer manager that serves the script, run on this thread.
  void Serve(const std::string& script) {
    testutil::PeerProcess peer;
    const int port = StartManager(peer, {"--count", "1", "--script", script, "--end", "5"});
    ASSERT_GT(port, 0);
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
    CSession session(env);
    ASSERT_TRUE(LoginToManager(session, kSessMonitor, 0, 0));
    SockProto(session);
    session.CloseLink();
    EXPECT_EQ(peer.Finish(30000), 0);
    replies = peer.Events("reply");
  }

  RecordingSink sink;
  CAlertMsgTab table;
  CSelfDiagMgr mgr;
  std::vector<Json::Value> replies;
};

// One record in wire order as a peer send step.
std::string Record(const std::string& name, int mytype, double thresh, const std::string& msg) {
  return R"({"code": 1, "fields": [["string", ")" + name + R"("], ["int32", 1], ["int32", )" +
         std::to_string(mytype) + R"(], ["int32", 77], ["int32", 0], ["int32", 2], ["double", )" +
         std::to_string(thresh) + R"(], ["int32", 3], ["int32", 0], ["string", ")" + msg +
         R"("], ["string", "10.0.0.9"], ["uint32", 0], ["int32", 0], ["int32", 0], ["string", ""],)"
         R"( ["string", ""], ["float", 0]]})";
}

TEST_F(SelfDiagLists, TheListReplacesTheItemsAndALaterRecordOfTheSameTypeWins) {
  const std::string longName(70, 'n');
  Serve(Script("list.json",
               "[{\"request\": 10030, \"then\": [" + Record(longName, 3, 0.0, "down %s %d") + ", " +
                   Record("first", 5, 70.0, "") + ", " + Record("second", 5, 80.0, "") +
                   R"(, {"code": 5}]}, {"request": 12345}])"));
  // The session goes on after the list: the next request is answered.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["codes"][0].asInt(), 16);
  EXPECT_EQ(mgr.GetItemCount(), 2u);
  sSelfDiag db{};
  db.mytype = 3;
  ASSERT_EQ(mgr.GetSelfDiagItem(db), 1);
  EXPECT_EQ(std::string(db.myname), std::string(63, 'n'));
  EXPECT_STREQ(db.mymsg, "down %s %d");
  EXPECT_STREQ(db.myip, "10.0.0.9");  // fields after the cut text still read right
  EXPECT_EQ(db.mytypeid, 77);
  EXPECT_EQ(db.alertitem, 3);
  sSelfDiag tbs{};
  tbs.mytype = 5;
  ASSERT_EQ(mgr.GetSelfDiagItem(tbs), 1);
  EXPECT_STREQ(tbs.myname, "second");
  EXPECT_DOUBLE_EQ(tbs.thresh, 80.0);
  EXPECT_NE(Log("agent_alert.log").find("InstNo:0, SIZE: 2\n"), std::string::npos);

  // An empty list empties the items.
  Serve(Script("empty.json", R"([{"request": 10030}])"));
  EXPECT_EQ(mgr.GetItemCount(), 0u);
}

}  // namespace
