// Tests of the package digest (MD5 with big-endian word conversions). The oracle is OpenSSL's
// MD5 compression function, fed with every 4-byte word of the padded message byte-swapped, its
// result words written big-endian.
#include "md5.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/bounded.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string ToHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Digest(const Bytes& data) {
  unsigned char d[kMd5DigestSize];
  Md5Buffer(data.data(), data.size(), d);
  return ToHex(d, sizeof d);
}

void SwapWords(unsigned char* p, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

std::string OracleDigest(const Bytes& data) {
  Bytes padded = data;
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  uint64_t bits = uint64_t{data.size()} * 8;
  for (uint32_t word : {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)}) {
    for (int shift = 24; shift >= 0; shift -= 8) padded.push_back((word >> shift) & 0xff);
  }
  SwapWords(padded.data(), padded.size());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5_CTX ctx;
  MD5_Init(&ctx);
  for (size_t i = 0; i < padded.size(); i += 64) MD5_Transform(&ctx, padded.data() + i);
#pragma GCC diagnostic pop
  unsigned char out[16];
  uint32_t words[4] = {ctx.A, ctx.B, ctx.C, ctx.D};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = (words[i] >> (24 - 8 * b)) & 0xff;
  }
  return ToHex(out, sizeof out);
}

Bytes Message(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Digest({}), "227b7f48d21283f63bc9bbc15b44ea1a");
  EXPECT_EQ(Digest({'a', 'b', 'c'}), "142d0f234a271aa946ed858ff3a7af3e");
  EXPECT_EQ(OracleDigest({'a', 'b', 'c'}), "142d0f234a271aa946ed858ff3a7af3e");
}

TEST(Md5, MatchesOracleAroundBlockBoundaries) {
  for (size_t n : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Digest(Message(n)), OracleDigest(Message(n)));
  }
}

TEST(Md5, PiecewiseUpdatesEqualOneCall) {
  Bytes m = Message(1000);
  std::string whole = Digest(m);
  for (size_t piece : {1, 63, 64, 65}) {
    SCOPED_TRACE(piece);
    Md5Context ctx;
    Md5Init(&ctx);
    for (size_t at = 0; at < m.size(); at += piece) {
      Md5Update(m.data() + at, std::min(piece, m.size() - at), &ctx);
    }
    unsigned char d[kMd5DigestSize];
    Md5Final(&ctx, d);
    EXPECT_EQ(ToHex(d, sizeof d), whole);
  }
}

TEST(Md5, StreamEqualsBuffer) {
  for (size_t n : {0, 4096, 5000}) {
    SCOPED_TRACE(n);
    Bytes m = Message(n);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(m.empty() ? 0 : std::fwrite(m.data(), 1, m.size(), f), m.size());
    std::rewind(f);
    unsigned char d[kMd5DigestSize];
    ASSERT_EQ(Md5Stream(f, d), 0);
    EXPECT_EQ(ToHex(d, sizeof d), Digest(m));
    std::fclose(f);
  }
}

// A failed read sets the stream's error, never its end: a digest loop that waited for the end
// would read on for ever. Nothing can free such a loop, so the program ends at the hang bound.
TEST(Md5, StreamReportsReadError) {
  FILE* f = std::fopen("/proc/self/mem", "re");  // reading offset 0 fails with EIO
  if (f == nullptr) GTEST_SKIP() << "no /proc/self/mem";
  unsigned char d[kMd5DigestSize];
  int rc = -1;
  testutil::ReturnsWithin("Md5Stream on a stream whose reads fail", [&] { rc = Md5Stream(f, d); });
  EXPECT_EQ(rc, 1);
  std::fclose(f);
}

}  // namespace
