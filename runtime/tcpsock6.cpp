/*
 * Opens TCP connections over IPv4 and IPv6 and listens for them. A CTcpSock6 connects either
 * through a process-wide connector function registered with SetProxyConnector or directly, trying
 * each resolved address until one connects. A timed connect runs non-blocking and is waited for
 * with WaitConnected, which can end the wait early when a stop callback reports true. Adopt then
 * stores the descriptor and sets buffer sizes, keep-alive and the peer. STcpSock6 binds a given or
 * wildcard address and listens non-blocking, and Accept returns 0 when nothing was accepted but
 * the listener is still usable.
 */
#include "tcpsock6.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "sockutil.h"
#include "thread.h"

namespace {

// Defaults copied into each CTcpSock6 when it is constructed; a later change affects only sockets
// made afterwards.
std::atomic<bool> g_useProxyDefault{false};
std::atomic<bool> g_fallBackDefault{false};
// One connector is shared by every socket; with none set, a proxy open fails.
std::atomic<ProxyConnectFn> g_proxyConnector{nullptr};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

struct IfIndexFree {
  void operator()(struct if_nameindex* p) const { if_freenameindex(p); }
};

AddrInfoPtr Resolve(const char* host, const char* port, int flags, int socktype, int* rc) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  *rc = getaddrinfo(host, port, &hints, &res);
  return AddrInfoPtr(*rc == 0 ? res : nullptr);
}

void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

int GetIntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Raises a buffer size option to want when it is smaller now.
void RaiseBuffer(int fd, int name, int want) {
  // Only grows the buffer; a want of 0 or less leaves it as it is.
  if (want > 0 && GetIntOption(fd, SOL_SOCKET, name) < want) {
    SetIntOption(fd, SOL_SOCKET, name, want);
  }
}

}  // namespace

void SetProxyConnector(ProxyConnectFn fn) { g_proxyConnector.store(fn); }

// ---- CTcpSock6 ----

CTcpSock6::CTcpSock6(const char* host, int port)
    : InetSocket(-1), m_useProxy(g_useProxyDefault.load()), m_fallBack(g_fallBackDefault.load()) {
  // Only the low 16 bits of port are used: 65616 becomes 80, and 65536 becomes 0, which opens
  // nothing.
  if (host != nullptr && host[0] != '\0' && (port & 0xffff) != 0) {
    Open(host, port & 0xffff, kDefaultTimeout, kDefaultBufferSize, kDefaultBufferSize);
  }
}

void CTcpSock6::SetProxy(bool useProxy, bool fallBack) {
  m_useProxy = useProxy;
  m_fallBack = fallBack;
}

void CTcpSock6::SetProxyDefaults(bool useProxy, bool fallBack) {
  g_useProxyDefault.store(useProxy);
  g_fallBackDefault.store(fallBack);
}

int CTcpSock6::Open(const char* host, int port, int timeout, int sendSize, int recvSize) {
  if (m_useProxy) {
    int r = OpenViaProxy(host, port, timeout, sendSize, recvSize);
    // Without fallback a failed proxy open returns -1; with fallback it goes on to a direct
    // connect.
    if (r > 0 || !m_fallBack) return r;
  }
  return OpenDirect(host, port, timeout, sendSize, recvSize);
}

int CTcpSock6::OpenDefault(const char* host, int port) {
  return Open(host, port, kDefaultTimeout, kDefaultBufferSize, kDefaultBufferSize);
}

int CTcpSock6::OpenViaProxy(const char* host, int port, int, int sendSize, int recvSize) {
  // An open socket is returned as it is, and the timeout is not passed to the connector.
  if (IsOpen()) return GetSocket();
  ProxyConnectFn connector = g_proxyConnector.load();
  int fd = connector != nullptr ? connector(*this, host, port) : -1;
  if (fd > 0) Adopt(fd, host, port, sendSize, recvSize);
  return fd > 0 ? fd : -1;
}

int CTcpSock6::OpenDirect(const char* host, int port, int timeout, int sendSize, int recvSize) {
  if (host == nullptr || host[0] == '\0' || port == 0) return -1;
  if (IsOpen()) return GetSocket();
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  int rc = 0;
  AddrInfoPtr res = Resolve(host, portText, AI_PASSIVE, SOCK_STREAM, &rc);
  if (!res) return -1;

  int fd = -1;
  // The loop stops at the first address, in resolver order, that gives a descriptor above 0.
  for (addrinfo* ai = res.get(); ai != nullptr && fd <= 0; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      fd = Connect(ai, timeout);
    } else if (ai->ai_family == AF_INET6) {
      // One attempt per interface, the scope id naming it; the kernel uses the scope only for
      // link-local addresses. Without an interface list, one attempt as resolved.
      std::unique_ptr<struct if_nameindex, IfIndexFree> ifs(if_nameindex());
      // if_nameindex ends its array with an entry of index 0, so an empty list gives a single
      // plain attempt.
      if (!ifs || ifs.get()->if_index == 0) fd = Connect(ai, timeout);
      for (struct if_nameindex* i = ifs.get(); i != nullptr && i->if_index != 0 && fd <= 0; ++i) {
        reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_scope_id = i->if_index;
        fd = Connect(ai, timeout);
      }
    }
  }
  if (fd <= 0) return fd;
  Adopt(fd, host, port, sendSize, recvSize);
  return fd;
}

void CTcpSock6::Adopt(int fd, const char* host, int port, int sendSize, int recvSize) {
  SetSocket(fd);
  RaiseBuffer(fd, SO_SNDBUF, sendSize);
  RaiseBuffer(fd, SO_RCVBUF, recvSize);
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOption(fd, SOL_SOCKET, SO_DEBUG, 1);
  SetPeer(host, port);
}

int CTcpSock6::Connect(const addrinfo* ai, int timeout) {
  assert(ai);
  if (ai == nullptr) return -1;
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd <= 0) {
    if (fd == 0) ::close(fd);
    return -1;
  }
  bool kept = false;
  // A timeout of 0 or less means a plain blocking connect.
  if (timeout <= 0) {
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // An interrupted blocking connect goes on in the background; wait for its outcome.
    if (r != 0 && errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while ((r = poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      // poll reports writable once the connect finishes; SO_ERROR 0 then means it succeeded.
      r = (r > 0 && GetIntOption(fd, SOL_SOCKET, SO_ERROR) == 0) ? 0 : -1;
    }
    kept = r == 0;
  } else {
    linger lg{1, 3};
    // Linger of 3 s: a later close waits up to 3 seconds for unsent data.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    SetNonBlocking(fd);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; success is judged by SO_ERROR
    // once the wait ends.
    if (r == 0 || errno == EINPROGRESS) {
      if (WaitConnected(fd, timeout) <= 0) {
        DisabledTrace("CTcpSock6::Connect select failed\n");
      } else if (GetIntOption(fd, SOL_SOCKET, SO_ERROR) == 0) {
        ClearNonBlocking(fd);
        kept = true;
      }
    } else {
      char text[64];
      SockaddrToText(ai->ai_addr, text, sizeof text);
      DisabledTrace("CTcpSock6::Connect fail to connect %s \n", text);
    }
  }
  if (!kept) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CTcpSock6::WaitConnected(int fd, int timeout) const {
  // With no stop callback, the whole timeout goes to WaitConnect.
  if (!m_stopping) return WaitConnect(fd, timeout);
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::seconds(timeout);
  while (!m_stopping()) {
    // Each slice ends at the earlier of the deadline and now plus kStopPollMs, so the stop
    // callback is checked between slices.
    const auto step =
        std::min(deadline, steady_clock::now() + std::chrono::milliseconds(kStopPollMs));
    const int r = PollUntil(fd, POLLIN | POLLOUT, step);
    // A ready or failed poll returns its result. A quiet final slice returns 0 as a timeout, and
    // so does a stop request.
    if (r != 0 || step == deadline) return r;
  }
  return 0;
}

// ---- STcpSock6 ----

STcpSock6::STcpSock6() : InetSocket(-1) {}

STcpSock6::~STcpSock6() {
  if (IsOpen()) Close(0);
}

namespace {

// Binds the first entry of res that takes a socket and a bind; the descriptor or -1.
int BindFirst(addrinfo* res, const char* portText) {
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      DisabledTrace("STcpSock6: sock failed %d,%d,%d\n", ai->ai_family, ai->ai_socktype,
                    ai->ai_protocol);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind the port while old connections linger in
    // TIME_WAIT.
    SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Turning V6ONLY off lets an IPv6 wildcard listener take IPv4 clients as mapped addresses.
    if (ai->ai_family == AF_INET6) SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    char text[64];
    SockaddrToText(ai->ai_addr, text, sizeof text);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      DisabledTrace("STcpSock6: bind success (%s:%s)\n", text, portText);
      return fd;
    }
    DisabledTrace("STcpSock6: bind(%s:%s) error\n", text, portText);
    ::close(fd);
  }
  return -1;
}

}  // namespace

int STcpSock6::Open(int port, const char* host) {
  if (IsOpen()) Close(0);
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  const bool given = host != nullptr && host[0] != '\0';
  // With a host, only that host is tried; otherwise the IPv6 wildcard is tried, and the IPv4
  // wildcard only if that fails.
  const char* candidates[] = {given ? host : "::", given ? nullptr : "0.0.0.0"};

  int fd = -1;
  for (const char* candidate : candidates) {
    if (candidate == nullptr || fd >= 0) break;
    DisabledTrace("STcpSock6: Open ip %s:%s\n", candidate, portText);
    int rc = 0;
    AddrInfoPtr res = Resolve(candidate, portText, AI_PASSIVE, SOCK_STREAM, &rc);
    if (!res) {
      DisabledTrace("STcpSock6: Open (getaddrinfo error) for %s, %s: %s\n", candidate, portText,
                    gai_strerror(rc));
      continue;
    }
    fd = BindFirst(res.get(), portText);
  }
  if (fd < 0) return -1;
  // The listener never blocks: a peer that is gone between the wait and accept must not hold
  // the accept loop.
  if (listen(fd, Backlog()) != 0 || SetNonBlocking(fd) != 0) {
    DisabledTrace("STcpSock6: listen error\n");
    ::close(fd);
    return -1;
  }
  SetSocket(fd);
  return fd;
}

namespace {

// accept(2) errors after which the listener is still good: nothing was accepted this time.
bool AcceptCanRetry(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    // These report a problem with the pending connection, not with the listener.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool AcceptShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The accepted socket takes 8192-byte buffers where the listener's are smaller, and TCP_NODELAY.
void TuneAccepted(int listener, int fd) {
  for (int name : {SO_RCVBUF, SO_SNDBUF}) {
    int v = GetIntOption(listener, SOL_SOCKET, name);
    // A listener buffer of 4096 gives the accepted socket 8192; a buffer of 16384 is left alone.
    if (v >= 0 && v <= 8191) SetIntOption(fd, SOL_SOCKET, name, 8192);
  }
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

}  // namespace

int STcpSock6::Accept(char* text, int* port, int size) {
  if (!IsOpen()) {
    DisabledTrace("STcpSSL::Accept Socket Descriptor closed!!\n");
    return -1;
  }
  int listener = -1;
  for (;;) {
    listener = GetSocket();
    // The descriptor is read again on each round; once it is 0 or below, the wait gives up with
    // -1.
    if (listener <= 0) return -1;
    int r = SelectFd(listener, true, false, false, 1);
    // Only a ready listener leaves the loop; 0 waits again, and a negative result fails.
    if (r > 0) break;
    if (r < 0) return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (AcceptShortOfResources(err)) {
      // When out of descriptors or memory, pause 100 ms so the caller's loop does not spin, and
      // report 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return 0;
    }
    if (AcceptCanRetry(err)) return 0;
    Close(0);
    return -1;
  }
  if (text != nullptr && size > 0) SockaddrToText(reinterpret_cast<sockaddr*>(&ss), text, size);
  if (port != nullptr) *port = SockaddrPort(reinterpret_cast<sockaddr*>(&ss));
  // Accepted sockets are tuned only when the address text was asked for and came out non-empty.
  if (text != nullptr && size > 0 && text[0] != '\0') TuneAccepted(listener, fd);
  return fd;
}
