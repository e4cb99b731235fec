/*
 * Tests the encrypted TCP link in both roles by comparing its bytes with an independent CBC and
 * hand-built frames. In the handshake, the client sends a plain 128-byte hello and the server
 * returns its version hello enciphered under a zero IV. The client echoes that block, and the
 * server then sends the client's hello enciphered the same way. The last 16 bytes of that fourth
 * block become the chaining value, and every later frame continues it, in either direction, on one
 * shared chain. The key schedules are process-wide: each fixture sets them up in SetUp and frees
 * them in TearDown.
 */
#include "tcpssl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "testutil/linkvalues.h"
#include "testutil/loopback.h"

using testutil::Block;
using testutil::Cbc;
using testutil::Fd;
using testutil::Hex;
using testutil::Unhex;

namespace {

// Both handshake blocks are enciphered from this all-zero IV; only frames after the handshake
// chain from earlier ciphertext.
const std::string kZeroIv(16, '\0');

// Big-endian 4-byte encoding: for example, 30 prints as "0000001e" and becomes the four bytes 00
// 00 00 1e.
std::string Be32(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  return Unhex(text);
}

// A plain frame written out independently of the frame code.
std::string PlainFrame(int code, int sub, int seq, const std::string& body) {
  // The header is eight 4-byte words (32 bytes); the body is zero-padded to a multiple of 128. A
  // 6-byte body gives used 38 and pad 90 (one 128-byte frame), and a 97-byte body gives used 129
  // and pad 127 (256 bytes).
  const size_t used = 32 + body.size();
  const size_t pad = used % 128 == 0 ? 0 : 128 - used % 128;
  return Be32(0x62382060) + Be32(0) + Be32(static_cast<uint32_t>(code)) +
         Be32(static_cast<uint32_t>(sub)) + Be32(static_cast<uint32_t>(body.size())) +
         Be32(static_cast<uint32_t>(pad)) + Be32(0) + Be32(static_cast<uint32_t>(seq)) + body +
         std::string(pad, '\0');
}

// In CBC, the last ciphertext block is the IV that the next message on the link must continue
// from.
std::string Last16(const std::string& s) { return s.substr(s.size() - 16); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns 1 only for a 32-byte key; SetUp aborts the test otherwise, so every LinkTest runs
    // with key schedules ready.
    ASSERT_EQ(InitCipherKeys(v.KeyBytes(), 32, v.banner.c_str()), 1);
    clientHello = Block(v.banner + " " + v.hello + "\r\n");
    serverHello = Block(v.banner + " " + v.version + "\r\n");
  }
  void TearDown() override { FreeCipherKeys(); }

  // The manager's side of a server handshake, done by hand; returns the chaining value after it.
  std::string RawServerHandshake(int fd) {
    EXPECT_EQ(Hex(testutil::ReadN(fd, 128)), Hex(clientHello));
    const std::string block2 = Cbc(v.key, kZeroIv, serverHello, true);
    EXPECT_TRUE(testutil::WriteAll(fd, block2));
    // The client must echo block 2 unchanged before block 4 is sent; each step waits on the
    // previous one, so the order cannot change.
    EXPECT_EQ(Hex(testutil::ReadN(fd, 128)), Hex(block2));
    const std::string block4 = Cbc(v.key, kZeroIv, clientHello, true);
    EXPECT_TRUE(testutil::WriteAll(fd, block4));
    return Last16(block4);
  }

  testutil::LinkValues v;
  std::string clientHello;
  std::string serverHello;
};

// ---- the agent as client, checked byte by byte against an independent CBC ----

TEST_F(LinkTest, ClientHandshakeAndFramesFollowOneChain) {
  int port = 0;
  Fd listener = testutil::Listen(AF_INET, 1, &port);
  // The agent runs on its own thread because its handshake blocks until the manager side below
  // answers. Each early return names the step that failed, so the final check shows where the run
  // stopped.
  auto agent = std::async(std::launch::async, [&] {
    CTcpSSL link("127.0.0.1", port);
    if (HandshakeClient(link, v.hello.c_str()) != 1) return std::string("handshake");
    link.SendHeader(10001, 7);
    link.PutString("id", 32);
    if (link.SendFlush() != 128) return std::string("first send");
    int code = 0;
    int32_t value = 0;
    if (link.RecvHeader(&code) != 32 || code != 1 || link.GetInt(value) != 4 || value != 30) {
      return std::string("reply");
    }
    std::string body(97, 'b');
    link.SendHeader(10005, 17001);
    link.PutBytes(body.data(), 97);
    if (link.SendFlush() != 256) return std::string("second send");
    return std::string("ok");
  });

  // The connection sits in the listen backlog until it is accepted here, so the agent's connect
  // does not depend on timing.
  Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::string chain = RawServerHandshake(conn.get());

  std::string wire = testutil::ReadN(conn.get(), 128);
  ASSERT_EQ(wire.size(), 128u);
  EXPECT_EQ(Hex(Cbc(v.key, chain, wire, false)),
            Hex(PlainFrame(10001, 7, 1, Unhex("00000002 6964"))));
  // The reply must be enciphered from the agent's last sent block, because both directions share
  // one chain.
  chain = Last16(wire);

  // The reply continues the same chain.
  const std::string reply = Cbc(v.key, chain, PlainFrame(1, 0, 1, Be32(30)), true);
  ASSERT_TRUE(testutil::WriteAll(conn.get(), reply));
  // Sequence numbers count per direction: the agent's second frame carries 2, while this reply
  // carried 1.
  chain = Last16(reply);

  wire = testutil::ReadN(conn.get(), 256);
  ASSERT_EQ(wire.size(), 256u);
  EXPECT_EQ(Hex(Cbc(v.key, chain, wire, false)),
            Hex(PlainFrame(10005, 17001, 2, std::string(97, 'b'))));
  EXPECT_EQ(agent.get(), "ok");
}

TEST_F(LinkTest, ClientHelloWithoutRoleText) {
  auto [a, b] = testutil::TcpPair();
  CTcpSSL link;
  link.SetSocket(a.release());
  link.SetTimeout(5);
  std::thread server([&] {
    // With no role text the hello is the banner and CRLF alone. Closing after it leaves the
    // handshake without a block 2, so it returns 0 and closes the link.
    EXPECT_EQ(Hex(testutil::ReadN(b.get(), 128)), Hex(Block(v.banner + "\r\n")));
    b.Reset();
  });
  EXPECT_EQ(HandshakeClient(link, nullptr), 0);
  server.join();
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(LinkTest, HelloIsCutTo127Characters) {
  auto [a, b] = testutil::TcpPair();
  CTcpSSL link;
  link.SetSocket(a.release());
  const std::string longRole(300, 'r');
  std::thread server([&] {
    const std::string block = testutil::ReadN(b.get(), 128);
    // 300 role characters are cut so that the text fills 127 bytes and a zero byte ends the
    // 128-byte block.
    EXPECT_EQ(block, (v.banner + " " + longRole).substr(0, 127) + std::string(1, '\0'));
    b.Reset();
  });
  EXPECT_EQ(HandshakeClient(link, longRole.c_str()), 0);
  server.join();
}

TEST_F(LinkTest, ClientFailsOnAShortBlock2) {
  auto [a, b] = testutil::TcpPair();
  CTcpSSL link;
  link.SetSocket(a.release());
  link.SetTimeout(5);
  std::thread server([&] {
    testutil::ReadN(b.get(), 128);
    // Only 100 of the 128 bytes arrive before the close, so the client's read of block 2 cannot
    // complete.
    testutil::WriteAll(b.get(), std::string(100, 'x'));
    b.Reset();
  });
  EXPECT_EQ(HandshakeClient(link, v.hello.c_str()), 0);
  server.join();
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(LinkTest, ClientFailsAgainstAServerWithAnotherKey) {
  auto [a, b] = testutil::TcpPair();
  CTcpSSL link;
  link.SetSocket(a.release());
  link.SetTimeout(5);
  std::string otherKey = v.key;
  // Inverting the first key byte gives a server that performs all four steps correctly under a
  // different key.
  otherKey[0] = static_cast<char>(~otherKey[0]);
  std::thread server([&] {
    testutil::ReadN(b.get(), 128);
    const std::string block2 = Cbc(otherKey, kZeroIv, serverHello, true);
    testutil::WriteAll(b.get(), block2);
    testutil::ReadN(b.get(), 128);
    testutil::WriteAll(b.get(), Cbc(otherKey, kZeroIv, clientHello, true));
    // The client's failure must also close its socket, which the server thread sees as end of
    // stream.
    EXPECT_TRUE(testutil::PeerClosed(b.get()));
  });
  EXPECT_EQ(HandshakeClient(link, v.hello.c_str()), 0);
  EXPECT_FALSE(link.IsOpen());
  server.join();
}

// ---- the agent as server ----

struct ServerSide {
  // Takes ownership of the descriptor and starts HandshakeServer on another thread, so the test
  // can play the client on the calling thread.
  ServerSide(Fd fd, const std::string& version, int timeout = 5) {
    link.SetSocket(fd.release());
    link.SetTimeout(timeout);
    result = std::async(std::launch::async,
                        [this, version] { return HandshakeServer(link, version.c_str()); });
  }
  CTcpSSL link;
  // result is declared after link, so it is destroyed first. A std::async future waits for its
  // task in its destructor, so link outlives the handshake thread.
  std::future<int> result;
};

TEST_F(LinkTest, ServerHandshakeBlocks) {
  auto [client, accepted] = testutil::TcpPair();
  ServerSide server(std::move(accepted), v.version);
  // A hello the server does not check, echoed back as received up to its first zero byte.
  const std::string hello = Block("any client text\r\n");
  ASSERT_TRUE(testutil::WriteAll(client.get(), hello));
  const std::string block2 = testutil::ReadN(client.get(), 128);
  EXPECT_EQ(Hex(block2), Hex(Cbc(v.key, kZeroIv, serverHello, true)));
  ASSERT_TRUE(testutil::WriteAll(client.get(), block2));
  const std::string block4 = testutil::ReadN(client.get(), 128);
  EXPECT_EQ(Hex(block4), Hex(Cbc(v.key, kZeroIv, hello, true)));
  // The server echoes whatever hello it got, enciphered, and returns 1 without comparing it to any
  // expected text.
  EXPECT_EQ(server.result.get(), 1);
  EXPECT_TRUE(server.link.IsOpen());

  // The first frame continues from the last block of block 4, the second from the first's.
  const std::string request =
      Cbc(v.key, Last16(block4), PlainFrame(10005, 17001, 1, Be32(5)), true);
  // The second frame chains from the first frame's last block, so it deciphers correctly only if
  // the server's receive advances the chain.
  const std::string next =
      Cbc(v.key, Last16(request), PlainFrame(10002, 0, 2, std::string(200, 'n')), true);
  ASSERT_TRUE(testutil::WriteAll(client.get(), request + next));
  int code = 0;
  int32_t value = 0;
  ASSERT_EQ(server.link.RecvHeader(&code), 32);
  EXPECT_EQ(code, 10005);
  EXPECT_EQ(server.link.GetSubMsg(), 17001);
  server.link.GetInt(value);
  EXPECT_EQ(value, 5);
  ASSERT_EQ(server.link.RecvHeader(&code), 32);
  EXPECT_EQ(code, 10002);
  char body[201] = {};
  // 200-byte body: used 232 and pad 24 give 256 bytes on the wire. The extra zeroed byte in body
  // ends the string for the comparison.
  EXPECT_EQ(server.link.GetBytes(body, 200), 200);
  EXPECT_EQ(std::string(body), std::string(200, 'n'));

  // Two answers back to back continue the chain the same way.
  server.link.SendHeader(1, 0);
  ASSERT_EQ(server.link.SendFlush(), 128);
  server.link.SendHeader(5, 0);
  ASSERT_EQ(server.link.SendFlush(), 128);
  const std::string answers = testutil::ReadN(client.get(), 256);
  // The answers chain from the last block the server received, and their sequence numbers restart
  // at 1 for the server's own direction.
  EXPECT_EQ(Hex(Cbc(v.key, Last16(next), answers, false)),
            Hex(PlainFrame(1, 0, 1, "") + PlainFrame(5, 0, 2, "")));
}

TEST_F(LinkTest, ServerSendsFailedToAClientWithAnotherKey) {
  auto [client, accepted] = testutil::TcpPair();
  ServerSide server(std::move(accepted), v.version);
  std::string otherKey = v.key;
  // A single flipped bit in one key byte is enough for block 3 to decipher to something other than
  // the server hello.
  otherKey[5] = static_cast<char>(otherKey[5] ^ 0x40);
  ASSERT_TRUE(testutil::WriteAll(client.get(), clientHello));
  testutil::ReadN(client.get(), 128);
  // A block 3 built under the other key: the server hello the client expects, enciphered.
  ASSERT_TRUE(testutil::WriteAll(client.get(), Cbc(otherKey, kZeroIv, serverHello, true)));
  // On a block 3 mismatch the server writes the plain text "failed" and closes, so the client
  // reads exactly that and then end of stream.
  EXPECT_EQ(testutil::ReadToEof(client.get()), "failed");
  EXPECT_EQ(server.result.get(), 0);
  EXPECT_FALSE(server.link.IsOpen());
}

TEST_F(LinkTest, ServerFailsOnAShortClientHello) {
  auto [client, accepted] = testutil::TcpPair();
  ServerSide server(std::move(accepted), v.version);
  ASSERT_TRUE(testutil::WriteAll(client.get(), std::string(50, 'h')));
  // Half-closing makes the server's 128-byte read end after 50 bytes, so it fails without writing
  // anything.
  shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(server.result.get(), 0);
  EXPECT_FALSE(server.link.IsOpen());
  EXPECT_EQ(testutil::ReadToEof(client.get()), "");
}

TEST_F(LinkTest, HandshakesFailWithoutKeySchedules) {
  FreeCipherKeys();
  EXPECT_FALSE(CipherKeysReady());
  // The server gives up before it waits for the client hello: with the client silent and a
  // 30-second receive budget, it returns long before that budget and sends nothing.
  auto [client, accepted] = testutil::TcpPair();
  ServerSide server(std::move(accepted), v.version, 30);
  ASSERT_EQ(server.result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the server waited for a hello it cannot answer";
  EXPECT_EQ(server.result.get(), 0);
  EXPECT_FALSE(server.link.IsOpen());
  EXPECT_EQ(testutil::ReadToEof(client.get()), "");

  auto [a, b] = testutil::TcpPair();
  CTcpSSL link;
  link.SetSocket(a.release());
  std::thread peer([&] {
    testutil::ReadN(b.get(), 128);
    testutil::WriteAll(b.get(), std::string(128, 'x'));
  });
  EXPECT_EQ(HandshakeClient(link, v.hello.c_str()), 0);
  EXPECT_FALSE(link.IsOpen());
  peer.join();
  char buf[16];
  // After a failed handshake the link is closed, so a send on it returns -1.
  EXPECT_EQ(link.Send(buf, 16, 0), -1);
}

// ---- both ends in this process ----

TEST_F(LinkTest, BackToBackFramesAndReconnectOnTheSameObject) {
  STcpSSL listener;
  // Port 0 lets the system pick a free port, which GetSockName then reads back.
  ASSERT_GT(listener.Open(0, "127.0.0.1"), 0);
  char text[64];
  int port = 0;
  ASSERT_EQ(listener.GetSockName(text, sizeof text, &port), 0);

  CTcpSSL client;
  for (int round = 0; round < 2; ++round) {
    // The same client object is opened twice; the second round checks that Open after CloseLink
    // starts a fresh link and chain.
    ASSERT_GT(client.Open("127.0.0.1", port, 5, 8196, 8196), 0);
    char peer[64];
    CTcpSSL server;
    server.SetSocket(listener.Accept(peer, nullptr, sizeof peer));
    ASSERT_TRUE(server.IsOpen());
    EXPECT_STREQ(peer, "127.0.0.1");
    // Both handshakes wait on each other, so the server side must run on another thread.
    auto serverDone = std::async(std::launch::async, [&] {
      if (HandshakeServer(server, v.version.c_str()) != 1) return -1;
      int code = 0;
      int32_t a = 0;
      int32_t b = 0;
      if (server.RecvHeader(&code) != 32 || server.GetInt(a) != 4) return -2;
      if (server.RecvHeader(&code) != 32 || server.GetInt(b) != 4) return -3;
      server.SendHeader(5, 0);
      server.PutInt(a + b);
      return server.SendFlush() == 128 ? 1 : -4;
    });
    ASSERT_EQ(HandshakeClient(client, v.hello.c_str()), 1);
    // A record and the next message sent back to back decipher in order at the other end.
    client.SendHeader(1, 0);
    client.PutInt(int32_t{40 + round});
    ASSERT_EQ(client.SendFlush(), 128);
    client.SendHeader(1, 0);
    client.PutInt(int32_t{2});
    ASSERT_EQ(client.SendFlush(), 128);
    int code = 0;
    int32_t sum = 0;
    ASSERT_EQ(client.RecvHeader(&code), 32);
    EXPECT_EQ(code, 5);
    client.GetInt(sum);
    // The server adds the two integers: round 0 gives 40 + 2 = 42, and round 1 gives 41 + 2 = 43.
    EXPECT_EQ(sum, 42 + round);
    EXPECT_EQ(serverDone.get(), 1);
    client.CloseLink();
    EXPECT_FALSE(client.IsOpen());
  }
}

// ---- the raw slots ----

class LinkSlots : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto [a, b] = testutil::TcpPair();
    raw = std::move(b);
    link.SetSocket(a.release());
    link.SetTimeout(5);
    // After a successful client handshake, chain holds the value the agent expects next, and
    // Encipher keeps it in step.
    std::thread server([&] { chain = RawServerHandshake(raw.get()); });
    ASSERT_EQ(HandshakeClient(link, v.hello.c_str()), 1);
    server.join();
  }
  // Enciphers for the agent, continuing the chain.
  std::string Encipher(const std::string& plain) {
    // Calls must follow the order in which the ciphertext reaches the agent, or later blocks
    // decipher wrongly.
    std::string ct = Cbc(v.key, chain, plain, true);
    chain = Last16(ct);
    return ct;
  }
  CTcpSSL link;
  Fd raw;
  std::string chain;
};

TEST_F(LinkSlots, LengthsMustBeWholeBlocks) {
  char buf[32] = {};
  // None of these lengths is a multiple of 16. The calls are refused before any I/O, so the link
  // stays open.
  EXPECT_EQ(link.Send(buf, 10, 0), -1);
  EXPECT_EQ(link.Recv(buf, 20, 0), -1);
  EXPECT_EQ(link.SendOnce(buf, 15, 0), -1);
  EXPECT_EQ(link.RecvOnce(buf, 17, 0), -1);
  EXPECT_TRUE(link.IsOpen());
}

TEST_F(LinkSlots, RecvOnceDeciphersOnlyWhatArrived) {
  const std::string plain = testutil::RandomText(48);
  const std::string ct = Encipher(plain);
  ASSERT_TRUE(testutil::WriteAll(raw.get(), ct.substr(0, 32)));
  char buf[128];
  ASSERT_EQ(link.RecvOnce(buf, sizeof buf, 0), 32);
  EXPECT_EQ(std::string(buf, 32), plain.substr(0, 32));
  // The chain stands at the last block that arrived, so the rest deciphers in a second call.
  ASSERT_TRUE(testutil::WriteAll(raw.get(), ct.substr(32)));
  ASSERT_EQ(link.Recv(buf, 16, 0), 16);
  EXPECT_EQ(std::string(buf, 16), plain.substr(32));
}

TEST_F(LinkSlots, RecvOnceEndingInsideABlockClosesTheLink) {
  ASSERT_TRUE(testutil::WriteAll(raw.get(), Encipher(std::string(32, 'a')).substr(0, 20)));
  char buf[128];
  // 20 bytes is one block plus 4, and a partial block cannot be deciphered, so the call fails and
  // closes the link.
  EXPECT_EQ(link.RecvOnce(buf, sizeof buf, 0), -1);
  EXPECT_FALSE(link.IsOpen());
}

TEST_F(LinkSlots, SendOnceContinuesTheChain) {
  const std::string plain = testutil::RandomText(64);
  ASSERT_EQ(link.SendOnce(plain.data(), 64, 0), 64);
  const std::string ct = testutil::ReadN(raw.get(), 64);
  // chain still holds the value from the handshake, because this is the first data the agent
  // sends.
  EXPECT_EQ(Cbc(v.key, chain, ct, false), plain);
}

// ---- key schedules and listener ----

TEST(CipherKeys, RefuseBadArguments) {
  const unsigned char key[32] = {1, 2, 3};
  // A 16-byte key and a 16-character banner are refused, while the same call with a 32-byte key
  // and a 17-character banner succeeds. Failed calls leave the schedules not ready.
  EXPECT_EQ(InitCipherKeys(key, 16, "ABCDEFGHIJKLMNOPQ"), 0);
  EXPECT_EQ(InitCipherKeys(key, 32, "ABCDEFGHIJKLMNOP"), 0);
  EXPECT_EQ(InitCipherKeys(nullptr, 32, "ABCDEFGHIJKLMNOPQ"), 0);
  EXPECT_FALSE(CipherKeysReady());
  EXPECT_EQ(InitCipherKeys(key, 32, "ABCDEFGHIJKLMNOPQ"), 1);
  EXPECT_TRUE(CipherKeysReady());
  FreeCipherKeys();
  EXPECT_FALSE(CipherKeysReady());
}

TEST(STcpSSL, HoldsAnRsaKeyOfTheGivenSize) {
  STcpSSL plain;
  EXPECT_EQ(plain.GetRsaKey(), nullptr);
  // The size argument makes the listener hold an RSA key of that many bits; the default
  // constructor holds none.
  STcpSSL withKey(1024);
  ASSERT_NE(withKey.GetRsaKey(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(withKey.GetRsaKey()), 1024);
}

}  // namespace
