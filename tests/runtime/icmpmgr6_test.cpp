// Unit tests of CIcmpMgr6 that need no raw socket: the checksum, the classification of received
// buffers, round-trip times, range planning, the host table and the privilege check of Open.
// The traffic tests run in private network namespaces (tests/netns).
#include "icmpmgr6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Narrows each int to a byte, so byte tables can be written as plain integer lists.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(IcmpChecksum, MatchesRfc1071Example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2, so the checksum is 220d.
  auto data = Bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7});
  uint16_t sum = CIcmpMgr6::Checksum(data.data(), static_cast<int>(data.size()));
  uint8_t wire[2];
  // The checksum is read back byte by byte in memory order, so the check does not depend on the
  // host's byte order.
  std::memcpy(wire, &sum, 2);
  EXPECT_EQ(wire[0], 0x22);
  EXPECT_EQ(wire[1], 0x0d);
}

TEST(IcmpChecksum, OddLengthCountsAsPaddedWithZero) {
  auto odd = Bytes({0x12, 0x34, 0x56});
  auto even = Bytes({0x12, 0x34, 0x56, 0x00});
  // An odd length is summed as if one zero byte followed.
  EXPECT_EQ(CIcmpMgr6::Checksum(odd.data(), 3), CIcmpMgr6::Checksum(even.data(), 4));
}

TEST(IcmpRequest, FilledRequestVerifiesToZero) {
  CIcmpMgr6 icmp;
  uint8_t msg[CIcmpMgr6::kRequestLen4] = {};
  // Protocol 1 fills an ICMP echo request (type 8, code 0) and returns 0.
  ASSERT_EQ(icmp.FillData(msg, sizeof msg, 1), 0);
  msg[6] = 7;  // a sequence
  uint16_t sum = CIcmpMgr6::Checksum(msg, sizeof msg);
  // With its own checksum stored in bytes 2 and 3, the message checksums to 0.
  std::memcpy(msg + 2, &sum, 2);
  EXPECT_EQ(CIcmpMgr6::Checksum(msg, sizeof msg), 0);
  EXPECT_EQ(msg[0], 8);
  EXPECT_EQ(msg[1], 0);
  uint16_t ident = 0;
  std::memcpy(&ident, msg + 4, 2);
  EXPECT_EQ(ident, 25144);  // host byte order
}

TEST(IcmpRequest, FillDataRefusesOtherProtocols) {
  CIcmpMgr6 icmp;
  uint8_t msg[48] = {};
  testing::internal::CaptureStderr();
  // Protocol 17 is refused with -1 and an error line on stderr.
  EXPECT_EQ(icmp.FillData(msg, sizeof msg, 17), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CIcmpMgr6::FillData ICMP Version Not Supported\n");
  uint8_t v6[40] = {};
  // Protocol 58 fills an ICMPv6 echo request, type 128.
  EXPECT_EQ(icmp.FillData(v6, sizeof v6, 58), 0);
  EXPECT_EQ(v6[0], 128);
}

// An IPv4 datagram as a raw socket delivers it: IP header (header length field ihl), then an
// ICMP header; total is the number of bytes that arrived.
std::vector<uint8_t> Ip4Message(int ihl, int type, int code, uint16_t ident, uint16_t seq,
                                size_t total) {
  // Every byte is zero except the version and header-length byte, the TTL, and the ICMP header,
  // which is written only when it fits within total. Short cases therefore get a cut buffer.
  std::vector<uint8_t> m(total, 0);
  if (total > 0) m[0] = static_cast<uint8_t>(0x40 | ihl);
  if (total > 8) m[8] = 61;  // TTL
  // The ICMP header starts at ihl × 4. For example, ihl 5 puts it at byte 20, so a total of 28
  // holds exactly its 8 bytes.
  const size_t at = static_cast<size_t>(ihl) * 4;
  if (total >= at + 8) {
    m[at] = static_cast<uint8_t>(type);
    m[at + 1] = static_cast<uint8_t>(code);
    // Identifier and sequence are copied in host byte order, the same order as the 25144 the cases
    // pass in.
    std::memcpy(&m[at + 4], &ident, 2);
    std::memcpy(&m[at + 6], &seq, 2);
  }
  return m;
}

struct Classify4Case {
  const char* name;
  int ihl;
  int type;
  int code;
  uint16_t ident;
  size_t total;
  // mode and want are passed to and expected from ClassifyIcmpMessage. In the tables, want 2 marks
  // a malformed buffer, 1 one of our echo replies, and 0 anything else outside mode 3. In mode 3,
  // -1 marks port unreachable, -2 time exceeded and 4 other messages.
  int mode;
  int want;
};

TEST(IcmpClassify, Ipv4Table) {
  const Classify4Case cases[] = {
      {"echo reply of ours", 5, 0, 0, 25144, 28, 1, 1},
      {"echo reply with options", 6, 0, 0, 25144, 32, 2, 1},
      {"echo reply of another pinger", 5, 0, 0, 4242, 28, 1, 0},
      {"our own request seen on loopback", 5, 8, 0, 25144, 28, 1, 0},
      {"empty", 5, 0, 0, 25144, 0, 1, 2},
      {"shorter than the IP header", 5, 0, 0, 25144, 19, 1, 2},
      {"header length field below 20", 4, 0, 0, 25144, 28, 1, 2},
      {"header length field of 0", 0, 0, 0, 25144, 28, 1, 2},
      // The header length field claims 60 bytes, but only 28 arrived: the ICMP header would lie
      // past the end of what was received.
      {"header length past the received bytes", 15, 0, 0, 25144, 28, 1, 2},
      {"ICMP header cut short", 5, 0, 0, 25144, 27, 1, 2},
      {"trace: port unreachable", 5, 3, 3, 0, 56, 3, -1},
      {"trace: host unreachable", 5, 3, 1, 0, 56, 3, 4},
      {"trace: time exceeded", 5, 11, 0, 0, 56, 3, -2},
      {"trace: echo reply of ours", 5, 0, 0, 25144, 28, 3, 1},
      {"trace: echo reply of another", 5, 0, 0, 7, 28, 3, 4},
      {"trace: redirect", 5, 5, 0, 0, 56, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = Ip4Message(c.ihl, c.type, c.code, c.ident, 9, c.total);
    // Exactly the received bytes on the heap: a read past them is caught by AddressSanitizer.
    auto* exact = new uint8_t[c.total + (c.total == 0 ? 1 : 0)];
    if (c.total > 0) std::memcpy(exact, full.data(), c.total);
    IcmpMessage m;
    // Classifies as protocol 1 with 25144 as our identifier.
    EXPECT_EQ(ClassifyIcmpMessage(exact, static_cast<int>(c.total), 1, 25144, c.mode, &m), c.want);
    if (c.want == 1) {
      // Only for an accepted reply are the sequence 9 and the TTL 61 set by Ip4Message checked.
      EXPECT_EQ(m.sequence, 9);
      EXPECT_EQ(m.ttl, 61);
    }
    delete[] exact;
  }
}

struct Classify6Case {
  const char* name;
  int type;
  int code;
  uint16_t ident;
  size_t total;
  int mode;
  int want;
};

TEST(IcmpClassify, Ipv6Table) {
  const Classify6Case cases[] = {
      {"echo reply of ours", 129, 0, 25144, 40, 1, 1},
      {"echo reply of ours, 16 bytes", 129, 0, 25144, 16, 2, 1},
      {"echo reply of ours, 15 bytes", 129, 0, 25144, 15, 1, 0},
      {"echo reply of another", 129, 0, 1, 40, 1, 0},
      {"neighbour solicitation", 135, 0, 0, 32, 1, 0},
      {"shorter than the ICMPv6 header", 129, 0, 25144, 7, 1, 2},
      {"trace: port unreachable", 1, 4, 0, 48, 3, -1},
      {"trace: no route", 1, 0, 0, 48, 3, 4},
      {"trace: time exceeded", 3, 0, 0, 48, 3, -2},
      {"trace: echo reply of ours", 129, 0, 25144, 40, 3, 1},
      {"trace: echo request", 128, 0, 25144, 40, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An IPv6 raw socket delivers no IP header, so the buffer starts at the ICMPv6 header.
    auto* exact = new uint8_t[c.total];
    std::memset(exact, 0, c.total);
    if (c.total >= 8) {
      exact[0] = static_cast<uint8_t>(c.type);
      exact[1] = static_cast<uint8_t>(c.code);
      std::memcpy(exact + 4, &c.ident, 2);
    }
    // A null message pointer is accepted. The cases show that a 16-byte echo reply of ours is
    // accepted, a 15-byte one gives 0, and fewer than 8 bytes gives 2.
    EXPECT_EQ(ClassifyIcmpMessage(exact, static_cast<int>(c.total), 58, 25144, c.mode, nullptr),
              c.want);
    delete[] exact;
  }
}

TEST(IcmpRoundTrip, MillisecondsAndNegativeAsOne) {
  struct Case {
    timeval sent, received;
    int64_t want;
  } cases[] = {
      {{10, 0}, {10, 250000}, 250}, {{10, 900000}, {11, 100000}, 200},
      {{10, 0}, {12, 999}, 2000},   {{10, 5000}, {10, 5000}, 0},
      {{11, 0}, {10, 0}, 1},  // a clock that went back
  };
  // Round-trip times are truncated to whole milliseconds. From 10 s to 12 s + 999 µs gives 2000. A
  // received time before the sent time gives 1.
  for (const auto& c : cases) EXPECT_EQ(RoundTripMs(c.sent, c.received), c.want);
}

TEST(IcmpRange, PlanTable) {
  struct Case {
    const char* first;
    const char* last;
    int count;
    const char* from;
    const char* to;
  } cases[] = {
      {"10.0.0.1", "10.0.0.6", 6, "10.0.0.1", "10.0.0.6"},
      {"10.0.0.7", nullptr, 1, "10.0.0.7", "10.0.0.7"},
      {"10.0.0.7", "", 1, "10.0.0.7", "10.0.0.7"},
      {"10.0.0.7", "10.0.0.3", 1, "10.0.0.7", "10.0.0.7"},        // last below first
      {"10.0.0.7", "10.0.1.3", 1, "10.0.0.7", "10.0.0.7"},        // another /24
      {"10.0.0.0", "10.0.0.255", 255, "10.0.0.0", "10.0.0.254"},  // the table holds 255
      {"10.0.0.1", "10.0.0.255", 255, "10.0.0.1", "10.0.0.255"},
      {"not an address", "10.0.0.3", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    uint32_t from = 0;
    uint32_t to = 0;
    // PlanRange returns the address count and sets from and to in host byte order. A missing,
    // empty or lower last address, or one in another /24, gives just the first address.
    ASSERT_EQ(CIcmpMgr6::PlanRange(c.first, c.last, &from, &to), c.count);
    // A first text that is not an address gives 0, and from and to are not checked.
    if (c.count == 0) continue;
    in_addr a{};
    inet_pton(AF_INET, c.from, &a);
    EXPECT_EQ(from, ntohl(a.s_addr));
    inet_pton(AF_INET, c.to, &a);
    EXPECT_EQ(to, ntohl(a.s_addr));
  }
}

TEST(IcmpHosts, TableRefusesEntriesPastItsSize) {
  CIcmpMgr6 icmp;
  std::vector<int> data(CIcmpMgr6::kMaxHosts + 1);
  for (int i = 0; i < CIcmpMgr6::kMaxHosts; ++i) {
    // Builds distinct, valid addresses 10.1.(i/200).(i%200), so every one of kMaxHosts adds
    // succeeds.
    const std::string host = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    ASSERT_EQ(icmp.AddHost(host.c_str(), &data[static_cast<size_t>(i)]), 1) << host;
  }
  // One host past the table returns 0 and leaves the count at kMaxHosts.
  EXPECT_EQ(icmp.AddHost("10.2.0.1", &data.back()), 0);
  EXPECT_EQ(icmp.HostCount(), CIcmpMgr6::kMaxHosts);
  // CallerData returns the pointer that was stored with the host at the same index.
  EXPECT_EQ(icmp.CallerData(0), &data[0]);
  EXPECT_EQ(icmp.CallerData(CIcmpMgr6::kMaxHosts - 1), &data[CIcmpMgr6::kMaxHosts - 1]);
}

TEST(IcmpHosts, RefusesMappedAndEmptyHosts) {
  CIcmpMgr6 icmp;
  testing::internal::CaptureStdout();
  EXPECT_EQ(icmp.AddHost("::ffff:10.0.0.1", nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot ping IPv4-mapped IPv6 address\n");
  // Neither the IPv4-mapped address nor the empty text is counted.
  EXPECT_EQ(icmp.AddHost("", nullptr), 0);
  EXPECT_EQ(icmp.HostCount(), 0);
}

TEST(IcmpOpen, OtherProtocolFailsWithItsText) {
  CIcmpMgr6 icmp;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Open with protocol 17 fails. Stdout names family 0, and stderr starts with the fixed prefix
  // followed by the error text.
  EXPECT_EQ(icmp.Open(17), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CIcmpMgr6::Open failed to create socket family(0) icmpproto(17)\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("CIcmpMgr6::Open : ", 0), 0u);
  EXPECT_EQ(icmp.GetSocket(), -1);
  // After a failed Open, the socket stays -1 and Ping returns -1.
  EXPECT_EQ(icmp.Ping("127.0.0.1", 5, 3), -1);
}

// Raw sockets are the super-user's: an ordinary user (the test drops to one when it runs as
// root) gets the failure text and -1.
TEST(IcmpOpen, FailsWithoutPrivilege) {
  // The privilege drop happens in a child process, so the test runner keeps its own user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // When running as root, drops to user and group 65534. Exit status 3 marks a failed drop.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    dup2(1, 2);
    CIcmpMgr6 icmp;
    testing::internal::CaptureStdout();
    const int fd = icmp.Open(1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The result goes back as the exit status, and the parent expects 0.
    _exit(fd == -1 && out == "CIcmpMgr6::Open failed to create socket family(2) icmpproto(1)\n"
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST(IcmpParseReply, VerboseLines) {
  struct Case {
    int type;
    int code;
    uint16_t ident;
    int mode;
    int want;
    const char* line;
  } cases[] = {
      {0, 0, 25144, 1, 1, "28 bytes from 10.0.0.2:0: seq=9, ttl=61, rtt=0 ms\n"},
      {8, 0, 25144, 2, 0, "28 bytes from 10.0.0.2:0: type = 8, code = 0\n"},
      {0, 0, 77, 1, 0, "28 bytes from 10.0.0.2:0: type = 0, code = 0\n"},
      {11, 0, 0, 3, -2, " 0 (from 10.0.0.2:0: type = 11, code = 0)\n"},
  };
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.2", &from.sin_addr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CIcmpMgr6 icmp;
    // Verbose mode prints one line for each parsed message. Our echo reply prints sequence, TTL
    // and round-trip time. Other messages print type and code, in parentheses in mode 3.
    icmp.SetVerbose(true);
    auto msg = Ip4Message(5, c.type, c.code, c.ident, 9, 28);
    int64_t rtt = -1;
    uint16_t seq = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        icmp.ParseReply(msg.data(), 28, reinterpret_cast<sockaddr*>(&from), &rtt, &seq, c.mode),
        c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // Round-trip time and sequence are set only for an accepted reply and for time exceeded in
    // mode 3.
    if (c.want == 1 || c.want == -2) {
      EXPECT_EQ(rtt, 0);
      EXPECT_EQ(seq, 9);
    }
  }
  CIcmpMgr6 quiet;
  auto msg = Ip4Message(5, 0, 0, 25144, 9, 28);
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      quiet.ParseReply(msg.data(), 28, reinterpret_cast<sockaddr*>(&from), nullptr, nullptr, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
