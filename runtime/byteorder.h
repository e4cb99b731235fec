// byteorder.h
//
// Big-endian 32-bit loads and stores on byte buffers, for the digest, the package file and the
// password cipher.
#ifndef VELMAR_RUNTIME_BYTEORDER_H_
#define VELMAR_RUNTIME_BYTEORDER_H_

#include <cstdint>

inline uint32_t LoadBe32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

#endif  // VELMAR_RUNTIME_BYTEORDER_H_
