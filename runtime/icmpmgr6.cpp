/*
 * Sends ICMP or ICMPv6 echo requests over one raw socket made by Open and matches the replies for
 * three uses: a single ping (Ping), a round over a host table or an IPv4 /24 range (PingHosts,
 * PingRange), and a hop-by-hop trace (TraceRoute). Requests carry the object's ident and a running
 * sequence. ClassifyIcmpMessage sorts replies by mode: 1 single ping, 2 table round, 3 trace. The
 * send and receive stamps m_tvSend and m_tvRecv link sending, receiving and parsing, so a round
 * trip is timed from the latest request. Time comes from an IcmpClock copied from the process
 * default at construction.
 */
#include "icmpmgr6.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "sockutil.h"
#include "velstrncpy.h"

namespace {

constexpr int kIpHeaderMin = 20;
constexpr int kIcmpHeaderLen = 8;

// Guarded so that SetDefaultClock and construction on different threads do not race.
std::mutex g_defaultClockMutex;
IcmpClock g_defaultClock;

IcmpClock DefaultClock() {
  std::lock_guard<std::mutex> lock(g_defaultClockMutex);
  return g_defaultClock.now ? g_defaultClock : IcmpClock::System();
}

// memcpy avoids an unaligned read. There is no byte swap, so ident and sequence compare equal to
// the values FillData and SendEchoTo copied the same way.
uint16_t ReadHostOrder16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int FamilyOf(int protocol) { return protocol == IPPROTO_ICMPV6 ? AF_INET6 : AF_INET; }

socklen_t AddrLen(const sockaddr* addr) {
  return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool IsMapped(const addrinfo* ai) {
  if (ai->ai_family != AF_INET6) return false;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
  return IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) freeaddrinfo(ai);
  }
};

// Returns 2 when the message is too short. Outside mode 3 it gives 1 for an echo reply with our
// ident and 0 otherwise. In mode 3, port unreachable gives -1, time exceeded -2, our echo reply 1,
// anything else 4; those two error kinds are not checked against the ident.
int ClassifyIcmp4(const uint8_t* msg, int len, uint16_t ident, int mode, IcmpMessage* out) {
  if (len < 1) return 2;
  // The header length field comes from the sender: check it against what arrived before
  // anything behind the IP header is read.
  const int headerLen = (msg[0] & 0x0f) * 4;
  // Example: a first byte of 0x45 means a 20-byte header, so at least 28 bytes must have arrived.
  // A length field below 5 is refused.
  if (headerLen < kIpHeaderMin || len < headerLen + kIcmpHeaderLen) return 2;
  const uint8_t* icmp = msg + headerLen;
  out->ttl = msg[8];
  out->type = icmp[0];
  out->code = icmp[1];
  out->ident = ReadHostOrder16(icmp + 4);
  out->sequence = ReadHostOrder16(icmp + 6);
  const bool ours = out->ident == ident;
  if (mode != 3) return out->type == ICMP_ECHOREPLY && ours ? 1 : 0;
  if (out->type == ICMP_DEST_UNREACH) return out->code == ICMP_PORT_UNREACH ? -1 : 4;
  if (out->type == ICMP_TIME_EXCEEDED) return -2;
  return out->type == ICMP_ECHOREPLY && ours ? 1 : 4;
}

// A raw ICMPv6 socket delivers no IPv6 header, so the ICMP header starts at byte 0 and no TTL is
// read. Return codes are those of ClassifyIcmp4, except that an echo reply outside mode 3 also
// needs 16 bytes.
int ClassifyIcmp6(const uint8_t* msg, int len, uint16_t ident, int mode, IcmpMessage* out) {
  if (len < kIcmpHeaderLen) return 2;
  out->type = msg[0];
  out->code = msg[1];
  out->ident = ReadHostOrder16(msg + 4);
  out->sequence = ReadHostOrder16(msg + 6);
  const bool echoOfOurs = out->type == ICMP6_ECHO_REPLY && out->ident == ident;
  if (mode != 3) return echoOfOurs && len >= 16 ? 1 : 0;
  if (out->type == ICMP6_DST_UNREACH) return out->code == ICMP6_DST_UNREACH_NOPORT ? -1 : 4;
  if (out->type == ICMP6_TIME_EXCEEDED) return -2;
  return echoOfOurs ? 1 : 4;
}

}  // namespace

// now reads CLOCK_MONOTONIC with nanoseconds cut to microseconds, so wall-clock changes do not
// move round trips. pause sleeps 1 ms between passes of each polling loop.
IcmpClock IcmpClock::System() {
  IcmpClock c;
  c.now = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timeval{ts.tv_sec, ts.tv_nsec / 1000};
  };
  c.pause = [] {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  };
  return c;
}

// out is zeroed before any check, so a return of 2 leaves blank fields.
int ClassifyIcmpMessage(const uint8_t* msg, int len, int protocol, uint16_t ident, int mode,
                        IcmpMessage* out) {
  IcmpMessage scratch;
  if (out == nullptr) out = &scratch;
  *out = IcmpMessage{};
  if (msg == nullptr) return 2;
  if (protocol == IPPROTO_ICMP) return ClassifyIcmp4(msg, len, ident, mode, out);
  if (protocol == IPPROTO_ICMPV6) return ClassifyIcmp6(msg, len, ident, mode, out);
  return 2;
}

// Example: sent at 10 s 900000 µs and received at 11 s 100000 µs gives 1000 - 800 = 200 ms. A
// negative difference becomes 1.
int64_t RoundTripMs(const timeval& sent, const timeval& received) {
  int64_t ms = (static_cast<int64_t>(received.tv_sec) - sent.tv_sec) * 1000 +
               (static_cast<int64_t>(received.tv_usec) - sent.tv_usec) / 1000;
  return ms < 0 ? 1 : ms;
}

// Asks for both families. The caller frees the list. A failure prints to standard error and
// returns null.
addrinfo* ResolveHost(const char* host) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    velfprintf(stderr, "getaddrinfo error for %s: %s\n", host != nullptr ? host : "",
               gai_strerror(rc));
    return nullptr;
  }
  return res;
}

void CIcmpMgr6::SetDefaultClock(IcmpClock clock) {
  std::lock_guard<std::mutex> lock(g_defaultClockMutex);
  g_defaultClock = std::move(clock);
}

CIcmpMgr6::CIcmpMgr6() : m_clock(DefaultClock()) {}

CIcmpMgr6::~CIcmpMgr6() { Close(); }

// An unsupported protocol fails like a failed socket call, with errno set to EPROTONOSUPPORT.
// errno is saved around the message so perror reports the real cause.
int CIcmpMgr6::Open(int protocol) {
  Close();
  const bool known = protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6;
  const int family = known ? FamilyOf(protocol) : AF_UNSPEC;
  int fd = known ? socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol) : -1;
  if (fd < 0) {
    if (!known) errno = EPROTONOSUPPORT;
    const int saved = errno;
    velprintf("CIcmpMgr6::Open failed to create socket family(%d) icmpproto(%d)\n", family,
              protocol);
    errno = saved;
    perror("CIcmpMgr6::Open ");
    return -1;
  }
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&any), AddrLen(reinterpret_cast<sockaddr*>(&any)));
  m_nSock = fd;
  m_nProtocol = protocol;
  return fd;
}

void CIcmpMgr6::Close() {
  if (m_nSock >= 0) ::close(m_nSock);
  m_nSock = -1;
}

// Adds 16-bit words, plus an odd last byte alone, folds the carries twice, then complements.
// Example: a sum of 0x1A0005 folds to 0x1F and returns 0xFFE0. The ones'-complement sum gives the
// same bytes in either byte order when stored back with memcpy.
uint16_t CIcmpMgr6::Checksum(const void* data, int len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (; len > 1; len -= 2, p += 2) sum += ReadHostOrder16(p);
  if (len == 1) sum += *p;
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xffff);
}

// Writes the 8-byte echo header with checksum and sequence zero. The ident is the low 16 bits of
// m_nIdent.
int CIcmpMgr6::FillData(uint8_t* msg, int len, int protocol) {
  if (protocol != IPPROTO_ICMP && protocol != IPPROTO_ICMPV6) {
    velfprintf(stderr, "CIcmpMgr6::FillData ICMP Version Not Supported\n");
    return -1;
  }
  if (msg == nullptr || len < kIcmpHeaderLen) return -1;
  const uint16_t ident = static_cast<uint16_t>(m_nIdent);
  msg[0] = protocol == IPPROTO_ICMP ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  msg[1] = 0;
  std::memset(msg + 2, 0, 2);
  std::memcpy(msg + 4, &ident, sizeof ident);
  std::memset(msg + 6, 0, 2);
  return 0;
}

// The sequence goes in before the IPv4 checksum, so the sum covers it while the checksum field is
// still zero from FillData. For ICMPv6 the kernel computes the checksum on raw sockets. Returns
// sendto's byte count, or -1.
int CIcmpMgr6::SendEchoTo(int sequence, uint8_t* msg, int len, const sockaddr* addr) {
  if (addr == nullptr || FillData(msg, len, m_nProtocol) != 0) return -1;
  const uint16_t seq = static_cast<uint16_t>(sequence);
  std::memcpy(msg + 6, &seq, sizeof seq);
  m_tvSend = m_clock.now();
  if (m_nProtocol == IPPROTO_ICMP) {
    const uint16_t sum = Checksum(msg, len);
    std::memcpy(msg + 2, &sum, sizeof sum);
  }
  return static_cast<int>(
      sendto(m_nSock, msg, static_cast<size_t>(len), MSG_DONTWAIT, addr, AddrLen(addr)));
}

// Uses the first address of the socket's family. A mapped address only adds a message; the request
// is still sent.
int CIcmpMgr6::SendEcho(int sequence, uint8_t* msg, int len, const char* host) {
  if (host == nullptr || host[0] == '\0') return -1;
  std::unique_ptr<addrinfo, AddrInfoFree> res(ResolveHost(host));
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res.get(); ai != nullptr && pick == nullptr; ai = ai->ai_next) {
    if (ai->ai_family == FamilyOf(m_nProtocol)) pick = ai;
  }
  if (pick == nullptr) return -1;
  if (IsMapped(pick)) velprintf("cannot ping IPv4-mapped IPv6 address %s\n", host);
  return SendEchoTo(sequence, msg, len, pick->ai_addr);
}

// Returns 1 after copying the first address of the socket's family, 0 when none matches, and -2
// when a mapped address comes before that match.
int CIcmpMgr6::ResolveTarget(const char* host, sockaddr_storage* addr) {
  std::unique_ptr<addrinfo, AddrInfoFree> res(ResolveHost(host));
  for (const addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    if (IsMapped(ai)) return -2;
    if (ai->ai_family != FamilyOf(m_nProtocol)) continue;
    std::memset(addr, 0, sizeof *addr);
    std::memcpy(addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof *addr));
    return 1;
  }
  return 0;
}

// Returns 0 on timeout or poll failure. Reading SO_ERROR clears the socket's pending error.
int CIcmpMgr6::WaitReady(short events, int ms) {
  pollfd p{m_nSock, events, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  if (p.revents & POLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(m_nSock, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  return p.revents;
}

// Non-blocking. m_nRecvHopLimit stays -1 unless the ancillary data carries a hop limit, under
// either option number.
int CIcmpMgr6::Receive(uint8_t* buf, int size, sockaddr_storage* from) {
  iovec iov{buf, static_cast<size_t>(size)};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(m_nSock, &msg, MSG_DONTWAIT);
  if (n < 0) return -1;
  m_tvRecv = m_clock.now();
  m_nRecvHopLimit = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 &&
        (c->cmsg_type == IPV6_2292HOPLIMIT || c->cmsg_type == IPV6_HOPLIMIT) &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&m_nRecvHopLimit, CMSG_DATA(c), sizeof(int));
    }
  }
  return static_cast<int>(n);
}

// Does nothing while a trace runs: trace output prints the hop number, not the received hop limit.
int CIcmpMgr6::EnableHopLimit() {
  if (m_bTrace) return 0;
  int on = 1;
  return setsockopt(m_nSock, IPPROTO_IPV6, IPV6_2292HOPLIMIT, &on, sizeof on);
}

int CIcmpMgr6::SetTtl(int ttl) {
  if (m_nProtocol == IPPROTO_ICMPV6) {
    return setsockopt(m_nSock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  }
  return setsockopt(m_nSock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

// Compares family and address only, so ports and IPv6 scope are ignored.
bool CIcmpMgr6::SameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

void CIcmpMgr6::PrintReply(int len, const sockaddr* from, const IcmpMessage& m, int result,
                           int mode, int64_t rtt) const {
  char text[INET6_ADDRSTRLEN] = {};
  SockaddrToText(from, text, sizeof text);
  const int port = SockaddrPort(from);
  if (mode == 3) {
    velprintf("%2d (from %s:%d: type = %d, code = %d)\n", m_nHopLimit, text, port, m.type, m.code);
    return;
  }
  if (result != 1) {
    velprintf("%d bytes from %s:%d: type = %d, code = %d\n", len, text, port, m.type, m.code);
    return;
  }
  const bool v6 = m_nProtocol == IPPROTO_ICMPV6;
  velprintf(v6 ? "%d bytes from %s:%d: seq=%u, hlim=" : "%d bytes from %s:%d: seq=%u, ttl=", len,
            text, port, static_cast<unsigned>(m.sequence));
  const int limit = v6 ? m_nRecvHopLimit : m.ttl;
  if (limit >= 0) {
    velprintf("%d", limit);
  } else {
    velprintf("???");
  }
  velprintf(", rtt=%ld ms\n", static_cast<long>(rtt));
}

// A result of 2 writes and prints nothing. rtt and sequence are written only for our echo reply,
// or for time exceeded in mode 3.
int CIcmpMgr6::ParseReply(const uint8_t* msg, int len, const sockaddr* from, int64_t* rtt,
                          uint16_t* sequence, int mode) {
  IcmpMessage m;
  const int result =
      ClassifyIcmpMessage(msg, len, m_nProtocol, static_cast<uint16_t>(m_nIdent), mode, &m);
  if (result == 2) return result;
  const int64_t ms = RoundTripMs(m_tvSend, m_tvRecv);
  if (result == 1 || (mode == 3 && result == -2)) {
    if (rtt != nullptr) *rtt = ms;
    if (sequence != nullptr) *sequence = m.sequence;
  }
  if (m_nVerbose != 0 && from != nullptr) PrintReply(len, from, m, result, mode, ms);
  return result;
}

// Returns the round trip in ms of the first valid reply. Returns -1 without a socket, host or
// usable address, or when no reply comes within timeout seconds.
int64_t CIcmpMgr6::Ping(const char* host, int timeout, int count) {
  if (host == nullptr || host[0] == '\0' || m_nSock < 0) return -1;
  sockaddr_storage target{};
  const int resolved = ResolveTarget(host, &target);
  if (resolved == -2) {
    velprintf("cannot ping IPv4-mapped IPv6 address\n");
    return -1;
  }
  if (resolved != 1) return -1;
  if (m_nProtocol == IPPROTO_ICMPV6) EnableHopLimit();

  m_nTimeout = timeout;
  m_nSequence = 0;
  m_tStart = Seconds();
  int64_t result = -1;
  int sent = 0;
  uint8_t request[kRequestLen4] = {};
  const int requestLen = m_nProtocol == IPPROTO_ICMPV6 ? kRequestLen6 : kRequestLen4;
  // Each pass waits up to a second. Input comes first: a request is sent only when nothing is
  // readable, at most count times and a second apart.
  while (result < 0 && Seconds() - m_tStart < timeout) {
    const int ready = WaitReady(POLLIN | POLLOUT, 1000);
    if (ready & POLLIN) {
      uint8_t buf[kRecvBufferSize];
      sockaddr_storage from{};
      const int n = Receive(buf, sizeof buf, &from);
      int64_t rtt = -1;
      uint16_t seq = 0;
      // A reply counts only if it is our echo reply, comes from the target, and has a sequence
      // already sent. It is timed from the latest request, whichever one it answers.
      if (n > 0 &&
          SameAddress(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<sockaddr*>(&target)) &&
          ParseReply(buf, n, reinterpret_cast<sockaddr*>(&from), &rtt, &seq, 1) == 1 && seq >= 1 &&
          seq <= m_nSequence) {
        result = rtt;
      }
    } else if ((ready & POLLOUT) && sent < count &&
               (sent == 0 || Seconds() - m_tvSend.tv_sec >= 1)) {
      std::memset(request, 0, sizeof request);
      SendEchoTo(++m_nSequence, request, requestLen, reinterpret_cast<sockaddr*>(&target));
      ++sent;
    }
    m_clock.pause();
  }
  return result;
}

// Returns 0 when the table is full, or the host is empty, unresolvable or mapped.
int CIcmpMgr6::AddHost(const char* host, void* callerData) {
  if (m_nHostCount >= kMaxHosts || host == nullptr || host[0] == '\0') return 0;
  sockaddr_storage addr{};
  const int resolved = ResolveTarget(host, &addr);
  if (resolved == -2) {
    velprintf("cannot ping IPv4-mapped IPv6 address\n");
    return 0;
  }
  if (resolved != 1) return 0;
  const size_t i = Idx(m_nHostCount);
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    m_hosts6[i] = IcmpHost6{a6->sin6_addr, a6->sin6_scope_id};
  } else {
    m_hosts4[i] = reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr;
  }
  m_callerData[i] = callerData;
  ++m_nHostCount;
  return 1;
}

// Clears answers and send counts from an earlier round so they cannot match this one.
void CIcmpMgr6::ClearTables() {
  m_answered.fill(0);
  m_sendCounts.fill(0);
  m_lastSend.fill(timeval{});
  m_results4.fill(IcmpResult4{});
  m_results6.fill(IcmpResult6{});
  m_nAnswered = 0;
  m_nSequence = 0;
}

void CIcmpMgr6::EntryAddress(int entry, bool range, sockaddr_storage* addr) const {
  std::memset(addr, 0, sizeof *addr);
  const size_t i = Idx(entry);
  if (m_nProtocol == IPPROTO_ICMPV6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = m_hosts6[i].addr;
    a6->sin6_scope_id = m_hosts6[i].scopeId;
    return;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(addr);
  a4->sin_family = AF_INET;
  a4->sin_addr = range
                     ? in_addr{htonl((m_nRangeFirst & 0xffffff00u) | static_cast<uint32_t>(entry))}
                     : m_hosts4[i];
}

// Matches only the latest request sent to an entry, so a late reply to an earlier request of that
// entry is not found.
int CIcmpMgr6::FindHost(const sockaddr* from, uint16_t sequence, int base) const {
  for (int entry = base; entry < base + m_nHostCount && InTable(entry); ++entry) {
    const size_t i = Idx(entry);
    if (from->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(from);
      if (m_results6[i].sequence == sequence &&
          std::memcmp(&m_results6[i].addr, &a6->sin6_addr, sizeof(in6_addr)) == 0) {
        return entry;
      }
    } else if (from->sa_family == AF_INET) {
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(from);
      if (m_results4[i].sequence == sequence && m_results4[i].addr.s_addr == a4->sin_addr.s_addr) {
        return entry;
      }
    }
  }
  return -1;
}

void CIcmpMgr6::ReceiveAndMatch(int base) {
  uint8_t buf[kRecvBufferSize];
  sockaddr_storage from{};
  const int n = Receive(buf, sizeof buf, &from);
  int64_t rtt = -1;
  uint16_t seq = 0;
  if (n <= 0 || ParseReply(buf, n, reinterpret_cast<sockaddr*>(&from), &rtt, &seq, 2) != 1) {
    return;
  }
  const int entry = FindHost(reinterpret_cast<sockaddr*>(&from), seq, base);
  // A second reply to an entry is ignored, so m_nAnswered counts each entry once.
  if (entry < 0 || m_answered[Idx(entry)] != 0) return;
  // Timed from this entry's own last request, not from the last request to any entry.
  const int64_t ms = RoundTripMs(m_lastSend[Idx(entry)], m_tvRecv);
  m_answered[Idx(entry)] = 1;
  m_results4[Idx(entry)].rttMs = ms;
  m_results6[Idx(entry)].rttMs = ms;
  ++m_nAnswered;
}

// The address and sequence recorded here are what FindHost matches replies against.
void CIcmpMgr6::SendToEntry(int entry, int count, bool range) {
  const size_t i = Idx(entry);
  if (m_answered[i] != 0 || m_sendCounts[i] >= count) return;
  if (m_sendCounts[i] > 0 && Seconds() - m_lastSend[i].tv_sec < 1) return;
  sockaddr_storage addr{};
  EntryAddress(entry, range, &addr);
  uint8_t request[kRequestLen4] = {};
  const int len = m_nProtocol == IPPROTO_ICMPV6 ? kRequestLen6 : kRequestLen4;
  const int seq = ++m_nSequence;
  SendEchoTo(seq, request, len, reinterpret_cast<sockaddr*>(&addr));
  m_lastSend[i] = m_tvSend;
  ++m_sendCounts[i];
  if (addr.ss_family == AF_INET6) {
    m_results6[i].addr = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
    m_results6[i].sequence = static_cast<uint16_t>(seq);
  } else {
    m_results4[i].addr = reinterpret_cast<sockaddr_in*>(&addr)->sin_addr;
    m_results4[i].sequence = static_cast<uint16_t>(seq);
  }
}

// A timeout below 1 becomes 5 seconds, and the tables are cleared even when 0 is returned at once.
// Each pass may both read and send, and moves one entry round the table.
int CIcmpMgr6::EchoLoop(int timeout, int count, int base, bool range) {
  if (timeout < 1) timeout = 5;
  m_nTimeout = timeout;
  ClearTables();
  if (m_nSock < 0 || m_nHostCount <= 0) return 0;
  if (m_nProtocol == IPPROTO_ICMPV6) EnableHopLimit();
  m_tStart = Seconds();
  int position = 0;
  while (m_nAnswered < m_nHostCount && Seconds() - m_tStart < timeout) {
    const int ready = WaitReady(POLLIN | POLLOUT, 1000);
    if (ready & POLLIN) ReceiveAndMatch(base);
    if (ready & POLLOUT) SendToEntry(base + position, count, range);
    position = (position + 1) % m_nHostCount;
    m_clock.pause();
  }
  return m_nAnswered;
}

int CIcmpMgr6::PingHosts(int timeout, int count) {
  if (m_nProtocol != IPPROTO_ICMP && m_nProtocol != IPPROTO_ICMPV6) return 0;
  return EchoLoop(timeout, count, 0, false);
}

int CIcmpMgr6::PlanRange(const char* first, const char* last, uint32_t* from, uint32_t* to) {
  in_addr a{};
  if (first == nullptr || inet_pton(AF_INET, first, &a) != 1) return 0;
  const uint32_t start = ntohl(a.s_addr);
  uint32_t end = start;
  if (last != nullptr && last[0] != '\0' && inet_pton(AF_INET, last, &a) == 1) {
    end = ntohl(a.s_addr);
  }
  if ((start >> 8) != (end >> 8) || end < start) end = start;
  // A whole /24 is 256 addresses; the table of a range holds 255.
  end = std::min(end, start + (kMaxRange - 1));
  *from = start;
  *to = end;
  return static_cast<int>(end - start + 1);
}

int CIcmpMgr6::PingRange(const char* first, const char* last, int timeout, int count) {
  if (m_nProtocol != IPPROTO_ICMP) return 0;
  uint32_t from = 0;
  uint32_t to = 0;
  const int n = PlanRange(first, last, &from, &to);
  if (n <= 0) return 0;
  m_nRangeFirst = from;
  m_nRangeLast = to;
  m_nHostCount = n;
  return EchoLoop(timeout, count, static_cast<int>(from & 0xff), true);
}

bool CIcmpMgr6::RecordHop(int hop, const sockaddr* addr, int64_t rtt, uint16_t sequence) {
  if (!InTable(hop)) return false;
  const size_t i = Idx(hop);
  if (addr->sa_family == AF_INET6) {
    m_results6[i] =
        IcmpResult6{reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, rtt, sequence};
  } else {
    m_results4[i] =
        IcmpResult4{reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, rtt, sequence};
  }
  return true;
}

bool CIcmpMgr6::SameAsHop(const sockaddr* addr, int hop) const {
  const size_t i = Idx(hop);
  if (addr->sa_family == AF_INET6) {
    return std::memcmp(&m_results6[i].addr, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return m_results4[i].addr.s_addr == reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr;
}

// Polls in 100 ms steps for up to wait seconds. Time exceeded from a router other than the
// previous hop's records a hop (1). The target's echo reply records the last hop (2). Anything
// else keeps waiting. Returns 0 on timeout or when the hop cannot be stored.
int CIcmpMgr6::AwaitHop(int wait, const sockaddr* target, int hops) {
  const timeval start = m_clock.now();
  while (RoundTripMs(start, m_clock.now()) < static_cast<int64_t>(wait) * 1000) {
    if (!(WaitReady(POLLIN, 100) & POLLIN)) {
      m_clock.pause();
      continue;
    }
    uint8_t buf[kRecvBufferSize];
    sockaddr_storage from{};
    const int n = Receive(buf, sizeof buf, &from);
    const auto* src = reinterpret_cast<const sockaddr*>(&from);
    int64_t rtt = 0;
    uint16_t seq = 0;
    const int kind = n > 0 ? ParseReply(buf, n, src, &rtt, &seq, 3) : 0;
    if (kind == -2 && (hops == 0 || !SameAsHop(src, hops - 1))) {
      return RecordHop(hops, src, rtt, seq) ? 1 : 0;
    }
    if (kind == 1 && SameAddress(src, target)) return RecordHop(hops, src, rtt, seq) ? 2 : 0;
  }
  return 0;
}

int CIcmpMgr6::TraceRoute(const char* host, int wait, int maxHop, int probes) {
  if (m_nSock < 0 || host == nullptr || host[0] == '\0') return -1;
  // TTLs run from 1 to maxHop - 1 and each records at most one hop: refuse a trace that the
  // hop table (and the largest TTL, 255) cannot hold.
  if (maxHop > kMaxHosts) return -1;
  sockaddr_storage target{};
  if (ResolveTarget(host, &target) != 1) return -1;
  const auto* dst = reinterpret_cast<const sockaddr*>(&target);
  m_bTrace = true;
  m_nSequence = 0;
  int hops = 0;
  const int len = m_nProtocol == IPPROTO_ICMPV6 ? kRequestLen6 : kRequestLen4;
  // Stops at the first TTL nobody answers, when setting the TTL fails, or once the target replies.
  // The count returned includes the target.
  for (int ttl = 1; ttl < maxHop; ++ttl) {
    m_nHopLimit = ttl;
    if (SetTtl(ttl) != 0) break;
    int found = 0;
    for (int probe = 0; probe < probes && found == 0; ++probe) {
      uint8_t request[kRequestLen4] = {};
      SendEchoTo(++m_nSequence, request, len, dst);
      found = AwaitHop(wait, dst, hops);
    }
    if (found == 0) break;
    ++hops;
    if (found == 2) break;
  }
  // -1 sets the TTL back to the kernel default, whichever way the loop ended.
  SetTtl(-1);
  m_nHopLimit = 0;
  m_bTrace = false;
  return hops;
}
