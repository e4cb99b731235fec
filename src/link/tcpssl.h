// tcpssl.h
//
// The encrypted link of the manager protocol. CTcpSSL is a CTcpSock6 whose raw send and receive
// slots encipher and decipher every byte with AES-256-CBC, so every message frame travels
// enciphered without the frame layer knowing it. One chaining value per connection serves both
// directions: the protocol never has messages in flight both ways at once, so both ends advance
// the same chain message by message.
//
// Before the first frame the two ends run a handshake of four 128-byte blocks:
//   1 client -> server  the client hello, not enciphered
//   2 server -> client  the server hello, enciphered from a zero chaining value
//   3 client -> server  block 2 deciphered and enciphered again from zero (the same bytes)
//   4 server -> client  the client hello as received, enciphered from zero
// after which both chaining values are the last 16 bytes of block 4. A hello is "<banner> <role>"
// and CR LF, zero bytes up to 128. On a wrong echo the server sends the six plain bytes "failed".
//
// The handshake proves little: block 3 equals block 2 whatever key the client holds, and nothing
// authenticates the frames. The manager session's credential and address check that follows is
// what admits a peer.
//
// The link values come from the key file: LINK_KEY (32 bytes) and LINK_BANNER (17 characters) go
// to InitCipherKeys; LINK_HELLO is the client's role text and LINK_VERSION (15 characters) the
// server's.
#ifndef VELMAR_SRC_TCPSSL_H_
#define VELMAR_SRC_TCPSSL_H_

#include <openssl/evp.h>

#include <memory>

#include "tcpsock6.h"

inline constexpr int kLinkKeySize = 32;
inline constexpr int kLinkBannerSize = 17;
inline constexpr int kLinkBlockSize = 128;

// Owner of an OpenSSL key.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds the process-wide key schedules of the link from a 32-byte key, and keeps the banner of
// the hello blocks (exactly 17 characters). Does nothing while schedules exist. 1, or 0 for a
// bad argument or a failure of the cipher library. The caller wipes its copy of the key.
int InitCipherKeys(const unsigned char* key, int keyLen, const char* banner);
// Frees the schedules; afterwards new handshakes fail until InitCipherKeys runs again.
void FreeCipherKeys();
bool CipherKeysReady();
// Sets the banner of the hello blocks alone (exactly 17 characters), for the older key exchange
// in a process without link key schedules. 1, or 0 for a bad banner.
int SetLinkBanner(const char* banner);
// The banner set by InitCipherKeys or SetLinkBanner; empty while none is set.
const char* LinkBanner();
// "<banner> <role>\r\n", or "<banner>\r\n" without a role, cut to 127 characters, zero bytes up
// to 128.
void BuildLinkHello(const char* roleText, char (&block)[kLinkBlockSize]);

class CTcpSSL : public CTcpSock6 {
 public:
  // Connects at once when host and port are given (see CTcpSock6).
  explicit CTcpSSL(const char* host = nullptr, int port = 0);
  ~CTcpSSL() override;

  // Enciphered transfers on the own descriptor. With the process's AES schedules, lengths must be
  // multiples of 16 (-1 otherwise); without them, a connection keyed by the older exchange runs
  // RC4 over the bytes, and one with neither gives -1.
  int Send(const void* data, int len, int flags) override;
  int SendOnce(const void* data, int len, int flags) override;
  int Recv(void* buf, int len, int flags) override;
  int RecvOnce(void* buf, int len, int flags) override;
  using InetSocket::RecvOnce;
  using InetSocket::SendOnce;

  // Closes the own descriptor and drops the RC4 states. The next handshake starts from a zero
  // chaining value.
  virtual void CloseLink();

  // The older key exchange (keyexchange.h): the RSA key of the connection (the peer's public key
  // or the listener's own key) and the length of its public DER form.
  EVP_PKEY* GetRsaKey() const { return m_rsa.get(); }
  int GetRsaKeyLength() const;
  // Takes a reference to key (null drops the key); 1, or 0 when its DER form cannot be made.
  int SetRsaKey(EVP_PKEY* key);
  // Replaces both RC4 states with new ones keyed by the same len bytes. 1, or 0 (states dropped,
  // a log line) when RC4 is not available from the cipher library or the key is empty.
  int SetSessionKey(const unsigned char* key, int len);
  bool HasSessionKey() const { return m_rc4Send != nullptr && m_rc4Recv != nullptr; }
  // RC4 over data in place with the send (receive) state, when it exists; len either way.
  int Rc4EncryptInPlace(void* data, int len);
  int Rc4DecryptInPlace(void* data, int len);

 private:
  friend int HandshakeClient(CTcpSSL& sock, const char* roleText);
  friend int HandshakeServer(CTcpSSL& sock, const char* roleText);

  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

  // Takes fresh copies of the process-wide schedules and zeroes the chaining value.
  bool LoadKeys();
  // Makes the AES contexts from the process-wide schedules unless they exist; false while the
  // process has none.
  bool EnsureKeys();
  void ResetChain();
  bool Encipher(const void* in, void* out, int len);
  bool Decipher(const void* in, void* out, int len);

  unsigned char m_chain[16] = {};
  CtxPtr m_enc;
  CtxPtr m_dec;
  // Whether a context's own chaining value already equals m_chain (its direction ran last), so
  // that a run of messages one way sets no chaining value per message.
  bool m_encInStep = false;
  bool m_decInStep = false;

  PkeyPtr m_rsa;
  CtxPtr m_rc4Send;
  CtxPtr m_rc4Recv;
  // RC4 from one state over len bytes of in into out; false when the cipher library fails.
  static bool Rc4Run(EVP_CIPHER_CTX* state, const void* in, void* out, int len);
  int Rc4Send(const void* data, int len, int flags, bool once);
  int Rc4Recv(void* buf, int len, int flags, bool once);
};

// The client side of the handshake on a connected socket; 1, or 0 with the socket closed.
int HandshakeClient(CTcpSSL& sock, const char* roleText);
// The server side on an accepted socket; 1, or 0 with the socket closed.
int HandshakeServer(CTcpSSL& sock, const char* roleText);

// The agent's listening socket. It enciphers nothing itself: accepted descriptors go to a CTcpSSL.
// With bits > 0 it holds an RSA key of that size for the older key exchange of the link.
class STcpSSL : public STcpSock6 {
 public:
  explicit STcpSSL(int bits = 0);
  ~STcpSSL() override;

  EVP_PKEY* GetRsaKey() const { return m_rsa.get(); }

 private:
  PkeyPtr m_rsa;
};

#endif  // VELMAR_SRC_TCPSSL_H_
