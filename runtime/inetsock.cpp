/*
 * Wraps one socket descriptor for two layers of traffic. Raw transfers go through TransferAll,
 * which repeats until every byte has moved, or TransferOnce, which makes a single call; both draw
 * on the object's time-out in seconds. Framed messages are built by SendHeader, then the Put calls
 * append big-endian values after the header space, and SendFlush pads, writes the header and
 * sends. RecvHeader checks the next header and reads body and pad into the receive buffer, which
 * the Get calls then consume through Take. Send and receive sequences must advance in step with
 * the peer, and any framing or transfer failure closes the socket and resets them. Address
 * helpers, a wall-clock timer and a resolver complete the class.
 */
#include "inetsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "sockutil.h"
#include "thread.h"
#include "velstrncpy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts the eight 32-bit words starting at magic. ToNet and ToHost both call it, so they rely
// on the conversion undoing itself when applied twice.
void SwapWords(MessageHeader* h) {
  int32_t* w = &h->magic;
  for (int i = 0; i < 8; ++i) w[i] = static_cast<int32_t>(HostToNet32(static_cast<uint32_t>(w[i])));
}

// EINTR counts as a retry case, so an interrupted call is repeated rather than reported.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One transfer loop for SendAll and RecvAll. With a time-out the descriptor is used without
// blocking and every wait draws on the one budget, so no call outlives it; without one the
// calls block and only interrupted calls are repeated.
template <typename Op>
int TransferAll(int fd, int len, int timeout, short events, Op op) {
  // A time-out of 0 or less means blocking calls with no deadline at all.
  const bool timed = timeout > 0;
  const auto deadline = Clock::now() + std::chrono::seconds(timed ? timeout : 0);
  int done = 0;
  while (done < len) {
    ssize_t r = op(done, timed ? MSG_DONTWAIT : 0);
    if (r > 0) {
      done += static_cast<int>(r);
      continue;
    }
    // In timed mode a would-block waits on poll; expiry or a poll error returns 0, not the bytes
    // moved so far. In blocking mode only EINTR is repeated.
    if (r < 0 && WouldBlock(errno)) {
      if (timed && PollUntil(fd, events, deadline) <= 0) return 0;
      if (!timed && errno != EINTR) return -1;
      continue;
    }
    // A zero from the call (a receive from a closed peer) returns 0; any other error returns -1.
    return static_cast<int>(r);
  }
  return len;
}

// One wait (when timed), then one call; interrupted waits and calls are repeated within the
// budget.
template <typename Op>
int TransferOnce(int fd, int timeout, short events, Op op) {
  const bool timed = timeout > 0;
  const auto deadline = Clock::now() + std::chrono::seconds(timed ? timeout : 0);
  for (;;) {
    if (timed && PollUntil(fd, events, deadline) <= 0) return 0;
    ssize_t r = op(timed ? MSG_DONTWAIT : 0);
    if (r >= 0 || !WouldBlock(errno)) return static_cast<int>(r);
    if (!timed && errno != EINTR) return -1;
    // Rechecks the deadline after a would-block, so a readiness report that yields nothing cannot
    // keep the loop past the budget.
    if (timed && Clock::now() >= deadline) return 0;
  }
}

}  // namespace

void MessageHeader::ToNet() { SwapWords(this); }
void MessageHeader::ToHost() { SwapWords(this); }

InetSocket::InetSocket(int fd) : m_fd(fd) {}

// The qualified call runs this class's Close during destruction, even when a derived class
// overrides it.
InetSocket::~InetSocket() { InetSocket::Close(0); }

void InetSocket::SetSocket(int fd) {
  m_fd.store(fd);
  // Read-ahead bytes belong to the old descriptor and are dropped.
  m_aheadLen = 0;
}

int InetSocket::Close(int fd) {
  // A positive descriptor other than the own one is closed alone. Otherwise the own descriptor is
  // swapped for -1, so only one caller closes it. Descriptor 0 is never closed. Both branches
  // reset the header and both sequences.
  if (fd > 0 && fd != m_fd.load()) {
    ::close(fd);
  } else {
    int own = m_fd.exchange(-1);
    if (own > 0) ::close(own);
    m_aheadLen = 0;
  }
  m_header = MessageHeader{};
  m_sendSeq = 0;
  m_recvSeq = 0;
  return 0;
}

int InetSocket::SetTimeout(int seconds) {
  // Takes effect on the next transfer. Zero or a negative value makes transfers block. The result
  // is always 1.
  m_timeout = seconds;
  return 1;
}

void InetSocket::SetPeer(const char* host, int port) {
  velstrncpy(m_peerHost, host ? host : "", sizeof m_peerHost);
  m_peerPort = port;
}

// ---- raw transfer ----

int InetSocket::SendAll(int fd, const void* data, int len, int flags) {
  const char* p = static_cast<const char*>(data);
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
  return TransferAll(fd, len, m_timeout, POLLOUT, [&](int done, int extra) {
    return ::send(fd, p + done, static_cast<size_t>(len - done), flags | extra | MSG_NOSIGNAL);
  });
}

int InetSocket::Send(const void* data, int len, int flags) {
  if (!IsOpen()) return -1;
  return SendAll(fd(), data, len, flags);
}

int InetSocket::SendInt(int32_t value, int flags) {
  // Sends the 4 bytes in network order; the result is Send's, which is 4, 0 on time-out, or -1.
  uint32_t net = HostToNet32(static_cast<uint32_t>(value));
  return Send(&net, 4, flags);
}

int InetSocket::SendFloat(float value, int flags) {
  uint32_t net = FloatToNet(value);
  return Send(&net, 4, flags);
}

int InetSocket::SendOnce(int fd, const void* data, int len, int flags) {
  return TransferOnce(fd, m_timeout, POLLOUT, [&](int extra) {
    return ::send(fd, data, static_cast<size_t>(len), flags | extra | MSG_NOSIGNAL);
  });
}

int InetSocket::SendOnce(const void* data, int len, int flags) {
  if (!IsOpen()) return -1;
  return SendOnce(fd(), data, len, flags);
}

// Serves stored bytes first without touching the socket, and may return fewer than len. Otherwise
// one recvmsg fills the caller's buffer, then the spare buffer. Example: len 4 and recvmsg returns
// 100, so 4 are returned and 96 are kept from offset 0. A later call with len 50 copies 50,
// leaving start 50 and 46 bytes stored.
ssize_t InetSocket::RecvAhead(char* buf, int len, int flags) {
  if (m_aheadLen > 0) {
    const int n = std::min(len, m_aheadLen);
    memcpy(buf, m_ahead.get() + m_aheadStart, static_cast<size_t>(n));
    m_aheadStart += n;
    m_aheadLen -= n;
    return n;
  }
  if (!m_ahead) m_ahead.reset(new (std::nothrow) char[kReadAhead]);
  // Without the spare buffer it falls back to a plain recv of len bytes.
  if (!m_ahead) return ::recv(fd(), buf, static_cast<size_t>(len), flags);
  iovec iov[2] = {{buf, static_cast<size_t>(len)}, {m_ahead.get(), kReadAhead}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t r = ::recvmsg(fd(), &msg, flags);
  if (r <= len) return r;
  m_aheadStart = 0;
  m_aheadLen = static_cast<int>(r - len);
  return len;
}

int InetSocket::RecvAll(int fd, void* buf, int len, int flags) {
  char* p = static_cast<char*>(buf);
  // Zeroing first means a short or failed read leaves zeros in the unread tail.
  if (len > 0) memset(p, 0, static_cast<size_t>(len));
  // Reading ahead only on the own descriptor and with plain receives, so that no byte is ever
  // taken from a stream that another reader goes on with.
  const bool ahead = fd == this->fd() && flags == 0;
  return TransferAll(fd, len, m_timeout, POLLIN, [&](int done, int extra) {
    if (ahead) return RecvAhead(p + done, len - done, extra);
    return ::recv(fd, p + done, static_cast<size_t>(len - done), flags | extra);
  });
}

int InetSocket::Recv(void* buf, int len, int flags) {
  if (!IsOpen()) return -1;
  return RecvAll(fd(), buf, len, flags);
}

int InetSocket::RecvInt(int32_t* dest, int flags) {
  uint32_t net = 0;
  int r = Recv(&net, 4, flags);
  *dest = static_cast<int32_t>(NetToHost32(net));
  return r;
}

int InetSocket::RecvFloat(float* dest, int flags) {
  uint32_t net = 0;
  int r = Recv(&net, 4, flags);
  *dest = FloatFromNet(net);
  return r;
}

int InetSocket::RecvOnce(int fd, void* buf, int len, int flags) {
  if (len > 0) memset(buf, 0, static_cast<size_t>(len));
  // Stored read-ahead bytes are returned at once, with no wait and no socket call.
  if (fd == this->fd() && m_aheadLen > 0 && len > 0) {
    return static_cast<int>(RecvAhead(static_cast<char*>(buf), len, flags));
  }
  return TransferOnce(fd, m_timeout, POLLIN, [&](int extra) {
    return ::recv(fd, buf, static_cast<size_t>(len), flags | extra);
  });
}

int InetSocket::RecvOnce(void* buf, int len, int flags) {
  if (!IsOpen()) return -1;
  return RecvOnce(fd(), buf, len, flags);
}

int InetSocket::RecvRaw(void* buf, int len, int flags) {
  if (!IsOpen()) return -1;
  return InetSocket::RecvAll(fd(), buf, len, flags);
}

int InetSocket::RecvRawInt(int32_t* dest, int flags) {
  uint32_t net = 0;
  int r = RecvRaw(&net, 4, flags);
  *dest = static_cast<int32_t>(NetToHost32(net));
  return r;
}

// ---- buffers ----

char* InetSocket::Buffer::Reserve(int size, const char* overLimitText) {
  // Accepts 1 to kMaxSocketBuffer bytes and reuses the block when its capacity suffices. Otherwise
  // it grows by realloc to size + 1024, keeping the contents, which Append relies on. Example:
  // 3000 gives capacity 4024, so a later 4000 needs no new block.
  assert(size > 0);
  if (size <= 0) return nullptr;
  if (size > kMaxSocketBuffer) {
    DisabledTrace(overLimitText, size);
    return nullptr;
  }
  if (data && capacity >= size) return data.get();
  const int grown = size + 1024;
  char* p = static_cast<char*>(std::realloc(data.get(), static_cast<size_t>(grown)));
  if (p == nullptr) return nullptr;
  (void)data.release();
  data.reset(p);
  capacity = grown;
  return p;
}

char* InetSocket::GetDataBuf(int size) {
  return m_dataBuf.Reserve(size, "InetSocket::GetDataBuf over max limit %d\n");
}

char* InetSocket::GetSendBuf(int size) {
  return m_sendBuf.Reserve(size, "InetSocket::GetSendBuf over max limit %d\n");
}

char* InetSocket::GetRecvBuf(int size) {
  return m_recvBuf.Reserve(size, "InetSocket::GetRecvBuf over max limit %d\n");
}

// ---- sending a message ----

void InetSocket::SendHeader(int code, int subCode) {
  // The first frame after a Close carries sequence 1. The body starts after kFrameHeaderSize
  // bytes; SendFlush fills those bytes in.
  ++m_sendSeq;
  m_header = MessageHeader{};
  m_header.magic = kFrameMagic;
  m_header.code = code;
  m_header.subCode = subCode;
  m_header.sequence = static_cast<int32_t>(m_sendSeq);
  m_sendLen = kFrameHeaderSize;
  m_putFailed = false;
}

int InetSocket::Append(const void* data, int len) {
  // Refuses data when no frame is open: SendFlush leaves m_sendLen at 0. The need is summed in 64
  // bits so a huge len cannot wrap past the limit check.
  if (m_sendLen < kFrameHeaderSize || len < 0) return 0;
  const int64_t need = static_cast<int64_t>(m_sendLen) + len;
  char* buf = need <= kMaxSocketBuffer ? GetSendBuf(static_cast<int>(need)) : nullptr;
  if (buf == nullptr) {
    // A failed append marks the frame, and SendFlush then drops the whole frame rather than send
    // it with a gap.
    m_putFailed = true;
    return 0;
  }
  if (len > 0) memcpy(buf + m_sendLen, data, static_cast<size_t>(len));
  m_sendLen = static_cast<int>(need);
  return len;
}

void InetSocket::PutInt(int32_t value) {
  uint32_t net = HostToNet32(static_cast<uint32_t>(value));
  Append(&net, 4);
}

void InetSocket::PutInt(uint32_t value) { PutInt(static_cast<int32_t>(value)); }

void InetSocket::PutInt(long value) {
  // Keeps only the low 32 bits of the long.
  PutInt(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value))));
}

void InetSocket::PutFloat(float value) {
  uint32_t net = FloatToNet(value);
  Append(&net, 4);
}

void InetSocket::PutDouble(double value) {
  uint64_t net = DoubleToNet(value);
  Append(&net, 8);
}

void InetSocket::PutInt64(int64_t value) {
  uint64_t net = Int64ToNet(value);
  Append(&net, 8);
}

void InetSocket::PutBytes(const void* data, int len) {
  if (data == nullptr || len <= 0) return;
  Append(data, len);
}

void InetSocket::PutString(const char* text, int limit) {
  if (text == nullptr || limit <= 0) return;
  // A 4-byte length, then at most limit - 1 bytes with no terminator. Example: limit 8 and
  // "abcdefghij" send 7, then "abcdefg".
  const int n = static_cast<int>(strnlen(text, static_cast<size_t>(limit - 1)));
  PutInt(n);
  Append(text, n);
}

int InetSocket::SendFlush(int flags) {
  if (!IsOpen()) return -1;
  // A magic of 0 means no SendHeader since the last flush.
  if (m_sendLen <= 0 || m_header.magic == 0) {
    velfprintf(stderr, "[InetSocket::SendFlush] missing SendHeader, closed!! (%s:%d)\n", m_peerHost,
               m_peerPort);
    InetSocket::Close(0);
    return -1;
  }
  const int code = m_header.code;
  const int bodyLen = m_sendLen - kFrameHeaderSize;
  // Pads header plus body to a whole block. With 128-byte blocks, 200 bytes leave a rest of 72, so
  // 56 pad bytes give 256.
  const int rest = m_sendLen % kFrameBlockSize;
  const int pad = rest == 0 ? 0 : kFrameBlockSize - rest;
  char* buf = m_putFailed ? nullptr : GetSendBuf(m_sendLen + pad);
  int sent = -1;
  if (buf != nullptr) {
    memset(buf + m_sendLen, 0, static_cast<size_t>(pad));
    m_sendLen += pad;
    m_header.bodyLen = bodyLen;
    m_header.padLen = pad;
    // Converted in place for the copy, then converted back, so m_header stays in host order.
    m_header.ToNet();
    memcpy(buf, &m_header, kFrameHeaderSize);
    m_header.ToHost();
    sent = Send(buf, m_sendLen, flags);
  }
  // The frame state resets whatever the outcome, so the next message must start with SendHeader.
  const int total = m_sendLen;
  m_sendLen = 0;
  m_header.magic = 0;
  m_putFailed = false;
  // A time-out (0), a partial send or a failed put all count as failure and close the socket.
  if (sent != total) {
    velfprintf(stderr, "[InetSocket::SendFlush] msg %d: can't send, closed!! (%s:%d)\n", code,
               m_peerHost, m_peerPort);
    InetSocket::Close(0);
    return -1;
  }
  return total;
}

// ---- receiving a message ----

int InetSocket::FramingFailure(const char* format) {
  velfprintf(stderr, format, m_peerHost, m_peerPort);
  InetSocket::Close(0);
  return -1;
}

int InetSocket::RecvHeader(int* code, int flags) {
  if (code != nullptr) *code = 0;
  if (!IsOpen()) return -1;
  m_recvBodyLen = 0;
  m_recvPos = 0;
  // A missing or short header closes the socket.
  if (Recv(&m_header, kFrameHeaderSize, flags) != kFrameHeaderSize) {
    InetSocket::Close(0);
    return -1;
  }
  m_header.ToHost();
  // Each header must carry the previous sequence + 1; both counters restart at 0 on Close.
  ++m_recvSeq;
  if (static_cast<uint32_t>(m_header.sequence) != m_recvSeq || m_header.magic != kFrameMagic) {
    return FramingFailure("[InetSocket::RecvHeader] incorrect sequence, closed!! (%s:%d)\n");
  }
  // Body and pad must be non-negative, fit the receive buffer, and end the frame on a whole
  // 128-byte block: the cipher of the link works on whole blocks, and a ragged frame would put
  // the chaining value out of step with the peer.
  const int64_t body = m_header.bodyLen;
  const int64_t size = body + m_header.padLen;
  if (body < 0 || m_header.padLen < 0 || size > kMaxSocketBuffer ||
      (kFrameHeaderSize + size) % kFrameBlockSize != 0) {
    return FramingFailure("[InetSocket::RecvHeader] bad frame length, closed!! (%s:%d)\n");
  }
  char* buf = GetRecvBuf(static_cast<int>(size));
  // Pad bytes are read with the body but lie past m_recvBodyLen, where Take never reaches them.
  if (buf == nullptr || Recv(buf, static_cast<int>(size), 0) != size) {
    return FramingFailure("[InetSocket::RecvHeader] can't recv, closed!! (%s:%d)\n");
  }
  m_recvBodyLen = static_cast<int>(body);
  if (code != nullptr) *code = m_header.code;
  return kFrameHeaderSize;
}

// The next n body bytes, or nullptr (position unchanged) when fewer remain.
const unsigned char* InetSocket::Take(int n) {
  // The remaining length is taken in 64 bits; a shortfall consumes nothing.
  if (n < 0 || static_cast<int64_t>(m_recvBodyLen) - m_recvPos < n) return nullptr;
  // The pointer lies inside the receive buffer and stays valid only until that buffer is next
  // reallocated.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_recvBuf.data.get()) + m_recvPos;
  m_recvPos += n;
  return p;
}

int InetSocket::GetInt(int32_t& dest) {
  uint32_t net = 0;
  const unsigned char* p = Take(4);
  if (p != nullptr) memcpy(&net, p, 4);
  // When too few bytes remain, dest is 0 and the result is 0.
  dest = static_cast<int32_t>(NetToHost32(net));
  return p ? 4 : 0;
}

int InetSocket::GetInt(uint32_t& dest) {
  int32_t v = 0;
  int r = GetInt(v);
  dest = static_cast<uint32_t>(v);
  return r;
}

int InetSocket::GetInt(int64_t& dest) {
  uint32_t v = 0;
  int r = GetInt(v);
  // Zero-extended: a wire value of 0xFFFFFFFF gives 4294967295, not -1.
  dest = static_cast<int64_t>(v);
  return r;
}

int InetSocket::GetIntBelow(int32_t& dest, int32_t limit) {
  int r = GetInt(dest);
  // A value outside [0, limit) becomes 0, yet the result is still 4.
  if (dest < 0 || dest >= limit) dest = 0;
  return r;
}

int InetSocket::GetFloat(float& dest) {
  uint32_t net = FloatToNet(0.0f);
  const unsigned char* p = Take(4);
  if (p != nullptr) memcpy(&net, p, 4);
  dest = FloatFromNet(net);
  return p ? 4 : 0;
}

int InetSocket::GetDouble(double& dest) {
  uint64_t net = DoubleToNet(0.0);
  const unsigned char* p = Take(8);
  if (p != nullptr) memcpy(&net, p, 8);
  dest = DoubleFromNet(net);
  return p ? 8 : 0;
}

int InetSocket::GetInt64(int64_t& dest) {
  uint64_t net = 0;
  const unsigned char* p = Take(8);
  if (p != nullptr) memcpy(&net, p, 8);
  dest = Int64FromNet(net);
  return p ? 8 : 0;
}

int InetSocket::GetBytes(void* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  memset(buf, 0, static_cast<size_t>(len));
  // Copies only what the body still holds; the rest of buf stays zero.
  const int n = std::min(len, m_recvBodyLen - m_recvPos);
  const unsigned char* p = n > 0 ? Take(n) : nullptr;
  if (p == nullptr) return 0;
  memcpy(buf, p, static_cast<size_t>(n));
  return n;
}

// Returns the bytes consumed, prefix included. Example: 10 body bytes left, a prefix claiming 20
// and size 4. The remaining 6 bytes give a copy of 3, the position advances 6, and the result is
// 10.
int InetSocket::GetString(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  memset(buf, 0, static_cast<size_t>(size));
  int32_t n = 0;
  const int start = m_recvPos;
  GetInt(n);
  // A negative length consumes only the prefix.
  if (n < 0) return m_recvPos - start;
  // Copy what fits (at most size - 1 bytes, at most what the body holds), then skip the rest of
  // the field; the position never leaves the body whatever length the peer claimed.
  const int64_t remaining = static_cast<int64_t>(m_recvBodyLen) - m_recvPos;
  const int64_t copy = std::min<int64_t>({n, static_cast<int64_t>(size) - 1, remaining});
  if (copy > 0) memcpy(buf, m_recvBuf.data.get() + m_recvPos, static_cast<size_t>(copy));
  m_recvPos += static_cast<int>(std::min<int64_t>(n, remaining));
  return m_recvPos - start;
}

// ---- address, limit and timer helpers ----

namespace {

int PeerAddress(int fd, sockaddr_storage* ss) {
  socklen_t len = sizeof *ss;
  return getpeername(fd, reinterpret_cast<sockaddr*>(ss), &len);
}

}  // namespace

uint32_t InetSocket::GetPeerAddr(int fd) {
  sockaddr_storage ss{};
  // A descriptor of 0 or less means the own one. Only an IPv4 peer gives a number, in host byte
  // order; anything else gives 0.
  if (PeerAddress(fd > 0 ? fd : this->fd(), &ss) != 0 || ss.ss_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr);
}

// Returns 1 after copying an IPv6 address, and the host-order IPv4 number for an IPv4 peer with
// addr untouched; it returns 0 otherwise.
int InetSocket::GetPeerAddr(uint8_t addr[16], int fd) {
  sockaddr_storage ss{};
  if (PeerAddress(fd > 0 ? fd : this->fd(), &ss) != 0) return 0;
  if (ss.ss_family == AF_INET6) {
    memcpy(addr, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
    return 1;
  }
  if (ss.ss_family != AF_INET) return 0;
  return static_cast<int>(ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr));
}

int InetSocket::GetPeerName(char* text, int size, int* port, int fd) {
  sockaddr_storage ss{};
  if (text == nullptr || size <= 0 || PeerAddress(fd > 0 ? fd : this->fd(), &ss) != 0) return -1;
  SockaddrToText(reinterpret_cast<sockaddr*>(&ss), text, size);
  if (port != nullptr) *port = SockaddrPort(reinterpret_cast<sockaddr*>(&ss));
  return 0;
}

int InetSocket::GetSockName(char* text, int size, int* port, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (text == nullptr || size <= 0 ||
      getsockname(fd > 0 ? fd : this->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return -1;
  }
  SockaddrToText(reinterpret_cast<sockaddr*>(&ss), text, size);
  if (port != nullptr) *port = SockaddrPort(reinterpret_cast<sockaddr*>(&ss));
  return 0;
}

int InetSocket::EnableBroadcast() {
  if (!IsOpen()) return -1;
  int on = 1;
  return setsockopt(fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : -1;
}

void InetSocket::StartTimer() { gettimeofday(&m_timerStart, nullptr); }

long InetSocket::GetElapsedMs() {
  gettimeofday(&m_timerLast, nullptr);
  // Borrows a second when the microseconds go negative. Example: 5.900000 to 7.100000 gives sec 2
  // and usec -800000, then 1 and 200000, so 1200 ms.
  long sec = m_timerLast.tv_sec - m_timerStart.tv_sec;
  long usec = m_timerLast.tv_usec - m_timerStart.tv_usec;
  if (usec < 0) {
    --sec;
    usec += 1000000;
  }
  return sec * 1000 + usec / 1000;
}

// Returns -1 for an empty host, 0 when resolution fails, and otherwise the milliseconds spent. It
// takes the first IPv4 or IPv6 result for which a socket can be created; the probe socket is
// closed at once. The outputs stay untouched when no result qualifies, and text receives at most
// 40 bytes.
long InetSocket::ResolvDns(const char* host, char* text, sockaddr_storage* addr,
                           socklen_t* addrLen) {
  if (host == nullptr || host[0] == '\0') return -1;
  const auto start = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    DisabledTrace("InetSocket::ResolvDns() getaddrinfo return code = %d (%s)\n", rc,
                  gai_strerror(rc));
    return 0;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    DisabledTrace("socket(family %d, socktype %d, protocol %d)", ai->ai_family, ai->ai_socktype,
                  ai->ai_protocol);
    int probe = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (probe < 0) {
      DisabledTrace("call to socket() failed!\n");
      continue;
    }
    ::close(probe);
    if (text != nullptr) SockaddrToText(ai->ai_addr, text, 40);
    if (addr != nullptr) memcpy(addr, ai->ai_addr, ai->ai_addrlen);
    if (addrLen != nullptr) *addrLen = ai->ai_addrlen;
    break;
  }
  freeaddrinfo(res);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<long>(ms);
}
