// The alert definition store: lists of request 10003 fed through a socket pair as frames built
// here byte by byte (and once by the manager peer), the merge of runtime state, the copy-out and
// write-back of the checking threads, and all of it at once from several threads.
#include "alertmgr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alerttest.h"
#include "evtth.h"
#include "inetsock.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "vlog.h"

using alerttest::MakeAlert;
using alerttest::Stored;

namespace {

// A definition as the manager sends it.
struct WireDef {
  int64_t myid = 0;
  uint32_t item = 103;
  std::string name = "def";
  uint32_t severe = 3, alert = 0, alertstate = 0, cycle = 0;
  float thr = 10.0f;
  uint32_t compare = 0;
  std::string str1 = "", str2 = "", str3 = "";
  float num1 = 0, num2 = 0, num3 = 0;
  std::string str4 = "", str5 = "", str6 = "";
  float num4 = 0, num5 = 0, num6 = 0;
  int32_t starthour = 0, endhour = 0;
  uint32_t altopt = 0, count = 0, dur = 0;
  std::string str7 = "", str8 = "";
};

// Big-endian fields of a message body.
class Body {
 public:
  Body& U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_ += static_cast<char>(v >> shift);
    return *this;
  }
  Body& I64(int64_t v) {
    U32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    return U32(static_cast<uint32_t>(v));
  }
  Body& F32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return U32(bits);
  }
  Body& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string Encode(const WireDef& d) {
  Body b;
  b.I64(d.myid).U32(d.item).Text(d.name).U32(d.severe).U32(d.alert).U32(d.alertstate);
  b.U32(d.cycle).F32(d.thr).U32(d.compare).Text(d.str1).Text(d.str2).Text(d.str3);
  b.F32(d.num1).F32(d.num2).F32(d.num3).Text(d.str4).Text(d.str5).Text(d.str6);
  b.F32(d.num4).F32(d.num5).F32(d.num6).U32(static_cast<uint32_t>(d.starthour));
  b.U32(static_cast<uint32_t>(d.endhour)).U32(d.altopt).U32(d.count).U32(d.dur);
  b.Text(d.str7).Text(d.str8);
  return b.bytes();
}

// One message: the 32-byte header, the body and the zero pad to a multiple of 128 bytes.
std::string Frame(int32_t code, uint32_t seq, const std::string& body = "") {
  const uint32_t pad = (128 - (32 + body.size()) % 128) % 128;
  Body h;
  h.U32(0x62382060).U32(0).U32(static_cast<uint32_t>(code)).U32(0);
  h.U32(static_cast<uint32_t>(body.size())).U32(pad).U32(0).U32(seq);
  return h.bytes() + body + std::string(pad, '\0');
}

// The agent's end of a socket pair and the manager's raw end.
class ListFeed {
 public:
  ListFeed() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      agent_ = std::make_unique<InetSocket>(fds[0]);
      manager_ = testutil::Fd(fds[1]);
    }
  }
  bool ok() const { return agent_ != nullptr; }

  // Sends the 10003 request, the definitions and, with end set, the end of the list (code 5),
  // then lets the agent read the request header and the list.
  void Send(CAlertMgr& mgr, const std::vector<WireDef>& defs, bool end = true) {
    std::vector<std::string> bodies;
    for (const WireDef& d : defs) bodies.push_back(Encode(d));
    SendBodies(mgr, bodies, end);
  }

  void SendBodies(CAlertMgr& mgr, const std::vector<std::string>& bodies, bool end) {
    std::string wire = Frame(10003, ++seq_);
    for (const std::string& body : bodies) wire += Frame(1, ++seq_, body);
    if (end) wire += Frame(5, ++seq_);
    std::thread writer([&] { testutil::WriteAll(manager_.get(), wire); });
    int code = 0;
    EXPECT_EQ(agent_->RecvHeader(&code), 32);
    EXPECT_EQ(code, 10003);
    if (!end) {
      writer.join();
      manager_.Reset();  // the list breaks off
    }
    mgr.RecvAlertItem(*agent_);
    if (writer.joinable()) writer.join();
  }

  InetSocket& agent() { return *agent_; }
  int manager() const { return manager_.get(); }
  uint32_t& seq() { return seq_; }

 private:
  std::unique_ptr<InetSocket> agent_;
  testutil::Fd manager_;
  uint32_t seq_ = 0;
};

class AlertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.ok());
    mgr_.Init(&sink_, &env_);
  }

  std::vector<int64_t> Ids(uint32_t item) {
    std::vector<sAlert> copies;
    mgr_.GetAlertItems(static_cast<int>(item), copies);
    std::vector<int64_t> ids;
    for (const sAlert& a : copies) ids.push_back(a.myid);
    return ids;
  }

  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr mgr_;
  ListFeed feed_;
};

TEST_F(AlertStore, EveryFieldIsReadInWireOrder) {
  WireDef d{.myid = 0x123456789aLL,
            .item = 106,
            .name = "tablespace usage",
            .severe = 4,
            .alert = 2,
            .alertstate = 7,
            .cycle = 60,
            .thr = 85.5f,
            .compare = 1,
            .str1 = "s1",
            .str2 = "SYS_TBS",
            .str3 = "s3",
            .num1 = 1.5f,
            .num2 = -1.0f,
            .num3 = 5.0f,
            .str4 = "s4",
            .str5 = "s5",
            .str6 = "s6",
            .num4 = 4.0f,
            .num5 = 1.0f,
            .num6 = 6.25f,
            .starthour = 22,
            .endhour = 2,
            .altopt = 0x7f,
            .count = 3,
            .dur = 60,
            .str7 = "select 1 from dual",
            .str8 = "s8"};
  feed_.Send(mgr_, {d});
  auto a = Stored(mgr_, 106, d.myid);
  EXPECT_EQ(a->myid, d.myid);
  EXPECT_STREQ(a->name, "tablespace usage");
  EXPECT_EQ(a->severe, 4u);
  EXPECT_EQ(a->alert, 2u);
  EXPECT_EQ(a->alertstate, 7u);
  EXPECT_EQ(a->cycle, 60u);
  EXPECT_EQ(a->thr, 85.5f);
  EXPECT_EQ(a->compare, 1u);
  EXPECT_STREQ(a->str1, "s1");
  EXPECT_STREQ(a->str2, "SYS_TBS");
  EXPECT_STREQ(a->str3, "s3");
  EXPECT_EQ(a->num1, 1.5f);
  EXPECT_EQ(a->num2, -1.0f);
  EXPECT_EQ(a->num3, 5.0f);
  EXPECT_STREQ(a->str4, "s4");
  EXPECT_STREQ(a->str5, "s5");
  EXPECT_STREQ(a->str6, "s6");
  EXPECT_EQ(a->num4, 4.0f);
  EXPECT_EQ(a->num5, 1.0f);
  EXPECT_EQ(a->num6, 6.25f);
  EXPECT_EQ(a->starthour, 22);
  EXPECT_EQ(a->endhour, 2);
  EXPECT_EQ(a->altopt, 0x7fu);
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->dur, 60u);
  EXPECT_STREQ(a->str7, "select 1 from dual");
  EXPECT_STREQ(a->str8, "s8");
  EXPECT_EQ(a->readoffset, 0);
  EXPECT_EQ(a->hitcount, 0u);
}

// Texts longer than their fields are cut, and the fields after them are still read right.
TEST_F(AlertStore, LongTextsAreCutAndTheFollowingFieldsReadRight) {
  WireDef d{.myid = 9, .item = 5};
  d.name = std::string(300, 'n');
  d.str1 = std::string(600, '1');
  d.str2 = std::string(256, '2');
  d.str6 = std::string(1000, '6');
  d.num4 = 44.0f;
  d.starthour = 8;
  d.altopt = 0x3e;
  d.dur = 77;
  d.str7 = std::string(5000, '7');
  d.str8 = std::string(4000, '8') + "tail";
  feed_.Send(mgr_, {d});
  auto a = Stored(mgr_, 5, 9);
  EXPECT_EQ(std::string(a->name), std::string(255, 'n'));
  EXPECT_EQ(std::string(a->str1), std::string(511, '1'));
  EXPECT_EQ(std::string(a->str2), std::string(255, '2'));
  EXPECT_EQ(std::string(a->str6), std::string(255, '6'));
  EXPECT_EQ(a->num4, 44.0f);
  EXPECT_EQ(a->starthour, 8);
  EXPECT_EQ(a->altopt, 0x3eu);
  EXPECT_EQ(a->dur, 77u);
  EXPECT_EQ(std::string(a->str7), std::string(3999, '7'));
  EXPECT_EQ(std::string(a->str8), std::string(3999, '8'));
}

TEST_F(AlertStore, DuplicateIdKeepsTheFirst) {
  feed_.Send(mgr_, {{.myid = 1, .name = "first"}, {.myid = 2}, {.myid = 1, .name = "second"}});
  EXPECT_EQ(mgr_.GetAlertCount(), 2u);
  EXPECT_STREQ(Stored(mgr_, 103, 1)->name, "first");
}

// Bit 7 of altopt switches a definition off: it is not stored, and a stored one is removed.
TEST_F(AlertStore, SwitchedOffDefinitionsAreDropped) {
  feed_.Send(mgr_, {{.myid = 1},
                    {.myid = 2, .altopt = 0x80},
                    {.myid = 3, .altopt = 0x81},
                    {.myid = 4, .altopt = 0x7f}});
  EXPECT_EQ(Ids(103), (std::vector<int64_t>{1, 4}));
  feed_.Send(mgr_, {{.myid = 1, .altopt = 0xff}, {.myid = 4, .altopt = 0x7f}});
  EXPECT_EQ(Ids(103), (std::vector<int64_t>{4}));
}

TEST_F(AlertStore, RuntimeStateIsMergedById) {
  auto same = MakeAlert(1, 5);
  auto moved = MakeAlert(2, 5);
  auto dropped = MakeAlert(3, 5);
  snprintf(same->str1, sizeof same->str1, "/var/log/a.log");
  snprintf(moved->str1, sizeof moved->str1, "/var/log/b.log");
  for (sAlert* a : {same.get(), moved.get(), dropped.get()}) {
    a->readoffset = 4096;
    a->checktime = 1700000100;
    a->lastcheck = 1700000200;
    a->hitcount = 2;
    a->firsthit = 1700000000;
    a->lasthit = 1700000005;
    a->alert = 3;
  }
  alerttest::Store(mgr_, {same.get(), moved.get(), dropped.get()});

  feed_.Send(mgr_, {{.myid = 1, .item = 5, .str1 = "/var/log/a.log"},
                    {.myid = 2, .item = 5, .str1 = "/var/log/c.log"},
                    {.myid = 4, .item = 5, .alert = 2, .str1 = "/var/log/d.log"}});
  EXPECT_EQ(Ids(5), (std::vector<int64_t>{1, 2, 4}));
  auto a = Stored(mgr_, 5, 1);
  EXPECT_EQ(a->readoffset, 4096);  // same file: the offset stays
  EXPECT_EQ(a->checktime, 1700000100);
  EXPECT_EQ(a->lastcheck, 1700000200);
  EXPECT_EQ(a->hitcount, 2u);
  EXPECT_EQ(a->firsthit, 1700000000u);
  EXPECT_EQ(a->lasthit, 0u);
  EXPECT_EQ(a->alert, 0u);  // as the manager sent it: it can raise again
  auto b = Stored(mgr_, 5, 2);
  EXPECT_EQ(b->readoffset, -1);  // another file: decided by the next scan
  EXPECT_EQ(b->hitcount, 2u);
  auto n = Stored(mgr_, 5, 4);
  EXPECT_EQ(n->readoffset, 0);
  EXPECT_EQ(n->hitcount, 0u);
  EXPECT_EQ(n->checktime, 0);
  EXPECT_EQ(n->alert, 2u);

  // A definition that left the list and comes back starts afresh.
  feed_.Send(mgr_, {{.myid = 3, .item = 5}});
  EXPECT_EQ(Stored(mgr_, 5, 3)->hitcount, 0u);
  EXPECT_EQ(Stored(mgr_, 5, 3)->readoffset, 0);
}

TEST_F(AlertStore, EmptyListEmptiesTheStoreAndLogsTheSize) {
  ScratchDir logs;
  ASSERT_NE(CreateLogger("alertmgr_test", "svc.log"), nullptr);
  GetLogger()->SetLogDir((logs.path() + "/").c_str());
  GetLogger()->SetLevel(VLOG_TRACE);
  feed_.Send(mgr_, {{.myid = 1}, {.myid = 2}});
  EXPECT_EQ(mgr_.GetAlertCount(), 2u);
  feed_.Send(mgr_, {});
  EXPECT_EQ(mgr_.GetAlertCount(), 0u);
  DestroyLogger();
  std::ifstream in(logs / "agent_alert.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("|T| RecvAlertItem InstNo:0, ALERTLIST SIZE: 2\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("|T| RecvAlertItem InstNo:0, ALERTLIST SIZE: 0\n"), std::string::npos);
  EXPECT_NE(text.str().find("|I| RecvAlertItem ALERT\tInstNo:0, MYID[2] ITEM[103][def] ALERT[0] "
                            "SEVERE[3] THR[10.00] Count[0] Dur[0] cycle[0]compare[0] "
                            "NUM[0.00][0.00][0.00][0.00] STR1[] STR2[] STR7[] altopt[0] \n"),
            std::string::npos);
}

// A broken connection ends the list; what came before is applied.
TEST_F(AlertStore, ListCutByTheConnectionIsAppliedAsReceived) {
  feed_.Send(mgr_, {{.myid = 1}, {.myid = 2}, {.myid = 3}});
  feed_.Send(mgr_, {{.myid = 5}, {.myid = 2}}, false);
  EXPECT_EQ(Ids(103), (std::vector<int64_t>{2, 5}));
}

// Any code but 1 ends the list, and that frame is consumed: the next read gets what follows.
TEST_F(AlertStore, OtherCodeEndsTheListAndIsConsumed) {
  std::string wire = Frame(10003, 1) + Frame(1, 2, Encode({.myid = 8})) + Frame(16, 3) +
                     Frame(10005, 4) + Frame(1, 5, Encode({.myid = 9}));
  ASSERT_TRUE(testutil::WriteAll(feed_.manager(), wire));
  int code = 0;
  ASSERT_EQ(feed_.agent().RecvHeader(&code), 32);
  mgr_.RecvAlertItem(feed_.agent());
  EXPECT_EQ(Ids(103), (std::vector<int64_t>{8}));
  ASSERT_EQ(feed_.agent().RecvHeader(&code), 32);
  EXPECT_EQ(code, 10005);
}

// The manager peer's own encoding of a definition is read the same way.
TEST_F(AlertStore, PeerEncodedDefinition) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
  const std::string longPath(600, 'p');
  testutil::PeerProcess peer;
  ASSERT_TRUE(peer.Start(
      {"encode",
       R"({"code": 1, "sub": 0, "fields": [["int64", 77], ["uint32", 5], ["string", "log watch"],
          ["uint32", 2], ["uint32", 0], ["uint32", 0], ["uint32", 30], ["float", 1.5],
          ["uint32", 1], ["string", ")" +
           longPath + R"("], ["string", "ERROR;FATAL"], ["string", ""],
          ["float", 0.25], ["float", -2.0], ["float", 5.0], ["string", "a"], ["string", "b"],
          ["string", "c"], ["float", 3.0], ["float", 1.0], ["float", 0.0], ["int32", 22],
          ["int32", 2], ["uint32", 127], ["uint32", 3], ["uint32", 60], ["string", "sql"],
          ["string", "end"]]})",
       "--seq", "2"}));
  ASSERT_EQ(peer.Finish(), 0);
  ASSERT_EQ(peer.events.size(), 1u);
  std::string wire =
      Frame(10003, 1) + testutil::Unhex(peer.events[0]["frame"].asString()) + Frame(5, 3);
  ASSERT_TRUE(testutil::WriteAll(feed_.manager(), wire));
  int code = 0;
  ASSERT_EQ(feed_.agent().RecvHeader(&code), 32);
  mgr_.RecvAlertItem(feed_.agent());
  auto a = Stored(mgr_, 5, 77);
  EXPECT_STREQ(a->name, "log watch");
  EXPECT_EQ(a->cycle, 30u);
  EXPECT_EQ(std::string(a->str1), longPath.substr(0, 511));
  EXPECT_STREQ(a->str2, "ERROR;FATAL");
  EXPECT_EQ(a->num1, 0.25f);
  EXPECT_EQ(a->num2, -2.0f);
  EXPECT_STREQ(a->str6, "c");
  EXPECT_EQ(a->num4, 3.0f);
  EXPECT_EQ(a->starthour, 22);
  EXPECT_EQ(a->endhour, 2);
  EXPECT_EQ(a->altopt, 127u);
  EXPECT_EQ(a->dur, 60u);
  EXPECT_STREQ(a->str7, "sql");
  EXPECT_STREQ(a->str8, "end");
}

TEST_F(AlertStore, GetAlertItemsSelectsByItemAndFilter) {
  auto a = MakeAlert(1, 106);
  auto b = MakeAlert(2, 106);
  auto c = MakeAlert(3, 110);
  b->num3 = 5.0f;
  alerttest::Store(mgr_, {a.get(), b.get(), c.get()});
  std::vector<sAlert> out(1);  // appended to
  EXPECT_EQ(mgr_.GetAlertItems(106, out), 3);
  EXPECT_EQ(out[1].myid, 1);
  EXPECT_EQ(out[2].myid, 2);
  out.clear();
  EXPECT_EQ(mgr_.GetAlertItems(106, out, 5.0f), 1);
  EXPECT_EQ(out[0].myid, 2);
  out.clear();
  EXPECT_EQ(mgr_.GetAlertItems(106, out, 4.0f), 0);
  EXPECT_EQ(mgr_.GetAlertItems(7, out), 0);
}

TEST_F(AlertStore, UpdateWritesBackOnlyTheCheckFields) {
  auto a = MakeAlert(1, 5, 10.0f);
  alerttest::Store(mgr_, {a.get()});
  std::vector<sAlert> copies;
  mgr_.GetAlertItems(5, copies);
  sAlert& copy = copies[0];
  copy.readoffset = 123;
  copy.checktime = 1700000001;
  copy.lastcheck = 1700000002;
  copy.thr = 99.0f;
  copy.hitcount = 9;
  copy.alert = 3;
  EXPECT_EQ(mgr_.UpdateAlertItem(copy), 1);
  auto s = Stored(mgr_, 5, 1);
  EXPECT_EQ(s->readoffset, 123);
  EXPECT_EQ(s->checktime, 1700000001);
  EXPECT_EQ(s->lastcheck, 1700000002);
  EXPECT_EQ(s->thr, 10.0f);
  EXPECT_EQ(s->hitcount, 0u);
  EXPECT_EQ(s->alert, 0u);

  alerttest::Store(mgr_, {});
  EXPECT_EQ(mgr_.UpdateAlertItem(copy), 0);
  EXPECT_EQ(mgr_.GetAlertCount(), 0u);
}

// One of the lists the thread tests replace the store with: the item-103 definitions round % 3,
// round % 3 + 2, ... below 12 (severities 1 to 4, threshold 15), as 10003 frames in even rounds
// and directly in odd ones.
void ReplaceRound(CAlertMgr& mgr, ListFeed& feed, int round) {
  std::vector<WireDef> defs;
  for (int64_t id = round % 3; id < 12; id += 2) {
    defs.push_back({.myid = id, .severe = static_cast<uint32_t>(1 + id % 4), .thr = 15.0f});
  }
  if (round % 2 == 0) {
    feed.Send(mgr, defs);
    return;
  }
  std::vector<sAlert> list(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    list[i].myid = defs[i].myid;
    list[i].item = 103;
    list[i].severe = defs[i].severe;
    list[i].thr = 15.0f;
  }
  mgr.ReplaceAlertItems(std::move(list));
}

// Lists replaced while other threads copy, write back and evaluate (run it under
// ThreadSanitizer too).
TEST(AlertStoreThreads, ReplaceWhileCopyUpdateAndEvaluate) {
  alerttest::FakeEnv env;
  alerttest::RecordingSink sink;
  CAlertMgr mgr;
  mgr.Init(&sink, &env);
  std::atomic<bool> stop{false};

  auto checker = [&](int32_t value) {
    for (int pass = 0; !stop.load(); ++pass) {
      std::vector<sAlert> copies;
      mgr.GetAlertItems(103, copies);
      for (sAlert& copy : copies) {
        copy.occur = 0;
        copy.nvalue = pass % 2 == 0 ? value : 0;
        mgr.AlertCheckByItem(&copy, kValueInt, &copy.nvalue, nullptr, 0, 0);
        copy.lastcheck = pass;
        mgr.UpdateAlertItem(copy);
      }
      env.now.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  std::thread first(checker, 20);
  std::thread second(checker, 30);
  ListFeed feed;
  ASSERT_TRUE(feed.ok());
  for (int round = 0; round < 60; ++round) ReplaceRound(mgr, feed, round);
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(mgr.GetAlertCount(), 5u);  // the last list: ids 2, 4, ..., 10
  for (size_t i = 0; i < sink.Count(); ++i) EXPECT_LT(sink.At(i).MYID, 12);
  EXPECT_GT(sink.Count(), 0u);
}

// Decodes the frames the event queue writes on a socket until it closes: the MYID of every
// record (code 1) and the number of list ends (code 5).
struct PulledFrames {
  std::vector<int64_t> ids;
  int ends = 0;
};

PulledFrames ReadPulled(int fd) {
  PulledFrames out;
  auto word = [](const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) << 24 |
                                 static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                 static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                 static_cast<unsigned char>(bytes[at + 3]));
  };
  for (;;) {
    const std::string header = testutil::ReadN(fd, 32, 20000);
    if (header.size() < 32) return out;
    const std::string rest = testutil::ReadN(fd, word(header, 16) + word(header, 20), 20000);
    if (word(header, 8) == 5) ++out.ends;
    if (word(header, 8) == 1 && rest.size() >= 8) {
      out.ids.push_back(
          static_cast<int64_t>(static_cast<uint64_t>(word(rest, 0)) << 32 | word(rest, 4)));
    }
  }
}

// Counts what the evaluation hands to the event queue.
class CountingSink : public AlertEventSink {
 public:
  explicit CountingSink(CEventMgr& events) : events_(events) {}
  int AddAlertEvent(const sEvent& event) override {
    ++added;
    return events_.AddAlertEvent(event);
  }
  std::atomic<int> added{0};

 private:
  CEventMgr& events_;
};

// The monitors' road under concurrency (run it under ThreadSanitizer too): two collector-like
// threads copy the item-103 definitions and evaluate them with CheckAlertCopies (raises under
// the item mutex, and the most-severe-only raise on a copy without it) while a third flips the
// switch and the manager version, a session thread pulls the event queue onto a socket, and
// this thread replaces the list, by 10003 frames and directly. Every queued event is pulled
// exactly once or still queued, and names a definition of some list.
TEST(AlertStoreThreads, MonitorPassesAndEventPullsWhileListsAreReplaced) {
  alerttest::FakeEnv env;
  CEventMgr events;
  CountingSink sink(events);
  CAlertMgr mgr;
  mgr.Init(&sink, &env);
  std::atomic<bool> stop{false};

  auto collector = [&](int32_t high) {
    for (int pass = 0; !stop.load(); ++pass) {
      std::vector<sAlert> copies;
      mgr.GetAlertItems(103, copies);
      const int32_t value = pass % 3 == 0 ? 0 : high;
      CheckAlertCopies(mgr, copies, kValueInt, env.top.load(),
                       [&](sAlert& copy) { copy.nvalue = value; });
      env.now.fetch_add(1);
    }
  };
  std::thread first(collector, 20);
  std::thread second(collector, 30);
  std::thread switches([&] {
    for (int i = 0; !stop.load(); ++i) {
      env.top = i % 2;
      env.version = i % 4 < 2 ? 6.21f : 6.22f;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  testutil::Fd managerEnd(fds[1]);
  InetSocket session(fds[0]);
  PulledFrames pulled;
  std::thread reader([&] { pulled = ReadPulled(managerEnd.get()); });
  int sent = 0, pulls = 0;
  std::thread puller([&] {
    while (!stop.load()) {
      sent += events.SendEvents(session);
      ++pulls;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  ListFeed feed;
  ASSERT_TRUE(feed.ok());
  for (int round = 0; round < 60; ++round) {
    ReplaceRound(mgr, feed, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  first.join();
  second.join();
  switches.join();
  puller.join();
  shutdown(session.GetSocket(), SHUT_WR);
  reader.join();

  EXPECT_EQ(mgr.GetAlertCount(), 5u);  // the last list: ids 2, 4, ..., 10
  EXPECT_GT(sink.added.load(), 0);
  EXPECT_EQ(events.LossCount(), 0u);
  EXPECT_EQ(static_cast<size_t>(sent) + events.EventCount(), static_cast<size_t>(sink.added));
  EXPECT_EQ(pulled.ids.size(), static_cast<size_t>(sent));
  EXPECT_EQ(pulled.ends, pulls);
  for (int64_t id : pulled.ids) {
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 12);
  }
}

}  // namespace
