/*
 * Tests the STcpSock6 listener and the CTcpSock6 client over loopback, plus the address and
 * descriptor helper functions. The listener is checked for dual-stack accepts, binding to one
 * host, address-in-use failure, Accept ending when another thread closes it, close-on-exec
 * descriptors, a descriptor shortage and descriptor numbers above 1023. The client is checked for
 * its socket options, refused and timed-out connects that leave no descriptor behind, a stop check
 * that cuts a connect short, and the proxy connector hook with and without fall-back. Checks that
 * change process limits run in a forked child through RunInChild. ProxyPath restores the
 * process-wide connector and defaults after each test.
 */
#include "tcpsock6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sockutil.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "testutil/silentport.h"

using testutil::Fd;

namespace {

using Clock = std::chrono::steady_clock;

// The port a listening InetSocket got from the kernel.
int LocalPort(InetSocket& sock) {
  char text[64];
  int port = 0;
  // Returns -1 when GetSockName fails, so a caller checking port > 0 catches that.
  return sock.GetSockName(text, sizeof text, &port) == 0 ? port : -1;
}

// ---- listener and client ----

TEST(STcpSock6, DualStackListenerTakesIpv4AndIpv6Clients) {
  STcpSock6 listener;
  // Port 0 lets the kernel choose a port; Open returns the listening descriptor.
  ASSERT_GT(listener.Open(0), 0);
  const int port = LocalPort(listener);

  // An IPv4 client reaches the same listener that also takes ::1 below, which shows it is
  // dual-stack.
  CTcpSock6 v4("127.0.0.1", port);
  ASSERT_TRUE(v4.IsOpen());
  char text[64] = {};
  int peerPort = 0;
  Fd accepted(listener.Accept(text, &peerPort, sizeof text));
  ASSERT_GT(accepted.get(), 0);
  // The peer shows as plain dotted text, not in IPv4-mapped form.
  EXPECT_STREQ(text, "127.0.0.1");
  char local[64];
  int localPort = 0;
  ASSERT_EQ(v4.GetSockName(local, sizeof local, &localPort), 0);
  // The peer port from Accept equals the client's own local port.
  EXPECT_EQ(peerPort, localPort);

  // The skip comes only after the IPv4 half has already been checked.
  if (!testutil::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this host";
  CTcpSock6 v6("::1", port);
  ASSERT_TRUE(v6.IsOpen());
  Fd accepted6(listener.Accept(text, &peerPort, sizeof text));
  ASSERT_GT(accepted6.get(), 0);
  EXPECT_STREQ(text, "::1");
}

TEST(STcpSock6, ListensOnAGivenHostOnly) {
  STcpSock6 listener;
  ASSERT_GT(listener.Open(0, "127.0.0.1"), 0);
  char text[64];
  int port = 0;
  ASSERT_EQ(listener.GetSockName(text, sizeof text, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  CTcpSock6 client("127.0.0.1", port);
  EXPECT_TRUE(client.IsOpen());
  // Accept takes null text and port pointers with a size of 0.
  Fd accepted(listener.Accept(nullptr, nullptr, 0));
  EXPECT_GT(accepted.get(), 0);
}

TEST(STcpSock6, OpenFailsForAnAddressInUse) {
  STcpSock6 first;
  ASSERT_GT(first.Open(0, "127.0.0.1"), 0);
  STcpSock6 second;
  // A second bind to the same host and port returns -1 and leaves the object closed.
  EXPECT_EQ(second.Open(LocalPort(first), "127.0.0.1"), -1);
  EXPECT_FALSE(second.IsOpen());
}

TEST(STcpSock6, AcceptOnAClosedListenerFailsAtOnce) {
  STcpSock6 listener;
  char text[64];
  // A listener that was never opened returns -1 at once instead of waiting.
  EXPECT_EQ(listener.Accept(text, nullptr, sizeof text), -1);
}

// An accept blocked in the kernel would not see the close: the listening socket lives on while
// the call holds it, so only a client connecting after the hang bound would end it.
TEST(STcpSock6, ClosingTheListenerFromAnotherThreadEndsAccept) {
  STcpSock6 listener;
  ASSERT_GT(listener.Open(0, "127.0.0.1"), 0);
  const int port = LocalPort(listener);
  ASSERT_GT(port, 0);
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    char text[64];
    result = listener.Accept(text, nullptr, sizeof text);
    done = true;
  });
  // The 200 ms pause gives the acceptor time to block inside Accept, so done must still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  const auto start = Clock::now();
  listener.Close();
  Fd lateClient;
  // The join is bounded. If it hangs, a late client connects to the port to release the acceptor
  // and the test fails.
  testutil::ReturnsWithin(
      "Accept on a listener closed from another thread", [&] { acceptor.join(); },
      [&] { lateClient = testutil::ConnectLoopback(port); });
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(result.load(), -1);
}

// Accepted sockets are close-on-exec; the listener survives a peer that is gone before accept.
TEST(STcpSock6, AcceptedSocketIsCloseOnExec) {
  STcpSock6 listener;
  ASSERT_GT(listener.Open(0, "127.0.0.1"), 0);
  CTcpSock6 client("127.0.0.1", LocalPort(listener));
  Fd accepted(listener.Accept(nullptr, nullptr, 0));
  ASSERT_GT(accepted.get(), 0);
  // The accepted, listening and client descriptors all carry FD_CLOEXEC.
  EXPECT_TRUE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(listener.GetSocket(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(client.GetSocket(), F_GETFD) & FD_CLOEXEC);
}

// Runs step in a forked child and returns its exit status: 0 when every check held, else the
// number of the first check that did not. Process-wide limits changed there stay there. A child
// whose step hangs (an accept that waits on) is killed after the hang bound and the test fails.
int RunInChild(const std::function<int()>& step) {
  const pid_t child = fork();
  // The child leaves through _exit with the step's result, so it never returns into the test
  // framework. Only the low 8 bits of that value survive as the exit status.
  if (child == 0) _exit(step());
  if (child < 0) return -1;
  int status = 0;
  pid_t reaped = -1;
  testutil::ReturnsWithin(
      "the child running the checks", [&] { reaped = waitpid(child, &status, 0); },
      [&] { kill(child, SIGKILL); });
  // A failed fork, a wait that does not reap the child, or a killed or signalled child all give
  // -1.
  if (reaped != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// With no descriptor number left, accept fails; the listener stays open and takes the waiting
// client once descriptors are free again.
TEST(STcpSock6, ListenerOutlivesADescriptorShortage) {
  const int failed = RunInChild([] {
    STcpSock6 listener;
    if (listener.Open(0, "127.0.0.1") <= 0) return 1;
    CTcpSock6 client("127.0.0.1", LocalPort(listener));
    if (!client.IsOpen()) return 2;
    // The lowest free descriptor number becomes the limit, so accept has none to give.
    const int lowestFree = fcntl(listener.GetSocket(), F_DUPFD_CLOEXEC, 0);
    if (lowestFree < 0) return 3;
    close(lowestFree);
    rlimit saved{};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return 4;
    const rlimit low{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 5;
    // Accept reports 0, nothing accepted, rather than closing the listener.
    if (listener.Accept(nullptr, nullptr, 0) != 0) return 6;
    if (!listener.IsOpen()) return 7;
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 8;
    // The client is still waiting in the backlog, so once the limit is restored this Accept takes
    // it.
    Fd accepted(listener.Accept(nullptr, nullptr, 0));
    return accepted.get() > 0 ? 0 : 9;
  });
  EXPECT_EQ(failed, 0) << "6: accept did not report 'nothing accepted', 7: the listener closed";
}

// Waits work on descriptor numbers far above 1023, which a busy agent reaches.
TEST(STcpSock6, SocketsOnHighDescriptorNumbersWait) {
  constexpr int kHigh = 1500;
  const int failed = RunInChild([] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
    // Numbers up to 1501 are needed, so the soft limit is raised to 1502 when the hard limit
    // allows it. Otherwise exit code 100 turns into a skip.
    if (lim.rlim_cur <= kHigh + 1) {
      if (lim.rlim_max <= kHigh + 1) return 100;
      lim.rlim_cur = kHigh + 2;
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    }
    STcpSock6 listener;
    const int low = listener.Open(0, "127.0.0.1");
    if (low <= 0) return 3;
    // The listening socket is duplicated onto 1500 and the object is pointed at it, so Accept runs
    // on a high number.
    if (dup3(low, kHigh, O_CLOEXEC) != kHigh) return 4;
    listener.SetSocket(kHigh);
    close(low);
    CTcpSock6 client("127.0.0.1", LocalPort(listener));
    if (!client.IsOpen()) return 5;
    const int accepted = listener.Accept(nullptr, nullptr, 0);
    // The accepted socket is moved to 1501, and both Recv and SelectFd then wait on that number.
    if (accepted <= 0 || dup3(accepted, kHigh + 1, O_CLOEXEC) != kHigh + 1) return 6;
    close(accepted);
    InetSocket link(kHigh + 1);
    link.SetTimeout(1);
    char buf[4];
    // With a 1 s time-out and no data sent, Recv returns 0.
    if (link.Recv(buf, sizeof buf, 0) != 0) return 7;  // nothing sent: the wait times out
    if (client.Send("ping", 4, 0) != 4) return 8;
    if (link.Recv(buf, sizeof buf, 0) != 4 || memcmp(buf, "ping", 4) != 0) return 9;
    return SelectFd(kHigh + 1, false, true, false, 1) > 0 ? 0 : 10;
  });
  if (failed == 100) GTEST_SKIP() << "the hard descriptor limit is below " << kHigh + 2;
  EXPECT_EQ(failed, 0);
}

TEST(CTcpSock6, EmptyHostOrZeroPortStaysClosed) {
  CTcpSock6 noHost("", 80);
  // An empty or null host, or port 0, never connects, and OpenDirect with such arguments returns
  // -1.
  EXPECT_FALSE(noHost.IsOpen());
  CTcpSock6 nullHost(nullptr, 80);
  EXPECT_FALSE(nullHost.IsOpen());
  CTcpSock6 noPort("127.0.0.1", 0);
  EXPECT_FALSE(noPort.IsOpen());
  EXPECT_EQ(noPort.OpenDirect("", 80, 1, 0, 0), -1);
  EXPECT_EQ(noPort.OpenDirect("127.0.0.1", 0, 1, 0, 0), -1);
}

TEST(CTcpSock6, ConnectsAndSetsItsOptions) {
  int port = 0;
  // raw is the listening socket the client connects to, and it stays open for the whole test.
  Fd raw = testutil::Listen(AF_INET, 4, &port);
  CTcpSock6 client;
  const int fd = client.OpenDefault("127.0.0.1", port);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(client.GetSocket(), fd);
  // A second open on a connected object returns the same descriptor and connects nothing.
  EXPECT_EQ(client.OpenDirect("127.0.0.1", port, 1, 0, 0), fd);

  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
  // After the connect the client has keep-alive on, linger on with 3 s, and blocking mode again.
  EXPECT_EQ(value, 1);
  linger lg{};
  len = sizeof lg;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 3);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(CTcpSock6, ConnectsOverIpv6Loopback) {
  if (!testutil::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this host";
  int port = 0;
  Fd raw = testutil::Listen(AF_INET6, 4, &port);
  CTcpSock6 client("::1", port);
  EXPECT_TRUE(client.IsOpen());
}

TEST(CTcpSock6, RefusedConnectionLeavesNoDescriptor) {
  int port = 0;
  { Fd gone = testutil::Listen(AF_INET, 1, &port); }  // a port nobody listens on now
  // Both a zero and a nonzero time-out must close the descriptor of a refused connect, so the open
  // count is unchanged.
  const int before = testutil::CountOpenFds();
  for (int timeout : {0, 2}) {
    CTcpSock6 client;
    EXPECT_EQ(client.OpenDirect("127.0.0.1", port, timeout, 8196, 8196), -1);
    EXPECT_FALSE(client.IsOpen());
  }
  EXPECT_EQ(testutil::CountOpenFds(), before);
}

// A listener with backlog 0 whose queue already holds a connection drops further SYNs, so a
// connect to it can only end by its time-out.
TEST(CTcpSock6, ConnectTimeOutAgainstAFullBacklog) {
  int port = 0;
  Fd listener = testutil::Listen(AF_INET, 0, &port);
  ASSERT_GE(listener.get(), 0);
  std::vector<Fd> fillers;
  // Two non-blocking connects fill the backlog-0 queue, and the pause lets their handshakes settle
  // before the timed connect.
  for (int i = 0; i < 2; ++i) {
    Fd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(f));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int before = testutil::CountOpenFds();
  CTcpSock6 client;
  const auto start = Clock::now();
  const int r = client.OpenDirect("127.0.0.1", port, 1, 8196, 8196);
  const auto elapsed = Clock::now() - start;
  // If the kernel still completes the connect, the time-out path cannot be measured and the test
  // is skipped.
  if (r > 0) GTEST_SKIP() << "the kernel accepted the connection despite the full backlog";
  EXPECT_EQ(r, -1);
  // The 1 s time-out must actually be waited out: at least 0.9 s, less than 3 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(testutil::CountOpenFds(), before);
}

// A connect that waits for a peer that never answers is given up once the stop check says so,
// long before its time-out.
TEST(CTcpSock6, StopCheckEndsAConnectThatWaits) {
  testutil::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  // If the silent port answers after all, the stop check would never be asked and the test is
  // skipped.
  if (!silent.Silent()) GTEST_SKIP() << "the kernel answers despite the full backlog";
  std::atomic<int> asked{0};
  CTcpSock6 client;
  // The check returns true on its third call, so the 60 s connect ends after exactly three asks
  // and well under 30 s.
  client.WatchStop([&asked] { return ++asked > 2; });
  const auto start = Clock::now();
  EXPECT_EQ(client.Open("127.0.0.1", silent.port(), 60, 8196, 8196), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_FALSE(client.IsOpen());
}

// ---- proxy path ----

int g_connectorCalls = 0;

// Stands in for the proxy chain: connects straight to the target.
int DirectConnector(CTcpSock6&, const char* host, int port) {
  // Counts each call. It connects over IPv4 only; on failure the Fd closes the socket, and on
  // success release hands the descriptor to the caller.
  ++g_connectorCalls;
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s.release();
}

int FailingConnector(CTcpSock6&, const char*, int) {
  ++g_connectorCalls;
  return -1;
}

class ProxyPath : public ::testing::Test {
 protected:
  // A fresh listener and call count for each test.
  void SetUp() override {
    listener = testutil::Listen(AF_INET, 4, &port);
    g_connectorCalls = 0;
  }
  void TearDown() override {
    // The connector and the proxy defaults are process-wide, so they are cleared here to keep them
    // out of later tests.
    SetProxyConnector(nullptr);
    CTcpSock6::SetProxyDefaults(false, false);
  }
  Fd listener;
  int port = 0;
};

TEST_F(ProxyPath, FlagsComeFromTheProcessDefaults) {
  CTcpSock6 before;
  // The flags are taken from the defaults when the object is built, so before keeps false after
  // the defaults change.
  EXPECT_FALSE(before.UsesProxy());
  CTcpSock6::SetProxyDefaults(true, true);
  CTcpSock6 after;
  EXPECT_TRUE(after.UsesProxy());
  EXPECT_TRUE(after.FallsBack());
  EXPECT_FALSE(before.UsesProxy());
}

TEST_F(ProxyPath, ProxyResultIsFinalWithoutFallBack) {
  SetProxyConnector(FailingConnector);
  CTcpSock6 client;
  client.SetProxy(true, false);
  // Without fall-back the connector's failure is final: exactly one call and no direct connect.
  EXPECT_LE(client.Open("127.0.0.1", port, 1, 0, 0), 0);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(g_connectorCalls, 1);
}

TEST_F(ProxyPath, FallsBackToADirectConnection) {
  SetProxyConnector(FailingConnector);
  CTcpSock6 client;
  client.SetProxy(true, true);
  // With fall-back, a failed connector is followed by a direct connection to the listener.
  EXPECT_GT(client.Open("127.0.0.1", port, 1, 0, 0), 0);
  EXPECT_EQ(g_connectorCalls, 1);
}

TEST_F(ProxyPath, WithoutAChainTheProxyPathFails) {
  CTcpSock6 client;
  client.SetProxy(true, false);
  // With no connector set, the proxy path fails; fall-back then connects directly.
  EXPECT_LE(client.Open("127.0.0.1", port, 1, 0, 0), 0);
  client.SetProxy(true, true);
  EXPECT_GT(client.Open("127.0.0.1", port, 1, 0, 0), 0);
}

TEST_F(ProxyPath, ConnectionFromTheChainIsAdopted) {
  SetProxyConnector(DirectConnector);
  CTcpSock6::SetProxyDefaults(true, false);
  // The constructor picks up the process defaults and adopts the chain's descriptor, and
  // keep-alive is set on that adopted socket.
  CTcpSock6 client("127.0.0.1", port);
  ASSERT_TRUE(client.IsOpen());
  EXPECT_EQ(g_connectorCalls, 1);
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(client.GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(value, 1);
}

// ---- address helpers ----

struct TextCase {
  int family;
  const char* address;
  const char* text;
};

TEST(SockaddrToText, DropsOnlyTheLeadingPrefixOfMappedAddresses) {
  // Only a leading ::ffff: is stripped; ffff elsewhere in an IPv6 address stays in the text.
  const TextCase cases[] = {
      {AF_INET, "10.1.2.3", "10.1.2.3"},
      {AF_INET6, "::ffff:10.1.2.3", "10.1.2.3"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "2001:db8::ffff:0:1", "2001:db8::ffff:0:1"},
      {AF_INET6, "fe80::ffff:1:2", "fe80::ffff:1:2"},
  };
  for (const TextCase& c : cases) {
    sockaddr_storage ss{};
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(4242);
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a->sin_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(4242);
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
    }
    char text[64];
    SockaddrToText(reinterpret_cast<sockaddr*>(&ss), text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.address;
    EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&ss)), 4242);
  }
  char small[5];
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
  // A 5-byte buffer keeps "10.1" and its terminator.
  SockaddrToText(reinterpret_cast<sockaddr*>(&a), small, sizeof small);
  EXPECT_STREQ(small, "10.1");
}

TEST(SocketHelpers, FamilyOfNumericHosts) {
  EXPECT_EQ(GetInetFamily("127.0.0.1"), AF_INET);
  EXPECT_EQ(GetInetFamily("::1"), AF_INET6);
}

TEST(SocketHelpers, DottedTextAndNumber) {
  char text[16];
  // AddrToText takes a host-order number: 0x7f000001 becomes 127.0.0.1. TextToAddr returns host
  // order too, and 0 for text that does not parse.
  AddrToText(0x7f000001u, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(TextToAddr("10.0.0.255"), 0x0a0000ffu);
  EXPECT_EQ(TextToAddr("not an address"), 0u);
}

TEST(SocketHelpers, SelectFdWaitsOnlyWithATime) {
  auto [a, b] = testutil::TcpPair();
  // With a time of 0, SelectFd returns the descriptor at once, even though nothing is readable
  // yet.
  EXPECT_EQ(SelectFd(a.get(), true, false, false, 0), a.get());
  // An invalid descriptor gives -1 even with a wait time.
  EXPECT_EQ(SelectFd(-1, true, false, false, 1), -1);
  EXPECT_GT(SelectFd(a.get(), false, true, false, 1), 0);  // writable at once
  ASSERT_TRUE(testutil::WriteAll(b.get(), "x", 1));
  EXPECT_GT(SelectFd(a.get(), true, false, false, 1), 0);
  // WaitConnect gives a positive result on a socket that is already connected.
  EXPECT_GT(WaitConnect(a.get(), 1), 0);
}

TEST(SocketHelpers, BlockingModeFlags) {
  auto [a, b] = testutil::TcpPair();
  EXPECT_EQ(SetNonBlocking(a.get()), 0);
  EXPECT_NE(fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(ClearNonBlocking(a.get()), 0);
  EXPECT_EQ(fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);
  // An invalid descriptor makes SetNonBlocking return -1.
  EXPECT_EQ(SetNonBlocking(-1), -1);
}

TEST(SocketHelpers, DescriptorLimits) {
  long hard = 0;
  long soft = 0;
  // GetFdLimit returns the soft limit and fills in both the hard and the soft limit.
  const long current = GetFdLimit(&hard, &soft);
  ASSERT_GT(current, 0);
  EXPECT_EQ(current, soft);
  if (static_cast<unsigned long>(soft) < static_cast<unsigned long>(hard)) {
    // Setting the current soft limit again succeeds when it lies below the hard limit.
    EXPECT_EQ(SetFdLimit(soft), 0);
  }
  if (hard > 0) {
    EXPECT_EQ(SetFdLimit(hard), -1);  // not below the hard limit
  }
}

}  // namespace
