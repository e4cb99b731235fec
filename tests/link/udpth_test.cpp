// The UDP probe: the checksum against RFC 1071's own example, the probe checks, the choice of the
// answer's port, and the responder against the peer's probe sender over loopback.
#include "udpth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_linkenv.h"
#include "link_fixture.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

using testutil::PeerProcess;

namespace {

std::string Stored(uint16_t checksum) {
  return testutil::Hex(std::string(reinterpret_cast<const char*>(&checksum), 2));
}

TEST(InetChecksum, Rfc1071Example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is its
  // complement 220d, in network byte order in memory.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Stored(InetChecksum(data, sizeof data)), "220d");
  // An odd last byte is the high half of a last word: 0001 + f200 = f201, complement 0dfe.
  EXPECT_EQ(Stored(InetChecksum(data, 3)), "0dfe");
  // Carries fold back in: ffff + ffff + 0002 = 2 0000, folded 0002, complement fffd.
  const uint8_t carry[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x02};
  EXPECT_EQ(Stored(InetChecksum(carry, sizeof carry)), "fffd");
  // The checksum of data that holds its own checksum is zero.
  uint8_t with[10] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint16_t sum = InetChecksum(with, 8);
  memcpy(with + 8, &sum, 2);
  EXPECT_EQ(InetChecksum(with, sizeof with), 0);
}

// A probe as a manager builds it: big-endian words and the checksum, written without the code
// under test.
std::vector<uint8_t> Probe(uint32_t message, uint32_t value, uint32_t magic = 0x62382060) {
  std::vector<uint8_t> p(kProbeSize, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(0, magic);
  put(4, message);
  for (size_t i = 8; i < 40; ++i) p[i] = static_cast<uint8_t>(i * 13);
  put(40, value);
  p[46] = 0xab;
  p[47] = 0xcd;
  uint32_t sum = 0;
  for (size_t i = 0; i < p.size(); i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  p[44] = static_cast<uint8_t>(sum >> 8);
  p[45] = static_cast<uint8_t>(sum);
  return p;
}

TEST(CheckProbe, Table) {
  const std::vector<uint8_t> good = Probe(1, 7);
  EXPECT_TRUE(CUdpMgr::CheckProbe(good.data(), kProbeSize));
  std::vector<uint8_t> badSum = good;
  badSum[45] ^= 1;
  EXPECT_FALSE(CUdpMgr::CheckProbe(badSum.data(), kProbeSize));
  const std::vector<uint8_t> badMagic = Probe(1, 7, 0x62382061);
  EXPECT_FALSE(CUdpMgr::CheckProbe(badMagic.data(), kProbeSize));
  EXPECT_FALSE(CUdpMgr::CheckProbe(good.data(), kProbeSize - 1));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);  // the checksum still holds over 49 bytes
  EXPECT_FALSE(CUdpMgr::CheckProbe(longer.data(), kProbeSize + 1));
  EXPECT_FALSE(CUdpMgr::CheckProbe(nullptr, kProbeSize));
}

TEST(MakeReply, MessageOneAndANewChecksumEverythingElseKept) {
  const std::vector<uint8_t> probe = Probe(200, 0xdeadbeef);
  uint8_t reply[kProbeSize];
  CUdpMgr::MakeReply(probe.data(), reply);
  EXPECT_EQ(testutil::Hex(std::string(reinterpret_cast<char*>(reply) + 4, 4)), "00000001");
  EXPECT_TRUE(CUdpMgr::CheckProbe(reply, kProbeSize));
  const std::vector<uint8_t> expected = Probe(1, 0xdeadbeef);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + kProbeSize), expected);
}

TEST(ReplyPort, OnlyConfiguredManagersAreAnswered) {
  const AgentInfo::Manager m1{"192.168.1.10", 5062};
  const AgentInfo::Manager m2{"192.168.1.11", 5070};
  const AgentInfo::Manager none{"", 0};
  struct Row {
    int32_t message;
    const char* sender;
    AgentInfo::Manager first;
    AgentInfo::Manager second;
    int port;
  } rows[] = {
      {1, "192.168.1.10", m1, m2, 5062},
      {200, "192.168.1.10", m1, m2, 9999},
      {7, "192.168.1.10", m1, m2, 0},
      {1, "192.168.1.11", m1, m2, 5070},
      {200, "192.168.1.11", m1, m2, 9999},
      {1, "192.168.1.12", m1, m2, 0},
      {200, "192.168.1.12", m1, m2, 0},
      {1, "192.168.1.12", m1, none, 0},
      {1, "", m1, none, 0},
      {1, "192.168.1.10", {"192.168.1.10", 0}, {"192.168.1.10", 6000}, 6000},
      {1, "192.168.1.10", {"192.168.1.10", -1}, none, 0},
      {1, "192.168.1.10", {"::ffff:192.168.1.10", 5062}, none, 5062},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CUdpMgr::ReplyPort(r.message, r.sender, r.first, r.second), r.port)
        << r.message << " from " << r.sender;
  }
}

// ---- the responder over loopback ----

// A loopback address of its own for this test process, so that parallel tests can each bind
// port 9999 there.
std::string OwnLoopbackAddress(int last) {
  unsigned char r[2];
  RAND_bytes(r, sizeof r);
  return "127." + std::to_string(100 + r[0] % 100) + "." + std::to_string(r[1]) + "." +
         std::to_string(last);
}

// A free UDP port on the address.
int FreeUdpPort(const std::string& address, int family = AF_INET) {
  testutil::Fd s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

class UdpResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
    manager = OwnLoopbackAddress(1);
    stranger = OwnLoopbackAddress(2);
    managerPort = FreeUdpPort(manager);
    ASSERT_GT(managerPort, 0) << manager;
    env.agent.SetManagerIp(0, manager.c_str());
    env.agent.SetManagerPort(0, managerPort);
    env.agent.m_nHostPort = FreeUdpPort("::", AF_INET6);
    ASSERT_GT(env.agent.m_nHostPort, 0);
    ASSERT_EQ(udp.Start(), 1);
  }
  void TearDown() override { CloseAndJoin(); }

  // Closes the responder and waits for its thread. The loop goes on while the environment
  // runs, so only the close can end it; past the bound the environment stops, which ends the
  // loop at its next receive time-out.
  void CloseAndJoin() {
    udp.Close();
    testutil::ReturnsWithin(
        "the join of the closed UDP responder", [this] { udp.Join(); },
        [this] { env.running = false; });
  }

  // Runs "peer.py udp-probe" against the responder; the peer's exit status (0: the outcome
  // was the one expected).
  int ProbeRun(PeerProcess& peer, std::vector<std::string> options) {
    std::vector<std::string> args{
        "udp-probe", "--host", "127.0.0.1", "--port", std::to_string(env.agent.m_nHostPort),
        "--wait",    "2"};
    args.insert(args.end(), options.begin(), options.end());
    if (!peer.Start(args)) return -1;
    return peer.Finish();
  }

  FakeLinkEnv env;
  CUdpMgr udp{&env};
  std::string manager;
  std::string stranger;
  int managerPort = 0;
};

TEST_F(UdpResponder, ProbeTableOverLoopback) {
  const std::string port = std::to_string(managerPort);
  struct Row {
    const char* name;
    std::vector<std::string> options;
    bool reply;
    int toPort;
  } rows[] = {
      {"message 1",
       {"--source", manager, "--listen-port", port, "--value", "305419896"},
       true,
       managerPort},
      {"message 200", {"--source", manager, "--listen-port", "9999", "--msg", "200"}, true, 9999},
      {"bad checksum", {"--source", manager, "--listen-port", port, "--bad-checksum"}, false, 0},
      {"bad magic", {"--source", manager, "--listen-port", port, "--bad-magic"}, false, 0},
      {"49 bytes", {"--source", manager, "--listen-port", port, "--length", "49"}, false, 0},
      {"47 bytes", {"--source", manager, "--listen-port", port, "--length", "47"}, false, 0},
      {"message 7", {"--source", manager, "--listen-port", port, "--msg", "7"}, false, 0},
      {"not a manager", {"--source", stranger}, false, 0},
  };
  for (const Row& r : rows) {
    PeerProcess peer;
    std::vector<std::string> options = r.options;
    options.insert(options.end(), {"--expect", r.reply ? "reply" : "none"});
    if (!r.reply) options.insert(options.end(), {"--wait", "0.5"});
    EXPECT_EQ(ProbeRun(peer, options), 0) << r.name;
    const auto replies = peer.Events("reply");
    ASSERT_EQ(replies.size(), r.reply ? 1u : 0u) << r.name;
    if (!r.reply) continue;
    const Json::Value& a = replies[0];
    EXPECT_EQ(a["to_port"].asInt(), r.toPort) << r.name;
    EXPECT_EQ(a["msg"].asInt(), 1) << r.name;
    EXPECT_TRUE(a["checksum_ok"].asBool()) << r.name;
    EXPECT_TRUE(a["unchanged"].asBool()) << r.name;
  }
}

TEST_F(UdpResponder, CloseEndsTheLoopBeforeTheReceiveTimeOut) {
  // Let the thread reach its receive.
  PeerProcess peer;
  EXPECT_EQ(ProbeRun(peer, {"--source", manager, "--listen-port", std::to_string(managerPort)}), 0);
  const auto start = std::chrono::steady_clock::now();
  CloseAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
