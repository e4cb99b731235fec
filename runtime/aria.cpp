// aria.cpp
//
// ARIA as specified in RFC 5794. The substitution boxes are derived at compile time from their
// algebraic definitions (SB1 is the AES S-box, SB2 an affine map of x^247 in GF(2^8), SB3 and
// SB4 their inverses) into the one table of 4 x 256 bytes.
//
// The block function works on four big-endian 32-bit words. The diffusion layer A factors as
// W * P * W * M, where M mixes the four bytes inside each word (every output byte is the XOR of
// the other three inputs), W is a fixed XOR network over whole words and P a byte permutation
// inside each word. M is folded into four 32-bit tables, one per S-box, so a round costs 16 table
// look-ups and a few word operations instead of 16 byte look-ups and the 112 byte XORs of A.
#include "aria.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// ---- Substitution boxes -----------------------------------------------------------------------

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));  // x^8 + x^4 + x^3 + x + 1
    b >>= 1;
  }
  return r;
}

constexpr uint8_t GfPow(uint8_t x, int e) {
  uint8_t r = 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = GfMul(r, x);
    x = GfMul(x, x);
  }
  return r;
}

// Output bit i is the parity of (rows[i] & y), then XORed with bit i of c (bit 0 = LSB).
constexpr uint8_t Affine(uint8_t y, const std::array<uint8_t, 8>& rows, uint8_t c) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) {
    out |= static_cast<uint8_t>((__builtin_popcount(rows[i] & y) & 1) << i);
  }
  return out ^ c;
}

constexpr std::array<uint8_t, 8> kAesAffine = {0xf1, 0xe3, 0xc7, 0x8f, 0x1f, 0x3e, 0x7c, 0xf8};
constexpr std::array<uint8_t, 8> kSb2Affine = {0x7a, 0xbc, 0xeb, 0xb9, 0x34, 0x81, 0xba, 0xcb};

using SboxTable = std::array<std::array<uint8_t, 256>, 4>;

constexpr SboxTable MakeSboxes() {
  SboxTable s{};
  for (int x = 0; x < 256; ++x) {
    const auto v = static_cast<uint8_t>(x);
    s[0][x] = Affine(GfPow(v, 254), kAesAffine, 0x63);  // x^254 is the inverse, 0 for 0
    s[1][x] = Affine(GfPow(v, 247), kSb2Affine, 0xe2);
  }
  for (int x = 0; x < 256; ++x) {
    s[2][s[0][x]] = static_cast<uint8_t>(x);
    s[3][s[1][x]] = static_cast<uint8_t>(x);
  }
  return s;
}

// SB1, SB2, SB3, SB4 in that order.
constexpr SboxTable kSbox = MakeSboxes();
static_assert(kSbox[0][0x00] == 0x63 && kSbox[0][0x53] == 0xed);
static_assert(kSbox[1][0x00] == 0xe2 && kSbox[1][0x01] == 0x4e);
static_assert(kSbox[2][0x63] == 0x00 && kSbox[3][0xe2] == 0x00);

// Table k holds SBk(x) in every byte of the word except byte k (byte 0 is the most significant):
// the S-box followed by the in-word mixing M.
using WordTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr WordTable MakeWordTables() {
  WordTable t{};
  for (int k = 0; k < 4; ++k) {
    const uint32_t mask = 0x01010101u & ~(0xffu << (24 - 8 * k));
    for (int x = 0; x < 256; ++x) t[k][x] = kSbox[k][x] * mask;
  }
  return t;
}

constexpr WordTable kMix = MakeWordTables();

// ---- Words and blocks -------------------------------------------------------------------------

using Block = std::array<uint32_t, 4>;

inline uint32_t LoadBe(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBe(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline Block LoadBlock(const uint8_t* p) {
  return {LoadBe(p), LoadBe(p + 4), LoadBe(p + 8), LoadBe(p + 12)};
}

inline void StoreBlock(const Block& b, uint8_t* p) {
  for (int i = 0; i < 4; ++i) StoreBe(b[i], p + 4 * i);
}

inline void XorKey(Block& b, const uint8_t* key) {
  for (int i = 0; i < 4; ++i) b[i] ^= LoadBe(key + 4 * i);
}

inline uint8_t ByteOf(uint32_t w, int i) { return static_cast<uint8_t>(w >> (24 - 8 * i)); }

inline uint32_t SwapPairs(uint32_t w) {
  return ((w << 8) & 0xff00ff00u) | ((w >> 8) & 0x00ff00ffu);
}
inline uint32_t Rot16(uint32_t w) { return (w << 16) | (w >> 16); }

// The word network W of the factored diffusion layer.
inline void MixWords(Block& t) {
  t[1] ^= t[2];
  t[2] ^= t[3];
  t[0] ^= t[1];
  t[3] ^= t[1];
  t[2] ^= t[0];
  t[1] ^= t[2];
}

// Substitution layer of an odd round (SB1 SB2 SB3 SB4 per word) with M folded in.
inline uint32_t SubMixOdd(uint32_t w) {
  return kMix[0][ByteOf(w, 0)] ^ kMix[1][ByteOf(w, 1)] ^ kMix[2][ByteOf(w, 2)] ^
         kMix[3][ByteOf(w, 3)];
}

// Substitution layer of an even round (SB3 SB4 SB1 SB2 per word) with M folded in; the output
// byte left out is two places on, so the odd tables serve with their roles swapped.
inline uint32_t SubMixEven(uint32_t w) {
  return kMix[2][ByteOf(w, 0)] ^ kMix[3][ByteOf(w, 1)] ^ kMix[0][ByteOf(w, 2)] ^
         kMix[1][ByteOf(w, 3)];
}

// FO(D, RK) = A(SL1(D ^ RK)).
inline void OddRound(Block& t, const uint8_t* key) {
  XorKey(t, key);
  for (auto& w : t) w = SubMixOdd(w);
  MixWords(t);
  t[1] = SwapPairs(t[1]);
  t[2] = Rot16(t[2]);
  t[3] = __builtin_bswap32(t[3]);
  MixWords(t);
}

// FE(D, RK) = A(SL2(D ^ RK)).
inline void EvenRound(Block& t, const uint8_t* key) {
  XorKey(t, key);
  for (auto& w : t) w = SubMixEven(w);
  MixWords(t);
  t[0] = Rot16(t[0]);
  t[1] = __builtin_bswap32(t[1]);
  t[3] = SwapPairs(t[3]);
  MixWords(t);
}

// Last round: SL2(D ^ RK) ^ RK', no diffusion.
inline void FinalRound(Block& t, const uint8_t* key, const uint8_t* last_key) {
  XorKey(t, key);
  for (auto& w : t) {
    w = (uint32_t{kSbox[2][ByteOf(w, 0)]} << 24) | (uint32_t{kSbox[3][ByteOf(w, 1)]} << 16) |
        (uint32_t{kSbox[0][ByteOf(w, 2)]} << 8) | kSbox[1][ByteOf(w, 3)];
  }
  XorKey(t, last_key);
}

// ---- Key schedule -----------------------------------------------------------------------------

constexpr uint8_t kC1[16] = {0x51, 0x7c, 0xc1, 0xb7, 0x27, 0x22, 0x0a, 0x94,
                             0xfe, 0x13, 0xab, 0xe8, 0xfa, 0x9a, 0x6e, 0xe0};
constexpr uint8_t kC2[16] = {0x6d, 0xb1, 0x4a, 0xcc, 0x9e, 0x21, 0xc8, 0x20,
                             0xff, 0x28, 0xb1, 0xd5, 0xef, 0x5d, 0xe2, 0xb0};
constexpr uint8_t kC3[16] = {0xdb, 0x92, 0x37, 0x1d, 0x21, 0x26, 0xe9, 0x70,
                             0x03, 0x24, 0x97, 0x75, 0x04, 0xe8, 0xc9, 0x0e};

void XorBlock(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (size_t i = 0; i < kAriaBlockSize; ++i) out[i] = a[i] ^ b[i];
}

// Wipes its blocks when it goes out of scope: they hold key material.
struct KeyWords {
  uint8_t w[4][16] = {};
  ~KeyWords() { OPENSSL_cleanse(w, sizeof w); }
};

int RoundsFor(int key_bits) {
  switch (key_bits) {
    case 128:
      return 12;
    case 192:
      return 14;
    case 256:
      return 16;
    default:
      return 0;
  }
}

// W0..W3 of the key schedule: a three-round Feistel network over KL and KR.
void KeyFeistel(const uint8_t* key, int key_bits, KeyWords& kw) {
  const uint8_t* ck[3] = {kC1, kC2, kC3};
  const int first = (key_bits - 128) / 64;  // C1, C2 or C3 leads for 128, 192, 256 bits
  uint8_t kr[16] = {};
  std::memcpy(kr, key + 16, static_cast<size_t>(key_bits / 8 - 16));

  std::memcpy(kw.w[0], key, 16);
  for (int i = 1; i <= 3; ++i) {
    Block t = LoadBlock(kw.w[i - 1]);
    const uint8_t* c = ck[(first + i - 1) % 3];
    (i == 2) ? EvenRound(t, c) : OddRound(t, c);
    StoreBlock(t, kw.w[i]);
    OPENSSL_cleanse(t.data(), sizeof t);
    XorBlock(kw.w[i], i == 1 ? kr : kw.w[i - 2], kw.w[i]);
  }
  OPENSSL_cleanse(kr, sizeof kr);
}

}  // namespace

void AriaRotXor(const uint8_t* value, int n, uint8_t* dest) {
  const int q = (n / 8) % 16;
  const int r = n % 8;
  for (int i = 0; i < 16; ++i) {
    dest[(q + i) % 16] ^= static_cast<uint8_t>(value[i] >> r);
    if (r != 0) dest[(q + i + 1) % 16] ^= static_cast<uint8_t>(value[i] << (8 - r));
  }
}

int AriaEncKeySetup(const uint8_t* key, uint8_t* round_keys, int key_bits) {
  const int rounds = RoundsFor(key_bits);
  if (rounds == 0) return 0;
  KeyWords kw;
  KeyFeistel(key, key_bits, kw);

  // ek1..ek16 in groups of four, each group rotating by one amount; ek17 starts a fifth group.
  static constexpr int kRotations[5] = {19, 31, 128 - 61, 128 - 31, 128 - 19};
  for (int i = 0; i <= rounds; ++i) {
    uint8_t* rk = round_keys + 16 * i;
    const int j = i % 4;
    std::memcpy(rk, kw.w[j], 16);
    AriaRotXor(kw.w[(j + 1) % 4], kRotations[i / 4], rk);
  }
  return rounds;
}

int AriaDecKeySetup(const uint8_t* key, uint8_t* round_keys, int key_bits) {
  const int rounds = AriaEncKeySetup(key, round_keys, key_bits);
  if (rounds == 0) return 0;
  uint8_t* first = round_keys;
  uint8_t* last = round_keys + 16 * rounds;
  uint8_t tmp[16];
  std::memcpy(tmp, first, 16);
  std::memcpy(first, last, 16);
  std::memcpy(last, tmp, 16);
  for (int i = 1, j = rounds - 1; i <= j; ++i, --j) {
    uint8_t a[16];
    uint8_t b[16];
    AriaDiffusion(round_keys + 16 * i, a);
    AriaDiffusion(round_keys + 16 * j, b);
    std::memcpy(round_keys + 16 * i, b, 16);
    std::memcpy(round_keys + 16 * j, a, 16);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
  }
  OPENSSL_cleanse(tmp, sizeof tmp);
  return rounds;
}

void AriaDiffusion(const uint8_t* x, uint8_t* y) {
  y[0] = x[3] ^ x[4] ^ x[6] ^ x[8] ^ x[9] ^ x[13] ^ x[14];
  y[1] = x[2] ^ x[5] ^ x[7] ^ x[8] ^ x[9] ^ x[12] ^ x[15];
  y[2] = x[1] ^ x[4] ^ x[6] ^ x[10] ^ x[11] ^ x[12] ^ x[15];
  y[3] = x[0] ^ x[5] ^ x[7] ^ x[10] ^ x[11] ^ x[13] ^ x[14];
  y[4] = x[0] ^ x[2] ^ x[5] ^ x[8] ^ x[11] ^ x[14] ^ x[15];
  y[5] = x[1] ^ x[3] ^ x[4] ^ x[9] ^ x[10] ^ x[14] ^ x[15];
  y[6] = x[0] ^ x[2] ^ x[7] ^ x[9] ^ x[10] ^ x[12] ^ x[13];
  y[7] = x[1] ^ x[3] ^ x[6] ^ x[8] ^ x[11] ^ x[12] ^ x[13];
  y[8] = x[0] ^ x[1] ^ x[4] ^ x[7] ^ x[10] ^ x[13] ^ x[15];
  y[9] = x[0] ^ x[1] ^ x[5] ^ x[6] ^ x[11] ^ x[12] ^ x[14];
  y[10] = x[2] ^ x[3] ^ x[5] ^ x[6] ^ x[8] ^ x[13] ^ x[15];
  y[11] = x[2] ^ x[3] ^ x[4] ^ x[7] ^ x[9] ^ x[12] ^ x[14];
  y[12] = x[1] ^ x[2] ^ x[6] ^ x[7] ^ x[9] ^ x[11] ^ x[12];
  y[13] = x[0] ^ x[3] ^ x[6] ^ x[7] ^ x[8] ^ x[10] ^ x[13];
  y[14] = x[0] ^ x[3] ^ x[4] ^ x[5] ^ x[9] ^ x[11] ^ x[14];
  y[15] = x[1] ^ x[2] ^ x[4] ^ x[5] ^ x[8] ^ x[10] ^ x[15];
}

void AriaCrypt(const uint8_t* in, int rounds, const uint8_t* round_keys, uint8_t* out) {
  Block t = LoadBlock(in);
  int i = 0;
  for (; i + 2 < rounds; i += 2) {
    OddRound(t, round_keys + 16 * i);
    EvenRound(t, round_keys + 16 * (i + 1));
  }
  OddRound(t, round_keys + 16 * i);
  FinalRound(t, round_keys + 16 * (i + 1), round_keys + 16 * (i + 2));
  StoreBlock(t, out);
}

size_t AriaCbcEncrypt(const uint8_t* round_keys, int rounds, uint8_t* chain, const uint8_t* in,
                      size_t length, uint8_t* out) {
  for (size_t pos = 0; pos < length; pos += kAriaBlockSize) {
    const size_t n = std::min(kAriaBlockSize, length - pos);
    uint8_t block[kAriaBlockSize] = {};
    std::memcpy(block, in + pos, n);  // a partial last block is padded with zero bytes here
    for (size_t i = 0; i < kAriaBlockSize; ++i) block[i] ^= chain[i];
    AriaCrypt(block, rounds, round_keys, out + pos);
    std::memcpy(chain, out + pos, kAriaBlockSize);
  }
  return (length + kAriaBlockSize - 1) / kAriaBlockSize * kAriaBlockSize;
}

size_t AriaCbcDecrypt(const uint8_t* round_keys, int rounds, uint8_t* chain, const uint8_t* in,
                      size_t length, uint8_t* out) {
  for (size_t pos = 0; pos < length; pos += kAriaBlockSize) {
    const size_t n = std::min(kAriaBlockSize, length - pos);
    uint8_t cipher[kAriaBlockSize] = {};
    std::memcpy(cipher, in + pos, n);
    AriaCrypt(cipher, rounds, round_keys, out + pos);
    for (size_t i = 0; i < kAriaBlockSize; ++i) out[pos + i] ^= chain[i];
    std::memcpy(chain, cipher, kAriaBlockSize);
  }
  return length;
}

namespace {

size_t EcbRun(int (*setup)(const uint8_t*, uint8_t*, int), const uint8_t* key, const uint8_t* in,
              size_t length, uint8_t* out) {
  uint8_t round_keys[kAriaRoundKeyBytes];
  const int rounds = setup(key, round_keys, 256);
  const size_t whole = length / kAriaBlockSize * kAriaBlockSize;
  for (size_t pos = 0; pos < whole; pos += kAriaBlockSize) {
    AriaCrypt(in + pos, rounds, round_keys, out + pos);
  }
  OPENSSL_cleanse(round_keys, sizeof round_keys);
  return whole;
}

}  // namespace

size_t AriaEcbEncrypt(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out) {
  return EcbRun(AriaEncKeySetup, key, in, length, out);
}

size_t AriaEcbDecrypt(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out) {
  return EcbRun(AriaDecKeySetup, key, in, length, out);
}

void AriaPrintBytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::printf("%02x", bytes[i]);
    if (i % 4 == 3 && i + 1 < count) std::fputc(' ', stdout);
  }
}

void AriaPrintBlock(const uint8_t* block) { AriaPrintBytes(block, kAriaBlockSize); }

namespace {

void PrintLine(const char* label, const uint8_t* bytes, size_t count) {
  std::fputs(label, stdout);
  AriaPrintBytes(bytes, count);
  std::fputc('\n', stdout);
}

bool PrintVerdict(bool ok) {
  std::fputs(ok ? "Okay.  The result is correct.\n" : "The result is incorrect!\n", stdout);
  return ok;
}

// The published 14-round (192-bit key) known answer: the first 24 bytes of the key below.
bool KnownAnswerTest() {
  static constexpr uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
                                       0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static constexpr uint8_t kPlain[16] = {0x11, 0x11, 0x11, 0x11, 0xaa, 0xaa, 0xaa, 0xaa,
                                         0x11, 0x11, 0x11, 0x11, 0xbb, 0xbb, 0xbb, 0xbb};
  static constexpr uint8_t kExpected[16] = {0x8d, 0x14, 0x70, 0x62, 0x5f, 0x59, 0xeb, 0xac,
                                            0xb0, 0xe5, 0x5b, 0x53, 0x4b, 0x3e, 0x46, 0x2b};
  constexpr int kKeyBits = 192;
  uint8_t rk[kAriaRoundKeyBytes];
  uint8_t result[16];
  const int rounds = AriaEncKeySetup(kKey, rk, kKeyBits);
  std::printf("BEGIN testing basic encryption... (klen = %d)\n", rounds);
  std::fputs("Testing whether the encryption would come out correctly, for 14-round ARIA.\n",
             stdout);
  PrintLine("key      : ", kKey, kKeyBits / 8);
  PrintLine("plaintext: ", kPlain, 16);
  AriaCrypt(kPlain, rounds, rk, result);
  PrintLine("result is: ", result, 16);
  PrintLine("should be: ", kExpected, 16);
  const bool ok = PrintVerdict(std::memcmp(result, kExpected, 16) == 0);
  std::fputs("END   testing basic encryption.\n\n", stdout);

  uint8_t back[16];
  AriaDecKeySetup(kKey, rk, kKeyBits);
  AriaCrypt(result, rounds, rk, back);
  PrintLine("Dec result is: ", back, 16);
  return ok;
}

bool RoundTripTest() {
  const uint8_t zero_key[32] = {};
  const uint8_t plain[16] = {};
  uint8_t rk[kAriaRoundKeyBytes];
  uint8_t cipher[16];
  uint8_t back[16];
  std::fputs("BEGIN testing the roundtrip...\n", stdout);
  std::fputs(
      "For key size of 256 bits, starting with the zero plaintext and the zero key, let's see if "
      "we may recover the plaintext by decrypting the encrypted ciphertext.\n",
      stdout);
  const int rounds = AriaEncKeySetup(zero_key, rk, 256);
  AriaCrypt(plain, rounds, rk, cipher);
  AriaDecKeySetup(zero_key, rk, 256);
  AriaCrypt(cipher, rounds, rk, back);
  PrintLine("plaintext : ", plain, 16);
  PrintLine("ciphertext: ", cipher, 16);
  PrintLine("decrypted : ", back, 16);
  const bool ok = PrintVerdict(std::memcmp(back, plain, 16) == 0);
  std::fputs("END   testing the roundtrip.\n", stdout);
  return ok;
}

}  // namespace

bool AriaSelfTest() {
  const bool known = KnownAnswerTest();
  const bool round_trip = RoundTripTest();
  return known && round_trip;
}
