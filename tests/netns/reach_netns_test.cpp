// The reachability checks against real hosts inside private network namespaces (nsfixture.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "icmpmgr6.h"
#include "netns/icmptools.h"
#include "netns/nsfixture.h"
#include "reach.h"
#include "testutil/loopback.h"

namespace {

using nstest::FakeTime;
using nstest::Observer;
using testutil::Fd;
using testutil::NsEnter;

// A TCP listener on address:port inside ns.
Fd ListenIn(const testutil::NetNs& ns, const char* address, int port) {
  // While in lives, the code runs in ns, so the socket is made in that namespace's network stack
  // and stays there after the return.
  NsEnter in(ns);
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Lets the port be bound again while connections of an earlier bind of it still linger.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  // A failed bind or listen gives an empty Fd, and every caller asserts get() >= 0 before using
  // it; the backlog of 4 bounds how many check connections can wait unaccepted.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) {
    return Fd();
  }
  return s;
}

// Seconds for the self-tests: the values given, one per call (the last one repeats).
struct ScriptedSeconds {
  // Handed out in order, one per call: with {0, 1, 1, 2} the calls give 0, 1, 1, 2 and every
  // further call gives 2 again.
  std::vector<int64_t> values;
  // Counts the calls so far; IcmpSelfTestVerdicts reads it to tell how many checks have begun.
  size_t calls = 0;
  std::function<int64_t()> Fn() {
    // The function holds this object's address, so the object must outlive its last call; each
    // case installs a new one and TearDown removes it.
    return [this] { return values[std::min(calls++, values.size() - 1)]; };
  }
};

class ReachNetns : public NetnsTest {
 protected:
  // The clocks and the unreachable address are process-wide settings; putting them back here keeps
  // a case's fake clock or address out of the tests that follow.
  void TearDown() override {
    CIcmpMgr6::SetDefaultClock(IcmpClock{});
    SetReachTestClock(nullptr);
    SetReachTestUnreachable("192.0.2.1");
  }
};

TEST_F(ReachNetns, TcpCheckAgainstListenerClosedPortAndSilentAddress) {
  Fd listener = ListenIn(*peer, "10.9.1.2", 8022);
  ASSERT_GE(listener.get(), 0);
  // The checks run from home, which reaches peer and the silent addresses.
  NsEnter in(*home);
  EXPECT_EQ(OsConnGet("10.9.1.2", 8022, 1), 1);
  // The check's connection waits in the listener's backlog, so accept takes it after OsConnGet has
  // returned, and reading to the end yields the bytes the check sent before closing.
  Fd conn(accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(conn.get(), 0);
  EXPECT_EQ(testutil::ReadToEof(conn.get()), "\r\n\r\n");
  EXPECT_EQ(OsConnGet("10.9.1.2", 8023, 5), 0);  // nothing listens: refused at once
  // Nothing answers at all: the connection times out after the 5 seconds that a time-out of 1
  // is raised to (the socket's own wait, not an injectable one).
  EXPECT_EQ(OsConnGet("10.9.1.9", 8022, 1), 0);
}

TEST_F(ReachNetns, IcmpCheckOfAnsweringAndSilentHosts) {
  NsEnter in(*home);
  EXPECT_EQ(OsIcmpGet("127.0.0.1", 1), 1);
  EXPECT_EQ(OsIcmpGet("10.9.1.2", 1), 1);
  // From here on the echo waits run on this fake clock; the quiet host never answers, so the whole
  // raised time-out passes on it with no real wait.
  FakeTime t(100);
  CIcmpMgr6::SetDefaultClock(t.Clock());
  EXPECT_EQ(OsIcmpGet("10.9.3.9", 1), 0);
  EXPECT_DOUBLE_EQ(t.Seconds(), 1005.0);  // a time-out of 1 is raised to 5
}

TEST_F(ReachNetns, ConnSelfTestVerdicts) {
  Fd ssh = ListenIn(*home, "127.0.0.1", 22);
  ASSERT_GE(ssh.get(), 0);
  // When both checks fail, as in the last case, the verdict printed is the second check's; an
  // elapsed 7 gives a time-over verdict, an elapsed 1 does not.
  struct Case {
    const char* first;
    const char* unreachable;
    std::vector<int64_t> seconds;  // start and end of the first check, then of the second
    const char* verdict;           // nullptr: OK
  } cases[] = {
      {"127.0.0.1", "10.9.1.2", {0, 1, 1, 2}, nullptr},
      {nullptr, "10.9.1.2", {0, 1, 1, 2}, nullptr},
      {"127.0.0.1", "10.9.1.2", {0, 7, 7, 8}, "connect time over"},
      {"10.9.1.2", "10.9.1.2", {0, 1, 1, 2}, "failed to connect..."},
      {"127.0.0.1", "127.0.0.1", {0, 1, 1, 2}, "connect to 127.0.0.1"},
      {"127.0.0.1", "10.9.1.2", {0, 1, 1, 8}, "disconnect time over"},
      {"10.9.1.2", "10.9.1.2", {0, 1, 1, 8}, "disconnect time over"},
  };
  // ListenIn has left home again by now, so the checks enter it here.
  NsEnter in(*home);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " / " + c.unreachable);
    ScriptedSeconds clock{c.seconds};
    SetReachTestClock(clock.Fn());
    SetReachTestUnreachable(c.unreachable);
    const std::string first = c.first ? c.first : "127.0.0.1";
    const int firstOk = first == "127.0.0.1";
    const int secondOk = std::string(c.unreachable) == "127.0.0.1";
    testing::internal::CaptureStdout();
    EXPECT_EQ(OsConnTest(c.first), c.verdict == nullptr ? 1 : 0);
    // For {0, 7, 7, 8} the first line reads elap [7] and the second elap [1]; both checks print a
    // time-out of 3.
    std::string expected =
        "OsConnGet: ip [" + first + "] port [22] timeout [3] elap [" +
        std::to_string(c.seconds[1] - c.seconds[0]) + "] ret [" + std::to_string(firstOk) +
        "]\nOsConnGet: ip [" + c.unreachable + "] port [22] timeout [3] elap [" +
        std::to_string(c.seconds[3] - c.seconds[2]) + "] ret [" + std::to_string(secondOk) + "]\n";
    expected += c.verdict == nullptr
                    ? "Conn Result [OK]\n"
                    : "Conn Result [===Fail (" + std::string(c.verdict) + ")===]\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    // Take what the check connections left on the listener.
    while (true) {
      // A zero poll time-out ends the loop as soon as no connection waits; each accepted Fd closes
      // at the end of its round, so the next case starts with an empty backlog.
      pollfd p{ssh.get(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      Fd drop(accept(ssh.get(), nullptr, nullptr));
    }
  }
}

TEST_F(ReachNetns, IcmpSelfTestVerdicts) {
  struct Case {
    const char* first;
    const char* unreachable;
    std::vector<int64_t> seconds;
    const char* verdict;
  } cases[] = {
      {"127.0.0.1", "10.9.3.9", {0, 1, 1, 6}, nullptr},
      {"", "10.9.3.9", {0, 1, 1, 6}, nullptr},
      {"127.0.0.1", "127.0.0.1", {0, 1, 1, 2}, "ping 127.0.0.1"},
      {"127.0.0.1", "10.9.3.9", {0, 1, 1, 8}, "un-ping time over"},
      {"127.0.0.1", "10.9.3.9", {0, 7, 7, 9}, "ping time over"},
      {"10.9.3.9", "10.9.3.9", {0, 5, 5, 6}, "failed to ping"},
  };
  // Watches home's IPv4 traffic for the whole test; the gate below counts the loopback replies
  // carrying the manager's ident.
  Observer home4(*home, AF_INET);
  ASSERT_TRUE(home4.ok());
  NsEnter in(*home);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.unreachable);
    const std::string first = c.first[0] != '\0' ? c.first : "127.0.0.1";
    const int firstOk = first == "127.0.0.1";
    const int secondOk = std::string(c.unreachable) == "127.0.0.1";
    ScriptedSeconds clock{c.seconds};
    SetReachTestClock(clock.Fn());
    SetReachTestUnreachable(c.unreachable);
    // The echo time moves only once every loopback check begun so far has had its reply.
    home4.seen.clear();
    FakeTime t(100);
    // When the fake time pauses, the observer takes in what has arrived, so the gate counts
    // current packets.
    t.onPause = [&] { home4.Drain(); };
    t.gate = [&] {
      const int due = (clock.calls >= 1 && firstOk) + (clock.calls >= 3 && secondOk);
      return home4.Count(0, CIcmpMgr6::kIdent, "127.0.0.1") >= due;
    };
    CIcmpMgr6::SetDefaultClock(t.Clock());
    testing::internal::CaptureStdout();
    EXPECT_EQ(OsIcmpTest(c.first), c.verdict == nullptr ? 1 : 0);
    std::string expected = "OsIcmpGet: ip [" + first + "] timeout [3] elap [" +
                           std::to_string(c.seconds[1] - c.seconds[0]) + "] ret [" +
                           std::to_string(firstOk) + "]\nOsIcmpGet: ip [" + c.unreachable +
                           "] timeout [3] elap [" + std::to_string(c.seconds[3] - c.seconds[2]) +
                           "] ret [" + std::to_string(secondOk) + "]\n";
    expected += c.verdict == nullptr
                    ? "Icmp Result [OK]\n"
                    : "Icmp Result [===Fail (" + std::string(c.verdict) + ")===]\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    // t is destroyed at the end of the round, so the clock that refers to it is taken out first.
    CIcmpMgr6::SetDefaultClock(IcmpClock{});
  }
}

}  // namespace
