/*
 * Probes whether hosts can be reached: a TCP connect, an ICMP echo, and an address-form check that
 * can fall back to a name lookup, each logging to oscomm.log. OsConnTest and OsIcmpTest run one
 * probe against an address expected to answer and one expected not to, time both, and print a
 * verdict. The unreachable address and the clock used for timing sit in one shared settings object
 * behind a mutex, and tests may replace either.
 */
#include "reach.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "icmpmgr6.h"
#include "regexp.h"
#include "tcpsock6.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr const char* kLogFile = "oscomm.log";
constexpr int kMinTimeout = 5;
constexpr int kTimeOverSeconds = 7;
constexpr int kTestPort = 22;
constexpr int kTestTimeout = 3;

// One part of a dotted IPv4 address: one or two digits, or three digits from 100 to 255.
#define VELMAR_IPV4_PART "([0-9]{1,2}|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
constexpr const char* kIpv4Form = "^(" VELMAR_IPV4_PART "\\.){3}" VELMAR_IPV4_PART "$";
#undef VELMAR_IPV4_PART
// The address must open with four hex digits and a colon, so "fe80::1" matches but "::1" does not
// and falls to the name lookup.
constexpr const char* kIpv6Form = "^[a-fA-F0-9]{4}:([:]?[a-fA-F0-9]{0,4}[:]?){1,7}$";

struct TestSettings {
  std::mutex mutex;
  char unreachable[64] = "192.0.2.1";
  // Empty means NowSeconds uses time(nullptr).
  std::function<int64_t()> seconds;
};

// A function-local static is built on first use, so callers never see it half-constructed.
TestSettings& Settings() {
  static TestSettings settings;
  return settings;
}

std::string Unreachable() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // Returns a copy, so the text stays valid after the lock is released.
  return Settings().unreachable;
}

int64_t NowSeconds() {
  std::function<int64_t()> seconds;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    // The clock is copied under the lock and called outside it, so a clock that calls
    // SetReachTestClock cannot deadlock the mutex.
    seconds = Settings().seconds;
  }
  return seconds ? seconds() : static_cast<int64_t>(time(nullptr));
}

bool MatchesForm(const char* pattern, const char* address) {
  CRegExp re;
  // Any return other than 1 from Compile or Match counts as no match.
  return re.Compile(pattern, 2) == 1 && re.Match(address) == 1;
}

// Resolves name and logs every IPv4 address of it: true when there was one.
bool LogHostAddresses(const char* name) {
  hostent entry{};
  hostent* found = nullptr;
  std::vector<char> work(8192);
  int err = 0;
  // A nonzero return, no entry, or an empty address list all give false.
  if (gethostbyname_r(name, &entry, work.data(), work.size(), &found, &err) != 0 ||
      found == nullptr || found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
    return false;
  }
  for (char** a = found->h_addr_list; *a != nullptr; ++a) {
    char text[INET_ADDRSTRLEN] = {};
    // Each address is taken as four IPv4 bytes.
    inet_ntop(AF_INET, *a, text, sizeof text);
    LogToFile(kLogFile, "[AVAILABLE] HOST[%s][%s]\n", found->h_name, text);
  }
  return true;
}

// One timed check of a self-test: its result and the seconds it took.
struct Timed {
  int result;
  int seconds;
};

template <typename Check>
Timed TimeCheck(Check check) {
  const int64_t start = NowSeconds();
  const int result = check();
  // Whole-second difference: a check lasting 2.9 s may record 2 or 3.
  return Timed{result, static_cast<int>(NowSeconds() - start)};
}

int PrintVerdict(const char* test, const std::string& verdict) {
  if (verdict.empty()) {
    velprintf("%s Result [OK]\n", test);
    return 1;
  }
  velprintf("%s Result [===Fail (%s)===]\n", test, verdict.c_str());
  return 0;
}

}  // namespace

int OsConnGet(const char* address, int port, int timeout) {
  // Returns 0 without logging.
  if (address == nullptr || address[0] == '\0' || port <= 0) return 0;
  // The floor raises the self-tests' 3 seconds to 5.
  if (timeout < kMinTimeout) timeout = kMinTimeout;
  int result = 0;
  {
    CTcpSock6 sock;
    if (sock.Open(address, port, timeout, CTcpSock6::kDefaultBufferSize,
                  CTcpSock6::kDefaultBufferSize) > 0) {
      // The result rests only on Open; the Send outcome is not checked.
      sock.Send("\r\n\r\n", 4, 0);
      sock.Close(0);
      result = 1;
    }
  }
  LogToFile(kLogFile, "OsConnGet: ip [%s] port [%d] timeout [%d] ret [%d]\n", address, port,
            timeout, result);
  return result;
}

int OsIcmpGet(const char* address, int timeout) {
  if (address == nullptr || address[0] == '\0') return 0;
  CIcmpMgr6 icmp;
  if (icmp.Open(IPPROTO_ICMP) <= 0) return 0;
  // A negative round-trip time means no reply.
  const int64_t rtt = icmp.Ping(address, timeout < kMinTimeout ? kMinTimeout : timeout, 3);
  icmp.Close();
  return rtt >= 0 ? 1 : 0;
}

int OsAddrCheck(const char* address, int mode) {
  if (address == nullptr) return 0;
  // Literal addresses pass in any mode; only mode 1 tries a name lookup.
  if (MatchesForm(kIpv4Form, address) || MatchesForm(kIpv6Form, address)) {
    LogToFile(kLogFile, "[AVAILABLE] IP[%s]\n", address);
    return 1;
  }
  if (mode == 1 && LogHostAddresses(address)) return 1;
  LogText(kLogFile, "[ERROR] Invalid IP Format\n");
  return 0;
}

int OsConnTest(const char* address) {
  const std::string first = address != nullptr ? address : "127.0.0.1";
  const std::string second = Unreachable();
  auto check = [](const std::string& addr) {
    Timed t = TimeCheck([&] { return OsConnGet(addr.c_str(), kTestPort, kTestTimeout); });
    velprintf("OsConnGet: ip [%s] port [%d] timeout [%d] elap [%d] ret [%d]\n", addr.c_str(),
              kTestPort, kTestTimeout, t.seconds, t.result);
    return t;
  };
  std::string verdict;
  const Timed one = check(first);
  if (one.result != 1) {
    verdict = "failed to connect...";
  } else if (one.seconds >= kTimeOverSeconds) {
    verdict = "connect time over";
  }
  // The second check's verdict overwrites the first's: a first failure followed by a successful
  // connect to the second address reports "connect to" that address.
  const Timed two = check(second);
  if (two.result == 1) {
    verdict = "connect to " + second;
  } else if (two.seconds >= kTimeOverSeconds) {
    verdict = "disconnect time over";
  }
  return PrintVerdict("Conn", verdict);
}

int OsIcmpTest(const char* address) {
  const std::string first = address != nullptr && address[0] != '\0' ? address : "127.0.0.1";
  const std::string second = Unreachable();
  auto check = [](const std::string& addr) {
    Timed t = TimeCheck([&] { return OsIcmpGet(addr.c_str(), kTestTimeout); });
    velprintf("OsIcmpGet: ip [%s] timeout [%d] elap [%d] ret [%d]\n", addr.c_str(), kTestTimeout,
              t.seconds, t.result);
    return t;
  };
  const Timed one = check(first);
  const Timed two = check(second);
  std::string verdict;
  // A reply from the second address outranks everything; the first probe's time is judged only
  // when it answered.
  if (two.result == 1) {
    verdict = "ping " + second;
  } else if (two.seconds >= kTimeOverSeconds) {
    verdict = "un-ping time over";
  } else if (one.result == 1) {
    if (one.seconds >= kTimeOverSeconds) verdict = "ping time over";
  } else {
    verdict = "failed to ping";
  }
  return PrintVerdict("Icmp", verdict);
}

void SetReachTestUnreachable(const char* address) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // Null clears the address; longer text is cut to 63 characters.
  velstrncpy(Settings().unreachable, address != nullptr ? address : "",
             sizeof Settings().unreachable);
}

void SetReachTestClock(std::function<int64_t()> seconds) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // An empty function restores time(nullptr).
  Settings().seconds = std::move(seconds);
}
