// sshdes.cpp
//
// DES (FIPS 46-3) with the S-boxes and the permutation P folded into eight 64-entry tables, and
// the CBC mode of FIPS 81. The tables are computed at compile time from the standard's own
// tables, so the code carries nothing but the published data.
#include "sshdes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "vlog.h"

// Implements single DES and its CBC mode, and uses them to turn a database password into and out
// of its hexadecimal stored form. Compile-time tables (the inverse of the initial permutation and
// eight combined S-box-plus-P lookups) feed Feistel and CryptBlock. des_set_key fills a
// DESContext's round keys in the split odd/even layout that Feistel reads, and clears both
// chaining values. des_cbc_encrypt and des_cbc_decrypt carry their chaining value across calls
// inside the context. The password scramblers share g_desContext: each first rekeys it through
// SetPasswordKey, which also restarts chaining at zero, then runs CBC over a local work buffer and
// wipes that buffer.
DESContext g_desContext;

namespace {

using Table = std::array<uint8_t, 64>;

constexpr Table kIp = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                       57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::array<uint8_t, 32> kP = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                        26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                        3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::array<uint8_t, 56> kPc1 = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::array<uint8_t, 48> kPc2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::array<uint8_t, 16> kShifts = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-box rows as printed in the standard: row = outer bits, column = inner four bits.
constexpr std::array<Table, 8> kSBoxes = {{
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
}};

// Output bit i (counted from 1 at the most significant of outBits) is input bit table[i - 1]
// (counted likewise among inBits).
template <size_t N>
constexpr uint64_t Permute(uint64_t in, int inBits, const std::array<uint8_t, N>& table) {
  uint64_t out = 0;
  // Each table entry appends one bit to out, so out ends with table.size() bits. Entry 1 selects
  // the most significant input bit (shift inBits - 1), and entry inBits selects the least (shift
  // 0).
  for (uint8_t from : table) out = (out << 1) | ((in >> (inBits - from)) & 1);
  return out;
}

constexpr Table InverseOf(const Table& table) {
  Table inverse{};
  // Requires table to hold each of 1..64 exactly once. If output position i+1 takes input bit
  // table[i], the inverse sends bit table[i] back to position i+1, which undoes the permutation.
  for (size_t i = 0; i < table.size(); ++i) inverse[table[i] - 1] = static_cast<uint8_t>(i + 1);
  return inverse;
}

constexpr Table kFp = InverseOf(kIp);

// S-box j followed by P, for each six-bit input.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSpTables() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box) {
    for (uint32_t in = 0; in < 64; ++in) {
      // The outer bits (5 and 0) of the six-bit input pick the row, and the inner bits 4-1 pick
      // the column. For example, in = 33 (100001) gives row 3, column 0.
      uint32_t row = ((in >> 4) & 2) | (in & 1);
      uint32_t col = (in >> 1) & 15;
      // Box 0's four bits go to 31-28 and box 7's to 3-0, where they sit in the full 32-bit S-box
      // output. P applied to this one share then gives that box's part of P's result. Because P
      // only moves bits, ORing the eight parts in Feistel equals P of the whole output.
      uint32_t out = uint32_t{kSBoxes[box][row * 16 + col]} << (28 - 4 * box);
      sp[box][in] = static_cast<uint32_t>(Permute(out, 32, kP));
    }
  }
  return sp;
}

constexpr auto kSp = MakeSpTables();

// n must be in 1..31, because a shift by 32 is undefined for a 32-bit value; here it is only
// called with 31 and 3.
constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The cipher function f. Rotating R right by 1 lines up the expansion groups of S-boxes
// 1, 3, 5, 7 at bits 31-26, 23-18, 15-10, 7-2; rotating it left by 3 does so for 2, 4, 6, 8.
uint32_t Feistel(uint32_t r, uint32_t oddKey, uint32_t evenKey) {
  // oddKey and evenKey already hold the round key's six-bit groups at these same positions, so one
  // XOR per word keys four groups at once.
  uint32_t x = Rotl(r, 31) ^ oddKey;
  uint32_t y = Rotl(r, 3) ^ evenKey;
  return kSp[0][(x >> 26) & 63] | kSp[2][(x >> 18) & 63] | kSp[4][(x >> 10) & 63] |
         kSp[6][(x >> 2) & 63] | kSp[1][(y >> 26) & 63] | kSp[3][(y >> 18) & 63] |
         kSp[5][(y >> 10) & 63] | kSp[7][(y >> 2) & 63];
}

void CryptBlock(uint32_t block[2], const DESContext& ctx, bool decrypt) {
  // block[0] is the high word, so a block loaded big-endian keeps its first byte as the most
  // significant one.
  uint64_t ip = Permute((uint64_t{block[0]} << 32) | block[1], 64, kIp);
  uint32_t left = static_cast<uint32_t>(ip >> 32);
  uint32_t right = static_cast<uint32_t>(ip);
  for (int round = 0; round < 16; ++round) {
    // Decryption runs the same network with the sixteen round keys taken in reverse order.
    int k = decrypt ? 15 - round : round;
    uint32_t next = left ^ Feistel(right, ctx.oddKeys[k], ctx.evenKeys[k]);
    left = right;
    right = next;
  }
  // The halves go in as R16 then L16, which undoes the exchange that the loop also performs after
  // the last round.
  uint64_t out = Permute((uint64_t{right} << 32) | left, 64, kFp);
  block[0] = static_cast<uint32_t>(out >> 32);
  block[1] = static_cast<uint32_t>(out);
}

}  // namespace

void des_set_key(DESContext* ctx, const unsigned char key[8]) {
  // The key bytes are read big-endian into one 64-bit value. PC-1 keeps 56 of its bits, dropping
  // the parity bits, and the result sits in the low 56 bits of cd.
  uint64_t cd = Permute((uint64_t{LoadBe32(key)} << 32) | LoadBe32(key + 4), 64, kPc1);
  uint32_t c = static_cast<uint32_t>(cd >> 28);
  uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  for (int round = 0; round < 16; ++round) {
    int n = kShifts[round];
    // Rotation within 28 bits: the mask clears what the shift pushes above bit 27. Shifts
    // accumulate, so round r uses the sum of the first r+1 entries of kShifts.
    c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
    d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
    // PC-2 picks 48 bits of C||D. Bits 47-42 of k are S-box 1's group, bits 41-36 are S-box 2's,
    // and so on down to bits 5-0 for S-box 8.
    uint64_t k = Permute((uint64_t{c} << 28) | d, 56, kPc2);
    uint32_t odd = 0, even = 0;
    for (int pair = 0; pair < 4; ++pair) {
      int shift = 26 - 8 * pair;
      // Pair p sends group 2p+1 to the odd word and group 2p+2 to the even word, both at bits
      // (31-8p) down to (26-8p). For example, p = 1 takes k's bits 35-30 and 29-24 and places each
      // at bits 23-18.
      odd |= static_cast<uint32_t>((k >> (42 - 12 * pair)) & 63) << shift;
      even |= static_cast<uint32_t>((k >> (36 - 12 * pair)) & 63) << shift;
    }
    ctx->oddKeys[round] = odd;
    ctx->evenKeys[round] = even;
  }
  // Rekeying restarts both CBC chains from zero, so every caller that sets a key starts with fresh
  // chaining.
  ctx->encryptIv[0] = ctx->encryptIv[1] = 0;
  ctx->decryptIv[0] = ctx->decryptIv[1] = 0;
}

void des_key_from_string(const char* key) {
  // Exactly 8 bytes are read from key, whatever terminator it has.
  des_set_key(&g_desContext, reinterpret_cast<const unsigned char*>(key));
}

void des_cbc_encrypt(unsigned char* dest, const unsigned char* src, unsigned int len,
                     DESContext* ctx) {
  assert((len & 7) == 0);
  // With assertions off, this loop condition drops a trailing partial block.
  for (unsigned int i = 0; i + 8 <= len; i += 8) {
    // encryptIv holds the previous ciphertext block, or zero after des_set_key. XORing the
    // plaintext into it and encrypting in place makes it the new ciphertext and the chaining value
    // for the next block or call. The whole source block is read before dest is written, so dest
    // == src works.
    ctx->encryptIv[0] ^= LoadBe32(src + i);
    ctx->encryptIv[1] ^= LoadBe32(src + i + 4);
    CryptBlock(ctx->encryptIv, *ctx, false);
    StoreBe32(dest + i, ctx->encryptIv[0]);
    StoreBe32(dest + i + 4, ctx->encryptIv[1]);
  }
}

void des_cbc_decrypt(unsigned char* dest, const unsigned char* src, unsigned int len,
                     DESContext* ctx) {
  assert((len & 7) == 0);
  for (unsigned int i = 0; i + 8 <= len; i += 8) {
    // The ciphertext is kept before dest is written, because with dest == src that write would
    // destroy the next chaining value.
    uint32_t cipher[2] = {LoadBe32(src + i), LoadBe32(src + i + 4)};
    uint32_t block[2] = {cipher[0], cipher[1]};
    CryptBlock(block, *ctx, true);
    StoreBe32(dest + i, block[0] ^ ctx->decryptIv[0]);
    StoreBe32(dest + i + 4, block[1] ^ ctx->decryptIv[1]);
    ctx->decryptIv[0] = cipher[0];
    ctx->decryptIv[1] = cipher[1];
  }
}

namespace {

// Fills key strings shorter than 8 bytes and pads plaintext to whole blocks; UnscrambleDbPassword
// strips the padding again.
constexpr char kPad = '\r';

// The one place where the password scramblers log (an error line, copied to the program's
// error log). Texts never carry the password.
void LogDbPassNotice(const char* text) {
  // Nothing is logged when GetLogger yields no logger.
  if (VLogger* logger = GetLogger()) {
    logger->LogLevel("agent_config.log", VLOG_ERROR, "DBPASS", "%s", text);
  }
}

// Sets g_desContext from the chosen key string: keyString, or defaultKey when keyString is
// empty. Only its first 8 bytes count; a shorter string is completed with carriage returns.
bool SetPasswordKey(const char* keyString, const char* defaultKey) {
  // Only a non-null empty keyString falls back to defaultKey. A null keyString stays null and is
  // refused below.
  const char* chosen = (keyString != nullptr && *keyString == '\0') ? defaultKey : keyString;
  if (chosen == nullptr) {
    LogDbPassNotice("DBPASS: no password key given\n");
    return false;
  }
  char key[8];
  // At most 8 bytes of chosen are read, so a longer string is cut and needs no terminator past
  // byte 8.
  size_t n = strnlen(chosen, sizeof key);
  std::memset(key, kPad, sizeof key);
  std::memcpy(key, chosen, n);
  des_key_from_string(key);
  // The local key copy is wiped once the schedule is built; g_desContext keeps the round keys.
  OPENSSL_cleanse(key, sizeof key);
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other character counts as 0.
  return 0;
}

}  // namespace

bool ScrambleDbPassword(char* value, const char* keyString, const char* defaultKey) {
  if (value == nullptr || keyString == nullptr) return false;
  size_t len = strnlen(value, kDbPassValueSize);
  // 120 plain bytes are already a multiple of 8 and expand to 240 hex digits plus a NUL, which
  // fits the 256-byte buffer.
  if (len > kDbPassMaxPlain) {
    LogDbPassNotice("DBPASS: password longer than 120 characters refused\n");
    return false;
  }
  // The key is set even for an empty password, so every call that passes this point rekeys
  // g_desContext.
  if (!SetPasswordKey(keyString, defaultKey)) return false;
  if (len == 0) return true;

  unsigned char work[kDbPassMaxPlain];
  // Rounds up to whole blocks: len 5 gives 8, len 16 gives 16, and len 17 gives 24.
  size_t padded = (len + 7) / 8 * 8;
  std::memset(work, kPad, padded);
  std::memcpy(work, value, len);
  des_cbc_encrypt(work, work, static_cast<unsigned int>(padded), &g_desContext);
  // Each snprintf writes two digits and a NUL that the next call overwrites. value therefore ends
  // in one NUL after 2 * padded digits; for example, 8 bytes become 16 digits.
  for (size_t i = 0; i < padded; ++i) std::snprintf(value + 2 * i, 3, "%02x", work[i]);
  OPENSSL_cleanse(work, sizeof work);
  return true;
}

bool UnscrambleDbPassword(char* value, const char* keyString, const char* defaultKey) {
  if (value == nullptr) return false;
  size_t len = strnlen(value, kDbPassValueSize);
  // Empty values, lengths that are not a multiple of 16, and values with no terminator within the
  // buffer are returned untouched with true.
  if (len == 0 || len % 16 != 0 || len >= kDbPassValueSize) return true;
  if (!SetPasswordKey(keyString, defaultKey)) return false;

  unsigned char work[kDbPassValueSize / 2];
  // Two digits make one byte. len is at most 240, so n is at most 120 and fits the 128-byte work
  // buffer.
  size_t n = len / 2;
  for (size_t i = 0; i < n; ++i) {
    work[i] = static_cast<unsigned char>(HexDigitValue(value[2 * i]) << 4 |
                                         HexDigitValue(value[2 * i + 1]));
  }
  // SetPasswordKey has just reset decryptIv to zero, which matches the zero start the scrambler
  // used.
  des_cbc_decrypt(work, work, static_cast<unsigned int>(n), &g_desContext);

  // The plaintext stops at the first NUL among the decrypted bytes. Every trailing carriage return
  // is then removed, including any that belonged to the password itself.
  size_t plain = strnlen(reinterpret_cast<const char*>(work), std::min<size_t>(n, 127));
  while (plain > 0 && work[plain - 1] == kPad) --plain;
  std::memcpy(value, work, plain);
  // plain is at most n, which is at most 120, so the terminator stays inside the buffer.
  value[plain] = '\0';
  OPENSSL_cleanse(work, sizeof work);
  return true;
}
