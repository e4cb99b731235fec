// loopback.h
//
// Test helpers for socket tests: connected TCP pairs over the loopback interface made with the
// plain socket calls (not with the classes under test), descriptor counts, raw reads and writes,
// and hex texts of byte strings.
#ifndef VELMAR_TESTS_TESTUTIL_LOOPBACK_H_
#define VELMAR_TESTS_TESTUTIL_LOOPBACK_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace testutil {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

inline bool Ipv6LoopbackAvailable() {
  Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A listening socket on the loopback address of family, on a port the kernel picks.
inline Fd Listen(int family, int backlog, int* port) {
  Fd s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (s.get() < 0 || bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(s.get(), backlog) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fd();
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return s;
}

// 127.0.0.1 at port.
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A TCP socket that has tried to connect to 127.0.0.1 at port; *connected tells whether it did.
inline Fd ConnectLoopback(int port, bool* connected = nullptr) {
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = LoopbackAddress(port);
  const bool ok = connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (connected != nullptr) *connected = ok;
  return client;
}

// A connected TCP pair over 127.0.0.1: first is the connecting end, second the accepted one.
inline std::pair<Fd, Fd> TcpPair() {
  int port = 0;
  Fd listener = Listen(AF_INET, 1, &port);
  bool connected = false;
  Fd client = ConnectLoopback(port, &connected);
  if (!connected) return std::pair<Fd, Fd>(Fd(), Fd());
  Fd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

inline int CountOpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

inline bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t r = send(fd, p, len, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads exactly n bytes (fewer when the peer closes or nothing comes for timeoutMs).
inline std::string ReadN(int fd, size_t n, int timeoutMs = 5000) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    size_t want = std::min(sizeof buf, n - out.size());
    ssize_t r = recv(fd, buf, want, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Reads until the peer closes (or nothing comes for timeoutMs).
inline std::string ReadToEof(int fd, int timeoutMs = 5000) {
  return ReadN(fd, static_cast<size_t>(-1), timeoutMs);
}

// True when the peer has closed its end within timeoutMs: a read gives end of file, or a reset
// when the peer closed with bytes still unread. Bytes still to come are skipped.
inline bool PeerClosed(int fd, int timeoutMs = 5000) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bytes of a hex text; blanks are ignored.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out += static_cast<char>(nibble << 4 | v);
      nibble = -1;
    }
  }
  return out;
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_LOOPBACK_H_
