// The event queues: the cap and its loss line, order, time stamps, the self-diagnosis switch,
// answers over a recording socket (including sends that fail part way), the dispatcher's
// routes, and producers running against a consumer.
#include "evtth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inetsock.h"
#include "mainapp.h"
#include "msgcode.h"
#include "msgtbl.h"
#include "runtime/scratch_dir.h"
#include "selfdiagmgr.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

class FixedEventEnv : public CEventEnv {
 public:
  int64_t Now() const override { return now.load(); }
  int32_t Gap() const override { return gap.load(); }
  int32_t SelfDiagOn() const override { return self.load(); }
  std::atomic<int64_t> now{1700000000};
  std::atomic<int32_t> gap{0};
  std::atomic<int32_t> self{1};
};

// One frame as the socket was asked to send it.
struct SentFrame {
  int32_t code;
  std::string body;
};

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  memcpy(&v, bytes.data() + at, 4);
  return ntohl(v);
}

// A socket that records every frame instead of writing it, and fails from the failAt-th frame
// on (1 = the first; 0 never). onSend runs before each frame is taken, as a producer would.
class RecordingSocket : public InetSocket {
 public:
  RecordingSocket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SetSocket(fds[0]);
    m_other = testutil::Fd(fds[1]);
  }
  int Send(const void* data, int len, int /*flags*/) override {
    if (onSend) onSend(static_cast<int>(frames.size()) + 1);
    if (failAt != 0 && static_cast<int>(frames.size()) + 1 >= failAt) return -1;
    const std::string bytes(static_cast<const char*>(data), static_cast<size_t>(len));
    frames.push_back({static_cast<int32_t>(Word(bytes, 8)), bytes.substr(32, Word(bytes, 16))});
    return len;
  }
  std::vector<SentFrame> frames;
  int failAt = 0;
  std::function<void(int)> onSend;

 private:
  testutil::Fd m_other;
};

int64_t MyIdOf(const SentFrame& f) {
  return static_cast<int64_t>((static_cast<uint64_t>(Word(f.body, 0)) << 32) | Word(f.body, 4));
}

// The first string of a body (the self-diagnosis record's myname).
std::string FirstString(const SentFrame& f) { return f.body.substr(4, Word(f.body, 0)); }

sEvent Event(int64_t myid) {
  sEvent e{};
  e.MYID = myid;
  e.ID = 103;
  velstrncpy(e.EVENT, "sessions", sizeof e.EVENT);
  return e;
}

sSelfDiag Diag(const std::string& name) {
  sSelfDiag r{};
  velstrncpy(r.myname, name.c_str(), sizeof r.myname);
  r.mytype = kSelfDiagDatabase;
  r.alertitem = kSelfDiagItemDb;
  return r;
}

std::vector<int64_t> MyIds(const std::vector<SentFrame>& frames) {
  std::vector<int64_t> ids;
  for (const SentFrame& f : frames) {
    if (f.code == kReplyOk) ids.push_back(MyIdOf(f));
  }
  return ids;
}

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

class EventQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logDir.ok());
    VLogger* logger = CreateLogger("agent", "agent.log");
    logger->SetLogDir((logDir.path() + "/").c_str());
    logger->SetLevel(VLOG_TRACE);
  }
  void TearDown() override { DestroyLogger(); }

  std::string Log(const char* name) {
    std::ifstream in(logDir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // SendEvents over sock, whose onSend adds events. A send that held the queue's lock meanwhile
  // would wait on itself for good: nothing can release it, and the program ends with the
  // message.
  int SendWhileAdding(RecordingSocket& sock) {
    int result = 0;
    testutil::ReturnsWithin("a send during which events are added",
                            [&] { result = events.SendEvents(sock); });
    return result;
  }
  std::vector<int64_t> Drain() {
    RecordingSocket sock;
    events.SendEvents(sock);
    return MyIds(sock.frames);
  }

  ScratchDir logDir;
  FixedEventEnv env;
  CEventMgr events{nullptr, &env};
};

TEST_F(EventQueues, CapKeepsTheFirstTenThousandInOrderAndLogsOneLoss) {
  for (int64_t i = 1; i <= 10001; ++i) events.AddEvent(Event(i));
  EXPECT_EQ(events.EventCount(), CEventMgr::kMaxQueued);
  EXPECT_EQ(events.LossCount(), 1u);
  const std::string log = Log("agent_event.log");
  EXPECT_EQ(Count(log, "LOSS MYID:"), 1u);
  EXPECT_NE(log.find("LOSS MYID:10001 EVENT:sessions ID:103 TIME:1700000000 alert:0 size:10000\n"),
            std::string::npos);
  EXPECT_EQ(Drain(), Range(1, 10000));
  EXPECT_EQ(events.EventCount(), 0u);
}

TEST_F(EventQueues, TimeIsTheManagersClockAndTheLinesCarryTheFields) {
  env.gap = -3600;
  sEvent e = Event(42);
  velstrncpy(e.msg, "100%s %d", sizeof e.msg);  // manager text: only ever an argument
  e.fResVal = 12.5f;
  events.AddEvent(e);
  RecordingSocket sock;
  ASSERT_EQ(events.SendEvents(sock), 1);
  const std::string log = Log("agent_event.log");
  EXPECT_NE(log.find("MYID:42 EVENT:sessions ID:103 TIME:1699996400 alert:0 myrecval: valtype:0 "
                     "nRecover:0 compare:0 usecompare:0 fResVal:12.50 fThrVal:0.00"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MYID:42, msg:100%s %d\n"), std::string::npos) << log;
  // TIME is not on the wire: the body is the record's wire fields only.
  ASSERT_EQ(sock.frames.size(), 2u);
  EXPECT_EQ(sock.frames[1].code, kReplyEnd);
  EXPECT_EQ(sock.frames[1].body, "");
}

TEST_F(EventQueues, SelfDiagnosisOnlyWhileTheSwitchIsOn) {
  env.self = 0;
  events.AddSelfDiag(Diag("off"));
  EXPECT_EQ(events.SelfDiagCount(), 0u);
  EXPECT_EQ(Log("agent_event.log").find("EVT:ADD"), std::string::npos);

  env.self = 1;
  env.gap = 10;
  for (int i = 0; i < 10001; ++i) events.AddSelfDiag(Diag("d" + std::to_string(i)));
  EXPECT_EQ(events.SelfDiagCount(), CEventMgr::kMaxQueued);
  RecordingSocket sock;
  ASSERT_EQ(events.SendSelfDiagEvents(sock), 10000);
  ASSERT_EQ(sock.frames.size(), 10001u);
  EXPECT_EQ(FirstString(sock.frames[0]), "d0");
  EXPECT_EQ(FirstString(sock.frames[9999]), "d9999");
  EXPECT_EQ(sock.frames[10000].code, kReplyEnd);
  const std::string log = Log("agent_event.log");
  EXPECT_NE(log.find("EVT:ADD:listid:0 myname:d0 lastdt:3 TIME:1700000010: status:0 mymsg:, "
                     "mytype:3 szStr1: szStr2: fCurVal:0.00, size:1\n"),
            std::string::npos);
  EXPECT_NE(log.find("SEND EVT:ADD:listid:0 myname:d9999 lastdt:3 TIME:1700000010:"),
            std::string::npos);
  EXPECT_NE(Log("agent_self.log").find("name[d0]"), std::string::npos);
}

// A send that fails part way: the failed record and the rest go back to the head, in order,
// in front of what producers added while the answer was going out; nothing is lost.
TEST_F(EventQueues, FailedSendRequeuesTheUnsentInFrontOfNewArrivals) {
  for (int64_t i = 1; i <= 5; ++i) events.AddEvent(Event(i));
  RecordingSocket sock;
  sock.failAt = 3;
  sock.onSend = [&](int n) { events.AddEvent(Event(100 + n)); };  // no queue lock is held here
  EXPECT_EQ(SendWhileAdding(sock), -1);
  EXPECT_EQ(MyIds(sock.frames), Range(1, 2));
  EXPECT_EQ(sock.frames.size(), 2u);  // no end frame after a failure
  EXPECT_EQ(Drain(), (std::vector<int64_t>{3, 4, 5, 101, 102, 103}));
  EXPECT_EQ(events.LossCount(), 0u);
}

TEST_F(EventQueues, FailedSendBackIntoAFullQueueDropsTheNewestWithLossLines) {
  for (int64_t i = 1; i <= 10000; ++i) events.AddEvent(Event(i));
  RecordingSocket sock;
  sock.failAt = 1;
  sock.onSend = [&](int) { events.AddEvent(Event(20000)); };
  EXPECT_EQ(SendWhileAdding(sock), -1);
  EXPECT_EQ(events.LossCount(), 1u);
  EXPECT_NE(Log("agent_event.log").find("LOSS MYID:20000 "), std::string::npos);
  EXPECT_EQ(Drain(), Range(1, 10000));
}

TEST_F(EventQueues, FailedSelfDiagnosisSendRequeuesInOrder) {
  for (int i = 1; i <= 3; ++i) events.AddSelfDiag(Diag("d" + std::to_string(i)));
  RecordingSocket failing;
  failing.failAt = 2;
  EXPECT_EQ(events.SendSelfDiagEvents(failing), -1);
  RecordingSocket sock;
  ASSERT_EQ(events.SendSelfDiagEvents(sock), 2);
  EXPECT_EQ(FirstString(sock.frames[0]), "d2");
  EXPECT_EQ(FirstString(sock.frames[1]), "d3");
}

// Producers on several threads against a consumer that pulls while they add: every event is
// delivered exactly once and each producer's events keep their order (run under
// ThreadSanitizer for the locking).
TEST_F(EventQueues, ConcurrentProducersAndPulls) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) events.AddEvent(Event(p * 100000 + i));
      ++done;
    });
  }
  std::vector<int64_t> got;
  while (done < kProducers || events.EventCount() > 0) {
    const std::vector<int64_t> part = Drain();
    got.insert(got.end(), part.begin(), part.end());
  }
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);
  for (int64_t id : got) {
    const int p = static_cast<int>(id / 100000);
    EXPECT_EQ(id % 100000, next[p]++) << "producer " << p;
  }
}

// The queue's default environment takes the switch from the manager's login values in the
// application: switched off, a database alarm of the self-diagnosis items changes the item's
// status but queues nothing and writes no line; switched on, the alarm's end is queued.
TEST_F(EventQueues, DefaultEnvironmentFollowsTheManagersSelfDiagnosisSwitch) {
  CMainApp* app = CMainApp::GetInstance();
  app->m_nSelf = 0;
  app->m_nGap = 0;
  CEventMgr queue;
  CAlertMsgTab texts;
  texts.LoadSet(false);
  CSelfDiagMgr items;
  items.Init(&queue, &texts);
  sSelfDiag item{};
  item.mytype = kSelfDiagDatabase;
  item.alertitem = kSelfDiagItemDb;
  item.severe = 2;
  std::map<int32_t, sSelfDiag> list{{kSelfDiagDatabase, item}};
  items.ReplaceItems(std::move(list));
  sSelfDiag check{};
  check.mytype = kSelfDiagDatabase;
  check.alertitem = kSelfDiagItemDb;

  EXPECT_EQ(items.SelfDiagCheckByItem(1.0f, check), 1);  // the database is down
  EXPECT_EQ(queue.SelfDiagCount(), 0u);
  EXPECT_EQ(Log("agent_event.log").find("EVT:ADD"), std::string::npos);
  sSelfDiag stored = check;
  ASSERT_EQ(items.GetSelfDiagItem(stored), 1);
  EXPECT_EQ(stored.status, 2);

  app->m_nSelf = 1;
  EXPECT_EQ(items.SelfDiagCheckByItem(0.0f, check), 0);  // up again: the end is posted
  EXPECT_EQ(queue.SelfDiagCount(), 1u);
  RecordingSocket sock;
  EXPECT_EQ(queue.SendSelfDiagEvents(sock), 1);
  CMainApp::DestroyInstance();
}

}  // namespace
