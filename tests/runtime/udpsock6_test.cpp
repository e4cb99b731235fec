/*
 * Tests CUdpSock6 against the loopback interface: datagram round trips for each pair of bind host
 * and send host, the failures of a closed socket, dual-stack binding, a network namespace where
 * IPv6 sockets default to IPv6-only, the receive time-out, closing, reopening and the broadcast
 * option. LocalPort and Receive read back the kernel-chosen port and one datagram for the tests.
 * Where a call could hang, testutil::ReturnsWithin bounds it, and its second callback sends or
 * signals whatever would free a wait that ignored its budget.
 */
#include "udpsock6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "link/netns.h"
#include "sockutil.h"
#include "tcpsock6.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"

using testutil::Fd;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the port that GetSockName reports, or -1 if it fails; the address text is filled only
// because the call needs a buffer.
int LocalPort(InetSocket& sock) {
  char text[64];
  int port = 0;
  return sock.GetSockName(text, sizeof text, &port) == 0 ? port : -1;
}

// Receives one datagram and returns it with the sender's address text.
std::string Receive(CUdpSock6& sock, std::string* from, sockaddr_storage* fromAddr = nullptr,
                    socklen_t* fromLen = nullptr) {
  char buf[256];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int n = sock.RecvFrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&ss), &len, 0);
  // A time-out or error comes back as text such as "<0>" or "<-1>", so a failed comparison shows
  // the code; the out-parameters are then left untouched.
  if (n <= 0) return "<" + std::to_string(n) + ">";
  char text[64];
  SockaddrToText(reinterpret_cast<sockaddr*>(&ss), text, sizeof text);
  *from = text;
  // The raw address is kept so that the server can answer to exactly the address and length it
  // saw.
  if (fromAddr != nullptr) *fromAddr = ss;
  if (fromLen != nullptr) *fromLen = len;
  return std::string(buf, static_cast<size_t>(n));
}

struct FamilyCase {
  const char* bindHost;  // nullptr: every address
  const char* sendHost;
  bool needsV6;
};

class UdpRoundTrip : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(UdpRoundTrip, ProbeAndAnswer) {
  const FamilyCase& c = GetParam();
  if (c.needsV6 && !testutil::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this host";
  CUdpSock6 server;
  // Port 0 lets the kernel pick a free port, which LocalPort reads back.
  ASSERT_GT(server.Open(0, c.bindHost), 0);
  server.SetTimeout(5);
  const int port = LocalPort(server);

  CUdpSock6 client;
  ASSERT_GT(client.Open(0, c.sendHost), 0);
  client.SetTimeout(5);
  // Even an open socket fails with -1 when it is given no destination address.
  ASSERT_EQ(client.SendToAddr("ping", 4, nullptr, 0, 0), -1);  // no address: sendto fails

  CUdpSock6 sender;
  // The sender is never opened, yet SendTo is expected to deliver and return the 5 bytes sent.
  EXPECT_EQ(sender.SendTo("probe", 5, c.sendHost, port, 0), 5);
  std::string from;
  sockaddr_storage fromAddr{};
  socklen_t fromLen = 0;
  EXPECT_EQ(Receive(server, &from, &fromAddr, &fromLen), "probe");
  // Even when the server is bound to every address, the sender's text must read as the plain host,
  // for example 127.0.0.1.
  EXPECT_STREQ(from.c_str(), c.sendHost);

  // The client writes from its bound socket; the server answers to the address it saw.
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (strchr(c.sendHost, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, c.sendHost, &a->sin6_addr);
    toLen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, c.sendHost, &a->sin_addr);
    toLen = sizeof *a;
  }
  EXPECT_EQ(client.SendToAddr("hello", 5, reinterpret_cast<sockaddr*>(&to), toLen, 0), 5);
  EXPECT_EQ(Receive(server, &from, &fromAddr, &fromLen), "hello");
  // The port the server saw equals the client's bound port, which shows the client wrote through
  // its own socket.
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&fromAddr)), LocalPort(client));
  EXPECT_EQ(server.SendToAddr("answer", 6, reinterpret_cast<sockaddr*>(&fromAddr), fromLen, 0), 6);
  EXPECT_EQ(Receive(client, &from), "answer");
}

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << (c.bindHost ? c.bindHost : "(any)") << " <- " << c.sendHost;
}

// Tests are named by index, 0 to 3, because gtest names allow no dots or colons; PrintTo shows the
// hosts instead.
INSTANTIATE_TEST_SUITE_P(Families, UdpRoundTrip,
                         ::testing::Values(FamilyCase{nullptr, "127.0.0.1", false},
                                           FamilyCase{"127.0.0.1", "127.0.0.1", false},
                                           FamilyCase{nullptr, "::1", true},
                                           FamilyCase{"::1", "::1", true}),
                         [](const auto& info) { return std::to_string(info.index); });

// A new socket is blocking (time-out 0) and closed, so every receive and send fails with -1.
TEST(CUdpSock6, StartsBlockingAndClosed) {
  CUdpSock6 sock;
  EXPECT_EQ(sock.GetTimeout(), 0);
  EXPECT_FALSE(sock.IsOpen());
  char buf[8];
  socklen_t len = 0;
  EXPECT_EQ(sock.RecvFrom(buf, sizeof buf, nullptr, &len, 0), -1);
  EXPECT_EQ(sock.SendToAddr("x", 1, nullptr, 0, 0), -1);
  EXPECT_EQ(sock.SendTo("x", 1, "", 9, 0), -1);
}

TEST(CUdpSock6, NonNumericHostFails) {
  CUdpSock6 sock;
  // Only numeric host text is accepted, so "localhost" fails and leaves the socket closed.
  EXPECT_EQ(sock.Open(0, "localhost"), -1);
  EXPECT_FALSE(sock.IsOpen());
}

TEST(CUdpSock6, DualStackSocketTakesIpv4Peers) {
  CUdpSock6 sock;
  ASSERT_GT(sock.Open(0), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname(sock.GetSocket(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family != AF_INET6) GTEST_SKIP() << "bound 0.0.0.0: no IPv6 here";
  int v6only = -1;
  len = sizeof v6only;
  ASSERT_EQ(getsockopt(sock.GetSocket(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  // IPV6_V6ONLY at 0 lets IPv4 peers reach the IPv6 socket as mapped addresses, and one socket
  // covers both families.
  EXPECT_EQ(v6only, 0);
  EXPECT_EQ(sock.BoundCount(), 1);
}

// Sockets bound to every address take IPv4 peers even where the system makes IPv6 sockets
// IPv6-only by default (net.ipv6.bindv6only=1), here in a network namespace of the test's own.
TEST(CUdpSock6, TakesIpv4PeersWhereIpv6SocketsDefaultToIpv6Only) {
  NetNamespaceRun run("link set lo up\n", []() -> std::string {
    std::ofstream sysctl("/proc/sys/net/ipv6/bindv6only");
    // The write fails where the namespace has no IPv6, and the returned SKIP text is read back
    // through Skipped().
    if (!(sysctl << "1\n") || !sysctl.flush()) return "SKIP no IPv6 in the namespace";
    sysctl.close();
    std::string report;
    CUdpSock6 udp;
    if (udp.Open(0) <= 0) return "udp open failed";
    udp.SetTimeout(5);
    CUdpSock6 sender;
    sender.SendTo("probe", 5, "127.0.0.1", LocalPort(udp), 0);
    std::string from;
    report += "udp " + Receive(udp, &from) + " from " + from + "\n";

    STcpSock6 listener;
    if (listener.Open(0) <= 0) return report + "tcp open failed";
    // The same check for TCP: an IPv4 client connecting to a listener bound to every address.
    CTcpSock6 client("127.0.0.1", LocalPort(listener));
    char text[64] = {};
    // Accept is tried only if the connect succeeded; otherwise -1 makes the report say refused.
    Fd accepted(client.IsOpen() ? listener.Accept(text, nullptr, sizeof text) : -1);
    report += "tcp " + std::string(accepted.get() > 0 ? text : "refused") + "\n";
    return report;
  });
  if (!run.Skipped().empty()) GTEST_SKIP() << run.Skipped();
  // Both UDP and TCP must see the peer as 127.0.0.1.
  EXPECT_EQ(run.Output(), "udp probe from 127.0.0.1\ntcp 127.0.0.1\n");
}

// With nothing sent, the receive ends at its one-second budget. One that ignored the budget
// would wait until a datagram comes, which only the release after the hang bound sends.
TEST(CUdpSock6, ReceiveTimesOut) {
  CUdpSock6 sock;
  ASSERT_GT(sock.Open(0, "127.0.0.1"), 0);
  sock.SetTimeout(1);
  const int port = LocalPort(sock);
  ASSERT_GT(port, 0);
  char buf[8];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int got = -2;
  const auto start = Clock::now();
  testutil::ReturnsWithin(
      "RecvFrom with nothing sent and a 1 s budget",
      [&] { got = sock.RecvFrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&ss), &len, 0); },
      [&] {
        Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = testutil::LoopbackAddress(port);
        sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      });
  // A time-out returns 0, not -1, after at least 900 ms of the one-second budget.
  EXPECT_EQ(got, 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
}

TEST(CUdpSock6, ClosedSocketFailsToReceive) {
  CUdpSock6 sock;
  ASSERT_GT(sock.Open(0, "127.0.0.1"), 0);
  sock.SetTimeout(1);
  // The close runs on another thread and is joined first, so the receive meets a closed socket and
  // fails at once.
  std::thread closer([&] { sock.Close(); });
  closer.join();
  char buf[8];
  socklen_t len = 0;
  EXPECT_EQ(sock.RecvFrom(buf, sizeof buf, nullptr, &len, 0), -1);
}

TEST(CUdpSock6, ReopeningLeavesNoDescriptorBehind) {
  const int before = testutil::CountOpenFds();
  {
    CUdpSock6 sock;
    // Each Open closes the previous descriptor, so three opens leave only one more descriptor than
    // before.
    for (int i = 0; i < 3; ++i) ASSERT_GT(sock.Open(0), 0);
    EXPECT_EQ(testutil::CountOpenFds(), before + 1);
    sock.Close();
    EXPECT_EQ(testutil::CountOpenFds(), before);
  }
  EXPECT_EQ(testutil::CountOpenFds(), before);
}

TEST(CUdpSock6, EnableBroadcast) {
  CUdpSock6 sock;
  // The option can only be set on an open socket; afterwards SO_BROADCAST reads back as 1.
  EXPECT_EQ(sock.EnableBroadcast(), -1);
  ASSERT_GT(sock.Open(0, "127.0.0.1"), 0);
  EXPECT_EQ(sock.EnableBroadcast(), 0);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(sock.GetSocket(), SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_EQ(on, 1);
}

}  // namespace
