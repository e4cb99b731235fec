// udpsock6.h
//
// CUdpSock6 is a datagram socket bound to every local address of a port ("::" taking IPv4 peers
// too, or "0.0.0.0" where IPv6 is missing). RecvFrom waits on all bound descriptors; SendTo sends
// from a temporary socket, so a reply leaves from another port than the request came to.
//
// The first bound descriptor is the InetSocket descriptor. Closing it (from any thread, through
// InetSocket::Close) makes RecvFrom fail; the other bound descriptors stay until the destructor or
// the next Open.
#ifndef VELMAR_RUNTIME_UDPSOCK6_H_
#define VELMAR_RUNTIME_UDPSOCK6_H_

#include <array>

#include "inetsock.h"

class CUdpSock6 : public virtual InetSocket {
 public:
  static constexpr int kMaxBound = 1024;

  CUdpSock6();
  ~CUdpSock6() override;

  // Binds one datagram socket per address of host (numeric only), or with no host of "::" and
  // then "0.0.0.0". The first bound descriptor, or -1.
  int Open(int port, const char* host = nullptr);
  // One datagram from the first ready bound descriptor: the byte count, 0 when the time-out
  // ran out, -1 on error, when nothing is bound or when the socket was closed.
  int RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags);
  // One datagram to host:port from a temporary socket: the byte count, or -1.
  int SendTo(const void* data, int len, const char* host, int port, int flags);
  // sendto on the first bound descriptor: the byte count, or -1 when it is closed.
  int SendToAddr(const void* data, int len, const sockaddr* addr, socklen_t addrLen, int flags);

  int BoundCount() const { return m_boundCount; }

 private:
  void CloseBound();

  std::array<int, kMaxBound> m_bound{};
  int m_boundCount = 0;
};

#endif  // VELMAR_RUNTIME_UDPSOCK6_H_
