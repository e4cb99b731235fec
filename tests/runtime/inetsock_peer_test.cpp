// The message frame against the manager peer (tests/peer/peer.py), an independent Python
// implementation of the manager's side, without the link cipher.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tcpsock6.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

using testutil::Hex;
using testutil::PeerProcess;

namespace {

struct EncodeCase {
  const char* name;
  // A JSON array of typed fields that the peer encodes itself; put writes the same fields through
  // the Put calls.
  std::string fields;  // the peer's field list
  std::function<void(InetSocket&)> put;
};

// Names the case in test output instead of a dump of its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class PeerEncode : public ::testing::TestWithParam<EncodeCase> {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
  }
};

// The bytes SendFlush puts on the wire equal the peer's own encoding of the same fields.
TEST_P(PeerEncode, SameBytesAsThePeer) {
  const EncodeCase& c = GetParam();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(
      {"encode", R"({"code": 10007, "sub": -3, "fields": )" + c.fields + "}", "--seq", "1"}));
  ASSERT_EQ(peer.Finish(), 0);
  ASSERT_EQ(peer.events.size(), 1u);
  // The peer reports the frame as hex, so its byte length is half the text length.
  const std::string expected = peer.events[0]["frame"].asString();

  auto [a, b] = testutil::TcpPair();
  InetSocket sock(a.release());
  sock.SendHeader(10007, -3);
  c.put(sock);
  const int sent = sock.SendFlush();
  ASSERT_EQ(sent, static_cast<int>(expected.size() / 2));
  EXPECT_EQ(Hex(testutil::ReadN(b.get(), static_cast<size_t>(sent))), expected);
}

INSTANTIATE_TEST_SUITE_P(
    FieldKinds, PeerEncode,
    ::testing::Values(
        EncodeCase{"none", "[]", [](InetSocket&) {}},
        EncodeCase{"ints", R"([["int32", -2], ["uint32", 4294967295], ["int32", 5]])",
                   [](InetSocket& s) {
                     s.PutInt(int32_t{-2});
                     s.PutInt(0xffffffffu);
                     // Only the low 32 bits of 0x700000005 go out, which gives the peer's int32 5.
                     s.PutInt(0x700000005L);
                   }},
        EncodeCase{"floats", R"([["float", -0.375], ["double", 6.02214076e23]])",
                   [](InetSocket& s) {
                     s.PutFloat(-0.375f);
                     s.PutDouble(6.02214076e23);
                   }},
        EncodeCase{"int64", R"([["int64", -9000000000], ["uint64", 18446744073709551615]])",
                   [](InetSocket& s) {
                     s.PutInt64(-9000000000LL);
                     // -1 as a 64-bit value is all ones, the peer's largest uint64.
                     s.PutInt64(-1);
                   }},
        EncodeCase{"strings",
                   R"([["null_string"], ["string", ""], ["string", "abc"], ["string", "abcdef", 4],
                       ["string", "x", 0]])",
                   [](InetSocket& s) {
                     // A null string puts nothing. Limit 4 sends "abcdef" as "abc", and limit 0
                     // sends nothing.
                     s.PutString(nullptr, 10);
                     s.PutString("", 10);
                     s.PutString("abc", 10);
                     s.PutString("abcdef", 4);
                     s.PutString("x", 0);
                   }},
        EncodeCase{"bytes_96", R"([["bytes", ")" + std::string(192, 'e') + R"("]])",
                   [](InetSocket& s) { s.PutBytes(std::string(96, '\xee').data(), 96); }},
        EncodeCase{"bytes_97", R"([["bytes", ")" + std::string(194, '7') + R"("]])",
                   [](InetSocket& s) { s.PutBytes(std::string(97, '\x77').data(), 97); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain conversation with the peer's echo server: sequence numbers in both directions.
TEST(PeerPlain, EchoConversation) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"server", "--plain", "--echo", "--timeout", "10"}));
  const int port = peer.ReadPort();
  ASSERT_GT(port, 0);

  // Connects to the port the peer reported.
  CTcpSock6 sock("127.0.0.1", port);
  ASSERT_TRUE(sock.IsOpen());
  for (int i = 1; i <= 3; ++i) {
    sock.SendHeader(100 + i, i);
    sock.PutString("round", 16);
    sock.PutInt(int32_t{i});
    // 32 header bytes + 4 + 5 for the string + 4 for the int = 45 bytes, padded to 128.
    ASSERT_EQ(sock.SendFlush(), 128);
    int code = 0;
    int32_t value = 0;
    char text[16];
    // RecvHeader returns 32, the header size, when a frame is accepted.
    ASSERT_EQ(sock.RecvHeader(&code), 32) << i;
    EXPECT_EQ(code, 100 + i);
    EXPECT_EQ(sock.GetSubMsg(), i);
    sock.GetString(text, sizeof text);
    sock.GetInt(value);
    EXPECT_STREQ(text, "round");
    EXPECT_EQ(value, i);
  }
  sock.Close();
  EXPECT_EQ(peer.Finish(), 0);
  const auto frames = peer.Events("frame");
  ASSERT_EQ(frames.size(), 3u);
  // The peer logs the sequence of each frame it received: 1, 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[static_cast<size_t>(i)]["seq"].asInt(), i + 1);
}

}  // namespace
