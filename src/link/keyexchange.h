// keyexchange.h
//
// The older way of keying a link, beside the AES handshake of tcpssl.h: one end (the key holder)
// sends an RSA public key, the other answers with a session key enciphered under it, and both
// then run RC4 with that key. The agent itself never keys a link this way.
//
//   1 key holder  the hello block of tcpssl.h (left out when the caller skips it)
//   2 other end   the frame magic 0x62382060, 4 bytes big-endian
//   3 key holder  the length n (1 to 4096, 4 bytes big-endian), then the n bytes of the PKCS#1
//                 DER form of the public key
//   4 other end   the length m (1 to 4096), then m bytes: the session key enciphered under it
//
// Every transfer here is plain, even on a CTcpSSL. Any short transfer, wrong magic or banner, a
// length outside 1 to 4096, a key that is not RSA of at least 1024 bits, or a failure of the
// cipher library closes the socket and ends the exchange with null or 0.
//
// padding is one of OpenSSL's RSA padding modes (RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING, ...).
// RC4 comes from OpenSSL's legacy provider; where it is not installed the exchange fails with a
// line in the session log.
#ifndef VELMAR_SRC_KEYEXCHANGE_H_
#define VELMAR_SRC_KEYEXCHANGE_H_

#include <openssl/evp.h>

#include "tcpssl.h"

inline constexpr int kKexMaxLength = 4096;
inline constexpr int kSessionKeyMax = 100;
inline constexpr int kRsaMinBits = 1024;

// Key holder: unless skipHello, sends the hello block with roleText and reads the magic; then
// sends the public key of the socket's RSA key. The key, or null (socket closed).
EVP_PKEY* SendPublicKey(CTcpSSL& sock, const char* roleText, bool skipHello);
// Other end: reads the hello block (its first 17 bytes must be the banner), answers with the
// magic, reads the public key and makes it the socket's RSA key. The key, or null (closed).
EVP_PKEY* RecvPublicKey(CTcpSSL& sock);
// Other end: enciphers the session key (key, at most 100 bytes, or 100 random bytes when key is
// null) under the socket's RSA key and sends it; n = min(100, DER length - 42) bytes of it key
// RC4. n, or 0 (closed).
int SendSessionKey(CTcpSSL& sock, int padding, const unsigned char* key, int len);
// Key holder: reads the enciphered session key and deciphers it with the socket's RSA key, which
// must hold the private part, then keys RC4 with it. The count of enciphered bytes, or 0 (closed).
int RecvSessionKey(CTcpSSL& sock, int padding);
// The connecting end: RecvPublicKey, then SendSessionKey with a random key. 1, or 0.
int ExchangeKeysClient(CTcpSSL& sock, int padding);
// The key holder (with the listener's key, STcpSSL::GetRsaKey): the socket takes key, then
// SendPublicKey and RecvSessionKey. 1, or 0.
int ExchangeKeysServer(CTcpSSL& sock, EVP_PKEY* key, const char* roleText, bool skipHello,
                       int padding);
// Sends the hello block and reads 4 bytes: their big-endian value, or 1 when they are the magic;
// 0 (closed) on a short transfer.
int SendHelloGetMagic(CTcpSSL& sock, const char* roleText, int* answer);

#endif  // VELMAR_SRC_KEYEXCHANGE_H_
