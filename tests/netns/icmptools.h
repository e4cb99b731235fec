// icmptools.h
//
// Instruments of the namespace tests, written with the plain socket calls rather than the class
// under test: an observer that sees every ICMP message arriving in a namespace, a responder
// that answers echo requests of its choosing in a namespace whose kernel does not answer, and
// a fake clock whose time moves only while a gate holds.
#ifndef VELMAR_TESTS_NETNS_ICMPTOOLS_H_
#define VELMAR_TESTS_NETNS_ICMPTOOLS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "icmpmgr6.h"
#include "testutil/netns.h"

namespace nstest {

struct Seen {
  std::string from;
  int type;
  uint16_t ident;
  uint16_t sequence;
  timeval at;  // the fake time when it was drained
};

// RFC 1071 by the book: big-endian words, an odd byte padded with zero.
inline uint16_t InternetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A raw socket in one namespace that records every ICMP (or ICMPv6) message arriving there.
class Observer {
 public:
  Observer(const testutil::NetNs& ns, int family) : m_family(family) {
    testutil::NsEnter in(ns);
    m_fd = socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  }
  ~Observer() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  // Reads what has arrived; the new messages are appended to seen.
  void Drain(timeval now = {}) {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      const uint8_t* icmp = buf;
      size_t left = static_cast<size_t>(n);
      if (m_family == AF_INET) {
        const size_t hl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        if (left < hl + 8) continue;
        icmp += hl;
        left -= hl;
      } else if (left < 8) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (m_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
      } else {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
      }
      uint16_t ident = 0;
      uint16_t seq = 0;
      std::memcpy(&ident, icmp + 4, 2);
      std::memcpy(&seq, icmp + 6, 2);
      seen.push_back(Seen{text, icmp[0], ident, seq, now});
      last = std::vector<uint8_t>(buf, buf + n);
    }
  }

  // How many messages of type (with ident when it is not -1) came from from ("" any).
  int Count(int type, int ident = -1, const std::string& from = "") const {
    int n = 0;
    for (const auto& s : seen) {
      if (s.type == type && (ident < 0 || s.ident == ident) && (from.empty() || s.from == from)) {
        ++n;
      }
    }
    return n;
  }

  std::vector<Seen> seen;
  std::vector<uint8_t> last;

 private:
  int m_family;
  int m_fd = -1;
};

// Answers IPv4 echo requests that arrive in its namespace, from the address they were sent to:
// answer(ident, sequence) gives the sequence the reply carries, or -1 for no reply. The namespace's
// own kernel must not answer (net/ipv4/icmp_echo_ignore_all).
class Responder {
 public:
  Responder(const testutil::NetNs& ns, std::function<int(uint16_t, uint16_t)> answer)
      : m_answer(std::move(answer)) {
    testutil::NsEnter in(ns);
    m_fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  }
  ~Responder() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

  // Handles what has arrived; the number of replies sent so far.
  int Serve() {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return replies;
      const size_t hl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < hl + 8 || buf[hl] != 8) continue;
      ++requests;
      std::vector<uint8_t> reply(buf + hl, buf + n);
      uint16_t ident = 0;
      uint16_t seq = 0;
      std::memcpy(&ident, &reply[4], 2);
      std::memcpy(&seq, &reply[6], 2);
      const int answerSeq = m_answer(ident, seq);
      if (answerSeq < 0) continue;
      seq = static_cast<uint16_t>(answerSeq);
      std::memcpy(&reply[6], &seq, 2);
      reply[0] = 0;
      reply[2] = reply[3] = 0;
      const uint16_t sum = InternetChecksum(reply.data(), reply.size());
      reply[2] = static_cast<uint8_t>(sum >> 8);
      reply[3] = static_cast<uint8_t>(sum & 0xff);
      if (sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) >
          0) {
        ++replies;
      }
    }
  }

  int requests = 0;
  int replies = 0;

 private:
  std::function<int(uint16_t, uint16_t)> m_answer;
  int m_fd = -1;
};

// Fake monotonic time for CIcmpMgr6: starts at 1000 s and moves by step at every pause while
// the gate holds (always without a gate). A gate that stays shut for 20 real seconds is
// ignored, so that a broken test fails on its checks instead of hanging.
class FakeTime {
 public:
  explicit FakeTime(int stepMs) : m_stepUs(stepMs * 1000L) {}

  IcmpClock Clock() {
    IcmpClock c;
    c.now = [this] { return now; };
    c.pause = [this] { Pause(); };
    return c;
  }

  double Seconds() const { return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6; }

  timeval now{1000, 0};
  std::function<bool()> gate;
  std::function<void()> onPause;

 private:
  void Pause() {
    if (onPause) onPause();
    const bool open = !gate || gate() || std::chrono::steady_clock::now() > m_giveUp;
    if (!open) {
      timespec ts{0, 200000};
      nanosleep(&ts, nullptr);
      return;
    }
    long us = now.tv_usec + m_stepUs;
    now.tv_sec += us / 1000000;
    now.tv_usec = us % 1000000;
  }

  long m_stepUs;
  std::chrono::steady_clock::time_point m_giveUp =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

}  // namespace nstest

#endif  // VELMAR_TESTS_NETNS_ICMPTOOLS_H_
