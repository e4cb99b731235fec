// Reachability checks over the loopback interface; the tests that need other hosts, raw sockets
// or silent addresses run in private network namespaces (tests/netns).
#include "reach.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "oslib/logcapture.h"
#include "testutil/loopback.h"

namespace {

// The texts of a log file's lines, without their time stamps.
std::vector<std::string> LogLines(const LogCapture& log, const char* file) {
  std::vector<std::string> lines;
  std::istringstream in(log.File(file));
  for (std::string line; std::getline(in, line);) {
    // If a line has no space at all, npos + 1 wraps to 0, the second search also gives npos, and
    // the line is kept whole.
    const size_t at = line.find(' ', line.find(' ') + 1);  // after "yy/mm/dd HH:MM:SS "
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return lines;
}

// Mode 0 checks only the written form of the address, with no lookup. Each call is expected to
// leave exactly one line in oscomm.log, naming the address when it is valid.
TEST(OsAddrCheck, AddressFormsTable) {
  struct Case {
    const char* address;
    int mode;
    int want;
  } cases[] = {
      {"10.0.0.1", 0, 1},  {"192.168.1.249", 0, 1},  {"255.255.255.255", 0, 1},
      {"0.0.0.0", 0, 1},   {"256.1.1.1", 0, 0},      {"1.2.3", 0, 0},
      {"1.2.3.4.5", 0, 0}, {" 1.2.3.4", 0, 0},       {"1.2.3.004", 0, 0},
      {"fe80::1", 0, 1},   {"2001:db8::1", 0, 1},    {"FE80::ABCD", 0, 1},
      {"::1", 0, 0},  // the first group needs four digits
      {"fe80", 0, 0},      {"not-an-address", 0, 0}, {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh capture for each case, so every call's log is compared on its own.
    LogCapture log;
    EXPECT_EQ(OsAddrCheck(c.address, c.mode), c.want);
    const std::string line = c.want == 1 ? "[AVAILABLE] IP[" + std::string(c.address) + "]"
                                         : "[ERROR] Invalid IP Format";
    EXPECT_EQ(LogLines(log, "oscomm.log"), std::vector<std::string>{line});
  }
  // A null address is refused in mode 1 as well; its log is not checked.
  EXPECT_EQ(OsAddrCheck(nullptr, 1), 0);
}

TEST(OsAddrCheck, ModeOneResolvesHostNames) {
  LogCapture log;
  // Mode 1 takes a host name and looks it up, unlike the address-only table above.
  EXPECT_EQ(OsAddrCheck("localhost", 1), 1);
  const auto lines = LogLines(log, "oscomm.log");
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 only matches at the start, so this is a starts-with test for every
  // logged line.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("[AVAILABLE] HOST[", 0), 0u) << line;
  // At least one logged host entry must end with the resolved loopback address.
  EXPECT_NE(log.File("oscomm.log").find("][127.0.0.1]\n"), std::string::npos);
}

TEST(OsConnGet, EmptyAddressOrPortGivesZeroWithoutLog) {
  LogCapture log;
  // Empty or null addresses and ports of zero or below are turned away before anything is written
  // to any log.
  EXPECT_EQ(OsConnGet("", 22, 5), 0);
  EXPECT_EQ(OsConnGet(nullptr, 22, 5), 0);
  EXPECT_EQ(OsConnGet("127.0.0.1", 0, 5), 0);
  EXPECT_EQ(OsConnGet("127.0.0.1", -1, 5), 0);
  EXPECT_EQ(log.All(), "");
}

TEST(OsConnGet, ListenerTakesConnectionAndFourBytes) {
  LogCapture log;
  int port = 0;
  // Listen fills in the port it was bound to, so port 0 is never used.
  testutil::Fd listener = testutil::Listen(AF_INET, 4, &port);
  ASSERT_GE(listener.get(), 0);
  EXPECT_EQ(OsConnGet("127.0.0.1", port, 1), 1);
  // The connection already waits in the listener's queue, so it can be accepted after OsConnGet
  // has returned.
  testutil::Fd conn(accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(conn.get(), 0);
  // ReadToEof only returns once OsConnGet has closed its end, so exactly these four bytes were
  // sent.
  EXPECT_EQ(testutil::ReadToEof(conn.get()), "\r\n\r\n");
  // A time-out below 5 is raised to 5.
  EXPECT_EQ(LogLines(log, "oscomm.log"),
            std::vector<std::string>{"OsConnGet: ip [127.0.0.1] port [" + std::to_string(port) +
                                     "] timeout [5] ret [1]"});
}

TEST(OsConnGet, ClosedPortGivesZero) {
  LogCapture log;
  int port = 0;
  // The returned Fd is a temporary that is closed at the end of this statement, leaving a port
  // that was free a moment ago and is now refused.
  testutil::Listen(AF_INET, 1, &port);  // closed again at once: nothing listens there
  // A time-out of 7 is above the lower bound and is logged unchanged.
  EXPECT_EQ(OsConnGet("127.0.0.1", port, 7), 0);
  EXPECT_EQ(LogLines(log, "oscomm.log"),
            std::vector<std::string>{"OsConnGet: ip [127.0.0.1] port [" + std::to_string(port) +
                                     "] timeout [7] ret [0]"});
}

TEST(OsIcmpGet, EmptyAddressGivesZero) {
  EXPECT_EQ(OsIcmpGet(nullptr, 5), 0);
  EXPECT_EQ(OsIcmpGet("", 5), 0);
}

}  // namespace
