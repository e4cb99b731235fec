// The service-port watch against real sockets on the loopback interface: a listener that
// accepts (up), a port nobody listens on (refused), and a listener whose full queue drops every
// SYN (no answer). The alert manager is the real one with a recording event sink; the clock is
// the test's, so the pauses between tries take no time, and a connect try waits 1 second.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "functime.h"
#include "monitor/alerts/alerttest.h"
#include "oslib/logcapture.h"
#include "subsvcmgr.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "testutil/silentport.h"
#include "velstrncpy.h"
#include "watch/watchtest.h"

namespace {

using alerttest::MakeAlert;
using testutil::Fd;
using watchtest::FakeClock;
using watchtest::Journal;

// The watch with its connect tries and database tests written to the journal ("try <port>",
// "db"); onTry and onDb run after each.
class JournalWatch : public CSubSvcMgr {
 public:
  explicit JournalWatch(Journal& journal) : journal_(journal) {}
  int OpenPort(const char* host, int port) override {
    const int r = CSubSvcMgr::OpenPort(host, port);
    journal_.Add("try " + std::to_string(port));
    if (onTry) onTry();
    return r;
  }
  int IsDBMSDown() override {
    journal_.Add("db");
    if (onDb) onDb();
    return dbResult;
  }
  using CSubSvcMgr::Run;

  std::function<void()> onTry;
  std::function<void()> onDb;
  int dbResult = 1;

 private:
  Journal& journal_;
};

// A listener on 127.0.0.1:port.
Fd ListenOn(int port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 16) != 0) {
    return Fd();
  }
  return s;
}

class PortWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFuncTime();
    env_.version = 7.0f;
    alerts_.Init(&sink_, &env_);
    host_.alerts = &alerts_;
    host_.journal = &journal_;
    SetMonitorHost(&host_);
    velstrncpy(host_.info.m_szDbHost, "127.0.0.1", sizeof host_.info.m_szDbHost);
    clock_.Drive(watch_.Clock());
    watch_.SetConnectTimeout(1);
  }
  void TearDown() override {
    SetMonitorHost(nullptr);
    FreeFuncTime();
  }

  // Stores item-4 definitions (count and duration unused: raised at once) on the given ports.
  void Define(const std::vector<float>& ports) {
    std::vector<sAlert> list;
    int64_t id = 1;
    for (float port : ports) {
      auto d = MakeAlert(id++, kAlertPortDown, 1.0f, 0);
      d->num1 = port;
      list.push_back(*d);
    }
    alerts_.ReplaceAlertItems(std::move(list));
  }

  // "<myid> alert" or "<myid> recover" for every event since the last call.
  std::vector<std::string> TakeEvents() { return watchtest::TakeEvents(sink_, taken_); }

  size_t Tries() const {
    size_t n = 0;
    for (const std::string& e : journal_.Entries()) n += e.rfind("try ", 0) == 0 ? 1 : 0;
    return n;
  }

  LogCapture log_;
  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
  Journal journal_;
  watchtest::TestHost host_;
  FakeClock clock_;
  JournalWatch watch_{journal_};
  size_t taken_ = 0;
};

TEST_F(PortWatch, UpRefusedAndSilentPortsRaiseAndRecover) {
  int upPort = 0;
  Fd up = testutil::Listen(AF_INET, 16, &upPort);
  ASSERT_GE(up.get(), 0);
  int refusedPort = 0;
  { Fd gone = testutil::Listen(AF_INET, 1, &refusedPort); }
  testutil::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  if (!silent.Silent()) GTEST_SKIP() << "the kernel answers despite the full backlog";

  Define({float(upPort), float(refusedPort), float(silent.port())});
  watch_.CheckByType(kAlertPortDown);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"2 alert", "3 alert"}));
  // One try for the port that answered, three for each of the others, 2 and 4 seconds apart.
  EXPECT_EQ(journal_.Count("try " + std::to_string(upPort)), 1u);
  EXPECT_EQ(journal_.Count("try " + std::to_string(refusedPort)), 3u);
  EXPECT_EQ(journal_.Count("try " + std::to_string(silent.port())), 3u);
  EXPECT_EQ(clock_.sleeps.load(), 12);
  EXPECT_EQ(watch_.GetDbSvc(), 0);
  EXPECT_NE(log_.File(kWatchMgrLog).find("WATCH:SVC:DOWN:127.0.0.1:" + std::to_string(refusedPort)),
            std::string::npos);

  // Still down: nothing new. Then the first port stops and the other two answer.
  watch_.CheckByType(kAlertPortDown);
  EXPECT_TRUE(TakeEvents().empty());
  up.Reset();
  Fd back = ListenOn(refusedPort);
  ASSERT_GE(back.get(), 0);
  silent.Answer();
  watch_.CheckByType(kAlertPortDown);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"1 alert", "2 recover", "3 recover"}));
}

TEST_F(PortWatch, PortOfDefinition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float num1;
    int hostPort;
    int port;
  } cases[] = {
      {8080.0f, 7000, 8080}, {8080.9f, 7000, 8080}, {0.0f, 7000, 7000},   {-3.0f, 7000, 7000},
      {0.0f, 0, 1521},       {-3.0f, 0, 1521},      {65535.0f, 0, 65535}, {1.0f, 0, 1},
      {65536.0f, 7000, 0},   {70000.0f, 7000, 0},   {0.5f, 7000, 1521},   {0.5f, 0, 1521},
      {0.99f, 7000, 1521},   {nan, 7000, 0},        {inf, 7000, 0},       {0.0f, 70000, 0},
      {0.0f, -1, 0},
  };
  for (const Case& c : cases) {
    sAlert copy{};
    copy.num1 = c.num1;
    EXPECT_EQ(CSubSvcMgr::PortOfDefinition(copy, c.hostPort), c.port)
        << "num1 " << c.num1 << " HOSTPORT " << c.hostPort;
  }
}

// A port number outside 1 to 65535 is neither wrapped to another port nor tested: a raised
// definition keeps its state, and a level-2 line says why.
TEST_F(PortWatch, PortOutsideTheRangeIsSkipped) {
  for (float num1 : {70000.0f, 65536.0f + 80.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto d = MakeAlert(1, kAlertPortDown, 1.0f, 0);
    d->num1 = num1;
    d->alert = d->severe;  // raised: an evaluation of "up" would recover it
    alerts_.ReplaceAlertItems({*d});
    watch_.CheckByType(kAlertPortDown);
    EXPECT_TRUE(TakeEvents().empty()) << num1;
  }
  EXPECT_EQ(Tries(), 0u);
  const std::string log = log_.File(kWatchMgrLog);
  EXPECT_NE(log.find("|E| WATCH WATCH:SVC:SKIP myid[1] port[70000]"), std::string::npos) << log;
  EXPECT_NE(log.find("port[nan]"), std::string::npos) << log;
}

// Every connect try and every definition is preceded by a busy mark: a pass over many ports
// that do not answer never leaves the thread unmarked for longer than one try and its pause.
TEST_F(PortWatch, BusyMarkBeforeEveryTryAndDefinition) {
  int refusedPort = 0;
  { Fd gone = testutil::Listen(AF_INET, 1, &refusedPort); }
  Define({float(refusedPort), float(refusedPort), float(refusedPort)});
  watch_.CheckByType(kAlertPortDown);
  ASSERT_EQ(journal_.Count("try " + std::to_string(refusedPort)), 9u);
  alerts_.ReplaceAlertItems({*MakeAlert(1, kAlertDbDown, 1.0f, 0), *MakeAlert(2, kAlertDbDown)});
  watch_.CheckByType(kAlertDbDown);
  ASSERT_EQ(journal_.Count("db"), 2u);

  bool marked = false;
  for (const std::string& e : journal_.Entries()) {
    if (e == "mark") {
      marked = true;
    } else {
      EXPECT_TRUE(marked) << "no busy mark before " << e;
      marked = false;
    }
  }
  EXPECT_EQ(host_.markedId.load(), CSubSvcMgr::kThreadId);
}

// The stop is tested before each try: a check that finds it set tries nothing and reports
// neither up nor down.
TEST_F(PortWatch, StopBeforeATryEndsTheCheck) {
  host_.running = false;
  EXPECT_EQ(watch_.CheckServerPort("127.0.0.1", 1), -1);
  EXPECT_EQ(journal_.Count("try 1"), 0u);
}

// The pauses between tries are one-second steps that a stop cuts short, and a check cut short
// raises nothing.
TEST_F(PortWatch, StopCutsThePauseShort) {
  int refusedPort = 0;
  { Fd gone = testutil::Listen(AF_INET, 1, &refusedPort); }
  Define({float(refusedPort)});
  clock_.onSleep = [this](int64_t) { host_.running = false; };
  watch_.CheckByType(kAlertPortDown);
  EXPECT_EQ(clock_.sleeps.load(), 1);
  EXPECT_EQ(journal_.Count("try " + std::to_string(refusedPort)), 1u);
  EXPECT_TRUE(TakeEvents().empty());
}

// The stop is tested before every definition: a database test during which the agent stops is
// the last one, and is not evaluated.
TEST_F(PortWatch, StopBeforeTheNextDefinition) {
  auto first = MakeAlert(1, kAlertDbDown, 1.0f, 0);
  auto second = MakeAlert(2, kAlertDbDown, 1.0f, 0);
  alerts_.ReplaceAlertItems({*first, *second});
  watch_.dbResult = 0;  // down
  watch_.onDb = [this] { host_.running = false; };
  watch_.CheckByType(kAlertDbDown);
  EXPECT_EQ(journal_.Count("db"), 1u);
  EXPECT_TRUE(TakeEvents().empty());
}

// Each item-3 definition gets a database test of its own, evaluated at once.
TEST_F(PortWatch, EveryDatabaseDefinitionIsTested) {
  auto first = MakeAlert(1, kAlertDbDown, 1.0f, 0);
  auto second = MakeAlert(2, kAlertDbDown, 1.0f, 0);
  alerts_.ReplaceAlertItems({*first, *second});
  watch_.dbResult = 0;
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 1);
  EXPECT_EQ(journal_.Count("db"), 2u);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"1 alert", "2 alert"}));
  EXPECT_EQ(watch_.GetDbCon(), 0);
  watch_.dbResult = 1;
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 0);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"1 recover", "2 recover"}));
}

// The watch on its own thread while the session thread replaces the definitions: it checks
// the copies it took, and a stop ends it.
TEST_F(PortWatch, OwnThreadBesideDefinitionLists) {
  int upPort = 0;
  Fd up = testutil::Listen(AF_INET, 16, &upPort);
  ASSERT_GE(up.get(), 0);
  clock_.onSleep = [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  watch_.Init(0, 0);
  Define({float(upPort), float(upPort)});
  ASSERT_EQ(watch_.Start(), 1);
  // A watch that the replacements block stops trying: the rounds end at a bound.
  const std::string upTry = "try " + std::to_string(upPort);
  const auto deadline = std::chrono::steady_clock::now() + testutil::kHangBound;
  for (int round = 0; journal_.Count(upTry) < 6 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    Define(round % 2 == 0 ? std::vector<float>{float(upPort)}
                          : std::vector<float>{float(upPort), float(upPort)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(journal_.Count(upTry), 6u)
      << "the watch has not made 6 tries within 30 s while the definitions were replaced";
  watch_.Stop();
  // The thread's own stop ends it; past the bound the agent's stop is tried as well.
  testutil::ReturnsWithin(
      "the join of the stopped port watch", [this] { watch_.Join(); },
      [this] { host_.running = false; });
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(watch_.GetDbSvc(), 1);
}

// The thread: 30 seconds' wait, then both checks at once and every cycle; a busy mark on the
// first pass and whenever more than 30 seconds have passed.
class WatchLoop : public PortWatch {
 protected:
  // Records the time of every check of each item instead of checking.
  class TimedWatch : public CSubSvcMgr {
   public:
    TimedWatch(Journal& journal, const FakeClock& clock) : journal_(journal), clock_(clock) {}
    int CheckByType(int item) override {
      journal_.Add("check " + std::to_string(item) + " at " +
                   std::to_string(clock_.Now() - kStart));
      return 0;
    }
    void RunHere() { Run(); }

   private:
    Journal& journal_;
    const FakeClock& clock_;
  };
  static constexpr int64_t kStart = 1700000000;

  // Runs the watch's loop, which only the agent's stop (set by the clock's onSleep) ends; past
  // the bound the watch's own flag is cleared.
  static void RunUntilTheAgentStops(TimedWatch& watch) {
    testutil::ReturnsWithin(
        "the watch loop after the agent's stop", [&watch] { watch.RunHere(); },
        [&watch] { watch.Stop(); });
  }
};

TEST_F(WatchLoop, StartWaitThenEveryCycle) {
  TimedWatch watch(journal_, clock_);
  clock_.Drive(watch.Clock());
  watch.Init(60, 90);
  clock_.onSleep = [this](int64_t t) {
    if (t - kStart >= 200) host_.running = false;
  };
  RunUntilTheAgentStops(watch);
  std::vector<std::string> checks;
  for (const std::string& e : journal_.Entries()) {
    if (e != "mark") checks.push_back(e);
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"check 4 at 30", "check 3 at 30", "check 4 at 90",
                                              "check 3 at 120", "check 4 at 150"}));
  // Marks at 30, 61, 92, 123, 154, 185.
  EXPECT_EQ(journal_.Count("mark"), 6u);
  const std::string log = log_.File(kWatchMgrLog);
  EXPECT_NE(log.find("WATCHMGR:THREAD:OPEN"), std::string::npos);
  EXPECT_NE(log.find("WATCHMGR:THREAD:CLOSE"), std::string::npos);
}

TEST_F(WatchLoop, StopDuringTheStartWait) {
  TimedWatch watch(journal_, clock_);
  clock_.Drive(watch.Clock());
  watch.Init(60, 60);
  clock_.onSleep = [this](int64_t t) {
    if (t - kStart >= 10) host_.running = false;
  };
  RunUntilTheAgentStops(watch);
  EXPECT_TRUE(journal_.Entries().empty());
  EXPECT_EQ(clock_.sleeps.load(), 10);
}

TEST_F(WatchLoop, CycleZeroChecksOnEveryPass) {
  TimedWatch watch(journal_, clock_);
  clock_.Drive(watch.Clock());
  watch.Init(0, 0);
  clock_.onSleep = [this](int64_t t) {
    if (t - kStart >= 33) host_.running = false;
  };
  RunUntilTheAgentStops(watch);
  EXPECT_EQ(journal_.Count("check 4 at 32"), 1u);
  EXPECT_EQ(journal_.Count("check 3 at 31"), 1u);
}

}  // namespace
