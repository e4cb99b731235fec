// md5.cpp
//
// RFC 1321 rounds, functions, shifts and constants; big-endian word conversions throughout
// (see md5.h for why).
#include "md5.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byteorder.h"

namespace {

// One additive constant per step of Compress, indexed by the step number i from 0 to 63.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Shift amounts per round, four per round.
constexpr uint32_t kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Called only with amounts from kShift, all between 4 and 23, so both shift counts stay below 32
// and the result is a true rotation.
constexpr uint32_t Rotl(uint32_t v, uint32_t n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block into state: the 64 steps mix copies of A, B, C, D, then each copy is
// added back into state, so state carries over from block to block.
void Compress(uint32_t state[4], const unsigned char* block) {
  uint32_t x[16];
  // Message words are read big-endian, unlike standard MD5; see md5.h.
  for (int i = 0; i < 16; ++i) x[i] = LoadBe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    // Steps 0-15, 16-31, 32-47 and 48-63 are the four rounds, each with its own mixing function f
    // and its own order g of the message words; for i = 20, round 1 picks word (5 * 20 + 1) % 16 =
    // 5.
    uint32_t round = i / 16, f, g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    uint32_t next = b + Rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    // The four working words rotate one place per step and the newly computed word becomes B.
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

// Also clears count and buffered, so a context must pass through here again before each new
// message.
void Md5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
}

void Md5ProcessBlock(const void* data, size_t length, Md5Context* ctx) {
  // The byte count is a 64-bit value split over two words and grows by the full length, though
  // only whole blocks are compressed; every caller passes a multiple of 64.
  uint64_t count = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + length;
  ctx->count[0] = static_cast<uint32_t>(count);
  ctx->count[1] = static_cast<uint32_t>(count >> 32);
  const auto* p = static_cast<const unsigned char*>(data);
  // The condition i + 64 <= length leaves any tail shorter than a block unprocessed.
  for (size_t i = 0; i + 64 <= length; i += 64) Compress(ctx->state, p + i);
}

void Md5Update(const void* data, size_t length, Md5Context* ctx) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (ctx->buffered > 0) {
    // Pending bytes are topped up first to keep message order. Either the 128-byte buffer fills
    // and is drained, or the input is used up, so buffered is at most 64 after every call, which
    // Md5Final relies on. For 10 pending and 200 new bytes: 118 are taken, 128 compressed, 64 more
    // straight from the input, and the last 18 buffered.
    size_t take = std::min<size_t>(length, sizeof ctx->buffer - ctx->buffered);
    std::memcpy(ctx->buffer + ctx->buffered, p, take);
    ctx->buffered += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->buffered > 64) {
      size_t whole = ctx->buffered & ~size_t{63};
      Md5ProcessBlock(ctx->buffer, whole, ctx);
      ctx->buffered -= static_cast<uint32_t>(whole);
      std::memmove(ctx->buffer, ctx->buffer + whole, ctx->buffered);
    }
  }
  // Whole blocks of the remaining input skip the buffer; exactly 64 bytes are buffered instead and
  // compressed later.
  if (length > 64) {
    size_t whole = length & ~size_t{63};
    Md5ProcessBlock(p, whole, ctx);
    p += whole;
    length -= whole;
  }
  if (length > 0) {
    std::memcpy(ctx->buffer + ctx->buffered, p, length);
    ctx->buffered += static_cast<uint32_t>(length);
  }
}

// Leaves state holding the digest and count including the padding, so the context needs Md5Init
// before reuse.
void Md5Final(Md5Context* ctx, unsigned char* digest) {
  uint32_t n = ctx->buffered;
  // The pending bytes plus padding end 8 bytes short of a block boundary: n = 10 gives 46 bytes
  // and one 64-byte block, n = 60 gives 60 bytes and two blocks, 128 bytes, the buffer's size.
  uint32_t pad = n < 56 ? 56 - n : 120 - n;
  // Turns the byte count into a bit count; the top three bits of the low word move into the high
  // word.
  uint32_t bitsLow = ctx->count[0] << 3;
  uint32_t bitsHigh = (ctx->count[1] << 3) | (ctx->count[0] >> 29);
  // The bit count covers the buffered bytes too, which are not counted yet.
  uint64_t bits = ((uint64_t{bitsHigh} << 32) | bitsLow) + (uint64_t{n} << 3);
  // The first padding byte is 0x80 and the rest are zero; pad is never 0, so that byte lies inside
  // the padding.
  std::memset(ctx->buffer + n, 0, pad);
  ctx->buffer[n] = 0x80;
  // The bit length goes low word first, each word big-endian.
  StoreBe32(ctx->buffer + n + pad, static_cast<uint32_t>(bits));
  StoreBe32(ctx->buffer + n + pad + 4, static_cast<uint32_t>(bits >> 32));
  Md5ProcessBlock(ctx->buffer, n + pad + 8, ctx);
  ctx->buffered = 0;
  Md5ReadDigest(ctx, digest);
}

void Md5ReadDigest(const Md5Context* ctx, unsigned char* digest) {
  for (int i = 0; i < 4; ++i) StoreBe32(digest + 4 * i, ctx->state[i]);
}

void Md5Buffer(const void* data, size_t length, unsigned char* digest) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(data, length, &ctx);
  Md5Final(&ctx, digest);
}

// Full 4096-byte chunks go straight to Md5ProcessBlock, which works only because the context
// buffer stays empty until the last, short chunk is passed to Md5Update.
int Md5Stream(FILE* file, unsigned char* digest) {
  constexpr size_t kChunk = 4096;
  unsigned char chunk[kChunk];
  Md5Context ctx;
  Md5Init(&ctx);
  for (;;) {
    size_t filled = 0;
    // fread may return short counts, so reading repeats until the chunk is full or a read returns
    // nothing.
    while (filled < kChunk) {
      size_t n = std::fread(chunk + filled, 1, kChunk - filled, file);
      filled += n;
      if (n == 0) break;
    }
    // On a read error the function returns before digest is written.
    if (std::ferror(file)) return 1;
    // A chunk that is not full marks end of file; a file whose size is a multiple of 4096 ends
    // with an empty chunk.
    if (filled < kChunk) {
      Md5Update(chunk, filled, &ctx);
      break;
    }
    Md5ProcessBlock(chunk, kChunk, &ctx);
  }
  Md5Final(&ctx, digest);
  return 0;
}
