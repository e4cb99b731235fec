// CIcmpMgr6 against the real kernel, inside private network namespaces (nsfixture.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "icmpmgr6.h"
#include "netns/icmptools.h"
#include "netns/nsfixture.h"

namespace {

using nstest::FakeTime;
using nstest::Observer;
using nstest::Responder;
using testutil::NsEnter;

constexpr int kEchoReply = 0;
constexpr int kEchoRequest = 8;
constexpr int kIdent = CIcmpMgr6::kIdent;

class IcmpNetns : public NetnsTest {};

TEST_F(IcmpNetns, EchoToLoopbackOfBothFamilies) {
  struct Case {
    int protocol;
    int family;
    const char* host;
  } cases[] = {{1, AF_INET, "127.0.0.1"}, {58, AF_INET6, "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Observer seen(*home, c.family);
    ASSERT_TRUE(seen.ok());
    CIcmpMgr6 icmp;
    {
      NsEnter in(*home);
      ASSERT_GT(icmp.Open(c.protocol), 0);
    }
    const int64_t rtt = icmp.Ping(c.host, 5, 3);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 5000);
    seen.Drain();
    // The kernel answered our own request (so its checksum was right) with our identifier.
    EXPECT_GE(seen.Count(c.family == AF_INET ? kEchoReply : 129, kIdent, c.host), 1);
  }
}

TEST_F(IcmpNetns, SilentHostTimesOutAfterThreeRequestsASecondApart) {
  Observer arrived(*quiet, AF_INET);
  ASSERT_TRUE(arrived.ok());
  CIcmpMgr6 icmp;
  FakeTime t(100);
  // Time moves only once every request sent has arrived at the quiet host.
  t.onPause = [&] { arrived.Drain(t.now); };
  t.gate = [&] { return arrived.Count(kEchoRequest, kIdent) >= icmp.LastSequence(); };
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }
  EXPECT_EQ(icmp.Ping("10.9.3.9", 5, 3), -1);
  EXPECT_DOUBLE_EQ(t.Seconds(), 1005.0);
  std::vector<std::pair<int, double>> requests;
  for (const auto& s : arrived.seen) {
    if (s.type == kEchoRequest && s.ident == kIdent) {
      requests.emplace_back(s.sequence, static_cast<double>(s.at.tv_sec) + s.at.tv_usec / 1e6);
    }
  }
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].first, static_cast<int>(i) + 1);
    EXPECT_DOUBLE_EQ(requests[i].second, 1000.0 + static_cast<double>(i));
  }
}

TEST_F(IcmpNetns, MappedAddressIsRefusedAtOnce) {
  CIcmpMgr6 icmp;
  FakeTime t(100);
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(58), 0);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(icmp.Ping("::ffff:127.0.0.1", 5, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot ping IPv4-mapped IPv6 address\n");
  EXPECT_DOUBLE_EQ(t.Seconds(), 1000.0);
  EXPECT_EQ(icmp.LastSequence(), 0);
}

TEST_F(IcmpNetns, UnresolvableHostIsRefused) {
  CIcmpMgr6 icmp;
  NsEnter in(*home);  // no route to any name server from here
  ASSERT_GT(icmp.Open(1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(icmp.Ping("no-such-host.invalid", 5, 3), -1);
  EXPECT_EQ(icmp.AddHost("no-such-host.invalid", nullptr), 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("getaddrinfo error for no-such-host.invalid: "),
      std::string::npos);
}

TEST_F(IcmpNetns, SendEchoResolvesAndSends) {
  Observer seen(*home, AF_INET6);
  ASSERT_TRUE(seen.ok());
  CIcmpMgr6 icmp;
  NsEnter in(*home);
  ASSERT_GT(icmp.Open(58), 0);
  uint8_t msg[CIcmpMgr6::kRequestLen6] = {};
  EXPECT_EQ(icmp.SendEcho(5, msg, sizeof msg, "::1"), CIcmpMgr6::kRequestLen6);
  testing::internal::CaptureStdout();
  icmp.SendEcho(6, msg, sizeof msg, "::ffff:127.0.0.1");  // still sent, whatever becomes of it
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cannot ping IPv4-mapped IPv6 address ::ffff:127.0.0.1\n");
  EXPECT_EQ(icmp.SendEcho(7, msg, sizeof msg, ""), -1);
  // The request for ::1 arrived (loopback shows it to raw sockets) and was answered.
  for (int i = 0; i < 1000 && seen.Count(129, kIdent, "::1") == 0; ++i) {
    usleep(10000);
    seen.Drain();
  }
  EXPECT_EQ(seen.Count(128, kIdent, "::1"), 1);
  EXPECT_EQ(seen.Count(129, kIdent, "::1"), 1);
}

// The quiet host answers our first request only once the second has arrived: the reply is
// accepted (its sequence is not above the last one sent) and timed from the second request.
TEST_F(IcmpNetns, ReplyToEarlierRequestIsTimedFromTheLatest) {
  CIcmpMgr6 icmp;
  Responder answer(
      *quiet, [&](uint16_t ident, uint16_t seq) { return ident == kIdent && seq == 2 ? 1 : -1; });
  ASSERT_TRUE(answer.ok());
  FakeTime t(100);
  int stepsAfterReply = 0;
  t.onPause = [&] { answer.Serve(); };
  // One step of time once the reply is out, then none until it has been taken.
  t.gate = [&] {
    return answer.requests >= icmp.LastSequence() && (answer.replies == 0 || stepsAfterReply++ < 1);
  };
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }
  EXPECT_EQ(icmp.Ping("10.9.3.9", 5, 3), 100);
  EXPECT_EQ(icmp.LastSequence(), 2);
}

// A second pinger (iputils ping) pings the same host, which answers only that pinger: its
// replies come from our target but carry another identifier, so our ping must time out.
TEST_F(IcmpNetns, OtherPingersRepliesAreNotTaken) {
  bool answerOurs = false;
  Responder answer(*quiet, [&](uint16_t ident, uint16_t seq) {
    return ident != kIdent || answerOurs ? static_cast<int>(seq) : -1;
  });
  Observer home4(*home, AF_INET);
  ASSERT_TRUE(answer.ok() && home4.ok());
  ASSERT_EQ(testutil::RunQuiet({"ping", "-V"}), 0) << "no ping (iputils-ping, see scripts/deps)";
  testutil::NsChild pinger(*home, {"ping", "-n", "-q", "-i", "0.2", "10.9.3.9"});
  ASSERT_TRUE(pinger.ok());
  auto foreignReplies = [&] {
    int n = 0;
    for (const auto& s : home4.seen) n += s.type == kEchoReply && s.ident != kIdent;
    return n;
  };

  CIcmpMgr6 icmp;
  FakeTime t(100);
  t.onPause = [&] {
    answer.Serve();
    home4.Drain();
  };
  // Time moves once the other pinger's replies are flowing.
  t.gate = [&] { return foreignReplies() >= 3; };
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }
  EXPECT_EQ(icmp.Ping("10.9.3.9", 5, 3), -1);
  EXPECT_GE(foreignReplies(), 3);
  EXPECT_EQ(home4.Count(kEchoReply, kIdent), 0);

  // Answered as well, ours is accepted among the other pinger's replies.
  answerOurs = true;
  const int before = foreignReplies();
  t.gate = [&] { return foreignReplies() >= before + 2; };
  EXPECT_GE(icmp.Ping("10.9.3.9", 5, 3), 0);
  EXPECT_GE(home4.Count(kEchoReply, kIdent), 1);
}

TEST_F(IcmpNetns, HostListAnswersAndSilences) {
  struct Case {
    int protocol;
    int family;
    std::vector<const char*> hosts;
    std::vector<bool> answers;
  } cases[] = {
      {1, AF_INET, {"10.9.1.2", "10.9.3.9", "127.0.0.1", "10.9.1.3"}, {true, false, true, true}},
      {58, AF_INET6, {"fd09:1::2", "::1", "fd09:1::9"}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts[0]);
    Observer seen(*home, c.family);
    ASSERT_TRUE(seen.ok());
    CIcmpMgr6 icmp;
    FakeTime t(50);
    int expected = 0;
    for (bool a : c.answers) expected += a;
    const int replyType = c.family == AF_INET ? kEchoReply : 129;
    t.onPause = [&] { seen.Drain(); };
    // Time stands until every host that answers has answered.
    t.gate = [&] { return seen.Count(replyType, kIdent) >= expected; };
    icmp.SetClock(t.Clock());
    {
      NsEnter in(*home);
      ASSERT_GT(icmp.Open(c.protocol), 0);
    }
    std::vector<int> data(c.hosts.size());
    for (size_t i = 0; i < c.hosts.size(); ++i) ASSERT_EQ(icmp.AddHost(c.hosts[i], &data[i]), 1);
    EXPECT_EQ(icmp.PingHosts(3, 2), expected);
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      SCOPED_TRACE(c.hosts[i]);
      const int entry = static_cast<int>(i);
      EXPECT_EQ(icmp.IsAnswered(entry), c.answers[i]);
      EXPECT_EQ(icmp.SendCount(entry), c.answers[i] ? 1 : 2);
      EXPECT_EQ(icmp.CallerData(entry), &data[i]);
      char text[INET6_ADDRSTRLEN] = {};
      if (c.family == AF_INET) {
        inet_ntop(AF_INET, &icmp.Result4(entry).addr, text, sizeof text);
      } else {
        inet_ntop(AF_INET6, &icmp.Result6(entry).addr, text, sizeof text);
      }
      EXPECT_STREQ(text, c.hosts[i]);
    }
    EXPECT_DOUBLE_EQ(t.Seconds(), 1003.0);
  }
}

// The round-trip time of a host in a list runs from that host's own request.
TEST_F(IcmpNetns, HostListTimesEachHostFromItsOwnRequest) {
  CIcmpMgr6 icmp;
  Responder answer(*quiet, [](uint16_t, uint16_t seq) { return static_cast<int>(seq); });
  Observer home4(*home, AF_INET);
  ASSERT_TRUE(answer.ok() && home4.ok());
  FakeTime t(10);
  // Requests go out one turn apart (10 ms); the replies are held back until both were sent,
  // then time stands until both have arrived.
  t.onPause = [&] {
    if (icmp.LastSequence() >= 2) answer.Serve();
    home4.Drain();
  };
  t.gate = [&] { return icmp.LastSequence() < 2; };
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }
  ASSERT_EQ(icmp.AddHost("10.9.3.9", nullptr), 1);
  ASSERT_EQ(icmp.AddHost("10.9.3.9", nullptr), 1);
  EXPECT_EQ(icmp.PingHosts(3, 1), 2);
  EXPECT_EQ(icmp.Result4(0).rttMs, 10);
  EXPECT_EQ(icmp.Result4(1).rttMs, 0);
}

TEST_F(IcmpNetns, RangeSweepInsideTheNamespace) {
  Observer seen(*home, AF_INET);
  ASSERT_TRUE(seen.ok());
  CIcmpMgr6 icmp;
  FakeTime t(50);
  t.onPause = [&] { seen.Drain(); };
  t.gate = [&] { return seen.Count(kEchoReply, kIdent) >= 3; };
  icmp.SetClock(t.Clock());
  {
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }
  // .1 is home's own address, .2 and .3 the peer's, .4 to .6 silent.
  EXPECT_EQ(icmp.PingRange("10.9.1.1", "10.9.1.6", 2, 1), 3);
  EXPECT_EQ(icmp.HostCount(), 6);
  for (int entry = 1; entry <= 6; ++entry) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(icmp.IsAnswered(entry), entry <= 3);
    EXPECT_EQ(icmp.SendCount(entry), 1);
    EXPECT_EQ(ntohl(icmp.Result4(entry).addr.s_addr), 0x0a090100u + static_cast<uint32_t>(entry));
  }
  EXPECT_FALSE(icmp.IsAnswered(0));
  EXPECT_FALSE(icmp.IsAnswered(7));
  for (const char* from : {"10.9.1.1", "10.9.1.2", "10.9.1.3"}) {
    EXPECT_GE(seen.Count(kEchoReply, kIdent, from), 1) << from;
  }
}

// On loopback the raw socket sees each request before its reply: a trace waits on past such
// unrelated messages for the one that makes a hop.
TEST_F(IcmpNetns, TraceWaitsPastUnrelatedMessages) {
  CIcmpMgr6 icmp;
  NsEnter in(*home);
  ASSERT_GT(icmp.Open(1), 0);
  ASSERT_EQ(icmp.TraceRoute("127.0.0.1", 2, 30, 1), 1);
  EXPECT_EQ(ntohl(icmp.Result4(0).addr.s_addr), INADDR_LOOPBACK);
}

// home -> router -> target: the target is two hops away.
class TraceNetns : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router = std::make_unique<testutil::NetNs>("router");
    target = std::make_unique<testutil::NetNs>("target");
    ASSERT_TRUE(router->ok() && target->ok());
    ASSERT_TRUE(home->Link(*router, 3, {"10.9.5.1/24"}, {"10.9.5.2/24"}));
    std::string toTarget;
    ASSERT_TRUE(router->Link(*target, 4, {"10.9.6.1/24"}, {"10.9.6.2/24"}, &toTarget));
    ASSERT_TRUE(router->Sysctl("net/ipv4/ip_forward", "1"));
    ASSERT_TRUE(home->Ip({"route", "add", "10.9.6.0/24", "via", "10.9.5.2"}));
    ASSERT_TRUE(target->Ip({"route", "add", "default", "via", "10.9.6.1"}));
    ASSERT_TRUE(router->Silent("10.9.6.9", toTarget));
    NsEnter in(*home);
    ASSERT_GT(icmp.Open(1), 0);
  }

  static std::string Text(const IcmpResult4& r) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &r.addr, text, sizeof text);
    return text;
  }

  std::unique_ptr<testutil::NetNs> router;
  std::unique_ptr<testutil::NetNs> target;
  CIcmpMgr6 icmp;
};

TEST_F(TraceNetns, TraceReachesTheTargetTwoHopsAway) {
  ASSERT_EQ(icmp.TraceRoute("10.9.6.2", 2, 30, 2), 2);
  EXPECT_EQ(Text(icmp.Result4(0)), "10.9.5.2");
  EXPECT_EQ(Text(icmp.Result4(1)), "10.9.6.2");
  EXPECT_GE(icmp.Result4(1).rttMs, 0);
  // The socket's TTL is back to the default: a plain ping reaches the target.
  EXPECT_GE(icmp.Ping("10.9.6.2", 5, 1), 0);
}

TEST_F(TraceNetns, TraceStopsAtTheFirstHopWithoutAnswer) {
  EXPECT_EQ(icmp.TraceRoute("10.9.6.9", 1, 30, 1), 1);
  EXPECT_EQ(Text(icmp.Result4(0)), "10.9.5.2");
}

TEST_F(TraceNetns, TraceStopsBeforeTheMaximumHop) {
  // TTLs 1 to maxHop - 1: with 2, only the router is asked.
  EXPECT_EQ(icmp.TraceRoute("10.9.6.2", 2, 2, 1), 1);
  EXPECT_EQ(Text(icmp.Result4(0)), "10.9.5.2");
}

TEST_F(TraceNetns, TraceRefusesAMaximumHopPastTheHopTable) {
  Observer atTarget(*target, AF_INET);
  ASSERT_TRUE(atTarget.ok());
  EXPECT_EQ(icmp.TraceRoute("10.9.6.2", 1, CIcmpMgr6::kMaxHosts + 1, 1), -1);
  EXPECT_EQ(icmp.LastSequence(), 0);
  atTarget.Drain();
  EXPECT_EQ(atTarget.Count(kEchoRequest), 0);
}

// The waits poll the descriptor: a descriptor number of 1024 or more works like any other.
TEST_F(IcmpNetns, DescriptorAbove1023Works) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  if (lim.rlim_cur < 1200) {
    lim.rlim_cur = 1200;
    if (lim.rlim_max < 1200) lim.rlim_max = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  std::vector<int> fillers{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(fillers[0], 0);
  int probe = -1;
  while ((probe = fcntl(fillers[0], F_DUPFD_CLOEXEC, 0)) >= 0 && probe < 1024) {
    fillers.push_back(probe);
  }
  ASSERT_GE(probe, 1024);
  close(probe);  // the next descriptor made is this one
  CIcmpMgr6 icmp;
  {
    NsEnter in(*home);
    EXPECT_GE(icmp.Open(1), 1024);
  }
  EXPECT_GE(icmp.Ping("127.0.0.1", 5, 1), 0);
  ASSERT_EQ(icmp.AddHost("127.0.0.1", nullptr), 1);
  EXPECT_EQ(icmp.PingHosts(5, 1), 1);
  icmp.Close();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
