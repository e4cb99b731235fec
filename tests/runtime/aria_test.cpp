// ARIA against RFC 5794's vectors and OpenSSL's implementation.
#include "aria.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Two hex digits make one byte, and a lone trailing digit is dropped because the loop needs both
  // characters, so "0a1" gives the single byte 0x0a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  // A fixed seed makes the bytes the same on every run. Each byte is the low eight bits of one
  // 32-bit Mersenne Twister output.
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// One OpenSSL cipher run without padding; input length must be whole blocks.
Bytes OpenSsl(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const uint8_t* iv,
              const Bytes& in) {
  // The unique_ptr frees the context on every return path, including after a failed EXPECT.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The extra block leaves room for what EVP_CipherUpdate may write beyond the input. The output
  // is cut to the real length once n and tail are known.
  Bytes out(in.size() + 16);
  int n = 0;
  int tail = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, enc ? 1 : 0));
  // Without padding, EVP_CipherFinal_ex fails on input that is not whole blocks, so the EXPECT on
  // it catches a bad length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail));
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// One known-answer case, with key and ciphertext as hex strings and the key size in bits.
struct Vector {
  int bits;
  const char* key;
  const char* cipher;
};

// RFC 5794 appendix A.1 to A.3; plaintext 00112233445566778899aabbccddeeff for all three.
const Vector kRfcVectors[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "d718fbd6ab644c739da95f3be6451778"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "26449c1805dbe7aa25a468ce263a9e79"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f92bd7c79fb72e2f2b8f80c1972d24fc"},
};

// Any size other than 128 or 192 falls to the 256-bit cipher, so callers pass only the three ARIA
// sizes.
const EVP_CIPHER* EcbFor(int bits) {
  return bits == 128 ? EVP_aria_128_ecb() : bits == 192 ? EVP_aria_192_ecb() : EVP_aria_256_ecb();
}

TEST(AriaTest, RfcVectorsEncipherAndDecipher) {
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.bits);
    const Bytes key = FromHex(v.key);
    const Bytes expected = FromHex(v.cipher);
    uint8_t rk[kAriaRoundKeyBytes];
    Bytes out(16);
    const int rounds = AriaEncKeySetup(key.data(), rk, v.bits);
    // Round count by key size: 128 bits gives (128+256)/32 = 12, 192 gives 14 and 256 gives 16.
    EXPECT_EQ((v.bits + 256) / 32, rounds);
    AriaCrypt(plain.data(), rounds, rk, out.data());
    EXPECT_EQ(expected, out);
    EXPECT_EQ(expected, OpenSsl(EcbFor(v.bits), true, key, nullptr, plain));

    // rk is overwritten with the decryption schedule, which must report the same round count as
    // encryption.
    EXPECT_EQ(rounds, AriaDecKeySetup(key.data(), rk, v.bits));
    // Input and output are the same buffer, so AriaCrypt must finish reading each block before it
    // writes.
    AriaCrypt(out.data(), rounds, rk, out.data());  // in place
    EXPECT_EQ(plain, out);
  }
}

TEST(AriaTest, RandomKeysMatchOpenSslForEveryKeySize) {
  for (int bits : {128, 192, 256}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      // The key seed is kept apart from the plaintext seed. For 128 bits and seed 1 the key uses
      // 135 and the plaintext uses 1.
      const Bytes key = RandomBytes(static_cast<size_t>(bits / 8), seed * 7 + bits);
      const Bytes plain = RandomBytes(16, seed);
      uint8_t rk[kAriaRoundKeyBytes];
      Bytes out(16);
      AriaCrypt(plain.data(), AriaEncKeySetup(key.data(), rk, bits), rk, out.data());
      ASSERT_EQ(OpenSsl(EcbFor(bits), true, key, nullptr, plain), out) << bits << " " << seed;
    }
  }
}

// 160 and 64 are not ARIA key sizes, so both setups must report zero rounds.
TEST(AriaTest, UnsupportedKeySizeGivesNoRounds) {
  const Bytes key(32, 1);
  uint8_t rk[kAriaRoundKeyBytes];
  EXPECT_EQ(0, AriaEncKeySetup(key.data(), rk, 160));
  EXPECT_EQ(0, AriaDecKeySetup(key.data(), rk, 64));
}

TEST(AriaTest, DiffusionIsAnInvolution) {
  const Bytes x = RandomBytes(16, 99);
  uint8_t y[16];
  uint8_t z[16];
  AriaDiffusion(x.data(), y);
  AriaDiffusion(y, z);
  // The first check rules out a diffusion that leaves this input unchanged, which would make the
  // round-trip check pass trivially.
  EXPECT_NE(0, std::memcmp(x.data(), y, 16));
  EXPECT_EQ(0, std::memcmp(x.data(), z, 16));
}

TEST(AriaTest, RotXorRotatesRight) {
  const Bytes value = RandomBytes(16, 5);
  unsigned __int128 v = 0;
  // The bytes are packed big-endian, with byte 0 as the most significant, to match how dest[i] is
  // read back below.
  for (uint8_t b : value) v = (v << 8) | b;
  for (int n : {0, 1, 7, 8, 19, 31, 67, 97, 109, 127}) {
    // n == 0 is handled apart because v << 128 is undefined for a 128-bit type.
    const unsigned __int128 rotated = n == 0 ? v : (v >> n) | (v << (128 - n));
    uint8_t dest[16];
    // dest is prefilled with 0xa5, so the expected bytes check that AriaRotXor XORs into dest
    // rather than overwriting it.
    std::fill(dest, dest + 16, 0xa5);
    AriaRotXor(value.data(), n, dest);
    for (int i = 0; i < 16; ++i) {
      const auto want = static_cast<uint8_t>((rotated >> (8 * (15 - i))) ^ 0xa5);
      ASSERT_EQ(want, dest[i]) << "n=" << n << " byte " << i;
    }
  }
}

class AriaCbcTest : public ::testing::TestWithParam<size_t> {};

TEST_P(AriaCbcTest, MatchesOpenSslAndRoundTrips) {
  const size_t length = GetParam();
  // Rounds up to whole blocks: 16 stays 16, 17 becomes 32 and 8192 stays 8192.
  const size_t padded = (length + 15) / 16 * 16;
  const Bytes key = RandomBytes(32, 11);
  const Bytes iv = RandomBytes(16, 12);
  // Heap buffer of exactly length bytes: a read past it trips AddressSanitizer.
  const Bytes input = RandomBytes(length, static_cast<uint32_t>(length));
  const Bytes input_copy = input;

  uint8_t rk[kAriaRoundKeyBytes];
  const int rounds = AriaEncKeySetup(key.data(), rk, 256);
  Bytes chain = iv;
  Bytes cipher(padded);
  // The return is the padded length. chain is updated in place to the last ciphertext block, which
  // the check against the cipher tail confirms.
  EXPECT_EQ(padded, AriaCbcEncrypt(rk, rounds, chain.data(), input.data(), length, cipher.data()));
  // The partial last block must be padded somewhere other than the caller's input.
  EXPECT_EQ(input_copy, input);

  // A short tail must encrypt as if filled with zeros, which matches OpenSSL on the zero-filled
  // input with padding off.
  Bytes zero_padded = input;
  zero_padded.resize(padded, 0);
  EXPECT_EQ(OpenSsl(EVP_aria_256_cbc(), true, key, iv.data(), zero_padded), cipher);
  EXPECT_EQ(Bytes(cipher.end() - 16, cipher.end()), chain);

  // rounds from encryption is reused, which is valid because both setups return the same count for
  // one key size.
  AriaDecKeySetup(key.data(), rk, 256);
  chain = iv;
  Bytes plain(padded);
  EXPECT_EQ(padded, AriaCbcDecrypt(rk, rounds, chain.data(), cipher.data(), padded, plain.data()));
  EXPECT_EQ(zero_padded, plain);

  // Decrypting in place must save each ciphertext block as the next chain value before it
  // overwrites that block.
  chain = iv;  // in place
  AriaCbcDecrypt(rk, rounds, chain.data(), cipher.data(), padded, cipher.data());
  EXPECT_EQ(zero_padded, cipher);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AriaCbcTest, ::testing::Values(16, 17, 8192));

TEST(AriaTest, CbcCallsChainLikeOneCall) {
  const Bytes key = RandomBytes(32, 21);
  const Bytes iv = RandomBytes(16, 22);
  const Bytes input = RandomBytes(96, 23);
  uint8_t rk[kAriaRoundKeyBytes];
  const int rounds = AriaEncKeySetup(key.data(), rk, 256);

  Bytes whole(96);
  Bytes chain = iv;
  AriaCbcEncrypt(rk, rounds, chain.data(), input.data(), 96, whole.data());

  Bytes parts(96);
  chain = iv;
  // The split at 32 bytes works only because chain carries the last ciphertext block into the
  // second call.
  AriaCbcEncrypt(rk, rounds, chain.data(), input.data(), 32, parts.data());
  AriaCbcEncrypt(rk, rounds, chain.data(), input.data() + 32, 64, parts.data() + 32);
  EXPECT_EQ(whole, parts);

  AriaDecKeySetup(key.data(), rk, 256);
  Bytes plain(96);
  chain = iv;
  // Decryption is split at 48 bytes, a different point from encryption, to show that any
  // whole-block split chains the same way.
  AriaCbcDecrypt(rk, rounds, chain.data(), whole.data(), 48, plain.data());
  AriaCbcDecrypt(rk, rounds, chain.data(), whole.data() + 48, 48, plain.data() + 48);
  EXPECT_EQ(input, plain);
}

TEST(AriaTest, CbcDecryptOfPartialTailReadsOnlyItsInput) {
  const Bytes key = RandomBytes(32, 31);
  const Bytes iv = RandomBytes(16, 32);
  // 40 bytes is two whole blocks plus an 8-byte tail.
  const Bytes cipher = RandomBytes(40, 33);  // two blocks and 8 bytes
  uint8_t rk[kAriaRoundKeyBytes];
  const int rounds = AriaDecKeySetup(key.data(), rk, 256);

  Bytes chain = iv;
  Bytes out(48);
  // The call reports the 40 bytes given, but writes a whole third block, which is why out holds
  // 48.
  EXPECT_EQ(40u, AriaCbcDecrypt(rk, rounds, chain.data(), cipher.data(), 40, out.data()));

  Bytes padded = cipher;
  padded.resize(48, 0);
  // The expected output is OpenSSL decrypting the zero-filled 48 bytes, so the 8-byte tail is
  // treated as zero-padded.
  EXPECT_EQ(OpenSsl(EVP_aria_256_cbc(), false, key, iv.data(), padded), out);
}

TEST(AriaTest, EcbHelpersUseWholeBlocksOnly) {
  const Bytes key = RandomBytes(32, 41);
  const Bytes input = RandomBytes(40, 42);
  Bytes out(40, 0xee);
  // Only the two whole blocks of the 40 input bytes are encrypted, so 32 is returned.
  EXPECT_EQ(32u, AriaEcbEncrypt(key.data(), input.data(), 40, out.data()));
  const Bytes expected =
      OpenSsl(EVP_aria_256_ecb(), true, key, nullptr, Bytes(input.begin(), input.begin() + 32));
  EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + 32));
  // The 8 bytes past the last whole block keep their 0xee fill, so the helper never writes past
  // the whole blocks.
  EXPECT_EQ(Bytes(8, 0xee), Bytes(out.begin() + 32, out.end()));

  Bytes back(32);
  EXPECT_EQ(32u, AriaEcbDecrypt(key.data(), out.data(), 32, back.data()));
  EXPECT_EQ(Bytes(input.begin(), input.begin() + 32), back);
}

TEST(AriaTest, PrintHelpersGroupByFourBytes) {
  const Bytes bytes = FromHex("00112233445566778899aabbccddeeff");
  testing::internal::CaptureStdout();
  AriaPrintBlock(bytes.data());
  std::fputc('|', stdout);
  // With 5 bytes the last group holds one byte and has no trailing space.
  AriaPrintBytes(bytes.data(), 5);
  std::fputc('|', stdout);
  AriaPrintBytes(bytes.data(), 4);
  EXPECT_EQ("00112233 44556677 8899aabb ccddeeff|00112233 44|00112233",
            testing::internal::GetCapturedStdout());
}

TEST(AriaTest, SelfTestPassesBothChecks) {
  testing::internal::CaptureStdout();
  const bool ok = AriaSelfTest();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  const std::string verdict = "Okay.  The result is correct.\n";
  // The verdict must appear twice, so the second search starts one character past the first match.
  const size_t first = out.find(verdict);
  ASSERT_NE(std::string::npos, first) << out;
  EXPECT_NE(std::string::npos, out.find(verdict, first + 1)) << out;
  EXPECT_EQ(std::string::npos, out.find("incorrect")) << out;
  EXPECT_NE(std::string::npos, out.find("result is: 8d147062 5f59ebac b0e55b53 4b3e462b\n"));
  EXPECT_NE(std::string::npos, out.find("Dec result is: 11111111 aaaaaaaa 11111111 bbbbbbbb\n"));
  EXPECT_NE(std::string::npos, out.find("decrypted : 00000000 00000000 00000000 00000000\n"));
}

}  // namespace
