#include "tcpssl.h"

#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "linklog.h"

namespace {

// Process-wide key schedules, built before any connection and only read afterwards; each link
// works on its own copies.
EVP_CIPHER_CTX* g_encTemplate = nullptr;
EVP_CIPHER_CTX* g_decTemplate = nullptr;
char g_banner[kLinkBannerSize + 1] = {};

// Mixed into OpenSSL's random generator when a link object is made; it adds no secrecy.
constexpr char kSeedText[65] = "velmar-agent manager link: extra input for the random generator.";
static_assert(sizeof kSeedText == 65);

EVP_CIPHER_CTX* NewSchedule(const unsigned char* key, bool encipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  static const unsigned char zero[16] = {};
  if (EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), key, zero, encipher ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void SeedRandom() { RAND_seed(kSeedText, 64); }

// RC4 lives in OpenSSL's legacy provider. It is loaded into a library context of its own, so
// that the rest of the process keeps the default provider's algorithms untouched. Null when the
// provider is not installed.
const EVP_CIPHER* Rc4Cipher() {
  static const EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(ctx);
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    // The context and its provider stay loaded for the life of the process.
    return EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  }();
  return cipher;
}

// A new RC4 state keyed by len bytes, or null.
EVP_CIPHER_CTX* NewRc4State(const EVP_CIPHER* rc4, const unsigned char* key, int len) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, len) != 1 ||
      EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::string_view BlockText(const char* block) {
  return std::string_view(block, strnlen(block, kLinkBlockSize));
}

}  // namespace

int InitCipherKeys(const unsigned char* key, int keyLen, const char* banner) {
  if (key == nullptr || keyLen != kLinkKeySize || banner == nullptr ||
      strlen(banner) != kLinkBannerSize) {
    return 0;
  }
  if (g_encTemplate == nullptr) g_encTemplate = NewSchedule(key, true);
  if (g_decTemplate == nullptr) g_decTemplate = NewSchedule(key, false);
  if (g_encTemplate == nullptr || g_decTemplate == nullptr) {
    FreeCipherKeys();
    return 0;
  }
  if (g_banner[0] == '\0') memcpy(g_banner, banner, sizeof g_banner);
  return 1;
}

int SetLinkBanner(const char* banner) {
  if (banner == nullptr || strlen(banner) != kLinkBannerSize) return 0;
  memcpy(g_banner, banner, sizeof g_banner);
  return 1;
}

const char* LinkBanner() { return g_banner; }

void BuildLinkHello(const char* roleText, char (&block)[kLinkBlockSize]) {
  memset(block, 0, sizeof block);
  if (roleText != nullptr) {
    snprintf(block, sizeof block, "%s %s\r\n", g_banner, roleText);
  } else {
    snprintf(block, sizeof block, "%s\r\n", g_banner);
  }
}

void FreeCipherKeys() {
  EVP_CIPHER_CTX_free(g_encTemplate);
  EVP_CIPHER_CTX_free(g_decTemplate);
  g_encTemplate = nullptr;
  g_decTemplate = nullptr;
  memset(g_banner, 0, sizeof g_banner);
}

bool CipherKeysReady() { return g_encTemplate != nullptr && g_decTemplate != nullptr; }

// ---- CTcpSSL ----

CTcpSSL::CTcpSSL(const char* host, int port) : CTcpSock6(host, port) { SeedRandom(); }

CTcpSSL::~CTcpSSL() { CTcpSSL::CloseLink(); }

void CTcpSSL::CloseLink() {
  InetSocket::Close(0);
  m_rc4Send.reset();
  m_rc4Recv.reset();
}

int CTcpSSL::SetRsaKey(EVP_PKEY* key) {
  m_rsa.reset();
  if (key == nullptr) return 1;
  if (i2d_PublicKey(key, nullptr) <= 0 || EVP_PKEY_up_ref(key) != 1) return 0;
  m_rsa.reset(key);
  return 1;
}

int CTcpSSL::GetRsaKeyLength() const { return m_rsa ? i2d_PublicKey(m_rsa.get(), nullptr) : 0; }

int CTcpSSL::SetSessionKey(const unsigned char* key, int len) {
  m_rc4Send.reset();
  m_rc4Recv.reset();
  if (key == nullptr || len <= 0) return 0;
  const EVP_CIPHER* rc4 = Rc4Cipher();
  if (rc4 == nullptr) {
    LINK_LOG("agent_sess.log", VLOG_ERROR, "CTcpSSL", "SSL:RC4:UNAVAILABLE:NO:LEGACY:PROVIDER\n");
    return 0;
  }
  m_rc4Send.reset(NewRc4State(rc4, key, len));
  m_rc4Recv.reset(NewRc4State(rc4, key, len));
  if (!HasSessionKey()) {
    m_rc4Send.reset();
    m_rc4Recv.reset();
    return 0;
  }
  return 1;
}

bool CTcpSSL::Rc4Run(EVP_CIPHER_CTX* state, const void* in, void* out, int len) {
  int outLen = 0;
  return EVP_EncryptUpdate(state, static_cast<unsigned char*>(out), &outLen,
                           static_cast<const unsigned char*>(in), len) == 1 &&
         outLen == len;
}

// RC4 is a stream cipher: it runs in place. The frame buffers are left alone, so a message being
// built or read is not disturbed.
int CTcpSSL::Rc4EncryptInPlace(void* data, int len) {
  if (m_rc4Send && len > 0) Rc4Run(m_rc4Send.get(), data, data, len);
  return len;
}

int CTcpSSL::Rc4DecryptInPlace(void* data, int len) {
  if (m_rc4Recv && len > 0) Rc4Run(m_rc4Recv.get(), data, data, len);
  return len;
}

// RC4 keeps its keystream position per direction, so any length goes; a short send leaves the
// peer's keystream behind ours, so it closes the link.
int CTcpSSL::Rc4Send(const void* data, int len, int flags, bool once) {
  if (len <= 0) return -1;
  char* buf = GetDataBuf(len);
  if (buf == nullptr || !Rc4Run(m_rc4Send.get(), data, buf, len)) return -1;
  int r = once ? InetSocket::SendOnce(GetSocket(), buf, len, flags)
               : SendAll(GetSocket(), buf, len, flags);
  if (r != len) {
    CloseLink();
    return r > 0 ? -1 : r;
  }
  return r;
}

int CTcpSSL::Rc4Recv(void* buf, int len, int flags, bool once) {
  if (len <= 0) return -1;
  char* in = GetDataBuf(len);
  if (in == nullptr) return -1;
  int r = once ? InetSocket::RecvOnce(GetSocket(), in, len, flags)
               : RecvAll(GetSocket(), in, len, flags);
  if (r <= 0) return r;
  return Rc4Run(m_rc4Recv.get(), in, buf, r) ? r : -1;
}

bool CTcpSSL::LoadKeys() {
  ResetChain();
  m_enc.reset();
  m_dec.reset();
  return EnsureKeys();
}

// A connection keyed otherwise (the older exchange) or not at all still enciphers with AES
// wherever the process holds the schedules: its contexts are made at the first use, from the
// chaining value it has (zero since construction).
bool CTcpSSL::EnsureKeys() {
  if (m_enc && m_dec) return true;
  if (!CipherKeysReady()) return false;
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec || EVP_CIPHER_CTX_copy(enc.get(), g_encTemplate) != 1 ||
      EVP_CIPHER_CTX_copy(dec.get(), g_decTemplate) != 1) {
    return false;
  }
  m_enc = std::move(enc);
  m_dec = std::move(dec);
  m_encInStep = false;
  m_decInStep = false;
  return true;
}

void CTcpSSL::ResetChain() {
  memset(m_chain, 0, sizeof m_chain);
  m_encInStep = false;
  m_decInStep = false;
}

// CBC from the connection's chaining value, which then moves to the last enciphered block.
bool CTcpSSL::Encipher(const void* in, void* out, int len) {
  int outLen = 0;
  if (!EnsureKeys() ||
      (!m_encInStep && EVP_EncryptInit_ex2(m_enc.get(), nullptr, nullptr, m_chain, nullptr) != 1) ||
      EVP_EncryptUpdate(m_enc.get(), static_cast<unsigned char*>(out), &outLen,
                        static_cast<const unsigned char*>(in), len) != 1 ||
      outLen != len) {
    m_encInStep = false;
    return false;
  }
  memcpy(m_chain, static_cast<unsigned char*>(out) + len - 16, 16);
  m_encInStep = true;
  m_decInStep = false;
  return true;
}

// CBC from the connection's chaining value, which then moves to the last received block.
bool CTcpSSL::Decipher(const void* in, void* out, int len) {
  unsigned char last[16];
  memcpy(last, static_cast<const unsigned char*>(in) + len - 16, 16);
  int outLen = 0;
  if (!EnsureKeys() ||
      (!m_decInStep && EVP_DecryptInit_ex2(m_dec.get(), nullptr, nullptr, m_chain, nullptr) != 1) ||
      EVP_DecryptUpdate(m_dec.get(), static_cast<unsigned char*>(out), &outLen,
                        static_cast<const unsigned char*>(in), len) != 1 ||
      outLen != len) {
    m_decInStep = false;
    return false;
  }
  memcpy(m_chain, last, 16);
  m_decInStep = true;
  m_encInStep = false;
  return true;
}

namespace {

bool WholeBlocks(int len) { return len > 0 && len % 16 == 0; }

}  // namespace

int CTcpSSL::Send(const void* data, int len, int flags) {
  if (!IsOpen()) return -1;
  if (!CipherKeysReady() && m_rc4Send) return Rc4Send(data, len, flags, false);
  if (!WholeBlocks(len)) return -1;
  char* buf = GetDataBuf(len);
  if (buf == nullptr || !Encipher(data, buf, len)) return -1;
  return SendAll(GetSocket(), buf, len, flags);
}

// A partial send leaves enciphered bytes behind that the chain has already passed: the link
// cannot go on, so anything short of the whole length closes it.
int CTcpSSL::SendOnce(const void* data, int len, int flags) {
  if (!IsOpen()) return -1;
  if (!CipherKeysReady() && m_rc4Send) return Rc4Send(data, len, flags, true);
  if (!WholeBlocks(len)) return -1;
  char* buf = GetDataBuf(len);
  if (buf == nullptr || !Encipher(data, buf, len)) return -1;
  int r = InetSocket::SendOnce(GetSocket(), buf, len, flags);
  if (r != len) {
    CloseLink();
    return r > 0 ? -1 : r;
  }
  return r;
}

int CTcpSSL::Recv(void* buf, int len, int flags) {
  if (!IsOpen()) return -1;
  if (!CipherKeysReady() && m_rc4Recv) return Rc4Recv(buf, len, flags, false);
  if (!WholeBlocks(len)) return -1;
  char* in = GetDataBuf(len);
  if (in == nullptr) return -1;
  int r = RecvAll(GetSocket(), in, len, flags);
  if (r <= 0) return r;
  return Decipher(in, buf, len) ? len : -1;
}

// Deciphers only the bytes that arrived; a count that ends inside a block puts the chain out of
// step with the peer, so it closes the link.
int CTcpSSL::RecvOnce(void* buf, int len, int flags) {
  if (!IsOpen()) return -1;
  if (!CipherKeysReady() && m_rc4Recv) return Rc4Recv(buf, len, flags, true);
  if (!WholeBlocks(len)) return -1;
  char* in = GetDataBuf(len);
  if (in == nullptr) return -1;
  memset(buf, 0, static_cast<size_t>(len));
  int r = InetSocket::RecvOnce(GetSocket(), in, len, flags);
  if (r <= 0) return r;
  if (r % 16 != 0 || !Decipher(in, buf, r)) {
    CloseLink();
    return -1;
  }
  return r;
}

// ---- handshake ----

namespace {

int Fail(CTcpSSL& sock) {
  sock.CloseLink();
  return 0;
}

}  // namespace

int HandshakeClient(CTcpSSL& sock, const char* roleText) {
  char peer[64] = {};
  int peerPort = 0;
  sock.GetPeerName(peer, sizeof peer, &peerPort);

  char hello[kLinkBlockSize];
  BuildLinkHello(roleText, hello);
  if (sock.InetSocket::Send(hello, kLinkBlockSize, 0) != kLinkBlockSize) return Fail(sock);

  char block[kLinkBlockSize];
  char plain[kLinkBlockSize];
  if (sock.InetSocket::Recv(block, kLinkBlockSize, 0) != kLinkBlockSize || !sock.LoadKeys()) {
    return Fail(sock);
  }
  sock.ResetChain();
  if (!sock.Decipher(block, plain, kLinkBlockSize)) return Fail(sock);
  sock.ResetChain();
  if (!sock.Encipher(plain, block, kLinkBlockSize)) return Fail(sock);
  if (sock.InetSocket::Send(block, kLinkBlockSize, 0) != kLinkBlockSize) return Fail(sock);

  if (sock.InetSocket::Recv(block, kLinkBlockSize, 0) != kLinkBlockSize) return Fail(sock);
  sock.ResetChain();
  if (!sock.Decipher(block, plain, kLinkBlockSize)) return Fail(sock);
  if (BlockText(plain) != BlockText(hello)) return Fail(sock);
  return 1;
}

int HandshakeServer(CTcpSSL& sock, const char* roleText) {
  if (!sock.LoadKeys()) return Fail(sock);
  char hello[kLinkBlockSize];
  BuildLinkHello(roleText, hello);

  char block[kLinkBlockSize];
  char clientHello[kLinkBlockSize] = {};
  if (sock.InetSocket::Recv(block, kLinkBlockSize, 0) != kLinkBlockSize) return Fail(sock);
  const std::string_view received = BlockText(block);
  memcpy(clientHello, received.data(), received.size());

  sock.ResetChain();
  if (!sock.Encipher(hello, block, kLinkBlockSize)) return Fail(sock);
  if (sock.InetSocket::Send(block, kLinkBlockSize, 0) != kLinkBlockSize ||
      sock.InetSocket::Recv(block, kLinkBlockSize, 0) != kLinkBlockSize) {
    return Fail(sock);
  }

  char plain[kLinkBlockSize];
  sock.ResetChain();
  if (!sock.Decipher(block, plain, kLinkBlockSize)) return Fail(sock);
  if (BlockText(plain) != BlockText(hello)) {
    sock.InetSocket::Send("failed", 6, 0);
    return Fail(sock);
  }

  sock.ResetChain();
  if (!sock.Encipher(clientHello, block, kLinkBlockSize)) return Fail(sock);
  if (sock.InetSocket::Send(block, kLinkBlockSize, 0) != kLinkBlockSize) return Fail(sock);
  return 1;
}

// ---- STcpSSL ----

STcpSSL::STcpSSL(int bits) {
  SeedRandom();
  if (bits > 0) m_rsa.reset(EVP_RSA_gen(static_cast<unsigned int>(bits)));
}

STcpSSL::~STcpSSL() = default;
