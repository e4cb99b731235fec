// md5.h
//
// The digest of the package files ("%s.md5"): the MD5 algorithm of RFC 1321 with every
// conversion between bytes and 32-bit words made BIG-endian (message words, the two length
// words, the result words). It therefore differs from a standard MD5 tool's digest; the
// package-file format depends on this form, so it must not be "fixed".
#ifndef VELMAR_RUNTIME_MD5_H_
#define VELMAR_RUNTIME_MD5_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Md5Context {
  uint32_t state[4];  // A, B, C, D
  uint32_t count[2];  // bytes processed, low word first
  uint32_t buffered;  // bytes waiting in buffer
  unsigned char buffer[128];
};

inline constexpr size_t kMd5DigestSize = 16;

void Md5Init(Md5Context* ctx);

// Appends length bytes to the message.
void Md5Update(const void* data, size_t length, Md5Context* ctx);

// Counts length bytes and runs length / 64 whole blocks through the compression function.
void Md5ProcessBlock(const void* data, size_t length, Md5Context* ctx);

// Pads, processes the rest and writes the 16-byte digest.
void Md5Final(Md5Context* ctx, unsigned char* digest);

// Writes A, B, C, D big-endian into digest (16 bytes).
void Md5ReadDigest(const Md5Context* ctx, unsigned char* digest);

// The digest of a buffer.
void Md5Buffer(const void* data, size_t length, unsigned char* digest);

// The digest of the rest of file from its current position. Returns 0, or 1 on a read error
// (digest not written).
int Md5Stream(FILE* file, unsigned char* digest);

#endif  // VELMAR_RUNTIME_MD5_H_
