// The proxy chain against real proxies on loopback: tinyproxy (HTTP CONNECT), microsocks (SOCKS5
// with user and password only) and the Python stubs of tests/stubs/proxystub.py for SOCKS4,
// SOCKS5 with method 0x81, and the HTTP answers no packaged proxy gives.
#include "proxychain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scratch_dir.h"
#include "tcpsock6.h"
#include "testutil/loopback.h"
#include "testutil/proxyproc.h"
#include "vlog.h"

using testutil::Fd;
using testutil::PeerProcess;
using testutil::ProxyProcess;

namespace {

// INADDR_LOOPBACK in network byte order, the form that ProxyRecord addresses and
// connect_proxy_chain take.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

ProxyRecord Proxy(int type, int port, const std::string& user = "",
                  const std::string& password = "") {
  ProxyRecord r{};
  r.address = Loopback();
  // The port is stored in network byte order, like the address.
  r.port = htons(static_cast<uint16_t>(port));
  r.type = type;
  r.state = kProxyUsable;
  // snprintf copies each credential cut to its field size and always terminates it, so empty
  // strings leave the fields empty.
  snprintf(r.user, sizeof r.user, "%s", user.c_str());
  snprintf(r.password, sizeof r.password, "%s", password.c_str());
  return r;
}

// The next JSON line of a stub.
Json::Value NextEvent(PeerProcess& stub) {
  std::string line;
  Json::Value event;
  // A line that cannot be read gives a null Json::Value, and a parse failure is not reported
  // either, so callers see missing members as empty or zero.
  if (!stub.ReadLine(&line)) return event;
  std::istringstream in(line);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &event, &errors);
  return event;
}

// A port that refuses connections: bound, never listening.
class DeadPort {
 public:
  // The socket is bound to port 0 on loopback, so the kernel picks a free port, which getsockname
  // reads back; since the socket never listens, connections to it are refused, and the open
  // descriptor keeps the port from going to anything else. If bind fails, the port stays 0, which
  // tests check before use.
  DeadPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    socklen_t len = sizeof a;
    if (bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  int port() const { return m_port; }

 private:
  Fd m_fd;
  int m_port = 0;
};

class ProxyChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The logger writes into the scratch directory, where Log reads the proxy log back.
    ASSERT_NE(CreateLogger("proxychain_test", "svc.log"), nullptr);
    GetLogger()->SetLogDir((dir.path() + "/").c_str());
    // The target is a listening socket on loopback with a backlog of 16, and its port is stored in
    // targetPort.
    target = testutil::Listen(AF_INET, 16, &targetPort);
    ASSERT_GE(target.get(), 0);
    // A null source restores the default random draws after any test that set its own.
    SetProxyRandomSource(nullptr);
  }
  void TearDown() override {
    // The random source, the internal-name table and the process-wide proxy are shared state, so
    // all three are cleared and no test sees another's settings.
    SetProxyRandomSource(nullptr);
    ClearInternalIpNames();
    ClearProxyServer();
  }

  bool NeedPython() {
    if (testutil::PeerAvailable()) return true;
    return false;
  }

  int Stub(const std::vector<std::string>& args) {
    // Each PeerProcess is held by unique_ptr, so references from LastStub stay valid while the
    // vector grows, and the stub lives until the fixture ends. The result is the stub's port,
    // which callers require to be above zero.
    stubs.push_back(std::make_unique<PeerProcess>());
    return testutil::StartProxyStub(*stubs.back(), args);
  }
  PeerProcess& LastStub() { return *stubs.back(); }

  int Tinyproxy(const std::string& extra = "") {
    procs.push_back(std::make_unique<ProxyProcess>());
    // Tinyproxy's files go into the scratch directory, and extra is added to its configuration.
    return testutil::StartTinyproxy(*procs.back(), dir.path(), extra);
  }

  int Chain(std::vector<ProxyRecord>& list, int type, unsigned length, int* fd) {
    // Every chain ends at the fixture's target, with its port converted to network byte order.
    return connect_proxy_chain(fd, Loopback(), htons(static_cast<uint16_t>(targetPort)),
                               list.data(), static_cast<unsigned>(list.size()), type, length);
  }

  // Bytes pass both ways between the chain's descriptor and the target.
  void ExpectTunnel(int fd) {
    // Fd takes ownership, so the chain descriptor is closed when this returns; callers that must
    // keep a socket pass a dup of it.
    Fd chain(fd);
    // A chain that reports success without having reached the target leaves nothing to accept,
    // so the accept waits only once a connection is there.
    pollfd arrival{target.get(), POLLIN, 0};
    // The wait is bounded at 30 s, so a wrong success fails the test instead of blocking in
    // accept.
    ASSERT_EQ(poll(&arrival, 1, 30000), 1)
        << "the chain reported a tunnel, but no connection reached the target within 30 s";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd accepted(accept(target.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_GE(accepted.get(), 0);
    ASSERT_TRUE(testutil::WriteAll(chain.get(), std::string("to target")));
    // 9 and 11 are the lengths of the two messages, and each is read back whole.
    EXPECT_EQ(testutil::ReadN(accepted.get(), 9), "to target");
    ASSERT_TRUE(testutil::WriteAll(accepted.get(), std::string("from target")));
    EXPECT_EQ(testutil::ReadN(chain.get(), 11), "from target");
  }

  // The log with the time stamp of every piece taken out, so the pieces of one attempt read as
  // one line.
  std::string Log() {
    // kProxyLogFile lies in the scratch directory that SetUp made the log directory.
    std::ifstream in(dir / kProxyLogFile);
    std::stringstream s;
    s << in.rdbuf();
    // Matches every date and time written as nn/nn/nn nn:nn:nn plus a space, and removes each one.
    static const std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");
    return std::regex_replace(s.str(), stamp, "");
  }

  // The "address:port" form in which the log names each hop.
  static std::string Hop(int port) { return "127.0.0.1:" + std::to_string(port); }

  ScratchDir dir;
  Fd target;
  int targetPort = 0;
  std::vector<std::unique_ptr<PeerProcess>> stubs;
  std::vector<std::unique_ptr<ProxyProcess>> procs;
};

// Skips the test unless both the Python peer and tinyproxy are installed; the do-while(0) makes
// the macro act as one statement.
#define REQUIRE_PEERS()                                                                  \
  do {                                                                                   \
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with cryptography missing"; \
    if (!testutil::ProgramInstalled("/usr/bin/tinyproxy")) {                             \
      GTEST_SKIP() << "tinyproxy missing (scripts/deps installs it)";                    \
    }                                                                                    \
  } while (0)

// ---- pieces without a network ----

TEST(ProxyChainPieces, Base64FollowsRfc4648) {
  // RFC 4648 test vectors, plus two high bytes that bring out the "/" digit and one padding sign.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) {
    char text[64];
    ASSERT_TRUE(base64_encode_text(reinterpret_cast<const unsigned char*>(in.data()),
                                   static_cast<int>(in.size()), text, sizeof text));
    EXPECT_EQ(text, out) << in;
  }
  // "foobar" encodes to 8 characters, so with its NUL it needs 9 bytes, and 8 bytes are refused.
  char small[8];
  EXPECT_FALSE(
      base64_encode_text(reinterpret_cast<const unsigned char*>("foobar"), 6, small, sizeof small));
}

TEST(ProxyChainPieces, HttpStatusIsReadOnlyFromAWholeStatusLine) {
  // The answer is the first len bytes; what lies behind them in the buffer is not an answer.
  const char stale[] = "\r\n\r\n_____200 OK";
  // Only the first four bytes, "\r\n\r\n", count, and the "200 OK" behind them is ignored.
  EXPECT_FALSE(HttpTunnelGranted(stale, 4));
  // Eleven bytes end inside the status code; twelve hold the whole "200".
  EXPECT_FALSE(HttpTunnelGranted("HTTP/1.0 20", 11));
  EXPECT_TRUE(HttpTunnelGranted("HTTP/1.0 200", 12));
  EXPECT_TRUE(HttpTunnelGranted("HTTP/1.1 200 Connection established\r\n\r\n", 41));
  EXPECT_FALSE(HttpTunnelGranted("HTTP/1.1 403 Forbidden\r\n\r\n", 26));
}

TEST(ProxyChainPieces, SelectProxyTakesUsableOnesInOrderOrAtRandom) {
  std::vector<ProxyRecord> list{Proxy(0, 1), Proxy(0, 2), Proxy(0, 3), Proxy(0, 4)};
  list[0].state = kProxyDown;
  list[2].state = kProxyBlocked;
  unsigned offset = 0;
  // Proxy 0 is down and proxy 2 is blocked, so from offset 0 the in-order search passes 0, returns
  // 1 and moves the offset to it; once 1 is busy, the search goes on past 2 to 3.
  EXPECT_EQ(select_proxy(kSelectInOrder, list.data(), 4, &offset), &list[1]);
  EXPECT_EQ(offset, 1u);
  list[1].state = kProxyBusy;
  EXPECT_EQ(select_proxy(kSelectInOrder, list.data(), 4, &offset), &list[3]);
  EXPECT_EQ(offset, 3u);
  // An offset at the end of the list leaves nothing to select.
  offset = 4;
  EXPECT_EQ(select_proxy(kSelectInOrder, list.data(), 4, &offset), nullptr);

  // Draws 0 (down), 2 (blocked), then 7 % 4 = 3.
  std::deque<uint32_t> draws{0, 2, 7};
  SetProxyRandomSource([&draws](uint32_t* v) {
    if (draws.empty()) return false;
    *v = draws.front();
    draws.pop_front();
    return true;
  });
  offset = 0;
  // Each draw is taken modulo the list size, and an unusable pick makes select_proxy draw again.
  EXPECT_EQ(select_proxy(kSelectRandom, list.data(), 4, &offset), &list[3]);
  EXPECT_TRUE(draws.empty());
  SetProxyRandomSource(nullptr);

  EXPECT_EQ(count_usable_proxies(list.data(), 4), 2u);  // busy counts as usable again
  // reset_proxy_states makes every record usable, whatever its state was.
  reset_proxy_states(list.data(), 4);
  EXPECT_EQ(count_usable_proxies(list.data(), 4), 4u);
}

TEST(ProxyChainPieces, InternalNameTableIsBounded) {
  // Indices run from 0 to kInternalNameSlots - 1; a negative or too-large index, or a
  // 256-character name, is refused with 0.
  ASSERT_EQ(SetInternalIpName(0, "first.example"), 1);
  ASSERT_EQ(SetInternalIpName(kInternalNameSlots - 1, "last.example"), 1);
  EXPECT_EQ(SetInternalIpName(-1, "x"), 0);
  EXPECT_EQ(SetInternalIpName(kInternalNameSlots, "x"), 0);
  EXPECT_EQ(SetInternalIpName(0, std::string(256, 'n').c_str()), 0);

  struct Case {
    const char* address;
    const char* name;  // null: no name
  } cases[] = {
      {"224.0.0.1", "first.example"}, {"224.0.1.0", "last.example"}, {"224.0.0.2", nullptr},
      {"224.0.0.0", nullptr},         {"224.0.1.1", nullptr},        {"224.255.255.255", nullptr},
      {"10.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
    char name[kProxyFieldSize] = {};
    EXPECT_EQ(internal_ip_name(a.s_addr, name, sizeof name), c.name != nullptr) << c.address;
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // The table is process-wide, so it is emptied for the tests that follow.
  ClearInternalIpNames();
}

TEST(ProxyChainPieces, ProxyServerTakesParsedAddressesAndGivenCredentialsOnly) {
  // Starts with no server set, which GetProxyServer reports as false.
  ClearProxyServer();
  ProxyRecord r{};
  EXPECT_FALSE(GetProxyServer(&r));
  ASSERT_EQ(SetProxyServer("127.0.0.1", 1080, "velusr", "pw-0123456789"), 1);
  ASSERT_TRUE(GetProxyServer(&r));
  EXPECT_EQ(r.address, Loopback());
  EXPECT_EQ(r.port, htons(1080));
  // A server set this way is taken as SOCKS5 and usable.
  EXPECT_EQ(r.type, kProxySocks5);
  EXPECT_EQ(r.state, kProxyUsable);
  EXPECT_STREQ(r.user, "velusr");
  EXPECT_STREQ(r.password, "pw-0123456789");

  // Refused set-ups leave the record as it was.
  const char* bad[] = {"bogus", "", "1.2.3", "1.2.3.4.5", " 127.0.0.1", "127.0.0.1x", "::1"};
  // Only a whole dotted-quad IPv4 text is accepted; names, empty text, too few or too many parts,
  // spaces, trailing characters and IPv6 are refused.
  for (const char* text : bad) {
    EXPECT_EQ(SetProxyServer(text, 1080, "u", "p"), 0) << text;
  }
  EXPECT_EQ(SetProxyServer(nullptr, 1080, "u", "p"), 0);
  // Port 0 and ports above 65535 are refused, and so is a user name too long for its field.
  EXPECT_EQ(SetProxyServer("127.0.0.1", 0, "u", "p"), 0);
  EXPECT_EQ(SetProxyServer("127.0.0.1", 65536, "u", "p"), 0);
  EXPECT_EQ(SetProxyServer("127.0.0.1", 1080, std::string(256, 'u').c_str(), "p"), 0);
  // The first record is still there after every refusal.
  ASSERT_TRUE(GetProxyServer(&r));
  EXPECT_STREQ(r.user, "velusr");
  EXPECT_EQ(r.port, htons(1080));

  // No credentials given: none are sent, there are no values of the program's own.
  ASSERT_EQ(SetProxyServer("10.1.2.3", 3128, nullptr, nullptr), 1);
  ASSERT_TRUE(GetProxyServer(&r));
  EXPECT_STREQ(r.user, "");
  EXPECT_STREQ(r.password, "");
  ClearProxyServer();
}

TEST(ProxyChainPieces, SharedProxyIsReadWholeWhileAnotherThreadSetsIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // The writer alternates two complete records, and the reader counts any record whose port, user
  // and password do not all belong to one of them.
  std::thread writer([&stop, &writes] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        SetProxyServer("10.0.0.1", 1111, "aaaaaa", "aaaaaaaaaaaa");
      } else {
        SetProxyServer("10.0.0.2", 2222, "bbbbbb", "bbbbbbbbbbbb");
      }
      writes.fetch_add(1);
    }
  });
  // Reads while the writer is known to be at work, until it has written a good many times.
  while (writes.load() == 0) std::this_thread::yield();
  int mixed = 0;
  int reads = 0;
  // Reading continues until the writer has written 2000 times and 2000 reads are done, so the two
  // overlap for many rounds whichever runs faster.
  while (writes.load() < 2000 || reads < 2000) {
    ProxyRecord r{};
    ASSERT_TRUE(GetProxyServer(&r));
    ++reads;
    const bool a = r.port == htons(1111) && std::string(r.user) == "aaaaaa" &&
                   std::string(r.password) == "aaaaaaaaaaaa";
    const bool b = r.port == htons(2222) && std::string(r.user) == "bbbbbb" &&
                   std::string(r.password) == "bbbbbbbbbbbb";
    if (!a && !b) ++mixed;
  }
  // stop is set only after the reader has finished, so the writer stays busy through every read.
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  ClearProxyServer();
}

TEST(ProxyChainPieces, UnknownChainTypeConnectsNothingAndSaysSo) {
  std::vector<ProxyRecord> list{Proxy(kProxyHttp, 1)};
  int fd = 123;
  errno = 0;
  // Chain type 7 is none of the known types; the call fails with EINVAL and still sets fd, which
  // was 123, to -1.
  EXPECT_EQ(connect_proxy_chain(&fd, Loopback(), htons(80), list.data(), 1, 7, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fd, -1);
}

// ---- chains through real proxies ----

TEST_F(ProxyChainTest, StrictChainsOfTwoAndThreeHops) {
  REQUIRE_PEERS();
  const int http = Tinyproxy();
  const int socks4 = Stub({"socks4"});
  const int socks5 = Stub({"socks5"});
  ASSERT_GT(http, 0);
  ASSERT_GT(socks4, 0);
  ASSERT_GT(socks5, 0);

  std::vector<ProxyRecord> two{Proxy(kProxyHttp, http), Proxy(kProxySocks4, socks4)};
  int fd = -1;
  // A strict chain uses every proxy in list order, and its log line names each hop, then the
  // target, then the result.
  ASSERT_EQ(Chain(two, kChainStrict, 0, &fd), 0);
  ExpectTunnel(fd);

  std::vector<ProxyRecord> three{Proxy(kProxySocks4, socks4), Proxy(kProxySocks5, socks5),
                                 Proxy(kProxyHttp, http)};
  ASSERT_EQ(Chain(three, kChainStrict, 0, &fd), 0);
  ExpectTunnel(fd);

  const std::string log = Log();
  EXPECT_NE(log.find("[socks] Strict chain  ...  " + Hop(http) + "  ...  " + Hop(socks4) +
                     "  ...  " + Hop(targetPort) + "  ...  OK\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[socks] Strict chain  ...  " + Hop(socks4) + "  ...  " + Hop(socks5) +
                     "  ...  " + Hop(http) + "  ...  " + Hop(targetPort) + "  ...  OK\n"),
            std::string::npos)
      << log;
}

TEST_F(ProxyChainTest, StrictChainFailsOnADeadProxyWithoutLeavingADescriptor) {
  REQUIRE_PEERS();
  const int socks4 = Stub({"socks4"});
  ASSERT_GT(socks4, 0);
  DeadPort dead;
  ASSERT_GT(dead.port(), 0);
  // Writing once opens the log file, so its descriptor is already counted in before, and any leak
  // shows as a difference.
  LogToFile(kProxyLogFile, "\n");  // the log file is open from here on
  const int before = testutil::CountOpenFds();

  // Both orders are tried: with the dead proxy first, the first connect fails and is logged as
  // timeout; with it second, the SOCKS4 stub refuses the tunnel to it, which is logged as denied.
  for (bool deadFirst : {true, false}) {
    std::vector<ProxyRecord> list{Proxy(kProxySocks4, socks4), Proxy(kProxySocks4, dead.port())};
    if (deadFirst) std::swap(list[0], list[1]);
    int fd = -1;
    errno = 0;
    EXPECT_EQ(Chain(list, kChainStrict, 0, &fd), -1) << deadFirst;
    // In both orders the error is ETIMEDOUT, whether the dead port was reached directly or refused
    // through the stub.
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(fd, -1);
    // A failed chain marks every proxy usable again.
    EXPECT_EQ(list[0].state, kProxyUsable);
    EXPECT_EQ(list[1].state, kProxyUsable);
  }
  // Every descriptor opened by the two failed chains has been closed.
  EXPECT_EQ(testutil::CountOpenFds(), before);
  const std::string log = Log();
  EXPECT_NE(log.find("[socks] Strict chain  ...  " + Hop(dead.port()) + "  ...  timeout\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Hop(dead.port()) + " <--denied\n"), std::string::npos) << log;
}

TEST_F(ProxyChainTest, DynamicChainsSkipADeadProxy) {
  REQUIRE_PEERS();
  const int http = Tinyproxy();
  const int socks4 = Stub({"socks4"});
  const int socks5 = Stub({"socks5"});
  ASSERT_GT(http, 0);
  ASSERT_GT(socks4, 0);
  ASSERT_GT(socks5, 0);
  DeadPort dead;

  std::vector<ProxyRecord> two{Proxy(kProxySocks5, socks5), Proxy(kProxyHttp, http)};
  int fd = -1;
  // A dynamic chain goes through the proxies in order and leaves out any it cannot use.
  ASSERT_EQ(Chain(two, kChainDynamic, 0, &fd), 0);
  ExpectTunnel(fd);

  std::vector<ProxyRecord> three{Proxy(kProxyHttp, http), Proxy(kProxySocks4, socks4),
                                 Proxy(kProxySocks5, socks5)};
  ASSERT_EQ(Chain(three, kChainDynamic, 0, &fd), 0);
  ExpectTunnel(fd);

  // A dead proxy first, and one in the middle: the chain is built without them.
  std::vector<ProxyRecord> holes{Proxy(kProxySocks4, dead.port()), Proxy(kProxySocks4, socks4),
                                 Proxy(kProxyHttp, dead.port()), Proxy(kProxyHttp, http)};
  // The first attempt fails at the dead first proxy; the second reaches SOCKS4 but is denied the
  // tunnel to the dead HTTP proxy; the third goes through SOCKS4, then HTTP, then to the target.
  ASSERT_EQ(Chain(holes, kChainDynamic, 0, &fd), 0);
  ExpectTunnel(fd);
  // A failed connect marks a proxy down, a refused tunnel marks it blocked, and each proxy in the
  // finished chain is left busy.
  EXPECT_EQ(holes[0].state, kProxyDown);
  EXPECT_EQ(holes[1].state, kProxyBusy);
  EXPECT_EQ(holes[2].state, kProxyBlocked);  // the SOCKS4 stub refused the tunnel to it
  EXPECT_EQ(holes[3].state, kProxyBusy);

  const std::string log = Log();
  EXPECT_NE(log.find("[socks] Dynamic chain  ...  " + Hop(dead.port()) + "  ...  timeout\n" +
                     "[socks] Dynamic chain  ...  " + Hop(socks4) + "  ...  " + Hop(dead.port()) +
                     " <--denied\n" + "[socks] Dynamic chain  ...  " + Hop(socks4) + "  ...  " +
                     Hop(http) + "  ...  " + Hop(targetPort) + "  ...  OK\n"),
            std::string::npos)
      << log;
}

TEST_F(ProxyChainTest, DynamicChainWithoutAnyLiveProxyNeedsMore) {
  // No peers are needed here, since neither proxy is ever reached.
  DeadPort dead;
  std::vector<ProxyRecord> list{Proxy(kProxyHttp, dead.port()), Proxy(kProxySocks5, dead.port())};
  int fd = -1;
  // With no proxy reachable, the dynamic chain fails with ETIMEDOUT and logs that more proxies are
  // needed.
  EXPECT_EQ(Chain(list, kChainDynamic, 0, &fd), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(Log().find("\n!!!need more proxies!!!\n"), std::string::npos);
}

TEST_F(ProxyChainTest, RandomChainsFollowTheDrawnOrder) {
  REQUIRE_PEERS();
  const int http = Tinyproxy();
  const int socks4 = Stub({"socks4"});
  const int socks5 = Stub({"socks5"});
  ASSERT_GT(http, 0);
  ASSERT_GT(socks4, 0);
  ASSERT_GT(socks5, 0);
  // Draws come from a queue, and the source returns false once the queue is empty.
  std::deque<uint32_t> draws;
  SetProxyRandomSource([&draws](uint32_t* v) {
    if (draws.empty()) return false;
    *v = draws.front();
    draws.pop_front();
    return true;
  });

  std::vector<ProxyRecord> list{Proxy(kProxyHttp, http), Proxy(kProxySocks4, socks4),
                                Proxy(kProxySocks5, socks5)};
  // Two hops: 2 (SOCKS5), then 2 again (busy, drawn again), then 0 (HTTP).
  draws = {2, 5, 3};
  int fd = -1;
  // The length argument sets the number of hops a random chain takes.
  ASSERT_EQ(Chain(list, kChainRandom, 2, &fd), 0);
  ExpectTunnel(fd);
  // An empty queue shows that exactly the listed draws were used.
  EXPECT_TRUE(draws.empty());

  // Three hops: 1 (SOCKS4), 0 (HTTP), 2 (SOCKS5).
  draws = {1, 0, 2};
  ASSERT_EQ(Chain(list, kChainRandom, 3, &fd), 0);
  ExpectTunnel(fd);
  EXPECT_TRUE(draws.empty());

  const std::string log = Log();
  EXPECT_NE(log.find("[socks] Random chain  ...  " + Hop(socks5) + "  ...  " + Hop(http) +
                     "  ...  " + Hop(targetPort) + "  ...  OK\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[socks] Random chain  ...  " + Hop(socks4) + "  ...  " + Hop(http) +
                     "  ...  " + Hop(socks5) + "  ...  " + Hop(targetPort) + "  ...  OK\n"),
            std::string::npos)
      << log;
}

TEST_F(ProxyChainTest, RandomChainRebuildsAfterAFailedStepAndNeedsEnoughProxies) {
  REQUIRE_PEERS();
  const int socks4 = Stub({"socks4"});
  const int http = Tinyproxy();
  ASSERT_GT(socks4, 0);
  ASSERT_GT(http, 0);
  DeadPort dead;
  std::deque<uint32_t> draws;
  SetProxyRandomSource([&draws](uint32_t* v) {
    if (draws.empty()) return false;
    *v = draws.front();
    draws.pop_front();
    return true;
  });

  // SOCKS4 then the dead one (refused, blocked); again: SOCKS4 then HTTP.
  std::vector<ProxyRecord> list{Proxy(kProxySocks4, socks4), Proxy(kProxySocks4, dead.port()),
                                Proxy(kProxyHttp, http)};
  // Each draw is taken modulo 3, so 0, 1, 0 and 2 pick the proxies at those indices.
  draws = {0, 1, 0, 2};
  int fd = -1;
  ASSERT_EQ(Chain(list, kChainRandom, 2, &fd), 0);
  ExpectTunnel(fd);
  EXPECT_EQ(list[1].state, kProxyBlocked);

  // One usable proxy for a chain of two.
  std::vector<ProxyRecord> one{Proxy(kProxySocks4, socks4), Proxy(kProxySocks4, dead.port())};
  // With the second record down, only one proxy is usable, fewer than the two hops asked for, so
  // the chain fails with ETIMEDOUT.
  one[1].state = kProxyDown;
  errno = 0;
  EXPECT_EQ(Chain(one, kChainRandom, 2, &fd), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(Log().find("\n!!!need more proxies!!!\n"), std::string::npos);
}

// ---- single tunnels: answers that refuse or break ----

struct TunnelCase {
  const char* name;
  int type;
  std::vector<std::string> stub;
  // The value chain_step must return: 5 where the proxy refuses, 2 where the exchange breaks or
  // stops.
  int result;
  // The text the proxy log must end with.
  const char* logTail;
};

TEST_F(ProxyChainTest, TunnelAnswersGiveTheirResults) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 missing";
  const TunnelCase cases[] = {
      {"socks4 refused", kProxySocks4, {"socks4", "--refuse"}, 5, " <--denied\n"},
      {"socks5 no-auth method",
       kProxySocks5,
       {"socks5", "--method", "0"},
       2,
       " <--socket error or timeout!\n"},
      {"socks5 no method", kProxySocks5, {"socks5", "--method", "255"}, 5, " <--denied\n"},
      {"socks5 wrong password",
       kProxySocks5,
       {"socks5", "--user", "velusr", "--password", "other"},
       5,
       " <--denied\n"},
      {"socks5 connect failed",
       kProxySocks5,
       {"socks5", "--fail-connect"},
       2,
       " <--socket error or timeout!\n"},
      {"http 403",
       kProxyHttp,
       {"http", "--answer", "HTTP/1.0 403 Forbidden\\r\\n\\r\\n"},
       5,
       " <--denied\n"},
      {"http shorter than a status line",
       kProxyHttp,
       {"http", "--answer", "\\r\\n\\r\\n"},
       5,
       " <--denied\n"},
      {"http header without end", kProxyHttp, {"http", "--flood"}, 5, " <--denied\n"},
      {"http closed early",
       kProxyHttp,
       {"http", "--answer", "HTTP/1.0 200"},
       2,
       " <--socket error or timeout!\n"},
      {"http 407", kProxyHttp, {"http", "--require-auth", "velusr:secret"}, 5, " <--denied\n"},
  };
  for (const TunnelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh stub started with that case's arguments.
    const int port = Stub(c.stub);
    ASSERT_GT(port, 0);
    ProxyRecord from = Proxy(c.type, port, "velusr", "pw");
    int fd = -1;
    // start_chain connects to the first proxy, and its label is the chain name the log line begins
    // with.
    ASSERT_EQ(start_chain(&fd, &from, "Strict chain"), 0);
    ProxyRecord to = Proxy(kProxyHttp, targetPort);
    // chain_step asks that proxy for a tunnel to the target, which is given as an HTTP record at
    // the target port.
    EXPECT_EQ(chain_step(&fd, &from, &to), c.result);
    // Either kind of failure closes the descriptor and sets it to -1.
    EXPECT_EQ(fd, -1);
    // A refusal (5) marks the next hop blocked, and any other failure marks it down.
    EXPECT_EQ(to.state, c.result == 5 ? kProxyBlocked : kProxyDown);
    const std::string log = Log();
    EXPECT_EQ(log.substr(log.size() - strlen(c.logTail)), c.logTail);
  }
}

TEST_F(ProxyChainTest, Socks5BoundAddressOfEveryTypeIsRead) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 missing";
  // 1, 3 and 4 are the SOCKS5 address types for IPv4, a domain name and IPv6, so each reply
  // carries a bound address of a different length.
  for (const char* type : {"1", "3", "4"}) {
    SCOPED_TRACE(type);
    const int port = Stub({"socks5", "--reply-type", type});
    ASSERT_GT(port, 0);
    std::vector<ProxyRecord> list{Proxy(kProxySocks5, port)};
    int fd = -1;
    ASSERT_EQ(Chain(list, kChainStrict, 0, &fd), 0);
    ExpectTunnel(fd);  // nothing of the bound address is left in front of the tunnel's bytes
  }
}

TEST_F(ProxyChainTest, InternalAddressesAskTheProxyForTheName) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 missing";
  ASSERT_EQ(SetInternalIpName(4, "localhost"), 1);
  in_addr internal{};
  inet_pton(AF_INET, "224.0.0.5", &internal);
  const uint16_t port = htons(static_cast<uint16_t>(targetPort));

  const int s4 = Stub({"socks4"});
  PeerProcess& socks4 = LastStub();
  const int s5 = Stub({"socks5"});
  PeerProcess& socks5 = LastStub();
  const int h = Stub({"http"});
  PeerProcess& http = LastStub();
  ASSERT_GT(s4, 0);
  ASSERT_GT(s5, 0);
  ASSERT_GT(h, 0);

  std::vector<ProxyRecord> list{Proxy(kProxySocks4, s4)};
  int fd = -1;
  ASSERT_EQ(connect_proxy_chain(&fd, internal.s_addr, port, list.data(), 1, kChainStrict, 0), 0);
  ExpectTunnel(fd);
  Json::Value e = NextEvent(socks4);
  EXPECT_EQ(e["address"].asString(), "0.0.0.1");
  EXPECT_EQ(e["name"].asString(), "localhost");
  EXPECT_EQ(e["user"].asString(), "");

  list = {Proxy(kProxySocks5, s5, "velusr", "pw")};
  ASSERT_EQ(connect_proxy_chain(&fd, internal.s_addr, port, list.data(), 1, kChainStrict, 0), 0);
  ExpectTunnel(fd);
  // The first two SOCKS5 events are skipped; the third is the connect request, which carries the
  // name with address type 3.
  NextEvent(socks5);
  NextEvent(socks5);
  e = NextEvent(socks5);
  EXPECT_EQ(e["type"].asInt(), 3);
  EXPECT_EQ(e["host"].asString(), "localhost");

  list = {Proxy(kProxyHttp, h)};
  ASSERT_EQ(connect_proxy_chain(&fd, internal.s_addr, port, list.data(), 1, kChainStrict, 0), 0);
  ExpectTunnel(fd);
  e = NextEvent(http);
  // The HTTP CONNECT line names the host instead of the address, and since the record has no
  // credentials, no header is sent.
  EXPECT_EQ(e["request"].asString(),
            "CONNECT localhost:" + std::to_string(targetPort) + " HTTP/1.0");
  EXPECT_EQ(e["headers"].size(), 0u);

  // An internal address without a name is not asked for.
  inet_pton(AF_INET, "224.0.0.6", &internal);
  ASSERT_EQ(connect_proxy_chain(&fd, internal.s_addr, port, list.data(), 1, kChainStrict, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// ---- credentials ----

TEST_F(ProxyChainTest, CredentialsReachTheProxyButNeverTheLog) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 missing";
  const std::string user = "velusr";
  const std::string password = "Pw-3f9c1e77a";
  // The HTTP stub requires exactly this user and password, and the SOCKS5 stub checks the same
  // pair.
  const int h = Stub({"http", "--require-auth", user + ":" + password});
  PeerProcess& http = LastStub();
  const int s5 = Stub({"socks5", "--user", user, "--password", password});
  PeerProcess& socks5 = LastStub();
  ASSERT_GT(h, 0);
  ASSERT_GT(s5, 0);

  std::vector<ProxyRecord> list{Proxy(kProxyHttp, h, user, password)};
  int fd = -1;
  ASSERT_EQ(Chain(list, kChainStrict, 0, &fd), 0);
  ExpectTunnel(fd);
  const Json::Value e = NextEvent(http);
  ASSERT_EQ(e["headers"].size(), 1u);
  char encoded[64];
  const std::string pair = user + ":" + password;
  base64_encode_text(reinterpret_cast<const unsigned char*>(pair.data()),
                     static_cast<int>(pair.size()), encoded, sizeof encoded);
  // The header is "Proxy-Authorization: Basic" followed by the Base64 of "user:password", computed
  // here with the same encoder.
  EXPECT_EQ(e["headers"][0].asString(), std::string("Proxy-Authorization: Basic ") + encoded);

  // The process-wide proxy (SOCKS5) through the socket class.
  ASSERT_EQ(SetProxyServer("127.0.0.1", s5, user.c_str(), password.c_str()), 1);
  CTcpSock6 sock;
  // The socket is set to go through the process-wide proxy set just above.
  sock.SetProxy(true, false);
  ASSERT_GT(sock.Open("127.0.0.1", targetPort, 5, 8192, 8192), 0);
  NextEvent(socks5);
  // The second SOCKS5 event is the user and password exchange, which the stub granted.
  const Json::Value auth = NextEvent(socks5);
  EXPECT_EQ(auth["user"].asString(), user);
  EXPECT_EQ(auth["password"].asString(), password);
  EXPECT_TRUE(auth["granted"].asBool());
  // A dup is passed because ExpectTunnel closes whatever it gets, and the socket must keep its own
  // descriptor.
  ExpectTunnel(dup(sock.GetSocket()));

  const std::string log = Log();
  EXPECT_NE(log.find("  ...  OK\n"), std::string::npos);
  // The log holds a success line but contains neither the password, its Base64 form nor the user
  // name.
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find(encoded), std::string::npos) << log;
  EXPECT_EQ(log.find(user), std::string::npos) << log;
}

TEST_F(ProxyChainTest, SocketOpenGoesThroughTheProxyOnlyWhereSetUp) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 missing";
  const int s5 = Stub({"socks5"});
  PeerProcess& socks5 = LastStub();
  ASSERT_GT(s5, 0);
  ASSERT_EQ(SetProxyServer("127.0.0.1", s5, nullptr, nullptr), 1);
  // An unparsable address does not replace the proxy that is set.
  EXPECT_EQ(SetProxyServer("proxy.invalid", s5, nullptr, nullptr), 0);

  CTcpSock6 sock;
  sock.SetProxy(true, false);
  // A host name, not an address, is given here.
  ASSERT_GT(sock.Open("localhost", targetPort, 5, 8192, 8192), 0);
  NextEvent(socks5);
  const Json::Value auth = NextEvent(socks5);
  EXPECT_EQ(auth["user"].asString(), "");  // no credentials of the program's own
  EXPECT_EQ(auth["password"].asString(), "");
  ExpectTunnel(dup(sock.GetSocket()));
  // Open again on an open socket: the same descriptor.
  EXPECT_EQ(ConnectViaProxy(sock, "127.0.0.1", targetPort), sock.GetSocket());

  // Without a proxy the proxy path fails and nothing is connected.
  ClearProxyServer();
  CTcpSock6 other;
  other.SetProxy(true, false);
  // With the server cleared, Open through the proxy returns zero or less and the socket stays
  // closed.
  EXPECT_LE(other.Open("127.0.0.1", targetPort, 5, 8192, 8192), 0);
  EXPECT_FALSE(other.IsOpen());
}

// ---- packaged proxies' refusals ----

TEST_F(ProxyChainTest, TinyproxyRefusalIsDenied) {
  REQUIRE_PEERS();
  // Only port 1 may be tunnelled to: the CONNECT to the target gets 403.
  const int http = Tinyproxy("ConnectPort 1\n");
  ASSERT_GT(http, 0);
  std::vector<ProxyRecord> list{Proxy(kProxyHttp, http)};
  int fd = -1;
  errno = 0;
  EXPECT_EQ(Chain(list, kChainStrict, 0, &fd), -1);
  // Tinyproxy's 403 ends as ECONNREFUSED, and the log's last 11 bytes are " <--denied\n".
  EXPECT_EQ(errno, ECONNREFUSED);
  const std::string log = Log();
  EXPECT_EQ(log.substr(log.size() - 11), " <--denied\n") << log;
}

TEST_F(ProxyChainTest, MicrosocksWithPasswordOnlyRefusesTheOfferedMethod) {
  if (!testutil::ProgramInstalled("/usr/bin/microsocks")) {
    GTEST_SKIP() << "microsocks missing (scripts/deps installs it)";
  }
  ProxyProcess proc;
  // microsocks requires this user and password.
  const int port = testutil::StartMicrosocks(proc, "velusr", "Pw-3f9c1e77a");
  ASSERT_GT(port, 0);
  std::vector<ProxyRecord> list{Proxy(kProxySocks5, port, "velusr", "Pw-3f9c1e77a")};
  int fd = -1;
  // A refusal at method selection gives the same ECONNREFUSED and denied log ending as any other
  // refusal.
  EXPECT_EQ(Chain(list, kChainStrict, 0, &fd), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  const std::string log = Log();
  EXPECT_EQ(log.substr(log.size() - 11), " <--denied\n") << log;
}

}  // namespace
