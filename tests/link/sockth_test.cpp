// The request dispatcher and the agent's TCP server against the manager peer, over loopback.
#include "sockth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "msgcode.h"
#include "testutil/bounded.h"

using testutil::PeerProcess;

namespace {

TEST(RequestRoutes, EveryRoutedCodeHasARow) {
  for (int32_t code : {DBMSMSG_CONF, DBMSMSG_ALERT, DBMSMSG_EVENT, DBMSMSG_MONITOR,
                       DBMSMSG_MON_QUERY, DBMSMSG_UPGRADE, kMsgLogFile, DBMSMSG_SELFDIAG,
                       DBMSMSG_LOGDATA, DBMSMSG_ABNORMAL, kMsgLogUploadSettings}) {
    const RequestRoute* route = FindRequestRoute(code);
    ASSERT_NE(route, nullptr) << code;
    EXPECT_NE(route->handler, nullptr) << code;
  }
  for (int32_t code : {0, 1, 5, DBMSMSG_LOGIN, kMsgOldLogin, 12345, kMsgLogUploadList}) {
    EXPECT_EQ(FindRequestRoute(code), nullptr) << code;
  }
  EXPECT_STREQ(FindRequestRoute(DBMSMSG_SELFDIAG)->traceName, "DBMSMSG_ALERT\n");
}

std::vector<int> FrameCodes(const PeerProcess& peer) {
  std::vector<int> codes;
  for (const Json::Value& e : peer.Events("frame")) codes.push_back(e["code"].asInt());
  return codes;
}

class TcpServer : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (IsSkipped()) return;
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.m_nHostPort = 0;  // a port the kernel picks
  }
  void TearDown() override {
    StopServer();
    LinkFixture::TearDown();
  }

  // Starts the server; its port, or -1.
  int StartServer() {
    if (mgr.Start() != 1) return -1;
    port_ = WaitFor([&] { return mgr.ListenPort() > 0; }) ? mgr.ListenPort() : -1;
    return port_;
  }
  // Stops the server and, as the application does, waits for the detached session threads.
  void StopServer() {
    env.running = false;
    mgr.CloseAll();
    JoinServer();
    EXPECT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  }
  // Waits for the server thread after the stop step. The thread sits in its accept, which only
  // the stop step's shutdown of the listener ends; past the bound a connection wakes the accept
  // up, and the thread, finding the agent stopped, ends.
  void JoinServer() {
    testutil::ReturnsWithin(
        "the join of the stopped server thread", [this] { mgr.Join(); },
        [this] {
          env.running = false;
          if (port_ > 0) testutil::ConnectLoopback(port_);  // closed at once
        });
  }

  CSessMgr mgr{&env};
  int port_ = -1;
};

TEST_F(TcpServer, UnknownRequestsAreAnswered16AndTheSessionGoesOn) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  PeerProcess peer;
  // 10002 carries a list from the manager (here empty: a 5) and gets no answer; the requests
  // after it are still served.
  ASSERT_TRUE(StartConnect(
      peer, port, {"--requests", "12345,10005:17001,10002,10009:0:none,12345", "--end", "5"}));
  EXPECT_EQ(peer.Finish(), 0);
  EXPECT_EQ(FrameCodes(peer), (std::vector<int>{1, 16, 16, 16}));
  const auto drains = peer.Events("drain");
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_TRUE(drains[0]["closed"].asBool());
  EXPECT_EQ(drains[0]["received"].asString(), "");  // no answer to the 5
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  EXPECT_EQ(env.sessionsBegun.load(), 1);
  EXPECT_EQ(mgr.ConnectionCount(), 0);
  EXPECT_EQ(mgr.Sessions().Count(), 0);
  const std::string log = Log("SockProto.log");
  EXPECT_NE(log.find("SockProto Start num: 32 msg: 12345, submsg: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SockProto Start num: 32 msg: 5, submsg: 0\n"), std::string::npos) << log;
}

TEST_F(TcpServer, FiveAsFirstRequestEndsWithoutAReply) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  PeerProcess peer;
  ASSERT_TRUE(StartConnect(peer, port, {"--end", "5"}));
  EXPECT_EQ(peer.Finish(), 0);
  EXPECT_EQ(FrameCodes(peer), std::vector<int>{1});
  const auto drains = peer.Events("drain");
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_TRUE(drains[0]["closed"].asBool());
  EXPECT_EQ(drains[0]["received"].asString(), "");
}

TEST_F(TcpServer, RefusedManagerIsClosedAfterTheReply) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  PeerProcess peer;
  ASSERT_TRUE(StartConnect(peer, port, {"--source", "127.0.0.2"}));
  peer.Finish();
  EXPECT_EQ(FrameCodes(peer), std::vector<int>{30});
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  EXPECT_NE(Log("agent_sess.log").find("SESS:FAIL:AUTH:KEY\n"), std::string::npos);
}

TEST_F(TcpServer, TwoSessionsAreServedAtOnce) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  PeerProcess first;
  PeerProcess second;
  ASSERT_TRUE(
      StartConnect(first, port, {"--requests", "12345", "--end", "wait", "--wait-timeout", "20"}));
  ASSERT_TRUE(
      StartConnect(second, port, {"--requests", "12345", "--end", "wait", "--wait-timeout", "20"}));
  // Both are authenticated, answered, and waiting in their dispatchers at the same time.
  ASSERT_TRUE(ReadUntilEvent(first, "frame", 16));
  ASSERT_TRUE(ReadUntilEvent(second, "frame", 16));
  EXPECT_EQ(mgr.Sessions().Count(), 2);
  EXPECT_EQ(mgr.ConnectionCount(), 2);
  EXPECT_EQ(env.liveSessions.load(), 2);
  // The stop step shuts both down; each peer sees the end of the link.
  env.running = false;
  mgr.CloseAll();
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_EQ(second.Finish(), 0);
  for (PeerProcess* p : {&first, &second}) {
    EXPECT_EQ(FrameCodes(*p), (std::vector<int>{1, 16}));
    const auto drains = p->Events("drain");
    ASSERT_EQ(drains.size(), 1u);
    EXPECT_TRUE(drains[0]["closed"].asBool());
    EXPECT_LT(drains[0]["elapsed"].asDouble(), 20.0);
  }
  JoinServer();
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  EXPECT_EQ(mgr.ConnectionCount(), 0);
}

TEST_F(TcpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  mgr.SetMaxConnections(1);
  const int port = StartServer();
  ASSERT_GT(port, 0);
  PeerProcess held;
  ASSERT_TRUE(StartConnect(held, port, {"--end", "wait", "--wait-timeout", "20"}));
  // Served: authenticated and waiting in the dispatcher (its descriptor is in the stop set from
  // the connection's start, so the set's count alone does not say that).
  ASSERT_TRUE(ReadUntilEvent(held, "auth"));
  ASSERT_TRUE(WaitFor([&] { return mgr.Sessions().Count() == 1; }));
  PeerProcess extra;
  ASSERT_TRUE(StartConnect(extra, port, {}));
  EXPECT_EQ(extra.Finish(), 1);  // closed before the handshake
  EXPECT_TRUE(extra.Events("auth").empty());
  EXPECT_EQ(mgr.ConnectionCount(), 1);
  StopServer();
  EXPECT_EQ(held.Finish(), 0);
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  EXPECT_EQ(env.sessionsBegun.load(), 2);
  EXPECT_NE(Log("agent_sess.log").find("SERV:SOCK:FULL:CLOSE:127.0.0.1\n"), std::string::npos);
}

TEST_F(TcpServer, NoSessionStartsOnceTheApplicationAdmitsNone) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  env.admitSessions = false;
  PeerProcess peer;
  ASSERT_TRUE(StartConnect(peer, port, {}));
  EXPECT_EQ(peer.Finish(), 1);
  EXPECT_TRUE(peer.Events("auth").empty());
  EXPECT_EQ(env.sessionsBegun.load(), 0);
  EXPECT_EQ(mgr.ConnectionCount(), 0);
}

TEST(SessionFdSet, ShutdownReachesEverySessionButTheExcepted) {
  auto [a1, a2] = testutil::TcpPair();
  auto [b1, b2] = testutil::TcpPair();
  SessionFdSet set;
  set.Push(a2.get());
  set.Push(b2.get());
  set.Push(b2.get());
  EXPECT_EQ(set.Count(), 2);
  set.ShutdownAll(b2.get());
  EXPECT_TRUE(testutil::PeerClosed(a1.get(), 2000));
  EXPECT_FALSE(testutil::PeerClosed(b1.get(), 100));
  set.Remove(a2.get());
  set.Remove(12345);
  EXPECT_EQ(set.Count(), 1);
}

// A connection that arrives while the set is closed (during the stop) is shut down at once.
TEST(SessionFdSet, APushAfterCloseIsShutDownAtOnce) {
  auto [a1, a2] = testutil::TcpPair();
  auto [b1, b2] = testutil::TcpPair();
  SessionFdSet set;
  set.Push(a2.get());
  set.Close();
  EXPECT_TRUE(testutil::PeerClosed(a1.get(), 2000));
  set.Push(b2.get());
  EXPECT_TRUE(testutil::PeerClosed(b1.get(), 2000));
}

// A peer that connects and sends two bytes of a frame header, then nothing, is not yet
// authenticated; the stop step shuts it down all the same, long before the receive time-out.
TEST_F(TcpServer, CloseAllReachesAConnectionStillInItsHandshake) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  testutil::Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const unsigned char head[2] = {0x62, 0x38};
  ASSERT_EQ(write(client.get(), head, sizeof head), 2);
  ASSERT_TRUE(WaitFor([&] { return mgr.Sessions().Count() == 1; }));
  env.running = false;
  mgr.CloseAll();
  EXPECT_TRUE(testutil::PeerClosed(client.get(), 5000));
  ASSERT_TRUE(WaitFor([&] { return env.liveSessions == 0; }));
  JoinServer();
}

}  // namespace
