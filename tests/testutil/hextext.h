// hextext.h
//
// Bytes as lower-case hex text, and the SHA-256 of a text as hex through OpenSSL's one-shot
// digest (the oracle of the agent's own digests).
#ifndef VELMAR_TESTS_TESTUTIL_HEXTEXT_H_
#define VELMAR_TESTS_TESTUTIL_HEXTEXT_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace testutil {

inline std::string HexOf(const void* data, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  return hex;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexOf(md, len);
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_HEXTEXT_H_
