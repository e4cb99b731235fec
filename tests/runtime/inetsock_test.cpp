/*
 * Tests InetSocket's framed messages and raw transfers over a loopback TCP pair. A frame is a
 * 32-byte header of eight big-endian words, then the body fields in Put order, then zero padding
 * that brings the total to a multiple of 128 bytes. The header words are magic, 0, code, sub, body
 * length, pad length, a seventh word, and sequence. Expected bytes are built independently with
 * HeaderHex, Frame and GoodFrame and compared as hex with what the raw peer end reads. Receive
 * tests write crafted frames into the peer end and expect a bad frame to make RecvHeader return -1
 * and close the socket. Further tests cover raw Send and Recv with time budgets, read-ahead,
 * buffer growth, Close ownership and the byte-order helpers.
 */
#include "inetsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/bounded.h"
#include "testutil/loopback.h"

using testutil::Fd;
using testutil::Hex;
using testutil::Unhex;

namespace {

// The eight header words as the wire carries them, written out independently of MessageHeader.
std::string HeaderHex(uint32_t magic, int code, int sub, int body, int pad, int seq) {
  // Eight words of eight hex digits each make 64 characters plus the terminator, which fits in 80.
  char text[80];
  // The second and seventh words are written as 0. A negative code or sub prints as its 32-bit
  // two's complement, so -3 prints as fffffffd.
  snprintf(text, sizeof text, "%08x%08x%08x%08x%08x%08x%08x%08x", magic, 0u,
           static_cast<uint32_t>(code), static_cast<uint32_t>(sub), static_cast<uint32_t>(body),
           static_cast<uint32_t>(pad), 0u, static_cast<uint32_t>(seq));
  return text;
}

std::string Be32(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  // The value as four big-endian bytes.
  return Unhex(text);
}

std::string Frame(int code, int sub, int body, int pad, int seq, const std::string& bodyBytes,
                  size_t padBytes, uint32_t magic = 0x62382060) {
  // Every header field is taken as given, so a caller can build frames whose lengths disagree with
  // the bytes that follow.
  return Unhex(HeaderHex(magic, code, sub, body, pad, seq)) + bodyBytes +
         std::string(padBytes, '\0');
}

// A well-formed frame around the given body.
std::string GoodFrame(int code, int sub, int seq, const std::string& body = "") {
  const size_t used = 32 + body.size();
  // The pad brings the frame to a multiple of 128. A 5-byte body gives used = 37 and pad = 91.
  // When used is already a multiple of 128, the pad is 0.
  const size_t pad = used % 128 == 0 ? 0 : 128 - used % 128;
  return Frame(code, sub, static_cast<int>(body.size()), static_cast<int>(pad), seq, body, pad);
}

// Exposes the buffer capacities for the growth tests.
class ProbeSocket : public InetSocket {
 public:
  using InetSocket::InetSocket;
  using InetSocket::RecvBufCapacity;
  using InetSocket::SendBufCapacity;
};

// An InetSocket on one end of a loopback TCP pair; `peer` is the raw other end.
struct Link {
  Link() {
    auto [a, b] = testutil::TcpPair();
    sock = std::make_unique<ProbeSocket>(a.release());
    peer = std::move(b);
    // A 5-second budget makes a receive that gets nothing fail instead of hanging the test.
    sock->SetTimeout(5);
  }
  std::unique_ptr<ProbeSocket> sock;
  Fd peer;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Byte i is i × 7 + 1, truncated to a char, so a dropped or moved byte changes the hex dump.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

// ---- sending: golden bytes ----

struct GoldenCase {
  const char* name;
  std::function<void(InetSocket&)> put;
  std::string bodyHex;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenFrameTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenFrameTest, SendsTheExactBytes) {
  const GoldenCase& c = GetParam();
  Link link;
  link.sock->SendHeader(10005, 17001);
  c.put(*link.sock);
  const std::string body = Unhex(c.bodyHex);
  const size_t used = 32 + body.size();
  const size_t pad = used % 128 == 0 ? 0 : 128 - used % 128;
  // The first message on a new socket carries sequence 1.
  const std::string expected =
      Hex(Unhex(HeaderHex(0x62382060, 10005, 17001, static_cast<int>(body.size()),
                          static_cast<int>(pad), 1)) +
          body + std::string(pad, '\0'));

  const int sent = link.sock->SendFlush();
  // SendFlush returns the whole frame length: header, body and pad.
  EXPECT_EQ(sent, static_cast<int>(used + pad));
  EXPECT_EQ(Hex(testutil::ReadN(link.peer.get(), used + pad)), expected);
}

const std::string k96 = Pattern(96);
const std::string k97 = Pattern(97);

INSTANTIATE_TEST_SUITE_P(
    FieldKinds, GoldenFrameTest,
    ::testing::Values(
        GoldenCase{"no_fields", [](InetSocket&) {}, ""},
        GoldenCase{"int", [](InetSocket& s) { s.PutInt(int32_t{0x01020304}); }, "01020304"},
        GoldenCase{"negative_int", [](InetSocket& s) { s.PutInt(int32_t{-2}); }, "fffffffe"},
        GoldenCase{"unsigned_int", [](InetSocket& s) { s.PutInt(0xdeadbeefu); }, "deadbeef"},
        GoldenCase{"long_keeps_low_32_bits", [](InetSocket& s) { s.PutInt(0x1200000005L); },
                   "00000005"},
        GoldenCase{"float", [](InetSocket& s) { s.PutFloat(1.5f); }, "3fc00000"},
        GoldenCase{"double", [](InetSocket& s) { s.PutDouble(-2.25); }, "c002000000000000"},
        GoldenCase{"int64", [](InetSocket& s) { s.PutInt64(0x0102030405060708LL); },
                   "0102030405060708"},
        GoldenCase{"bytes", [](InetSocket& s) { s.PutBytes("\x00\xff\x10", 3); }, "00ff10"},
        GoldenCase{"null_string_appends_nothing",
                   [](InetSocket& s) {
                     // A null string puts nothing, so the int follows directly.
                     s.PutString(nullptr, 10);
                     s.PutInt(int32_t{7});
                   },
                   "00000007"},
        GoldenCase{"empty_string", [](InetSocket& s) { s.PutString("", 10); }, "00000000"},
        GoldenCase{"string", [](InetSocket& s) { s.PutString("abc", 10); }, "00000003616263"},
        GoldenCase{"string_of_limit_minus_one", [](InetSocket& s) { s.PutString("abc", 4); },
                   "00000003616263"},
        GoldenCase{"string_cut_to_limit_minus_one", [](InetSocket& s) { s.PutString("abcdef", 4); },
                   "00000003616263"},
        GoldenCase{"string_with_zero_limit", [](InetSocket& s) { s.PutString("abc", 0); }, ""},
        GoldenCase{"fields_in_put_order",
                   [](InetSocket& s) {
                     s.PutString("ok", 32);
                     s.PutInt(int32_t{1});
                     s.PutInt64(-1);
                   },
                   "000000026f6b00000001ffffffffffffffff"},
        GoldenCase{"body_of_96_bytes", [](InetSocket& s) { s.PutBytes(k96.data(), 96); }, Hex(k96)},
        GoldenCase{"body_of_97_bytes", [](InetSocket& s) { s.PutBytes(k97.data(), 97); },
                   Hex(k97)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InetSocketFrame, MessageLengthsForBodiesOf0_96And97Bytes) {
  // Each tuple is body length, frame total and pad. A 0-byte body gives 32 bytes used and pad 96.
  // A 96-byte body gives exactly 128. A 97-byte body gives 129 bytes used, so pad 127 and total
  // 256.
  for (auto [bodyLen, total, pad] : {std::tuple{0, 128, 96}, {96, 128, 0}, {97, 256, 127}}) {
    Link link;
    link.sock->SendHeader(1, 0);
    const std::string body = Pattern(static_cast<size_t>(bodyLen));
    link.sock->PutBytes(body.data(), bodyLen);
    EXPECT_EQ(link.sock->SendFlush(), total);
    const std::string wire = testutil::ReadN(link.peer.get(), static_cast<size_t>(total));
    // Wire bytes 16 to 23 are the body and pad words, which are hex characters 32 to 47 of
    // HeaderHex.
    EXPECT_EQ(Hex(wire.substr(16, 8)), HeaderHex(0, 0, 0, bodyLen, pad, 0).substr(32, 16));
  }
}

TEST(InetSocketFrame, SequenceNumbersCountFromOneInEachDirection) {
  Link link;
  for (int i = 0; i < 3; ++i) {
    link.sock->SendHeader(100 + i, 0);
    ASSERT_EQ(link.sock->SendFlush(), 128);
  }
  const std::string wire = testutil::ReadN(link.peer.get(), 3 * 128);
  for (int i = 0; i < 3; ++i) {
    // The sequence is the eighth word, at byte 28 of each frame.
    EXPECT_EQ(wire.substr(static_cast<size_t>(i) * 128 + 28, 4),
              Be32(static_cast<uint32_t>(i + 1)));
  }

  // The other direction keeps its own count, also starting at 1.
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), GoodFrame(7, 0, 1) + GoodFrame(8, 0, 2)));
  int code = 0;
  EXPECT_EQ(link.sock->RecvHeader(&code), 32);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(link.sock->RecvHeader(&code), 32);
  EXPECT_EQ(code, 8);

  link.sock->SendHeader(9, 0);
  ASSERT_EQ(link.sock->SendFlush(), 128);
  // After three sends and two receives, the next send carries 4; receiving does not advance the
  // sending count.
  EXPECT_EQ(Hex(testutil::ReadN(link.peer.get(), 128).substr(28, 4)), "00000004");
}

TEST(InetSocketFrame, CloseAndReopenNumbersFromOneAgain) {
  Link first;
  first.sock->SendHeader(1, 0);
  ASSERT_EQ(first.sock->SendFlush(), 128);
  ASSERT_TRUE(testutil::WriteAll(first.peer.get(), GoodFrame(1, 0, 1)));
  int code = 0;
  ASSERT_EQ(first.sock->RecvHeader(&code), 32);
  first.sock->Close();
  EXPECT_FALSE(first.sock->IsOpen());

  auto [a, b] = testutil::TcpPair();
  // Giving the closed object a new descriptor restarts both counts at 1.
  first.sock->SetSocket(a.release());
  first.sock->SendHeader(2, 0);
  ASSERT_EQ(first.sock->SendFlush(), 128);
  EXPECT_EQ(Hex(testutil::ReadN(b.get(), 128).substr(28, 4)), "00000001");
  ASSERT_TRUE(testutil::WriteAll(b.get(), GoodFrame(3, 0, 1)));
  EXPECT_EQ(first.sock->RecvHeader(&code), 32);
  EXPECT_EQ(code, 3);
}

TEST(InetSocketFrame, FlushWithoutHeaderFailsAndCloses) {
  Link link;
  // SendFlush without a header returns -1 and closes the socket, and the peer sees end of file
  // with no bytes.
  EXPECT_EQ(link.sock->SendFlush(), -1);
  EXPECT_FALSE(link.sock->IsOpen());
  EXPECT_TRUE(testutil::PeerClosed(link.peer.get()));
  EXPECT_EQ(testutil::ReadToEof(link.peer.get(), 100), "");
}

TEST(InetSocketFrame, RefusedGrowthMakesFlushFailInsteadOfSendingAShortRecord) {
  Link link;
  link.sock->SendHeader(1, 0);
  link.sock->PutInt(int32_t{5});
  // The 4-byte int plus kMaxSocketBuffer bytes exceeds the send buffer limit, so the PutBytes
  // growth is refused.
  std::vector<char> big(kMaxSocketBuffer, 'x');
  link.sock->PutBytes(big.data(), static_cast<int>(big.size()));
  // The whole flush fails and closes the socket; the peer receives no frame at all.
  EXPECT_EQ(link.sock->SendFlush(), -1);
  EXPECT_FALSE(link.sock->IsOpen());
  EXPECT_EQ(testutil::ReadToEof(link.peer.get()), "");
}

TEST(InetSocketFrame, NewHeaderDiscardsAnUnfinishedMessage) {
  Link link;
  link.sock->SendHeader(1, 0);
  link.sock->PutInt(int32_t{99});
  // The second SendHeader drops the unfinished first message. The dropped message still used
  // sequence 1, so the one sent carries 2 and holds only the 5.
  link.sock->SendHeader(2, 0);
  link.sock->PutInt(int32_t{5});
  ASSERT_EQ(link.sock->SendFlush(), 128);
  const std::string wire = testutil::ReadN(link.peer.get(), 128);
  EXPECT_EQ(Hex(wire.substr(0, 36)), HeaderHex(0x62382060, 2, 0, 4, 92, 2) + "00000005");
}

// ---- receiving ----

TEST(InetSocketFrame, ReadsEveryFieldKind) {
  Link link;
  // Unhex skips the spaces. The body holds, in order: int, int, float 1.5, double -2.25, int64,
  // ffffffff, the strings "abc", "" and "longer", the int 10, and three bytes.
  const std::string body = Unhex(
      "01020304 fffffffe 3fc00000 c002000000000000 0102030405060708 ffffffff"
      "00000003 616263 00000000 00000006 6c6f6e676572 0000000a 00ff10");
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), GoodFrame(10005, 17001, 1, body)));

  int code = 0;
  ASSERT_EQ(link.sock->RecvHeader(&code), 32);
  EXPECT_EQ(code, 10005);
  EXPECT_EQ(link.sock->GetSubMsg(), 17001);
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  double d = 0;
  int64_t l = 0;
  int64_t zeroExtended = 0;
  EXPECT_EQ(link.sock->GetInt(i), 4);
  EXPECT_EQ(i, 0x01020304);
  EXPECT_EQ(link.sock->GetInt(u), 4);
  EXPECT_EQ(u, 0xfffffffeu);
  EXPECT_EQ(link.sock->GetFloat(f), 4);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(link.sock->GetDouble(d), 8);
  EXPECT_EQ(d, -2.25);
  EXPECT_EQ(link.sock->GetInt64(l), 8);
  EXPECT_EQ(l, 0x0102030405060708LL);
  // Reading into a 64-bit integer zero-extends, so ffffffff becomes 4294967295, not -1.
  EXPECT_EQ(link.sock->GetInt(zeroExtended), 4);
  EXPECT_EQ(zeroExtended, 0xffffffffLL);

  char text[8];
  link.sock->GetString(text, sizeof text);
  EXPECT_STREQ(text, "abc");
  link.sock->GetString(text, sizeof text);
  EXPECT_STREQ(text, "");
  // A field longer than the buffer fills size - 1 bytes and the next read finds the next field.
  char small[4];
  link.sock->GetString(small, sizeof small);
  EXPECT_STREQ(small, "lon");
  // GetIntBelow consumes the 4 bytes even when the value is out of range, and stores 0 instead.
  EXPECT_EQ(link.sock->GetIntBelow(i, 10), 4);
  EXPECT_EQ(i, 0);  // 10 is not below 10
  char bytes[5];
  // Only 3 body bytes are left, so 3 is returned and the other 2 buffer bytes come back as zero.
  EXPECT_EQ(link.sock->GetBytes(bytes, 5), 3);
  EXPECT_EQ(std::string(bytes, 5), std::string("\x00\xff\x10\x00\x00", 5));

  // Past the body: zeros and empty strings, the position staying put.
  i = 123;
  // A read past the body returns 0, zeroes the target and leaves the socket open.
  EXPECT_EQ(link.sock->GetInt(i), 0);
  EXPECT_EQ(i, 0);
  d = 1;
  EXPECT_EQ(link.sock->GetDouble(d), 0);
  EXPECT_EQ(d, 0.0);
  link.sock->GetString(text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(link.sock->IsOpen());
}

TEST(InetSocketFrame, GetIntBelowKeepsValuesInRange) {
  Link link;
  ASSERT_TRUE(
      testutil::WriteAll(link.peer.get(), GoodFrame(1, 0, 1, Unhex("00000000 00000009 ffffffff"))));
  int code = 0;
  ASSERT_EQ(link.sock->RecvHeader(&code), 32);
  int32_t v = -5;
  // Values from 0 to limit - 1 pass. 9 is kept, while ffffffff (-1) becomes 0.
  link.sock->GetIntBelow(v, 10);
  EXPECT_EQ(v, 0);
  link.sock->GetIntBelow(v, 10);
  EXPECT_EQ(v, 9);
  link.sock->GetIntBelow(v, 10);
  EXPECT_EQ(v, 0);
}

// A string whose length points past the body yields only the body's bytes: the receive buffer
// still holds an earlier, longer message, which must not leak into the string.
TEST(InetSocketFrame, StringLengthPastTheBodyNeverReadsBeyondIt) {
  // 1000 and INT32_MAX point far past the 7-byte body, and 6 points 3 bytes past it. The 4000-byte
  // filler frame leaves old 'X' bytes in the buffer beyond the body.
  for (int32_t claimed : {1000, INT32_MAX, 6}) {
    Link link;
    const std::string filler(4000, 'X');
    const std::string body = Be32(static_cast<uint32_t>(claimed)) + "abc";
    ASSERT_TRUE(
        testutil::WriteAll(link.peer.get(), GoodFrame(1, 0, 1, filler) + GoodFrame(2, 0, 2, body)));
    int code = 0;
    ASSERT_EQ(link.sock->RecvHeader(&code), 32);
    ASSERT_EQ(link.sock->RecvHeader(&code), 32);
    ASSERT_EQ(code, 2);

    std::vector<char> text(5000, '?');
    link.sock->GetString(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(text.data()), "abc") << claimed;
    int32_t after = 77;
    // The string used up the body, so later reads return 0 and GetBytes returns no bytes.
    EXPECT_EQ(link.sock->GetInt(after), 0);
    EXPECT_EQ(after, 0);
    char more[16];
    EXPECT_EQ(link.sock->GetBytes(more, sizeof more), 0);
    EXPECT_TRUE(link.sock->IsOpen());
  }
}

TEST(InetSocketFrame, NegativeStringLengthGivesAnEmptyText) {
  Link link;
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), GoodFrame(1, 0, 1, Unhex("ffffffff 00000005"))));
  int code = 0;
  ASSERT_EQ(link.sock->RecvHeader(&code), 32);
  char text[8] = "junk";
  link.sock->GetString(text, sizeof text);
  // A length of -1 gives an empty text and consumes only the 4-byte length, so the next field
  // reads as 5.
  EXPECT_STREQ(text, "");
  int32_t v = 0;
  link.sock->GetInt(v);
  EXPECT_EQ(v, 5);
}

// ---- crafted incoming frames ----

struct CraftedCase {
  const char* name;
  std::string bytes;
  int goodFrames;  // frames read before the failure
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class CraftedFrameTest : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedFrameTest, FailsAndCloses) {
  const CraftedCase& c = GetParam();
  Link link;
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), c.bytes));
  // Closing the write side gives end of file after the bytes, so a cut frame fails at once instead
  // of waiting out the 5-second budget.
  shutdown(link.peer.get(), SHUT_WR);

  int code = -1;
  for (int i = 0; i < c.goodFrames; ++i) {
    ASSERT_EQ(link.sock->RecvHeader(&code), 32) << "frame " << i;
    // Good frames carry code 40 + i and sequence i + 1.
    EXPECT_EQ(code, 40 + i);
  }
  EXPECT_EQ(link.sock->RecvHeader(&code), -1);
  // A rejected frame sets code to 0.
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(link.sock->IsOpen());
  EXPECT_TRUE(testutil::PeerClosed(link.peer.get()));
  int32_t v = 1;
  // After the close there is nothing left to read.
  EXPECT_EQ(link.sock->GetInt(v), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CraftedFrameTest,
    ::testing::Values(
        CraftedCase{"two_frames_in_one_write_then_end",
                    GoodFrame(40, 0, 1, "first") + GoodFrame(41, 0, 2, "second"), 2},
        CraftedCase{"sequence_starting_at_0", GoodFrame(40, 0, 0), 0},
        CraftedCase{"sequence_skipping_a_number", GoodFrame(40, 0, 1) + GoodFrame(41, 0, 3), 1},
        CraftedCase{"wrong_magic", Frame(40, 0, 0, 96, 1, "", 96, 0x62382061), 0},
        CraftedCase{"short_header", GoodFrame(40, 0, 1).substr(0, 20), 0},
        CraftedCase{"truncated_body", Frame(40, 0, 100, 124, 1, std::string(50, 'a'), 0), 0},
        CraftedCase{"body_plus_pad_over_the_limit",
                    Frame(40, 0, kMaxSocketBuffer, 96, 1, std::string(200, 'a'), 0), 0},
        CraftedCase{"body_plus_pad_overflowing_32_bits",
                    Frame(40, 0, INT32_MAX, INT32_MAX - 30, 1, std::string(224, 'a'), 0), 0},
        CraftedCase{"negative_body_length", Frame(40, 0, -32, 0, 1, std::string(128, 'a'), 0), 0},
        CraftedCase{"negative_pad_length", Frame(40, 0, 224, -128, 1, std::string(224, 'a'), 0), 0},
        CraftedCase{"ragged_frame", Frame(40, 0, 10, 10, 1, std::string(20, 'a'), 0), 0},
        CraftedCase{"header_only_frame", Frame(40, 0, 0, 0, 1, "", 0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- raw transfers ----

// Two of four bytes arrive and no more: the receive gives up at its one-second budget. One that
// waited on for the rest would only end when the peer shuts down.
TEST(InetSocketRaw, RecvAllNeverReturnsAPartialCount) {
  Link link;
  link.sock->SetTimeout(1);
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), "ab", 2));
  char buf[4] = {'x', 'x', 'x', 'x'};
  int got = -2;
  testutil::ReturnsWithin(
      "Recv of 4 bytes with 2 sent and a 1 s budget", [&] { got = link.sock->Recv(buf, 4, 0); },
      [&] { shutdown(link.peer.get(), SHUT_RDWR); });
  // With only 2 of the 4 bytes there, Recv returns 0, never the partial count of 2.
  EXPECT_EQ(got, 0);
}

TEST(InetSocketRaw, RecvReportsAClosedPeerAsZero) {
  Link link;
  link.peer.Reset();
  char buf[4];
  // A closed peer makes both Recv and RecvOnce return 0.
  EXPECT_EQ(link.sock->Recv(buf, 4, 0), 0);
  EXPECT_EQ(link.sock->RecvOnce(buf, 4, 0), 0);
}

TEST(InetSocketRaw, SendAllStopsAtItsBudgetWhenThePeerDoesNotRead) {
  Link link;
  link.sock->SetTimeout(1);
  int small = 4096;
  setsockopt(link.sock->GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Small kernel buffers on both ends stop them from absorbing the 16 MiB, so Send must wait.
  setsockopt(link.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<char> data(16 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  int sent = -2;
  // A send without its budget waits for a reader that never comes; closing the peer with
  // unread bytes resets the connection and ends it.
  testutil::ReturnsWithin(
      "Send of 16 MiB to a peer that does not read, with a 1 s budget",
      [&] { sent = link.sock->Send(data.data(), static_cast<int>(data.size()), 0); },
      [&] { link.peer.Reset(); });
  // Send returns 0 when its budget runs out, well inside 3 seconds.
  EXPECT_EQ(sent, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(InetSocketRaw, OnceVariantsMoveWhatIsThere) {
  Link link;
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), "abc", 3));
  char buf[8];
  EXPECT_EQ(link.sock->RecvOnce(buf, 8, 0), 3);
  // RecvOnce returns the 3 bytes that are there, and the rest of the 8-byte buffer is expected to
  // be zero.
  EXPECT_EQ(std::string(buf, 8), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(link.sock->SendOnce("xyz", 3, 0), 3);
  EXPECT_EQ(testutil::ReadN(link.peer.get(), 3), "xyz");
}

// Bytes received beyond a request are served to the next receives of the same connection, and
// only of that connection.
TEST(InetSocketRaw, ReadAheadStaysWithItsConnection) {
  Link link;
  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), "stale-bytes", 11));
  char buf[16] = {};
  // All 11 bytes may arrive at once. The extra bytes are served in order by the following RecvOnce
  // and Recv.
  ASSERT_EQ(link.sock->Recv(buf, 1, 0), 1);
  EXPECT_EQ(buf[0], 's');
  ASSERT_EQ(link.sock->RecvOnce(buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "tale");
  ASSERT_EQ(link.sock->Recv(buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "-b");

  auto [a, b] = testutil::TcpPair();
  const int old = link.sock->GetSocket();
  // "ytes" is still unread from the old connection. After SetSocket, Recv returns the new
  // connection's bytes and none of the old ones.
  link.sock->SetSocket(a.release());
  close(old);
  ASSERT_TRUE(testutil::WriteAll(b.get(), "fresh", 5));
  ASSERT_EQ(link.sock->Recv(buf, 5, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "fresh");
}

TEST(InetSocketRaw, SingleValuesTravelInNetworkOrder) {
  Link link;
  EXPECT_EQ(link.sock->SendInt(0x01020304, 0), 4);
  EXPECT_EQ(link.sock->SendFloat(1.5f, 0), 4);
  // SendInt and SendFloat each send 4 bytes in big-endian order.
  EXPECT_EQ(Hex(testutil::ReadN(link.peer.get(), 8)), "010203043fc00000");

  ASSERT_TRUE(testutil::WriteAll(link.peer.get(), Unhex("fffffffe 3fc00000 0000002a")));
  int32_t i = 0;
  float f = 0;
  EXPECT_EQ(link.sock->RecvInt(&i, 0), 4);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(link.sock->RecvFloat(&f, 0), 4);
  EXPECT_EQ(f, 1.5f);
  // RecvRawInt also reads 0000002a as 42.
  EXPECT_EQ(link.sock->RecvRawInt(&i, 0), 4);
  EXPECT_EQ(i, 42);
}

TEST(InetSocketRaw, ClosedSocketRefusesTransfers) {
  // A default-constructed socket has no descriptor. Every transfer returns -1, and RecvHeader also
  // sets code to 0.
  InetSocket sock;
  char buf[4] = {};
  int code = 5;
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.Send(buf, 4, 0), -1);
  EXPECT_EQ(sock.Recv(buf, 4, 0), -1);
  EXPECT_EQ(sock.SendOnce(buf, 4, 0), -1);
  EXPECT_EQ(sock.RecvOnce(buf, 4, 0), -1);
  EXPECT_EQ(sock.RecvRaw(buf, 4, 0), -1);
  EXPECT_EQ(sock.RecvHeader(&code), -1);
  EXPECT_EQ(code, 0);
  sock.SendHeader(1, 0);
  EXPECT_EQ(sock.SendFlush(), -1);
}

// An interrupted wait goes on with the time that is left instead of failing.
TEST(InetSocketRaw, InterruptedWaitIsRetried) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll and recv see EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  Link link;
  link.sock->SetTimeout(5);
  const pthread_t self = pthread_self();
  const int peer = link.peer.get();
  // Signals the receiving thread at about 100 ms and writes the data at about 200 ms. Recv must
  // survive the interrupted wait and still return all 4 bytes.
  std::thread helper([self, peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testutil::WriteAll(peer, "wxyz", 4);
  });
  char buf[4];
  EXPECT_EQ(link.sock->Recv(buf, 4, 0), 4);
  helper.join();
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  // Puts the previous SIGUSR1 handler back.
  sigaction(SIGUSR1, &old, nullptr);
}

// ---- buffers and close ----

TEST(InetSocketBuffers, GrowByTheRequestPlus1024UpToTheLimit) {
  ProbeSocket sock;
  ASSERT_NE(sock.GetRecvBuf(100), nullptr);
  // A buffer grows to the request plus 1024: 100 gives 1124. A smaller request keeps the same
  // capacity.
  EXPECT_EQ(sock.RecvBufCapacity(), 1124);
  ASSERT_NE(sock.GetRecvBuf(50), nullptr);
  EXPECT_EQ(sock.RecvBufCapacity(), 1124);
  // A request over kMaxSocketBuffer returns null and keeps the old capacity.
  EXPECT_EQ(sock.GetRecvBuf(kMaxSocketBuffer + 1), nullptr);
  EXPECT_EQ(sock.RecvBufCapacity(), 1124);
  EXPECT_NE(sock.GetRecvBuf(kMaxSocketBuffer), nullptr);
  // kMaxSocketBuffer + 1024 = 5049600, so the limit is 5048576.
  EXPECT_EQ(sock.RecvBufCapacity(), 5049600);
  // The send and data buffers refuse the same limit + 1.
  EXPECT_EQ(sock.GetSendBuf(5048577), nullptr);
  EXPECT_EQ(sock.GetDataBuf(5048577), nullptr);
  EXPECT_NE(sock.GetDataBuf(1), nullptr);
}

TEST(InetSocketBuffers, GrowthKeepsTheContents) {
  ProbeSocket sock;
  char* p = sock.GetSendBuf(10);
  memcpy(p, "0123456789", 10);
  // Growing from 10 bytes to 100000 keeps the bytes already written.
  p = sock.GetSendBuf(100000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), "0123456789");
}

TEST(InetSocketClose, OwnDescriptorIsClosedOnlyOnce) {
  auto [a, b] = testutil::TcpPair();
  const int own = a.release();
  auto sock = std::make_unique<InetSocket>(own);
  // Closing its own descriptor through Close(own) marks the socket closed, and the object must not
  // close that number again.
  sock->Close(own);
  EXPECT_FALSE(sock->IsOpen());
  // The number is free again; whoever gets it next must keep it after the object is gone.
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Takes over the freed number with another open file, so a second close by the destructor would
  // show up.
  Fd reuse(dup3(devNull.get(), own, O_CLOEXEC));
  ASSERT_EQ(reuse.get(), own);
  sock.reset();
  // The descriptor is still valid after the object is destroyed.
  EXPECT_NE(fcntl(reuse.get(), F_GETFD), -1);
}

TEST(InetSocketClose, OtherDescriptorIsClosedAndOwnKept) {
  Link link;
  auto [a, b] = testutil::TcpPair();
  const int other = a.release();
  // Close with a descriptor other than its own closes that one and leaves the socket open.
  link.sock->Close(other);
  EXPECT_EQ(fcntl(other, F_GETFD), -1);
  EXPECT_TRUE(link.sock->IsOpen());
}

// ---- helpers ----

TEST(InetSocketHelpers, ByteOrderOfSingleValues) {
  const uint32_t f = FloatToNet(1.5f);
  // Stored in memory, the converted float's bytes are big-endian: 1.5f gives 3fc00000.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(&f), 4)), "3fc00000");
  EXPECT_EQ(FloatFromNet(FloatToNet(-0.75f)), -0.75f);
  const uint64_t d = DoubleToNet(-2.25);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(&d), 8)), "c002000000000000");
  EXPECT_EQ(DoubleFromNet(d), -2.25);
  const uint64_t l = Int64ToNet(0x0102030405060708LL);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(&l), 8)), "0102030405060708");
  EXPECT_EQ(Int64FromNet(l), 0x0102030405060708LL);
  uint32_t low = 0, high = 0;
  SplitWords(JoinWords(0x89abcdefu, 0x01234567u), &low, &high);
  EXPECT_EQ(low, 0x89abcdefu);
  EXPECT_EQ(high, 0x01234567u);
  // JoinWords(low, high) puts high in the upper 32 bits: (1, 2) gives 0x200000001. SplitWords
  // takes them apart again.
  EXPECT_EQ(JoinWords(1, 2), 0x200000001LL);

  MessageHeader h{0x62382060, 0, 1, 2, 3, 4, 5, 6};
  // ToNet converts every word in place, so the seventh word (5) and the sequence (6) appear as the
  // last two words; ToHost converts them back.
  h.ToNet();
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(&h), 32)),
            HeaderHex(0x62382060, 1, 2, 3, 4, 6).substr(0, 48) + "00000005" + "00000006");
  h.ToHost();
  EXPECT_EQ(h.sequence, 6);
}

TEST(InetSocketHelpers, PeerAndLocalNames) {
  Link link;
  char text[64];
  int port = 0;
  ASSERT_EQ(link.sock->GetPeerName(text, sizeof text, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  int localPort = 0;
  char local[64];
  ASSERT_EQ(link.sock->GetSockName(local, sizeof local, &localPort, link.peer.get()), 0);
  // The peer's port seen from the socket equals the local port that GetSockName reports for the
  // peer's descriptor.
  EXPECT_EQ(port, localPort);
  EXPECT_EQ(link.sock->GetPeerAddr(), 0x7f000001u);
  uint8_t v6[16];
  EXPECT_EQ(link.sock->GetPeerAddr(v6), 0x7f000001);
  // A null text buffer fails with -1.
  EXPECT_EQ(link.sock->GetPeerName(nullptr, 64, &port), -1);
  InetSocket closed;
  EXPECT_EQ(closed.GetPeerName(text, sizeof text, &port), -1);
  // A closed socket gives -1 for the name and 0 for the address.
  EXPECT_EQ(closed.GetPeerAddr(), 0u);
}

TEST(InetSocketHelpers, ElapsedMilliseconds) {
  InetSocket sock;
  sock.StartTimer();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long ms = sock.GetElapsedMs();
  // After StartTimer and a 20 ms sleep, at least 20 ms have passed; the upper bound only catches a
  // wild value.
  EXPECT_GE(ms, 20);
  EXPECT_LT(ms, 5000);
}

TEST(InetSocketHelpers, ResolvDnsOfLoopbackTexts) {
  char text[64] = {};
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A numeric text resolves without a lookup. The address text, an IPv4 sockaddr and its length
  // are filled in.
  EXPECT_GE(InetSocket::ResolvDns("127.0.0.1", text, &ss, &len), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(len, sizeof(sockaddr_in));
  // An empty or null host gives -1.
  EXPECT_EQ(InetSocket::ResolvDns("", text, &ss, &len), -1);
  EXPECT_EQ(InetSocket::ResolvDns(nullptr, text, nullptr, nullptr), -1);
}

}  // namespace
