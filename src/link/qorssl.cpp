/*
 * Connects a CTcpSSL and, given key bytes, runs the plain request and reply that present them to
 * the server. PutWord and Word move 4-byte big-endian words in and out of byte buffers. RecvText
 * reads the reply text so that none of it is left in the stream.
 */
#include "qorssl.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "velstrncpy.h"

namespace {

void PutWord(std::vector<char>& out, int32_t value) {
  const uint32_t net = HostToNet32(static_cast<uint32_t>(value));
  const char* p = reinterpret_cast<const char*>(&net);
  out.insert(out.end(), p, p + 4);
}

int32_t Word(const unsigned char* p) {
  uint32_t net = 0;
  memcpy(&net, p, 4);
  return static_cast<int32_t>(NetToHost32(net));
}

// Reads len bytes of reply text: the first ones (up to the buffer's room) are kept and
// terminated, the rest are read and dropped. False on a short receive.
bool RecvText(CTcpSSL& sock, int len, char (&text)[kQorTextBufferSize]) {
  memset(text, 0, sizeof text);
  // For len 3000, 1023 bytes are kept and the other 1977 are read in chunks of 1024 and 953; the
  // zeroed buffer keeps the kept text terminated.
  const int kept = std::min(len, kQorTextBufferSize - 1);
  if (sock.InetSocket::Recv(text, kept, 0) != kept) return false;
  char drop[kQorTextBufferSize];
  for (int left = len - kept; left > 0;) {
    const int n = std::min(left, kQorTextBufferSize);
    if (sock.InetSocket::Recv(drop, n, 0) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace

CQorSSL::CQorSSL() : CTcpSSL(nullptr, 80) {}

CQorSSL::~CQorSSL() = default;

int CQorSSL::Authenticate(const unsigned char* key, int len, const char* host, int port,
                          int timeout, int sendSize, int recvSize) {
  const int fd = Open(host, port, timeout, sendSize, recvSize);
  if (fd <= 0) return fd;
  if (key == nullptr || len <= 0) return GetSocket();

  // Only the 4 tag bytes are taken, not the terminating zero; a 32-byte key makes 44 bytes with
  // the words 36 and 32.
  std::vector<char> request(kQorClientTag, kQorClientTag + 4);
  PutWord(request, len + 4);
  PutWord(request, len);
  request.insert(request.end(), key, key + len);
  const int size = static_cast<int>(request.size());
  velprintf("[CQorSSL] send authkey %d byte\n", size);
  const int sent = InetSocket::Send(request.data(), size, 0);
  // The request holds the key, so it is wiped before anything else can fail.
  OPENSSL_cleanse(request.data(), request.size());
  if (sent != size) {
    velprintf("[CQorSSL] send authkey failed\n");
    return GetSocket();
  }

  unsigned char head[16];
  if (InetSocket::Recv(head, sizeof head, 0) != static_cast<int>(sizeof head)) return GetSocket();
  if (memcmp(head, kQorServerId, 4) != 0) {
    velprintf("[CQorSSL] authenticate failed, server id is invalid\n");
    return GetSocket();
  }
  // Bytes 4 to 7 of the head are read but never looked at.
  const int32_t status = Word(head + 8);
  const int32_t textLen = Word(head + 12);
  if (textLen > 0) {
    char text[kQorTextBufferSize];
    if (RecvText(*this, textLen, text)) velprintf("[CQorSSL] %s", text);
  }
  if (status != 1) velprintf("[CQorSSL] authenticate failed\n");
  return GetSocket();
}
