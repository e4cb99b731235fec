// Tests of the self-abnormal event thread: collection timing and the late-pass event, the
// database errors, the previous worker's restart reason, request 10033 against the manager
// peer, the put-back after a failed send, and the thread's loop on a stepped clock.
#include "abnormalth.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "health/selfhealth_fixture.h"
#include "inetsock.h"
#include "link/link_fixture.h"
#include "msgcode.h"
#include "sockth.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"

namespace {

using selfhealth::AppTest;
using selfhealth::SteppedClock;

constexpr int64_t kStart = 1700000000;

class AbnormalThTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nLang = 1;
    th_ = CAbnormalTh::CreateInstance();
    th_->SetClock(clock_.Clock());
  }
  void TearDown() override {
    if (th_ != nullptr && th_->IsStarted()) {
      th_->Stop();
      clock_.Release();
      th_->Join();
    }
    CAbnormalTh::DeleteInstance();
    AppTest::TearDown();
  }

  sAbnormal Pending(int64_t type) {
    sAbnormal ev{};
    EXPECT_TRUE(th_->GetPending(type, &ev)) << type;
    return ev;
  }
  // Times one collect item: begin, ms milliseconds, end.
  void Item(int32_t id, int64_t ms) {
    th_->CollectBegin(id);
    clock_.AddMillis(ms);
    th_->CollectEnd(id, 0);
  }

  SteppedClock clock_{kStart};
  CAbnormalTh* th_ = nullptr;
};

TEST_F(AbnormalThTest, OneInstance) {
  EXPECT_EQ(GetAbnormalTh(), th_);
  EXPECT_EQ(CAbnormalTh::CreateInstance(), th_);
  EXPECT_EQ(th_->LogFileName(), "abnormalth.log");
  EXPECT_EQ(th_->CollectFileName(), "collectitem.ab");
  th_->SetInstNo(2);
  EXPECT_EQ(th_->LogFileName(), "abnormalth_2.log");
  EXPECT_EQ(th_->CollectFileName(), "collectitem_2.ab");
  CAbnormalTh::DeleteInstance();
  th_ = nullptr;
  EXPECT_EQ(GetAbnormalTh(), nullptr);
}

TEST_F(AbnormalThTest, ItemNames) {
  const struct {
    int32_t id;
    const char* name;
  } kCases[] = {{0, "System_Statistics"},   {6, "Lock"},
                {9, "Replication"},         {31000, "MONITOR ALL"},
                {30000, "CONSOL WORKTH 0"}, {30999, "CONSOL WORKTH 999"},
                {10, "Unknown ID:10"},      {-1, "Unknown ID:-1"}};
  for (const auto& c : kCases) {
    char name[64];
    CAbnormalTh::GetItemName(c.id, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.id;
  }
}

// The collect item file lists the running items and is empty after a clean pass.
TEST_F(AbnormalThTest, CollectItemFileDuringAPass) {
  th_->CollectBegin(CAbnormalTh::kCollectAll);
  th_->CollectBegin(3);
  EXPECT_EQ(dir_.Read("collectitem.ab"), "31000 1700000000\n3 1700000000\n");
  th_->CollectEnd(3, 0);
  EXPECT_EQ(dir_.Read("collectitem.ab"), "31000 1700000000\n");
  th_->CollectEnd(CAbnormalTh::kCollectAll, 60);
  EXPECT_EQ(dir_.Read("collectitem.ab"), "");
  EXPECT_EQ(th_->CollectCount(), 2u);
  EXPECT_EQ(th_->PendingCount(), 0u);
  const std::string log = Log("abnormalth.log");
  EXPECT_NE(log.find("|I| [BEGIN] ItemID[3] Name[Tablespace]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|I| [END] ItemID[31000] Name[MONITOR ALL] Cycle[60]\n"), std::string::npos);
  EXPECT_NE(log.find("|T| [ W ] CollectItemGet W [3 1700000000]\n"), std::string::npos);
}

// A pass of 75 seconds with a cycle of 60 whose slowest item is Lock with 50 seconds: one
// 12104 event naming Lock, whose delay is that item's time minus the cycle.
TEST_F(AbnormalThTest, LatePassNamesTheSlowestItem) {
  th_->CollectBegin(CAbnormalTh::kCollectAll);
  Item(0, 5000);
  Item(2, 10000);
  Item(6, 50000);
  Item(7, 10000);
  th_->CollectEnd(CAbnormalTh::kCollectAll, 60);

  ASSERT_EQ(th_->PendingCount(), 1u);
  const sAbnormal ev = Pending(12104);
  EXPECT_STREQ(ev.item, "Lock");
  EXPECT_EQ(ev.delay, -10);
  EXPECT_EQ(ev.cycle, 60);
  EXPECT_STREQ(ev.message, "Lock collection was delayed by -10 seconds. (Cycle:60sec)");
  EXPECT_STREQ(ev.detail, "");
  const std::string log = Log("abnormalth.log");
  EXPECT_NE(log.find("[MON ITEM] CHECK => tc:[75000], cycle:[60000] \n"), std::string::npos);
  EXPECT_NE(log.find("[CHECK] CollectCheck ItemId[31000][Lock] Cycle[60000] over. TC[-10000]\n"),
            std::string::npos)
      << log;
}

TEST_F(AbnormalThTest, PassWithinTheCycleRaisesNothing) {
  th_->CollectBegin(CAbnormalTh::kCollectAll);
  Item(6, 59000);
  th_->CollectEnd(CAbnormalTh::kCollectAll, 60);
  th_->CollectBegin(CAbnormalTh::kCollectAll);
  Item(6, 60000);
  th_->CollectEnd(CAbnormalTh::kCollectAll, 60);  // exactly the cycle is not late
  EXPECT_EQ(th_->PendingCount(), 0u);
}

// Equal times: the lower id is named. Korean text while the language value is 0.
TEST_F(AbnormalThTest, LatePassTieAndKoreanText) {
  app_->m_nLang = 0;
  th_->CollectBegin(CAbnormalTh::kCollectAll);
  Item(5, 20000);
  Item(3, 20000);
  th_->CollectEnd(CAbnormalTh::kCollectAll, 10);
  const sAbnormal ev = Pending(12104);
  EXPECT_STREQ(ev.item, "Tablespace");
  EXPECT_EQ(ev.delay, 10);
  char expected[512];
  snprintf(expected, sizeof expected, AbnormalTemplate(12104, 0), "Tablespace", 10, 10);
  EXPECT_STREQ(ev.message, expected);
}

// Database errors reach the thread through the database layer's sink interface.
TEST_F(AbnormalThTest, DatabaseErrors) {
  velstrncpy(app_->GetAgentInfo().m_szDbTns, "ALTI_MAIN", AgentInfo::kTextSize);
  SetDbErrorSink(th_);
  CDbErrorSink* sink = GetDbErrorSink();
  ASSERT_EQ(sink, th_);
  sink->AddDbAbnormal(12106, 0, "connect refused (errno 1)", "first");
  clock_.SetSeconds(kStart + 7);
  sink->AddDbAbnormal(12106, 0, "connect refused (errno 2)", "second");
  sink->AddDbAbnormal(12103, 0, "syntax (errno 3)", "SELECT 1 FROM nowhere");
  sink->AddDbAbnormal(12107, 0, "other", "dropped");
  SetDbErrorSink(nullptr);

  ASSERT_EQ(th_->PendingCount(), 2u);
  sAbnormal ev = Pending(12106);
  EXPECT_STREQ(ev.item, "ALTI_MAIN");
  EXPECT_STREQ(ev.message, "TNS:ALTI_MAIN Database Conntion Error.(connect refused (errno 2))");
  EXPECT_STREQ(ev.detail, "second");
  EXPECT_EQ(ev.time, static_cast<uint32_t>(kStart + 7));
  ev = Pending(12103);
  EXPECT_STREQ(ev.item, "");
  EXPECT_STREQ(ev.message, "Collecting Query Error(syntax (errno 3))");
  EXPECT_STREQ(ev.detail, "SELECT 1 FROM nowhere");
  EXPECT_NE(Log("abnormalth.log").find("[D] AbnormalType unknown (12107)\n"), std::string::npos);
}

// The agent's identity: DBID, LOCALIP when set (else the detected address), host name.
TEST_F(AbnormalThTest, EventCarriesTheIdentity) {
  AgentInfo& info = app_->GetAgentInfo();
  info.SetDbId(77);
  info.SetIp("192.0.2.10");
  info.SetHostName("dbhost");
  th_->AddSelfAbnormal(12105, "", "monmgr", nullptr, 0, 0);
  sAbnormal ev = Pending(12105);
  EXPECT_EQ(ev.dbid, 77);
  EXPECT_EQ(ev.type, 12105);
  EXPECT_STREQ(ev.ip, "192.0.2.10");
  EXPECT_STREQ(ev.host, "dbhost");
  EXPECT_EQ(ev.delay, 0);
  velstrncpy(info.m_szLocalIp, "10.1.2.3", AgentInfo::kIpSize);
  th_->AddSelfAbnormal(12105, "", "monmgr", nullptr, 0, 0);
  EXPECT_STREQ(Pending(12105).ip, "10.1.2.3");
}

// Texts longer than their fields are cut on a character boundary.
TEST_F(AbnormalThTest, LongTextsCutOnCharacters) {
  std::string korean;
  for (int i = 0; i < 3000; ++i) korean += "\xb0\xa1";
  th_->AddSelfAbnormal(12101, ("x" + korean).c_str(), korean.c_str(), ("x" + korean).c_str(), 0, 0);
  const sAbnormal ev = Pending(12101);
  EXPECT_EQ(strlen(ev.item), 255u);
  EXPECT_EQ(strlen(ev.detail), 4095u);
  EXPECT_EQ(ev.item[253], '\xb0');
  EXPECT_EQ(ev.item[254], '\xa1');
  const std::string message = ev.message;
  EXPECT_LE(message.size(), 511u);
  EXPECT_EQ(EucKrPrefix(message.data(), message.size(), message.size()), message.size());
}

// ---- Restart reason ----

struct ReasonCase {
  const char* name;
  int code;  // 0: no abnormal-exit file
  const char* text;
  const char* collect;  // content of the collect item file
  int64_t type;         // expected event, 0 for none
  const char* item;
  const char* message;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class RestartReason : public AbnormalThTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(RestartReason, EventAtStart) {
  const ReasonCase& c = GetParam();
  if (c.code != 0) {
    ASSERT_TRUE(app_->WriteAbnormalFile(c.code, c.text));
  }
  ASSERT_TRUE(dir_.WriteFile("collectitem.ab", c.collect));
  th_->CheckRestartReason();
  if (c.type == 0) {
    EXPECT_EQ(th_->PendingCount(), 0u);
  } else {
    ASSERT_EQ(th_->PendingCount(), 1u);
    const sAbnormal ev = Pending(c.type);
    EXPECT_STREQ(ev.item, c.item);
    EXPECT_STREQ(ev.message, c.message);
  }
  EXPECT_EQ(AbnFile(), "");
  // The collect item file is read once an abnormal-exit record was there.
  EXPECT_EQ(access("collectitem.ab", F_OK) == 0, c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartReason,
    ::testing::Values(
        ReasonCase{"crash_while_collecting", 100,
                   "Child 4321 abnormally terminated due to signal WTERMSIG(11)",
                   "31000 1700000000\n3 1700000001\n5 1700000002\n", 12101, "Tablespace,Datafile",
                   "Error occurred while collecting Tablespace,Datafile(Child 4321 abnormally "
                   "terminated due to signal WTERMSIG(11))"},
        ReasonCase{"crash_between_passes", 100, "Child 4321 normally terminated", "", 12101, "",
                   "Error occurred while collecting (Child 4321 normally terminated)"},
        ReasonCase{"hung_thread", 12105, "monmgr", "", 12105, "",
                   "The monmgr thread has stopped and restarted."},
        ReasonCase{"clock_step", 12105, "Change Server Time", "", 12105, "",
                   "The Change Server Time thread has stopped and restarted."},
        ReasonCase{"overuse", 12102, "CPU 60.00%(Limit:50.00%)", "6 1700000000\n", 12102, "Lock",
                   "Agent has occupied more than CPU 60.00%(Limit:50.00%) and has restarted."},
        ReasonCase{"unknown_code", 12345, "something", "", 0, "", ""},
        ReasonCase{"no_file", 0, "", "3 1700000000\n", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The joined names stay below 256 bytes; items below the id base are left out.
TEST_F(AbnormalThTest, CollectItemNamesLimited) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "2 1700000000\n";
  lines = "1 1700000000\n" + lines;
  ASSERT_TRUE(dir_.WriteFile("collectitem.ab", lines));
  app_->m_nCollectIdBase = 2;
  const std::string joined = th_->ReadCollectItems();
  std::string expected = "Session_Infomation";
  for (int i = 1; i < 13; ++i) expected += ",Session_Infomation";
  EXPECT_EQ(joined, expected);
  EXPECT_LT(joined.size(), 256u);
}

// ---- Request 10033 ----

// The agent side of one connection: answers every 10033 until the other end closes.
void ServeRequests(testutil::Fd listener, CAbnormalTh* th) {
  const int accepted = testutil::AcceptPeer(listener.get());
  if (accepted < 0) return;
  InetSocket sock(accepted);
  sock.SetTimeout(20);
  int code = 0;
  while (sock.RecvHeader(&code) == 32) {
    if (code == DBMSMSG_ABNORMAL) th->OnRequest(&sock);
  }
}

class PeerRequest : public AbnormalThTest {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
    AbnormalThTest::SetUp();
  }
  // Runs the peer as a client with the script (a JSON list) against ServeRequests.
  bool Converse(const std::string& script) {
    if (!dir_.WriteFile("script.json", script)) return false;
    int port = 0;
    testutil::Fd listener = testutil::Listen(AF_INET, 4, &port);
    if (listener.get() < 0) return false;
    std::thread agent(ServeRequests, std::move(listener), th_);
    const bool started =
        peer_.Start({"client", "--plain", "--host", "127.0.0.1", "--port", std::to_string(port),
                     "--timeout", "20", "--script", dir_ / "script.json"});
    const int status = started ? peer_.Finish() : -1;
    agent.join();
    return status == 0;
  }
  testutil::PeerProcess peer_;
};

const char kFields[] =
    R"(["int64", "uint32", "int64", "string", "string", "string", "string", "string", "int32",
        "int32"])";

TEST_F(PeerRequest, EventsInWireOrderThenTheEnd) {
  AgentInfo& info = app_->GetAgentInfo();
  info.SetDbId(5000000001LL);
  info.SetIp("192.0.2.10");
  info.SetHostName("dbhost");
  app_->m_nGap = 100;
  th_->AddSelfAbnormal(12105, "", "monmgr", nullptr, 0, 0);
  th_->AddDbAbnormal(12103, 0, "syntax (errno 3)", "SELECT 1");
  app_->m_nLang = 0;
  th_->AddSelfAbnormal(12104, "Lock", nullptr, nullptr, 12000, 30);

  ASSERT_TRUE(Converse(std::string(R"([{"request": 10033, "sub": 30002},
                                       {"request": 10033, "sub": 30001, "decode": )") +
                       kFields + "}]"));
  const auto replies = peer_.Events("reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["codes"].toStyledString(), "[\n\t16\n]\n");
  EXPECT_EQ(replies[1]["codes"].toStyledString(), "[\n\t1,\n\t1,\n\t1,\n\t5\n]\n");

  std::vector<Json::Value> records;
  for (const Json::Value& f : peer_.Events("frame")) {
    if (f["code"].asInt() == 1) records.push_back(f["fields"]);
  }
  ASSERT_EQ(records.size(), 3u);
  // In type order: 12103, 12104, 12105.
  const Json::Value& q = records[0];
  EXPECT_EQ(q[0][1].asInt64(), 5000000001LL);
  EXPECT_EQ(q[1][1].asInt64(), kStart + 100);
  EXPECT_EQ(q[2][1].asInt64(), 12103);
  EXPECT_EQ(q[3][1].asString(), "192.0.2.10");
  EXPECT_EQ(q[4][1].asString(), "dbhost");
  EXPECT_EQ(q[5][1].asString(), "Collecting Query Error(syntax (errno 3))");
  EXPECT_EQ(q[6][1].asString(), "SELECT 1");
  EXPECT_EQ(q[7][1].asString(), "");
  EXPECT_EQ(q[8][1].asInt(), 0);
  EXPECT_EQ(q[9][1].asInt(), 0);

  const Json::Value& late = records[1];
  EXPECT_EQ(late[2][1].asInt64(), 12104);
  char korean[512];
  snprintf(korean, sizeof korean, AbnormalTemplate(12104, 0), "Lock", 12, 30);
  EXPECT_EQ(late[5][0].asString(), "string_hex");
  EXPECT_EQ(late[5][1].asString(), testutil::Hex(korean));
  EXPECT_EQ(late[7][1].asString(), "Lock");
  EXPECT_EQ(late[8][1].asInt(), 12);
  EXPECT_EQ(late[9][1].asInt(), 30);

  EXPECT_EQ(records[2][5][1].asString(), "The monmgr thread has stopped and restarted.");
  EXPECT_EQ(th_->PendingCount(), 0u);
  const std::string log = Log("abnormalth.log");
  EXPECT_NE(log.find("[SOCK] SelfAbnormalSock Unsupport.\n"), std::string::npos);
  EXPECT_NE(log.find("[SEND] SelfAbnormalSockSend End Count [3]\n"), std::string::npos);
}

TEST_F(PeerRequest, NothingPendingGivesTheEndAlone) {
  ASSERT_TRUE(Converse(R"([{"request": 10033, "sub": 30001}])"));
  const auto replies = peer_.Events("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["codes"].toStyledString(), "[\n\t5\n]\n");
}

// Request 10033 through the agent's TCP server and dispatcher, on the encrypted link, with the
// peer as the connecting manager.
class AbnormalRoute : public LinkFixture {
 protected:
  void TearDown() override {
    env.running = false;
    mgr.CloseAll();
    mgr.Join();
    EXPECT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
    CAbnormalTh::DeleteInstance();
    LinkFixture::TearDown();
  }
  CSessMgr mgr{&env};
};

TEST_F(AbnormalRoute, DispatcherHandsTheRequestToTheInstance) {
  env.agent.SetManagerIp(0, "127.0.0.1");
  env.agent.m_nHostPort = 0;
  ASSERT_EQ(mgr.Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return mgr.ListenPort() > 0; }));
  testutil::PeerProcess peer;

  // No instance: the request is answered 16.
  ASSERT_TRUE(StartConnect(peer, mgr.ListenPort(), {"--requests", "10033:30001", "--end", "5"}));
  EXPECT_EQ(peer.Finish(), 0);
  ASSERT_EQ(peer.Events("reply").size(), 1u);
  EXPECT_EQ(peer.Events("reply")[0]["codes"].toStyledString(), "[\n\t16\n]\n");

  CAbnormalTh* th = CAbnormalTh::CreateInstance();
  th->AddSelfAbnormal(12105, "", "eventth", nullptr, 0, 0);
  testutil::PeerProcess second;
  ASSERT_TRUE(StartConnect(second, mgr.ListenPort(),
                           {"--requests", "10033:30001", "--decode",
                            "int64,uint32,int64,string,string,string", "--end", "5"}));
  EXPECT_EQ(second.Finish(), 0);
  const auto replies = second.Events("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["codes"].toStyledString(), "[\n\t1,\n\t5\n]\n");
  std::vector<Json::Value> records;
  for (const Json::Value& f : second.Events("frame")) {
    if (f["code"].asInt() == 1 && f.isMember("fields")) records.push_back(f["fields"]);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][2][1].asInt64(), 12105);
  char korean[512];  // without an application object the language value is 0
  snprintf(korean, sizeof korean, AbnormalTemplate(12105, 0), "eventth");
  EXPECT_EQ(records[0][5][1].asString(), testutil::Hex(korean));
  EXPECT_EQ(th->PendingCount(), 0u);
}

// A socket whose transfers fail from the given message on; before failing it can run a step
// (another thread's event arriving meanwhile).
class FailingSocket : public InetSocket {
 public:
  FailingSocket(int fd, int failAt, std::function<void()> before)
      : InetSocket(fd), m_nFailAt(failAt), m_before(std::move(before)) {}
  int Send(const void* data, int len, int flags) override {
    if (++m_nCount < m_nFailAt) return InetSocket::Send(data, len, flags);
    if (m_before) m_before();
    return -1;
  }

 private:
  int m_nCount = 0;
  int m_nFailAt;
  std::function<void()> m_before;
};

// A send that fails part-way: the events not yet sent are pending again, except where a newer
// event of the same type arrived meanwhile.
TEST_F(AbnormalThTest, FailedSendPutsUnsentEventsBack) {
  th_->AddDbAbnormal(12103, 0, "query", "q1");
  th_->AddSelfAbnormal(12105, "", "monmgr", nullptr, 0, 0);
  th_->AddDbAbnormal(12106, 0, "old connect error", "c1");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  testutil::Fd peer(pair[1]);
  FailingSocket sock(pair[0], 2, [this] { th_->AddDbAbnormal(12106, 0, "new connect error", ""); });

  // The event arrives on the sending thread: a send that held the events' lock meanwhile would
  // wait on itself for good, and the program ends with the message.
  int sent = 0;
  testutil::ReturnsWithin("a send during which an event arrives",
                          [&] { sent = th_->SelfAbnormalSockSend(&sock); });
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(th_->PendingCount(), 2u);
  sAbnormal ev{};
  EXPECT_FALSE(th_->GetPending(12103, &ev));  // it went out before the failure
  EXPECT_STREQ(Pending(12105).message, "The monmgr thread has stopped and restarted.");
  EXPECT_EQ(Pending(12105).time, static_cast<uint32_t>(kStart));  // no clock gap added
  EXPECT_NE(std::string(Pending(12106).message).find("new connect error"), std::string::npos);
}

TEST_F(AbnormalThTest, FailedEndFrameKeepsNothing) {
  th_->AddDbAbnormal(12103, 0, "query", "q1");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  testutil::Fd peer(pair[1]);
  FailingSocket sock(pair[0], 2, nullptr);
  EXPECT_EQ(th_->SelfAbnormalSockSend(&sock), -1);
  EXPECT_EQ(th_->PendingCount(), 0u);  // the record itself was delivered
}

// ---- The thread ----

// At its start the thread reports the restart reason, then checks for hung threads whenever
// more than 4 seconds of its clock have passed, and at once when the clock went back.
TEST_F(AbnormalThTest, LoopChecksEveryFiveSeconds) {
  app_->m_nThreadHangTime = 10;
  ASSERT_TRUE(app_->WriteAbnormalFile(12102, "Memory 1byte(Limit:0byte)"));
  app_->MarkThreadBusy(kThreadIdMonMgr);
  sThreadInfo info;
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdMonMgr, &info));
  clock_.SetSeconds(info.busySince);

  ASSERT_EQ(th_->Start(), 1);
  ASSERT_TRUE(clock_.Turns(0));
  EXPECT_EQ(th_->PendingCount(), 1u);  // the restart reason
  EXPECT_EQ(CountOf(Log("memory_check.log"), "m_mapCollectList:0, m_mapSelfAbnormal:1\n"), 1);

  ASSERT_TRUE(clock_.Turns(14));  // checks at +5 and +10: not hung yet
  EXPECT_EQ(CountOf(Log("memory_check.log"), "abnormalth m_mapCollectList"), 3);
  EXPECT_EQ(DogFile(), "");
  ASSERT_TRUE(clock_.Turns(1));  // +15: hung for more than 10 seconds
  EXPECT_EQ(CountOf(Log("memory_check.log"), "abnormalth m_mapCollectList"), 4);
  EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u);
  EXPECT_NE(AbnFile().find(" monmgr"), std::string::npos) << AbnFile();

  clock_.SetSeconds(clock_.Seconds() - 3);  // back in time: checked at the next turn
  ASSERT_TRUE(clock_.Turns(1));
  EXPECT_EQ(CountOf(Log("memory_check.log"), "abnormalth m_mapCollectList"), 5);
}

// Every entry point used at once from several threads while the loop runs (for the thread
// sanitizer's eyes).
TEST_F(AbnormalThTest, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seconds{kStart};
  SelfClock clock;
  clock.seconds = [&] { return seconds.load(); };
  clock.milliseconds = [&] { return seconds.load() * 1000; };
  clock.pause = [&] {
    seconds += 1;
    usleep(1000);
  };
  th_->SetClock(clock);
  ASSERT_EQ(th_->Start(), 1);

  std::thread collector([&] {
    while (!stop) {
      th_->CollectBegin(CAbnormalTh::kCollectAll);
      th_->CollectBegin(4);
      th_->CollectEnd(4, 0);
      th_->CollectEnd(CAbnormalTh::kCollectAll, 0);
    }
  });
  std::thread database([&] {
    while (!stop) th_->AddDbAbnormal(12106, 0, "refused", "detail");
  });
  std::thread marker([&] {
    while (!stop) app_->MarkThreadBusy(kThreadIdWebTh);
  });
  int sent = 0;
  for (int round = 0; round < 20; ++round) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    testutil::Fd drain(pair[1]);
    std::thread reader([&] {
      char buf[65536];
      while (read(drain.get(), buf, sizeof buf) > 0) {
      }
    });
    {
      InetSocket sock(pair[0]);
      const int n = th_->SelfAbnormalSockSend(&sock);
      EXPECT_GE(n, 0);
      sent += n;
    }
    reader.join();
  }
  stop = true;
  collector.join();
  database.join();
  marker.join();
  th_->Stop();
  th_->Join();
  EXPECT_GT(sent, 0);
}

}  // namespace
