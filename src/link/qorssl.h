// qorssl.h
//
// CQorSSL is a link that presents an authentication key to its server right after connecting:
//
//   request  the client tag "VQCL", the length + 4 and the length (4 bytes big-endian each), then
//            the key bytes
//   reply    the server id "VQSV", an unused word, the status (1 accepted) and the text length
//            (4 bytes big-endian each), then the text
//
// Every transfer is plain. The outcome is only printed on the console (velprintf); the
// connection stays open whatever the server answers.
#ifndef VELMAR_SRC_QORSSL_H_
#define VELMAR_SRC_QORSSL_H_

#include "tcpssl.h"

inline constexpr char kQorClientTag[] = "VQCL";
inline constexpr char kQorServerId[] = "VQSV";
inline constexpr int kQorTextBufferSize = 1024;

class CQorSSL : public CTcpSSL {
 public:
  CQorSSL();
  ~CQorSSL() override;

  // Opens the connection (CTcpSock6::Open) and, when key bytes are given, presents them and reads
  // the reply. A reply text longer than the 1023 bytes that are printed is read to its end and
  // the rest dropped, so the stream stays in step. The descriptor, or the open's failure result.
  int Authenticate(const unsigned char* key, int len, const char* host, int port, int timeout,
                   int sendSize, int recvSize);
};

#endif  // VELMAR_SRC_QORSSL_H_
