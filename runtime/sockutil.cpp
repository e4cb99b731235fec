/*
 * Wraps socket system calls in small helpers: numeric address text and ports, a poll-based wait on
 * one descriptor, switching O_NONBLOCK, the resolver's address family for a host, and reading or
 * setting the open-descriptor limit. SelectFd and WaitConnect turn a count of seconds into a
 * steady-clock deadline and pass it to PollUntil, which owns the retry loop. Text results are
 * built in a zeroed local scratch buffer and then copied with velstrncpy, bounded by the caller's
 * size.
 */
#include "sockutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "velstrncpy.h"

void SockaddrToText(const sockaddr* addr, char* text, int size) {
  if (text == nullptr || size <= 0) return;
  // Zeroed so that a null address or an unknown family copies an empty text; 64 bytes is more than
  // the longest IPv6 text.
  char scratch[64] = {};
  if (addr != nullptr && addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, scratch,
              sizeof scratch);
  } else if (addr != nullptr && addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], scratch, sizeof scratch);
    } else {
      inet_ntop(AF_INET6, &a6, scratch, sizeof scratch);
    }
  }
  velstrncpy(text, scratch, static_cast<size_t>(size));
}

int SockaddrPort(const sockaddr* addr) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return -1;
  pollfd p{fd, events, 0};
  for (;;) {
    // Rounded up so that 0.4 ms left becomes a 1 ms wait rather than a zero-timeout poll that
    // would return before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the timeout is 0, so poll makes one check without waiting.
    int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    int r = poll(&p, 1, ms);
    // POLLNVAL means fd is not open; POLLERR or POLLHUP count as ready, so the caller's next read
    // or write reports the condition.
    if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted zero-timeout attempt counts as a timeout; otherwise the loop retries with the
    // time recomputed from the deadline.
    if (ms == 0) return 0;
  }
}

int SelectFd(int fd, bool wantRead, bool wantWrite, bool wantError, int seconds) {
  if (fd < 0) return -1;
  // Without a wait the descriptor itself is returned, which the caller reads as ready.
  if (seconds <= 0) return fd;
  short events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0) |
                                    (wantError ? POLLPRI : 0));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  return PollUntil(fd, events, deadline);
}

// Both readable and writable are requested.
int WaitConnect(int fd, int seconds) { return SelectFd(fd, true, true, false, seconds); }

int SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int ClearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int GetInetFamily(const char* host) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    velfprintf(stderr, "GetInetFamily():getaddrinfo error for %s: %s\n", host ? host : "",
               gai_strerror(rc));
    return -1;
  }
  // Only the first result's family is kept, and the list is freed before returning.
  int family = res->ai_family;
  freeaddrinfo(res);
  return family;
}

long GetFdLimit(long* hard, long* soft) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (hard != nullptr) *hard = static_cast<long>(lim.rlim_max);
  if (soft != nullptr) *soft = static_cast<long>(lim.rlim_cur);
  return static_cast<long>(lim.rlim_cur);
}

int SetFdLimit(long n) {
  rlimit lim{};
  if (n < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  // n equal to or above the hard limit is refused without calling setrlimit.
  if (static_cast<rlim_t>(n) >= lim.rlim_max) return -1;
  lim.rlim_cur = static_cast<rlim_t>(n);
  return setrlimit(RLIMIT_NOFILE, &lim);
}

void AddrToText(uint32_t addr, char* text, int size) {
  if (text == nullptr || size <= 0) return;
  in_addr a{htonl(addr)};
  char scratch[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, scratch, sizeof scratch);
  velstrncpy(text, scratch, static_cast<size_t>(size));
}

uint32_t TextToAddr(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
  return ntohl(a.s_addr);
}
