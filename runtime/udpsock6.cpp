#include "udpsock6.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "sockutil.h"
#include "thread.h"

namespace {

// Frees the getaddrinfo result on every return path, the early -1 returns included.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace

// A time-out of 0 makes RecvFrom wait without limit until SetTimeout sets one.
CUdpSock6::CUdpSock6() : InetSocket(-1) { SetTimeout(0); }

CUdpSock6::~CUdpSock6() { CloseBound(); }

// The first bound descriptor belongs to the InetSocket part, which closes it at most once even
// when another thread closed it already.
void CUdpSock6::CloseBound() {
  for (int i = 1; i < m_boundCount; ++i) ::close(m_bound[static_cast<size_t>(i)]);
  InetSocket::Close(0);
  // Filling with -1 keeps the numbers of closed descriptors out of the array.
  m_bound.fill(-1);
  m_boundCount = 0;
}

int CUdpSock6::Open(int port, const char* host) {
  // Reopening releases every descriptor of the previous Open first.
  CloseBound();
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  const bool given = host != nullptr && host[0] != '\0';
  const char* candidates[] = {given ? host : "::", given ? nullptr : "0.0.0.0"};

  int count = 0;
  for (const char* candidate : candidates) {
    if (candidate == nullptr || count > 0) break;
    addrinfo hints{};
    // AI_NUMERICHOST does no name lookup, so a host name makes getaddrinfo fail and Open return
    // -1.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(candidate, portText, &hints, &raw);
    AddrInfoPtr res(rc == 0 ? raw : nullptr);
    if (!res) {
      DisabledTrace("CUdpSock6: Open (getaddrinfo error) for %s, %s: %s\n", candidate, portText,
                    gai_strerror(rc));
      return -1;
    }
    for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
      if (count >= kMaxBound) {
        DisabledTrace("getaddrinfo returned more addresses than we could use.\n");
        break;
      }
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        DisabledTrace("CUdpSock6: sock failed %d,%d,%d\n", ai->ai_family, ai->ai_socktype,
                      ai->ai_protocol);
        continue;
      }
      const char* type = ai->ai_family == AF_INET6 ? "IPv6" : "IPv4";
      if (ai->ai_family == AF_INET6) {
        int off = 0;
        // With V6ONLY off the "::" socket also takes IPv4 datagrams as mapped addresses; a failed
        // setsockopt is ignored.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      }
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        DisabledTrace("CUdpSock6: fd %d bind(%s:%s) error. addrtype %s, addrlen %d\n", fd,
                      candidate, portText, type, static_cast<int>(ai->ai_addrlen));
        ::close(fd);
        continue;
      }
      DisabledTrace("CUdpSock6: fd %d bind success (%s:%s) addrtype %s, addrlen %d\n", fd,
                    candidate, portText, type, static_cast<int>(ai->ai_addrlen));
      m_bound[static_cast<size_t>(count++)] = fd;
    }
  }
  m_boundCount = count;
  if (count == 0) return -1;
  // The first descriptor becomes the InetSocket descriptor, which the InetSocket part closes.
  SetSocket(m_bound[0]);
  return m_bound[0];
}

int CUdpSock6::RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags) {
  if (m_boundCount == 0 || !IsOpen()) return -1;
  std::vector<pollfd> fds(static_cast<size_t>(m_boundCount));
  for (int i = 0; i < m_boundCount; ++i) {
    // Entry 0 takes GetSocket(), the InetSocket's current descriptor, rather than the copy kept in
    // m_bound.
    fds[static_cast<size_t>(i)] =
        pollfd{i == 0 ? GetSocket() : m_bound[static_cast<size_t>(i)], POLLIN, 0};
  }
  const int timeout = GetTimeout();
  // The deadline is fixed once, so a poll interrupted by a signal does not restart the full wait:
  // with a time-out of 5, a signal after 2 s leaves about 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  int ready = 0;
  for (;;) {
    int ms = -1;
    if (timeout > 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounding up turns a remainder of 0.4 ms into a 1 ms wait instead of 0.
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    ready = poll(fds.data(), fds.size(), ms);
    // Only EINTR retries; any other error leaves ready at -1.
    if (ready >= 0 || errno != EINTR) break;
    // A signal during a zero-length poll counts as a time-out.
    if (ms == 0) {
      ready = 0;
      break;
    }
  }
  if (ready <= 0) return ready == 0 ? 0 : -1;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    // POLLNVAL marks a descriptor closed during the poll; IsOpen catches a close made meanwhile
    // from another thread.
    if ((p.revents & POLLNVAL) || !IsOpen()) return -1;
    // Only the first ready descriptor is read; datagrams waiting on the others are left for the
    // next call.
    ssize_t r = recvfrom(p.fd, buf, static_cast<size_t>(size), flags, from, fromLen);
    return static_cast<int>(r);
  }
  return 0;
}

int CUdpSock6::SendTo(const void* data, int len, const char* host, int port, int flags) {
  if (host == nullptr || host[0] == '\0') return -1;
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host, portText, &hints, &raw);
  AddrInfoPtr res(rc == 0 ? raw : nullptr);
  if (!res) {
    DisabledTrace("CUdpSock6: SendTo (getaddrinfo error) for %s, %s: %s\n", host, portText,
                  gai_strerror(rc));
    return -1;
  }
  // The first address that yields a socket is the only one used; a failed send there is not tried
  // on later addresses.
  for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    ssize_t r = sendto(fd, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL, ai->ai_addr,
                       ai->ai_addrlen);
    ::close(fd);
    return static_cast<int>(r);
  }
  DisabledTrace("CUdpSock6: socket error for %s, %s\n", host, portText);
  return -1;
}

int CUdpSock6::SendToAddr(const void* data, int len, const sockaddr* addr, socklen_t addrLen,
                          int flags) {
  if (!IsOpen()) return -1;
  // The datagram leaves from the bound port, so a peer sees the port it sent to.
  ssize_t r =
      sendto(GetSocket(), data, static_cast<size_t>(len), flags | MSG_NOSIGNAL, addr, addrLen);
  return static_cast<int>(r);
}
