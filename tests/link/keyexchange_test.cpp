// The link's older key exchange (RSA, then RC4) and CQorSSL's key presentation against a Python
// peer (tests/stubs/kexpeer.py, python3-cryptography with RC4 through its ARC4 algorithm), over
// real loopback connections; raw socket pairs for the malformed answers.
#include "keyexchange.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorssl.h"
#include "runtime/scratch_dir.h"
#include "testutil/linkvalues.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"
#include "vlog.h"

using testutil::Fd;
using testutil::PeerProcess;

namespace {

// Built from the source directory fixed at compile time, so the script is found whatever the test
// binary's working directory is.
std::string KexPeerPath() { return std::string(VELMAR_SOURCE_DIR) + "/tests/stubs/kexpeer.py"; }

// Parse errors are dropped: a line that is not JSON gives a value whose fields read as empty
// strings and zeros, so the expectations on them fail instead.
Json::Value Parse(const std::string& line) {
  Json::Value event;
  std::istringstream in(line);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &event, &errors);
  return event;
}

// The next event of the peer that is not a port line.
Json::Value NextEvent(PeerProcess& peer) {
  std::string line;
  // When ReadLine fails, as after the peer's output has ended, the event is a null value and every
  // field read from it is empty.
  return peer.ReadLine(&line) ? Parse(line) : Json::Value();
}

int ListenerPort(STcpSSL& listener) {
  if (listener.Open(0, "127.0.0.1") <= 0) return -1;
  char text[64];
  int port = 0;
  return listener.GetSockName(text, sizeof text, &port) == 0 ? port : -1;
}

// A CTcpSSL on one end of a loopback pair.
struct RawLink {
  // The link takes the first descriptor through release(); far keeps the other end and closes it
  // with the RawLink. Tests write the peer's answers into far and read back what the link sent.
  RawLink() {
    auto pair = testutil::TcpPair();
    far = std::move(pair.second);
    link.SetSocket(pair.first.release());
  }
  CTcpSSL link;
  Fd far;
};

// Four bytes in network order, the form these tests feed the link for lengths and magic values;
// Be32(0x01020304) comes back from SendHelloGetMagic as 0x01020304.
std::string Be32(uint32_t v) {
  const uint32_t net = HostToNet32(v);
  return std::string(reinterpret_cast<const char*>(&net), 4);
}

class KeyExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
    FreeCipherKeys();  // RC4 carries the bytes only in a process without AES schedules
    // A fresh random banner per test; hellos carry it, and a peer started with another banner is
    // refused, as ClientRefusesAHelloWithAnotherBanner shows.
    banner = testutil::RandomText(kLinkBannerSize);
    ASSERT_EQ(SetLinkBanner(banner.c_str()), 1);
  }
  // Freeing the schedules again keeps the AES keys that one test installs from reaching the next,
  // whose bytes must go through RC4.
  void TearDown() override { FreeCipherKeys(); }

  // The peer runs as python, the script path, then the given arguments; false when the program
  // could not be started.
  bool Start(PeerProcess& peer, std::vector<std::string> args) {
    std::vector<std::string> argv{testutil::kPython, KexPeerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer.StartProgram(argv);
  }

  // Text through RC4 both ways: sent by the link, then the peer's reply.
  void ExpectRc4BothWays(CTcpSSL& link, PeerProcess& peer) {
    const std::string out = "link to peer, any length";
    // The whole text must go out in one Send; its 24 bytes are what kRc4Phase's --expect tells the
    // peer to wait for.
    ASSERT_EQ(link.Send(out.data(), static_cast<int>(out.size()), 0), static_cast<int>(out.size()));
    Json::Value e = NextEvent(peer);
    ASSERT_EQ(e["event"].asString(), "received") << e;
    EXPECT_EQ(e["plain"].asString(), testutil::Hex(out));
    // The sealed bytes differing from the plain ones shows the text crossed the connection
    // enciphered, not in the clear.
    EXPECT_NE(e["sealed"].asString(), testutil::Hex(out));
    char in[13] = {};
    // Exactly the 13 bytes of the peer's --reply, deciphered by the link's RC4 state for the
    // receiving direction.
    ASSERT_EQ(link.Recv(in, 13, 0), 13);
    EXPECT_EQ(std::string(in, 13), "peer to link.");
  }

  std::string banner;
};

// The peer waits for 24 bytes, the length of the text ExpectRc4BothWays sends, then answers with
// the 13 bytes that function expects; the numbers and texts here and there must change together.
const std::vector<std::string> kRc4Phase{"--expect", "24", "--reply", "peer to link."};

// ---- the connecting end (ExchangeKeysClient) against a key holder ----

struct HolderCase {
  // The peer's name for the padding and the OpenSSL constant handed to the link; both must name
  // one scheme or the session key will not decipher.
  const char* padding;
  int opensslPadding;
  const char* bits;
};

TEST_F(KeyExchangeTest, ClientKeysRc4WithThePeersPublicKey) {
  // Each padding is tried with a different key size: PKCS#1 v1.5 at 1024 bits, OAEP at 2048.
  const HolderCase cases[] = {{"pkcs1", RSA_PKCS1_PADDING, "1024"},
                              {"oaep", RSA_PKCS1_OAEP_PADDING, "2048"}};
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.padding);
    PeerProcess peer;
    std::vector<std::string> args{"holder", "--banner", banner,      "--role", "mgr-7",
                                  "--bits", c.bits,     "--padding", c.padding};
    args.insert(args.end(), kRc4Phase.begin(), kRc4Phase.end());
    ASSERT_TRUE(Start(peer, args));
    const int port = peer.ReadPort();
    ASSERT_GT(port, 0);
    CTcpSSL link("127.0.0.1", port);
    ASSERT_TRUE(link.IsOpen());
    ASSERT_EQ(ExchangeKeysClient(link, c.opensslPadding), 1);
    EXPECT_TRUE(link.HasSessionKey());
    Json::Value e = NextEvent(peer);
    // The peer first reports the magic value of the exchange, which must be kFrameMagic.
    EXPECT_EQ(e["value"].asInt64(), kFrameMagic);
    e = NextEvent(peer);
    ASSERT_EQ(e["event"].asString(), "session") << e;
    // The DER length the peer measured for its public key must match what the link recorded on
    // receiving it.
    EXPECT_EQ(e["der_len"].asInt(), link.GetRsaKeyLength());
    // min(100, DER length - 42) bytes key RC4.
    const int n = std::min(100, link.GetRsaKeyLength() - 42);
    // The peer reports the key in hex, two characters a byte; for a DER length of 140, n is
    // min(100, 98) = 98 and the text 196 characters, while any DER length of 142 or more gives 100
    // bytes.
    EXPECT_EQ(e["key"].asString().size(), static_cast<size_t>(2 * n));
    ExpectRc4BothWays(link, peer);
  }
}

TEST_F(KeyExchangeTest, ClientRefusesAKeyBelow1024Bits) {
  PeerProcess peer;
  ASSERT_TRUE(Start(peer, {"holder", "--banner", banner, "--bits", "512"}));
  const int port = peer.ReadPort();
  ASSERT_GT(port, 0);
  CTcpSSL link("127.0.0.1", port);
  ASSERT_TRUE(link.IsOpen());
  // A 512-bit key from the peer makes the client give up: result 0, no session key, the connection
  // closed.
  EXPECT_EQ(ExchangeKeysClient(link, RSA_PKCS1_PADDING), 0);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.HasSessionKey());
  NextEvent(peer);  // the magic
  // The peer's next event after the magic is the close made by the link.
  EXPECT_EQ(NextEvent(peer)["event"].asString(), "closed");
}

TEST_F(KeyExchangeTest, ClientRefusesAHelloWithAnotherBanner) {
  PeerProcess peer;
  // The holder greets with a banner that differs from the one set in SetUp.
  ASSERT_TRUE(Start(peer, {"holder", "--banner", testutil::RandomText(kLinkBannerSize)}));
  const int port = peer.ReadPort();
  ASSERT_GT(port, 0);
  CTcpSSL link("127.0.0.1", port);
  // RecvPublicKey refuses the hello before taking any key: it returns null, closes the link and
  // leaves no RSA key stored.
  EXPECT_EQ(RecvPublicKey(link), nullptr);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(link.GetRsaKey(), nullptr);
}

// ---- the key holder (ExchangeKeysServer) against a connecting peer ----

TEST_F(KeyExchangeTest, ServerKeysRc4WithTheListenersKey) {
  // The listener holds its own 1024-bit RSA key, which ExchangeKeysServer below uses for every
  // connection accepted from it.
  STcpSSL listener(1024);
  ASSERT_NE(listener.GetRsaKey(), nullptr);
  const int port = ListenerPort(listener);
  ASSERT_GT(port, 0);
  // With skipHello the peer is also given --skip-hello, the link sends no hello line, and the
  // peer's first event is the session.
  for (bool skipHello : {false, true}) {
    SCOPED_TRACE(skipHello);
    PeerProcess peer;
    std::vector<std::string> args{"taker",
                                  "--port",
                                  std::to_string(port),
                                  "--banner",
                                  banner,
                                  "--key",
                                  "00112233445566778899aabbccddeeff"};
    if (skipHello) args.push_back("--skip-hello");
    args.insert(args.end(), kRc4Phase.begin(), kRc4Phase.end());
    ASSERT_TRUE(Start(peer, args));
    const int fd = listener.Accept(nullptr, nullptr, 0);
    ASSERT_GT(fd, 0);
    CTcpSSL link;
    link.SetSocket(fd);
    ASSERT_EQ(
        ExchangeKeysServer(link, listener.GetRsaKey(), "v-role", skipHello, RSA_PKCS1_PADDING), 1);
    EXPECT_TRUE(link.HasSessionKey());
    Json::Value e = NextEvent(peer);
    if (!skipHello) {
      // The hello is the banner, a space, the role passed to ExchangeKeysServer, and CRLF.
      EXPECT_EQ(e["text"].asString(), banner + " v-role\r\n");
      e = NextEvent(peer);
    }
    ASSERT_EQ(e["event"].asString(), "session") << e;
    // The peer measured the key it received as 1024 bits, the listener's size.
    EXPECT_EQ(e["bits"].asInt(), 1024);
    EXPECT_EQ(e["der_len"].asInt(), link.GetRsaKeyLength());
    ExpectRc4BothWays(link, peer);
  }
}

TEST_F(KeyExchangeTest, ServerKeysNothingFromAFailedDecipher) {
  STcpSSL listener(1024);
  const int port = ListenerPort(listener);
  ASSERT_GT(port, 0);
  PeerProcess peer;
  ASSERT_TRUE(Start(peer, {"taker", "--port", std::to_string(port), "--banner", banner, "--garbage",
                           "--padding", "oaep"}));
  const int fd = listener.Accept(nullptr, nullptr, 0);
  ASSERT_GT(fd, 0);
  CTcpSSL link;
  link.SetSocket(fd);
  // A session key that does not decipher makes the exchange return 0, keys nothing and closes the
  // link.
  EXPECT_EQ(ExchangeKeysServer(link, listener.GetRsaKey(), "r", false, RSA_PKCS1_OAEP_PADDING), 0);
  EXPECT_FALSE(link.HasSessionKey());
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(KeyExchangeTest, ServerRefusesAKeyBelow1024Bits) {
  STcpSSL small(512);
  ASSERT_NE(small.GetRsaKey(), nullptr);
  RawLink raw;
  // Two seconds bound any wait on the link, since the far end writes nothing.
  raw.link.SetTimeout(2);
  EXPECT_EQ(ExchangeKeysServer(raw.link, small.GetRsaKey(), "r", true, RSA_PKCS1_PADDING), 0);
  EXPECT_FALSE(raw.link.IsOpen());
  // Refused before anything went out: the peer sees the link closed without a byte.
  EXPECT_EQ(testutil::ReadToEof(raw.far.get()), "");
}

// ---- a process that also holds the AES schedules ----

// There AES works on the bytes and its output replaces RC4's: after the exchange (either end, the
// AES handshake never ran) the link sends and receives AES-256-CBC under the link key, from a zero
// chaining value carried across both directions, as the peer deciphers and enciphers them.
TEST_F(KeyExchangeTest, AesCarriesTheBytesAfterTheExchangeWhenTheProcessHoldsItsSchedules) {
  const testutil::LinkValues values;
  // Giving the process its AES schedules under the link key is what makes AES take over from RC4
  // here; TearDown frees them again.
  ASSERT_EQ(InitCipherKeys(values.KeyBytes(), kLinkKeySize, banner.c_str()), 1);
  const std::string out = "32 bytes from the link to peer..";
  const std::string reply = "and 32 bytes back from the peer.";
  const std::vector<std::string> aesPhase{
      "--aes-key", testutil::Hex(values.key), "--expect", "32", "--reply", reply};
  STcpSSL listener(1024);
  const int port = ListenerPort(listener);
  ASSERT_GT(port, 0);
  // In the first run the peer holds the key and the link connects to it; in the second the peer
  // connects to the listener and the link holds the key.
  for (const bool linkConnects : {true, false}) {
    SCOPED_TRACE(linkConnects ? "the link connects" : "the link holds the key");
    PeerProcess peer;
    std::vector<std::string> args;
    if (linkConnects) {
      args = {"holder", "--banner", banner};
    } else {
      args = {"taker", "--port", std::to_string(port), "--banner", banner, "--skip-hello"};
    }
    args.insert(args.end(), aesPhase.begin(), aesPhase.end());
    ASSERT_TRUE(Start(peer, args));
    CTcpSSL link;
    if (linkConnects) {
      const int peerPort = peer.ReadPort();
      ASSERT_GT(peerPort, 0);
      ASSERT_GT(link.Open("127.0.0.1", peerPort, 5, 8192, 8192), 0);
      ASSERT_EQ(ExchangeKeysClient(link, RSA_PKCS1_PADDING), 1);
    } else {
      const int fd = listener.Accept(nullptr, nullptr, 0);
      ASSERT_GT(fd, 0);
      link.SetSocket(fd);
      // skipHello is true to match the taker's --skip-hello.
      ASSERT_EQ(ExchangeKeysServer(link, listener.GetRsaKey(), "r", true, RSA_PKCS1_PADDING), 1);
    }

    ASSERT_EQ(link.Send(out.data(), static_cast<int>(out.size()), 0), 32);
    Json::Value e = NextEvent(peer);
    while (e["event"] == "magic" || e["event"] == "session") e = NextEvent(peer);
    ASSERT_EQ(e["event"].asString(), "received") << e;
    EXPECT_EQ(e["plain"].asString(), testutil::Hex(out));
    EXPECT_EQ(e["sealed"].asString(),
              testutil::Hex(testutil::Cbc(values.key, std::string(16, '\0'), out, true)));
    char in[32] = {};
    ASSERT_EQ(link.Recv(in, 32, 0), 32);
    EXPECT_EQ(std::string(in, 32), reply);
  }
}

// ---- malformed answers on a raw pair ----

TEST_F(KeyExchangeTest, PublicKeyLengthOutsideTheRangeCloses) {
  // Zero, 4097 and the largest 32-bit value are each refused as a public key length.
  for (uint32_t len : {0u, 4097u, 0xffffffffu}) {
    SCOPED_TRACE(len);
    RawLink raw;
    // The far end answers with a hello block carrying the right banner, then the bad length.
    ASSERT_TRUE(testutil::WriteAll(raw.far.get(), testutil::Block(banner + " x\r\n") + Be32(len)));
    EXPECT_EQ(RecvPublicKey(raw.link), nullptr);
    EXPECT_FALSE(raw.link.IsOpen());
    // The link sent the magic before reading the length, and it stays readable on the far end
    // after the close.
    EXPECT_EQ(testutil::ReadN(raw.far.get(), 4), Be32(kFrameMagic));
  }
}

TEST_F(KeyExchangeTest, SendHelloGetMagicReadsTheAnswer) {
  struct Case {
    std::string answer;
    int result;
  } cases[] = {{Be32(kFrameMagic), 1}, {Be32(0x01020304), 0x01020304}, {"ab", 0}};
  for (const Case& c : cases) {
    RawLink raw;
    ASSERT_TRUE(testutil::WriteAll(raw.far.get(), c.answer));
    // Shutting the far end's write side turns the short answer into end of file instead of a wait
    // for more bytes.
    if (c.answer.size() < 4) shutdown(raw.far.get(), SHUT_WR);
    int answer = -7;
    EXPECT_EQ(SendHelloGetMagic(raw.link, "role", &answer), c.result);
    // Only the failed read, result 0, closes the link; a wrong magic leaves it open.
    EXPECT_EQ(raw.link.IsOpen(), c.result != 0);
    // Whatever the answer, the link first sent its hello as one block of kLinkBlockSize bytes.
    EXPECT_EQ(testutil::ReadN(raw.far.get(), kLinkBlockSize),
              testutil::Block(banner + " role\r\n"));
  }
}

TEST_F(KeyExchangeTest, ExchangeWithoutAKeyCloses) {
  RawLink raw;
  // A fresh link has no RSA key and no session data, so each step fails and closes its own link.
  EXPECT_EQ(SendPublicKey(raw.link, "r", true), nullptr);
  EXPECT_FALSE(raw.link.IsOpen());
  RawLink other;
  EXPECT_EQ(SendSessionKey(other.link, RSA_PKCS1_PADDING, nullptr, 0), 0);
  EXPECT_FALSE(other.link.IsOpen());
  RawLink third;
  EXPECT_EQ(RecvSessionKey(third.link, RSA_PKCS1_PADDING), 0);
  EXPECT_FALSE(third.link.IsOpen());
}

// RC4 in place against RFC 6229's first keystream block for the 40-bit key 0102030405; the two
// directions keep their own keystream positions.
TEST(KeyExchangeRc4, InPlaceRunsFollowTheKeystream) {
  CTcpSSL a;
  CTcpSSL b;
  const unsigned char key[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(a.SetSessionKey(key, 5), 1);
  ASSERT_EQ(b.SetSessionKey(key, 5), 1);
  // Enciphering sixteen zero bytes makes the output the keystream itself.
  std::string block(16, '\0');
  EXPECT_EQ(a.Rc4EncryptInPlace(block.data(), 16), 16);
  EXPECT_EQ(testutil::Hex(block), "b2396305f03dc027ccc3524a0a1118a8");
  // Eight bytes, then eight more: the same as one run of sixteen.
  std::string plain = "sixteen bytes!!!";
  std::string sealed = plain;
  // Deciphering in two runs of eight advances b's keystream as one run of sixteen would; c, fresh,
  // then enciphers with the same stream, and RC4's XOR undoes it.
  b.Rc4DecryptInPlace(sealed.data(), 8);
  b.Rc4DecryptInPlace(sealed.data() + 8, 8);
  CTcpSSL c;
  ASSERT_EQ(c.SetSessionKey(key, 5), 1);
  c.Rc4EncryptInPlace(sealed.data(), 16);
  EXPECT_EQ(sealed, plain);
  // Without a state nothing changes.
  CTcpSSL none;
  // The full length comes back even without a state.
  EXPECT_EQ(none.Rc4EncryptInPlace(plain.data(), 16), 16);
  EXPECT_EQ(plain, "sixteen bytes!!!");
}

// Keys RC4 with OpenSSL looking for its modules where there are none: 0 when that failed, left
// no RC4 state and said so in the session log.
int KeyWithoutLegacyProvider(const std::string& logDir) {
  // Pointing OPENSSL_MODULES at a directory that does not exist keeps OpenSSL from loading the
  // legacy provider that holds RC4.
  setenv("OPENSSL_MODULES", (logDir + "no-modules").c_str(), 1);
  CreateLogger("kex", "kex.log");
  GetLogger()->SetLogDir(logDir.c_str());
  CTcpSSL link;
  const unsigned char key[16] = {1, 2, 3};
  const int r = link.SetSessionKey(key, sizeof key);
  std::ifstream in(logDir + "agent_sess.log");
  std::stringstream log;
  log << in.rdbuf();
  const bool logged = log.str().find("SSL:RC4:UNAVAILABLE") != std::string::npos;
  // Exit code 0 only when keying returned 0, left no state and logged the refusal; any other mix
  // gives 1.
  return r == 0 && !link.HasSessionKey() && logged ? 0 : 1;
}

// RC4 lives in OpenSSL's legacy provider. Without it keying fails cleanly. Runs in a fresh
// process: the provider is loaded once per process.
TEST(KeyExchangeRc4, MissingLegacyProviderFailsCleanly) {
  // The threadsafe style starts the child by running the test binary again, so it runs in a
  // process where no provider has been loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string logDir = dir.path() + "/";
  // _exit passes the helper's result to the parent as the exit code without running this process's
  // exit handlers.
  EXPECT_EXIT(_exit(KeyWithoutLegacyProvider(logDir)), ::testing::ExitedWithCode(0), "");
}

// ---- CQorSSL ----

class QorTest : public KeyExchangeTest {
 protected:
  // Runs Authenticate against a peer started with args; the console text.
  std::string Authenticate(const std::vector<std::string>& args, CQorSSL& link, PeerProcess& peer) {
    std::vector<std::string> all{"qor"};
    all.insert(all.end(), args.begin(), args.end());
    if (!Start(peer, all)) return "";
    const int port = peer.ReadPort();
    if (port <= 0) return "";
    // The console lines go to stdout, which CaptureStdout collects until GetCapturedStdout.
    SetConsoleOutput(true);
    testing::internal::CaptureStdout();
    const int fd = link.Authenticate(key, sizeof key, "127.0.0.1", port, 5, 8192, 8192);
    std::string out = testing::internal::GetCapturedStdout();
    // EXPECT, not ASSERT, because ASSERT cannot be used in a helper that returns a value; a
    // failure is still recorded.
    EXPECT_GT(fd, 0);
    EXPECT_EQ(fd, link.GetSocket());
    EXPECT_TRUE(link.IsOpen());  // open whatever the server answered
    return out;
  }

  // 24 bytes: the peer reports 24 as the key length and 28 as the total.
  const unsigned char key[24] = {0xde, 0xad, 0xbe, 0xef, 1,  2,  3,  4,  5,  6,  7,  8,
                                 9,    10,   11,   12,   13, 14, 15, 16, 17, 18, 19, 20};
};

TEST_F(QorTest, PresentsTheKeyAndPrintsTheReply) {
  // Status 2 prints the server's text and then the failure; status 0 prints no text; an unexpected
  // server id gives its own failure line in place of the text.
  struct Case {
    std::vector<std::string> args;
    std::string console;
  } cases[] = {
      {{"--text", "welcome\n"}, "[CQorSSL] send authkey 36 byte\n[CQorSSL] welcome\n"},
      {{"--status", "2", "--text", "no\n"},
       "[CQorSSL] send authkey 36 byte\n[CQorSSL] no\n[CQorSSL] authenticate failed\n"},
      {{"--status", "0"}, "[CQorSSL] send authkey 36 byte\n[CQorSSL] authenticate failed\n"},
      {{"--server-id", "XXXX", "--text", "hi"},
       "[CQorSSL] send authkey 36 byte\n[CQorSSL] authenticate failed, server id is invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    CQorSSL link;
    PeerProcess peer;
    EXPECT_EQ(Authenticate(c.args, link, peer), c.console);
    const Json::Value e = NextEvent(peer);
    EXPECT_EQ(e["tag"].asString(), kQorClientTag);
    EXPECT_EQ(e["total"].asInt(), 28);
    EXPECT_EQ(e["length"].asInt(), 24);
    EXPECT_EQ(e["key"].asString(),
              testutil::Hex(std::string(reinterpret_cast<const char*>(key), sizeof key)));
  }
}

TEST_F(QorTest, LongReplyTextIsCutToItsBufferAndReadToItsEnd) {
  const std::string text(3000, 't');
  CQorSSL link;
  PeerProcess peer;
  const std::string out = Authenticate({"--text", text, "--trail", "NEXT"}, link, peer);
  // Only the first 1023 bytes of the 3000-byte text are printed, with no newline after them.
  EXPECT_EQ(out, "[CQorSSL] send authkey 36 byte\n[CQorSSL] " + text.substr(0, 1023));
  // The bytes behind the text are the next ones the link reads.
  char next[4] = {};
  // Reading through InetSocket's Recv gets the raw bytes, showing that the link took exactly the
  // reply's text and stopped before the trailer.
  ASSERT_EQ(link.InetSocket::Recv(next, 4, 0), 4);
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

TEST(QorOpen, FailedOpenGivesItsResult) {
  // Bound but never listening, the socket holds a loopback port on which connections are refused.
  Fd dead(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(dead.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(dead.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  CQorSSL link;
  const unsigned char key[4] = {1, 2, 3, 4};
  // A failed open makes Authenticate return its result, 0 or less, with the link closed.
  EXPECT_LE(link.Authenticate(key, 4, "127.0.0.1", ntohs(a.sin_port), 2, 8192, 8192), 0);
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
