/*
 * Runs the RSA-then-RC4 keying of a CTcpSSL link in both roles. The key holder
 * (ExchangeKeysServer) installs its RSA key, sends the hello and the public key through
 * SendPublicKey, then deciphers the peer's sealed session key in RecvSessionKey. The connecting
 * end (ExchangeKeysClient) checks the hello, takes the public key in RecvPublicKey, then seals and
 * sends a random session key in SendSessionKey. Every transfer goes through the InetSocket base
 * calls, so none of it is ciphered. Every failure goes through Fail, which closes the socket
 * before returning.
 */
#include "keyexchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr free an EVP_PKEY_CTX with OpenSSL's own call, so RsaRun's context is released on
// every return path.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Wipes what it holds when it goes out of scope.
class SecretBytes {
 public:
  // The vector starts zero-filled, so bytes a caller leaves unwritten read as 0; copying is
  // deleted so no second, unwiped copy of a secret can exist, and the destructor cleanses the
  // whole buffer.
  explicit SecretBytes(size_t n) : m_bytes(n) {}
  ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};

// Closes the link and hands back the failure value, so each error path is one return; the template
// lets the same helper end functions returning int and EVP_PKEY*.
template <typename T>
T Fail(CTcpSSL& sock, T result) {
  sock.CloseLink();
  return result;
}

// The qualified InetSocket call skips CTcpSSL's own Send, so the bytes go out unciphered; true
// only when all len bytes went.
bool SendPlain(CTcpSSL& sock, const void* data, int len) {
  return sock.InetSocket::Send(data, len, 0) == len;
}

bool RecvPlain(CTcpSSL& sock, void* buf, int len) {
  return sock.InetSocket::Recv(buf, len, 0) == len;
}

bool SendLength(CTcpSSL& sock, int len) {
  const uint32_t net = HostToNet32(static_cast<uint32_t>(len));
  return SendPlain(sock, &net, 4);
}

// A length of the exchange: 1 to 4096, else 0.
int RecvLength(CTcpSSL& sock) {
  uint32_t net = 0;
  if (!RecvPlain(sock, &net, 4)) return 0;
  const int32_t len = static_cast<int32_t>(NetToHost32(net));
  // A value at or above 2^31 turns negative in the cast and, like 0 or 5000, comes back as 0,
  // which every caller treats as failure.
  return len >= 1 && len <= kKexMaxLength ? len : 0;
}

// An RSA key of at least 1024 bits: below that the session key would have no room (the key
// length minus the padding's 42 bytes goes to 0 or below) and the key gives no safety anyway.
bool UsableRsaKey(EVP_PKEY* key) {
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
         EVP_PKEY_get_bits(key) >= kRsaMinBits;
}

bool SendHelloBlock(CTcpSSL& sock, const char* roleText) {
  char hello[kLinkBlockSize];
  BuildLinkHello(roleText, hello);
  return SendPlain(sock, hello, kLinkBlockSize);
}

// RSA with the padding given; the output's length, or -1.
int RsaRun(EVP_PKEY* key, int padding, bool encrypt, const unsigned char* in, int len,
           unsigned char* out, size_t room) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return -1;
  // EVP_PKEY_encrypt and EVP_PKEY_decrypt take outLen as the room of out on entry and set it to
  // the bytes written; the room check keeps the cast to int within what the caller gave.
  size_t outLen = room;
  const bool ok =
      (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
      (encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, static_cast<size_t>(len))
               : EVP_PKEY_decrypt(ctx.get(), out, &outLen, in, static_cast<size_t>(len))) == 1;
  return ok && outLen <= room ? static_cast<int>(outLen) : -1;
}

}  // namespace

int SendHelloGetMagic(CTcpSSL& sock, const char* roleText, int* answer) {
  uint32_t net = 0;
  // Only a full 4-byte answer counts; a value other than the magic is returned as it is and the
  // magic itself as 1, so callers test for 1.
  if (!SendHelloBlock(sock, roleText) || !RecvPlain(sock, &net, 4)) return Fail(sock, 0);
  int value = static_cast<int>(NetToHost32(net));
  if (value == kFrameMagic) value = 1;
  if (answer != nullptr) *answer = value;
  return value;
}

EVP_PKEY* SendPublicKey(CTcpSSL& sock, const char* roleText, bool skipHello) {
  EVP_PKEY* key = sock.GetRsaKey();
  if (key == nullptr) return Fail<EVP_PKEY*>(sock, nullptr);
  if (!skipHello) {
    int answer = 0;
    if (SendHelloGetMagic(sock, roleText, &answer) != 1) return Fail<EVP_PKEY*>(sock, nullptr);
  }
  // The first call, with a null buffer, only measures the PKCS#1 DER form; the second writes it
  // and must give the same length.
  const int len = i2d_PublicKey(key, nullptr);
  if (len <= 0 || len > kKexMaxLength) return Fail<EVP_PKEY*>(sock, nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (i2d_PublicKey(key, &p) != len || !SendLength(sock, len) ||
      !SendPlain(sock, der.data(), len)) {
    return Fail<EVP_PKEY*>(sock, nullptr);
  }
  return key;
}

EVP_PKEY* RecvPublicKey(CTcpSSL& sock) {
  char hello[kLinkBlockSize];
  const char* banner = LinkBanner();
  // An empty banner refuses every hello; otherwise only the first kLinkBannerSize bytes of the
  // block are compared.
  if (!RecvPlain(sock, hello, kLinkBlockSize) || banner[0] == '\0' ||
      memcmp(hello, banner, kLinkBannerSize) != 0) {
    return Fail<EVP_PKEY*>(sock, nullptr);
  }
  if (!SendLength(sock, kFrameMagic)) return Fail<EVP_PKEY*>(sock, nullptr);
  const int len = RecvLength(sock);
  if (len == 0) return Fail<EVP_PKEY*>(sock, nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(len));
  if (!RecvPlain(sock, der.data(), len)) return Fail<EVP_PKEY*>(sock, nullptr);
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (!UsableRsaKey(key.get()) || sock.SetRsaKey(key.get()) != 1) {
    return Fail<EVP_PKEY*>(sock, nullptr);
  }
  return sock.GetRsaKey();
}

int SendSessionKey(CTcpSSL& sock, int padding, const unsigned char* key, int len) {
  EVP_PKEY* rsa = sock.GetRsaKey();
  if (!UsableRsaKey(rsa)) return Fail(sock, 0);
  SecretBytes session(kSessionKeyMax);
  // A caller's key of 16 bytes fills the first 16 of 100 and leaves 84 zeros; longer keys are cut
  // to 100; with no key all 100 bytes are random.
  if (key != nullptr && len > 0) {
    memcpy(session.data(), key, static_cast<size_t>(std::min(len, kSessionKeyMax)));
  } else if (RAND_bytes(session.data(), kSessionKeyMax) != 1) {
    return Fail(sock, 0);
  }
  // The 42 bytes leave room for the padding: a reported key length of 128 gives n = 86, one of 200
  // gives n = 100; only these n bytes are sealed and key RC4.
  const int n = std::min(kSessionKeyMax, sock.GetRsaKeyLength() - 42);
  if (n <= 0) return Fail(sock, 0);

  std::vector<unsigned char> sealed(kKexMaxLength);
  const int m = RsaRun(rsa, padding, true, session.data(), n, sealed.data(), sealed.size());
  if (m <= 0) return Fail(sock, 0);
  if (!SendLength(sock, m) || !SendPlain(sock, sealed.data(), m)) return Fail(sock, 0);
  // The local side is keyed only after the sealed block went out, so a failed send leaves the
  // socket unkeyed.
  if (sock.SetSessionKey(session.data(), n) != 1) return Fail(sock, 0);
  return n;
}

int RecvSessionKey(CTcpSSL& sock, int padding) {
  EVP_PKEY* rsa = sock.GetRsaKey();
  if (rsa == nullptr) return Fail(sock, 0);
  const int m = RecvLength(sock);
  if (m == 0) return Fail(sock, 0);
  std::vector<unsigned char> sealed(static_cast<size_t>(m));
  if (!RecvPlain(sock, sealed.data(), m)) return Fail(sock, 0);
  SecretBytes session(kKexMaxLength);
  const int n = RsaRun(rsa, padding, false, sealed.data(), m, session.data(), session.size());
  // A failed decipher (a wrong key, padding or a forged block) keys nothing.
  if (n <= 0) return Fail(sock, 0);
  if (sock.SetSessionKey(session.data(), n) != 1) return Fail(sock, 0);
  return m;
}

int ExchangeKeysClient(CTcpSSL& sock, int padding) {
  if (!sock.IsOpen()) return 0;
  if (RecvPublicKey(sock) == nullptr) return 0;
  return SendSessionKey(sock, padding, nullptr, 0) > 0 ? 1 : 0;
}

int ExchangeKeysServer(CTcpSSL& sock, EVP_PKEY* key, const char* roleText, bool skipHello,
                       int padding) {
  // The key is checked before the socket takes it, so a short or non-RSA key never reaches
  // SendPublicKey.
  if (!UsableRsaKey(key) || sock.SetRsaKey(key) != 1) return Fail(sock, 0);
  if (SendPublicKey(sock, roleText, skipHello) == nullptr) return 0;
  return RecvSessionKey(sock, padding) > 0 ? 1 : 0;
}
