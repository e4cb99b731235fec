// The monitor-session starter against the manager peer, with a test clock: one second of the
// starter's sleeps takes a few real milliseconds.
#include "webth.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "functime.h"
#include "link_fixture.h"
#include "testutil/loopback.h"
#include "testutil/tcptable.h"

using testutil::PeerProcess;

namespace {

class MonitorSessions : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (IsSkipped()) return;
    InitFuncTime();
    web.Init();
  }
  void TearDown() override {
    Stop();
    FreeFuncTime();
    LinkFixture::TearDown();
  }

  void UseManager(int port) {
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
  }
  // Stops the starter and waits until every session thread has ended.
  void Stop() {
    env.running = false;
    web.Join();
    EXPECT_TRUE(WaitFor([&] { return env.liveSessions == 0; }, 20000));
    EXPECT_EQ(web.GetSessCount(), 0);
  }

  CWebMgr web{&env};
};

// Reads the peer's events into peer.events until a registration without the first-configuration
// flag has come; false when the peer ends or stays silent far longer than any load explains.
bool ReadUntilFlagCleared(PeerProcess& peer) {
  for (std::string line; peer.ReadLine(&line, 120000);) {
    Json::Value e;
    std::istringstream in(line);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &e, nullptr)) continue;
    peer.events.push_back(e);
    if (e["event"] == "registration" && e["fields"]["CONF"] == 0) return true;
  }
  return false;
}

TEST_F(MonitorSessions, FirstConfigurationFlagUntilAnAcceptedSessionHasEnded) {
  PeerProcess peer;
  // Session 1 is refused; session 2 is accepted and stays a while before it ends with 5; every
  // later session is accepted and ends at once (and may end before session 2). The sessions go
  // on until one registers without the flag.
  const std::string plan = Script("plan.json", R"([
      {"login_code": 2},
      {"login_code": 1, "idle": 0.5, "end": "5"},
      {"login_code": 1, "end": "5"}])");
  const int port = StartManager(peer, {"--count", "0", "--cycle", "3", "--plan", plan});
  ASSERT_GT(port, 0);
  UseManager(port);
  env.agent.SetCycle(3);
  env.sleepMs = 50;  // a session starts about every 200 ms
  ASSERT_EQ(web.Start(), 1);
  EXPECT_TRUE(ReadUntilFlagCleared(peer));
  Stop();
  peer.Finish(3000);  // the manager waits for more sessions: it is stopped once they are over

  std::map<int, int> conf;             // session -> CONF of its registration
  std::map<int, double> registeredAt;  // session -> peer time of the registration
  for (const Json::Value& e : peer.Events("registration")) {
    conf[e["session"].asInt()] = e["fields"]["CONF"].asInt();
    registeredAt[e["session"].asInt()] = e["t"].asDouble();
  }
  ASSERT_GE(conf.size(), 3u);
  // The flag can only clear once an accepted session's dispatcher loop has ended, which the
  // first 5 the peer sent on an accepted session allows at the earliest.
  std::map<int, bool> accepted;
  for (const Json::Value& e : peer.Events("login")) {
    accepted[e["session"].asInt()] = e["code"].asInt() == 1;
  }
  double endSent = 1e9;
  for (const Json::Value& e : peer.Events("sent")) {
    if (accepted[e["session"].asInt()] && e["code"].asInt() == 5) {
      endSent = std::min(endSent, e["t"].asDouble());
    }
  }
  ASSERT_LT(endSent, 1e9);
  EXPECT_EQ(conf[1], 1);  // a refused login leaves the flag set
  EXPECT_EQ(conf[2], 1);
  bool sawCleared = false;
  for (const auto& [session, c] : conf) {
    if (registeredAt[session] < endSent) {
      EXPECT_EQ(c, 1) << "session " << session;
    }
    if (c == 0) {
      sawCleared = true;
      EXPECT_GT(registeredAt[session], endSent) << "session " << session;
    }
  }
  EXPECT_TRUE(sawCleared);
  EXPECT_EQ(conf.rbegin()->second, 0);
  EXPECT_EQ(web.GetFirstConf(), 0);
  const std::string log = Log("agent_webth.log");
  EXPECT_NE(log.find("WEB:SESS:FAIL:CONF:FIRST:RESPONSE\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WEB:SESS:TYPE:CONF:FIRST\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WEB:SESS:TYPE:MONITOR\n"), std::string::npos) << log;
}

TEST_F(MonitorSessions, AtMostTenAtOnceAgainstASilentManager) {
  auto peer = std::make_unique<PeerProcess>();
  const int port = StartManager(*peer, {"--silent", "--duration", "30", "--count", "0"});
  ASSERT_GT(port, 0);
  UseManager(port);
  env.agent.SetCycle(1);
  env.sleepMs = 5;
  ASSERT_EQ(web.Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return web.GetSessCount() == 10; }));
  // Many more starter passes: none starts an eleventh session.
  const int sleepsBefore = env.sleeps;
  ASSERT_TRUE(WaitFor([&] { return env.sleeps > sleepsBefore + 40; }));
  EXPECT_EQ(web.GetSessCount(), 10);
  EXPECT_EQ(env.sessionsBegun.load(), 10);
  EXPECT_EQ(env.liveSessions.load(), 10);
  env.running = false;
  web.Join();
  peer.reset();  // kills the peer: the held connections close and the handshakes fail
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }, 20000));
  const std::string log = Log("agent_webth.log");
  EXPECT_NE(log.find("WEB:RUN:START:(10-10)\n"), std::string::npos);
}

TEST_F(MonitorSessions, BusyMarkInsideTheCycleSleep) {
  env.fakeClock = true;
  // No session thread starts, so only the starter's own sleeps move the test clock.
  env.admitSessions = false;
  env.agent.SetCycle(100);
  UseManager(RefusedPort());
  const time_t start = env.clock;
  ASSERT_EQ(web.Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return env.clock > start + 250; }));
  Stop();
  const auto marks = env.Marks();
  ASSERT_GE(marks.size(), 5u);
  EXPECT_EQ(marks[0].second, start);
  for (size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].first, CWebMgr::kThreadId);
    // Every 31 seconds of the 100-second sleep; a mark only between cycles would leave gaps
    // of 100.
    if (i > 0) {
      EXPECT_EQ(marks[i].second - marks[i - 1].second, 31) << i;
    }
  }
  EXPECT_EQ(env.sessionsBegun.load(), 0);
}

TEST_F(MonitorSessions, NoSessionOnceTheApplicationAdmitsNone) {
  env.admitSessions = false;
  env.agent.SetCycle(1);
  UseManager(RefusedPort());
  ASSERT_EQ(web.Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return env.sleeps > 5; }));
  Stop();
  EXPECT_EQ(env.sessionsBegun.load(), 0);
}

// The kernel's state of this machine's TCP socket from localPort to remotePort (1 established),
// read from the connection tables; -1 when there is none.
int TcpState(int localPort, int remotePort) {
  for (const testutil::TcpRow& row : testutil::TcpRows()) {
    if (row.localPort == localPort && row.remotePort == remotePort) return row.state;
  }
  return -1;
}

using testutil::kTcpEstablished;

// A manager that accepts and never answers: the session waits in its handshake for a reply
// that takes 30 seconds to time out. The stop step shuts its socket down there and then.
TEST_F(MonitorSessions, StopStepShutsASessionStillInItsHandshake) {
  int port = 0;
  testutil::Fd listener = testutil::Listen(AF_INET, 4, &port);
  ASSERT_GE(listener.get(), 0);
  UseManager(port);
  env.agent.SetCycle(1000);  // one session in this test
  env.sleepMs = 20;
  ASSERT_EQ(web.Start(), 1);

  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  testutil::Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  // The client hello has arrived: the session now waits for the server hello.
  ASSERT_EQ(testutil::ReadN(conn.get(), 128, 10000).size(), 128u);
  sockaddr_in agent{};
  socklen_t len = sizeof agent;
  ASSERT_EQ(getpeername(conn.get(), reinterpret_cast<sockaddr*>(&agent), &len), 0);
  const int agentPort = ntohs(agent.sin_port);
  ASSERT_EQ(TcpState(agentPort, port), kTcpEstablished);

  env.running = false;
  web.CloseSessions();
  // Shut down (or already closed by its thread), not left waiting for the reply.
  EXPECT_NE(TcpState(agentPort, port), kTcpEstablished);
  EXPECT_TRUE(testutil::PeerClosed(conn.get(), 10000));
  EXPECT_TRUE(WaitFor([&] { return env.liveSessions == 0; }, 20000));
  const std::string log = Log("agent_webth.log");
  EXPECT_NE(log.find("WEB:SESS:FAIL:CONF:FIRST:RESPONSE\n"), std::string::npos) << log;
}

}  // namespace
