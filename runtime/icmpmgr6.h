// icmpmgr6.h
//
// CIcmpMgr6 sends ICMP (IPv4) and ICMPv6 echo requests over one raw socket and matches the
// replies: one host (Ping), a parallel ping of a host list (AddHost, PingHosts), a sweep of an
// IPv4 range within one /24 network (PingRange) and a hop-by-hop trace (TraceRoute). Raw sockets
// need the super-user's privileges; without them Open fails.
//
// A request is the 8-byte ICMP header and zero bytes of data: 48 bytes over IPv4, 40 over IPv6.
// Its identifier (25144) and sequence are written in host byte order, and a reply must carry the
// same identifier. The sequence starts at 1 for every operation and grows by 1 per request.
//
// The loops wait with poll (never select: a descriptor of 1024 or more would make FD_SET write
// past its set). They read the time and pause between their turns only through an IcmpClock,
// so that a test can run the time-outs of several seconds in milliseconds.
//
// Tables: at most kMaxHosts host entries, at most 255 addresses in a range and kMaxHosts hops in
// a trace; AddHost refuses an entry past the table, TraceRoute a maximum hop past it.
//
// Texts go to the standard output, except the resolver's and FillData's, which go to the
// standard error stream. An object is used by one thread at a time.
#ifndef VELMAR_RUNTIME_ICMPMGR6_H_
#define VELMAR_RUNTIME_ICMPMGR6_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

// The time source of the echo loops: now is a monotonic time value, pause the short pause that
// ends every turn of a loop (1 ms).
struct IcmpClock {
  std::function<timeval()> now;
  std::function<void()> pause;

  static IcmpClock System();
};

// One received ICMP or ICMPv6 message, as far as the classification reads it.
struct IcmpMessage {
  int type = -1;
  int code = -1;
  uint16_t ident = 0;
  uint16_t sequence = 0;
  int ttl = -1;  // IPv4: the TTL of the IP header; -1 when it is not known
};

// Classifies one received message (IPv4: starting at the IP header; IPv6: at the ICMPv6 header)
// for protocol 1 or 58 without touching anything past len bytes. Modes 1 and 2 (echo): 1 for an
// echo reply with ident, 0 for anything else. Mode 3 (trace): 1 for an echo reply with ident,
// -2 for time exceeded, -1 for port unreachable, 4 for anything else. 2 when the message is too
// short for its headers (IPv4: the header length field is read first and checked against len).
int ClassifyIcmpMessage(const uint8_t* msg, int len, int protocol, uint16_t ident, int mode,
                        IcmpMessage* out);

// Milliseconds from sent to received: seconds x 1000 + microseconds / 1000; a negative value
// becomes 1.
int64_t RoundTripMs(const timeval& sent, const timeval& received);

// getaddrinfo with AI_CANONNAME, any family and socket type. On failure writes "getaddrinfo
// error for %s: %s\n" to the standard error stream and returns nullptr; the caller frees the
// result with freeaddrinfo.
addrinfo* ResolveHost(const char* host);

struct IcmpResult4 {
  in_addr addr{};
  int64_t rttMs = 0;
  uint16_t sequence = 0;
};

struct IcmpResult6 {
  in6_addr addr{};
  int64_t rttMs = 0;
  uint16_t sequence = 0;
};

struct IcmpHost6 {
  in6_addr addr{};
  uint32_t scopeId = 0;
};

class CIcmpMgr6 {
 public:
  static constexpr int kMaxHosts = 256;
  static constexpr int kMaxRange = 255;
  static constexpr int kIdent = 25144;
  static constexpr int kRequestLen4 = 48;
  static constexpr int kRequestLen6 = 40;
  static constexpr int kRecvBufferSize = 1024;

  CIcmpMgr6();
  ~CIcmpMgr6();
  CIcmpMgr6(const CIcmpMgr6&) = delete;
  CIcmpMgr6& operator=(const CIcmpMgr6&) = delete;

  // Protocol 1: a raw IPv4 ICMP socket; 58: a raw ICMPv6 socket; bound to the any address (a
  // failed bind is ignored). The descriptor, or -1 (with its text) for a failure or another
  // protocol.
  int Open(int protocol);
  void Close();

  // Echo to one host: the round-trip milliseconds of the accepted reply, or -1.
  int64_t Ping(const char* host, int timeout, int count);
  // Appends a host entry with caller data: 1, or 0 when the table is full, the host does not
  // resolve to an address of the socket's family, or it is an IPv4-mapped IPv6 address.
  int AddHost(const char* host, void* callerData);
  // Pings every host of the list; the number that answered.
  int PingHosts(int timeout, int count);
  // Pings the IPv4 addresses first to last (last missing: first only); the number that answered.
  int PingRange(const char* first, const char* last, int timeout, int count);
  // Hop-by-hop trace with TTLs 1 to maxHop - 1: the number of hops recorded, -1 when the host
  // does not resolve, the socket is closed or maxHop is past the hop table.
  int TraceRoute(const char* host, int wait, int maxHop, int probes);

  // The request header for protocol 1 or 58 (type, code 0, identifier, checksum 0, sequence 0):
  // 0, or -1 with a text for another protocol or a message shorter than 8 bytes.
  int FillData(uint8_t* msg, int len, int protocol);
  // Fills, numbers, times and sends one request; the result of sendto.
  int SendEchoTo(int sequence, uint8_t* msg, int len, const sockaddr* addr);
  // SendEchoTo after resolving host; -1 when it does not resolve.
  int SendEcho(int sequence, uint8_t* msg, int len, const char* host);
  // Classifies one received message (ClassifyIcmpMessage with the object's protocol and
  // identifier); an accepted reply (1, and -2 in mode 3) also gives its round-trip time from the
  // last request sent and its sequence. With the verbose switch a line per message is printed.
  int ParseReply(const uint8_t* msg, int len, const sockaddr* from, int64_t* rtt,
                 uint16_t* sequence, int mode);
  // The Internet checksum of RFC 1071.
  static uint16_t Checksum(const void* data, int len);

  // The addresses PingRange pings for first and last: the count (0 for an unparsable first), the
  // host-order numbers to the destinations.
  static int PlanRange(const char* first, const char* last, uint32_t* from, uint32_t* to);

  void SetClock(IcmpClock clock) { m_clock = std::move(clock); }
  // The clock of objects constructed later (an empty clock means the system's).
  static void SetDefaultClock(IcmpClock clock);
  void SetVerbose(bool on) { m_nVerbose = on ? 1 : 0; }

  int GetSocket() const { return m_nSock; }
  int Protocol() const { return m_nProtocol; }
  int HostCount() const { return m_nHostCount; }
  int AnsweredCount() const { return m_nAnswered; }
  bool IsAnswered(int entry) const { return InTable(entry) && m_answered[Idx(entry)] != 0; }
  int SendCount(int entry) const { return InTable(entry) ? m_sendCounts[Idx(entry)] : 0; }
  void* CallerData(int entry) const { return InTable(entry) ? m_callerData[Idx(entry)] : nullptr; }
  // Results of the host list and range (by entry) and hops of the last trace (by hop).
  const IcmpResult4& Result4(int entry) const { return m_results4[Idx(Clamp(entry))]; }
  const IcmpResult6& Result6(int entry) const { return m_results6[Idx(Clamp(entry))]; }
  // The sequence of the last request sent by the current or last operation.
  int LastSequence() const { return m_nSequence; }

 private:
  static bool InTable(int i) { return i >= 0 && i < kMaxHosts; }
  static int Clamp(int i) { return InTable(i) ? i : 0; }
  static size_t Idx(int i) { return static_cast<size_t>(i); }

  // The first address of host in the socket's family: 1, 0 when there is none, -2 for an
  // IPv4-mapped IPv6 address.
  int ResolveTarget(const char* host, sockaddr_storage* addr);
  int64_t Seconds() const { return m_clock.now().tv_sec; }
  // Ready events of the socket within ms (0 when none).
  int WaitReady(short events, int ms);
  int Receive(uint8_t* buf, int size, sockaddr_storage* from);
  int EnableHopLimit();
  int SetTtl(int ttl);
  static bool SameAddress(const sockaddr* a, const sockaddr* b);
  // The entry in [base, base + host count) that last sent sequence to from's address, or -1.
  int FindHost(const sockaddr* from, uint16_t sequence, int base) const;
  void EntryAddress(int entry, bool range, sockaddr_storage* addr) const;
  void ClearTables();
  // The loop of PingHosts and PingRange over the entries base .. base + host count - 1.
  int EchoLoop(int timeout, int count, int base, bool range);
  void ReceiveAndMatch(int base);
  void SendToEntry(int entry, int count, bool range);
  // Waits up to wait seconds for a message that makes a hop at the current TTL: 1 for a router,
  // 2 for the target, 0 for none.
  int AwaitHop(int wait, const sockaddr* target, int hops);
  bool SameAsHop(const sockaddr* addr, int hop) const;
  bool RecordHop(int hop, const sockaddr* addr, int64_t rtt, uint16_t sequence);
  void PrintReply(int len, const sockaddr* from, const IcmpMessage& m, int result, int mode,
                  int64_t rtt) const;

  int32_t m_nSock = -1;
  int32_t m_nHostCount = 0;
  int64_t m_tStart = 0;
  int32_t m_nTimeout = 5;
  uint32_t m_nRangeFirst = 0;
  uint32_t m_nRangeLast = 0;
  timeval m_tvSend{};
  timeval m_tvRecv{};
  int32_t m_nIdent = kIdent;
  int32_t m_nVerbose = 0;
  int32_t m_nHopLimit = 0;
  int32_t m_nProtocol = 1;
  int32_t m_nAnswered = 0;
  std::array<int32_t, kMaxHosts> m_answered{};
  std::array<IcmpResult4, kMaxHosts> m_results4{};
  std::array<in_addr, kMaxHosts> m_hosts4{};
  std::array<IcmpResult6, kMaxHosts> m_results6{};
  std::array<IcmpHost6, kMaxHosts> m_hosts6{};
  std::array<int32_t, kMaxHosts> m_sendCounts{};
  // Per entry the time of its last request: the seconds space the requests, the whole value
  // times the entry's reply.
  std::array<timeval, kMaxHosts> m_lastSend{};
  std::array<void*, kMaxHosts> m_callerData{};

  int32_t m_nSequence = 0;
  bool m_bTrace = false;
  int m_nRecvHopLimit = -1;  // IPv6: the hop limit of the last message, -1 when unknown
  IcmpClock m_clock;
};

#endif  // VELMAR_RUNTIME_ICMPMGR6_H_
