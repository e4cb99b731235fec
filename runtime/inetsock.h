// inetsock.h
//
// InetSocket is the base of every TCP and UDP socket of the agent. It owns one descriptor, waits
// with one time budget per call, and reads and writes the manager protocol's message frame: a
// 32-byte header of eight big-endian words, a body of typed big-endian fields, and zero padding
// up to a multiple of 128 bytes.
//
// Raw transfers return the byte count on success, 0 on a time-out or a closed peer, and a
// negative value on failure or when the socket is closed. The frame operations close the socket
// themselves on any failure and then return -1.
//
// The raw transfer operations are virtual so that the encrypted link can cipher every byte that
// the frame layer sends or receives. A socket object belongs to one thread; only Close may be
// called from another thread (the stop step closes listening and datagram sockets).
#ifndef VELMAR_RUNTIME_INETSOCK_H_
#define VELMAR_RUNTIME_INETSOCK_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Frame constants of the manager protocol.
inline constexpr int32_t kFrameMagic = 0x62382060;
inline constexpr int kFrameHeaderSize = 32;
inline constexpr int kFrameBlockSize = 128;
// Largest buffer a socket grows to, and so the largest body plus pad a frame may carry.
inline constexpr int kMaxSocketBuffer = 5048576;

// Byte order of single values. On a big-endian host these return their argument's bits unchanged.
inline uint32_t HostToNet32(uint32_t v) {
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}
inline uint32_t NetToHost32(uint32_t v) { return HostToNet32(v); }
inline uint64_t HostToNet64(uint64_t v) {
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}
inline uint32_t FloatToNet(float v) { return HostToNet32(std::bit_cast<uint32_t>(v)); }
inline float FloatFromNet(uint32_t v) { return std::bit_cast<float>(NetToHost32(v)); }
inline uint64_t DoubleToNet(double v) { return HostToNet64(std::bit_cast<uint64_t>(v)); }
inline double DoubleFromNet(uint64_t v) { return std::bit_cast<double>(HostToNet64(v)); }
inline uint64_t Int64ToNet(int64_t v) { return HostToNet64(static_cast<uint64_t>(v)); }
inline int64_t Int64FromNet(uint64_t v) { return static_cast<int64_t>(HostToNet64(v)); }
inline int64_t JoinWords(uint32_t low, uint32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}
inline void SplitWords(int64_t v, uint32_t* low, uint32_t* high) {
  *low = static_cast<uint32_t>(static_cast<uint64_t>(v));
  *high = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

// The eight header words of a frame, in host byte order in memory.
struct MessageHeader {
  int32_t magic;     // kFrameMagic
  int32_t zero;      // 0
  int32_t code;      // message or reply code
  int32_t subCode;   // second code of the message
  int32_t bodyLen;   // body bytes after the header, pad not included
  int32_t padLen;    // zero bytes after the body
  int32_t reserved;  // 0
  int32_t sequence;  // 1 for the first message in each direction, then +1

  void ToNet();
  void ToHost();
};
static_assert(sizeof(MessageHeader) == kFrameHeaderSize);

class InetSocket {
 public:
  explicit InetSocket(int fd = -1);
  virtual ~InetSocket();
  InetSocket(const InetSocket&) = delete;
  InetSocket& operator=(const InetSocket&) = delete;

  // Raw transfer. With a time-out above 0 one budget of that many seconds covers the whole call;
  // otherwise the calls block. The flags go to send/recv as given.
  virtual int SendAll(int fd, const void* data, int len, int flags);
  virtual int Send(const void* data, int len, int flags);
  virtual int SendInt(int32_t value, int flags);
  virtual int SendFloat(float value, int flags);
  virtual int SendOnce(int fd, const void* data, int len, int flags);
  virtual int SendOnce(const void* data, int len, int flags);
  virtual int RecvAll(int fd, void* buf, int len, int flags);
  virtual int Recv(void* buf, int len, int flags);
  virtual int RecvInt(int32_t* dest, int flags);
  virtual int RecvFloat(float* dest, int flags);
  virtual int RecvOnce(int fd, void* buf, int len, int flags);
  virtual int RecvOnce(void* buf, int len, int flags);
  // fd > 0 (and not the own descriptor): closes that descriptor only. Otherwise closes the own
  // descriptor. Either way the framing state (header, both sequences) is reset. Returns 0.
  virtual int Close(int fd = 0);

  // Plain receive on the own descriptor, bypassing an overriding Recv.
  int RecvRaw(void* buf, int len, int flags);
  int RecvRawInt(int32_t* dest, int flags);

  bool IsOpen() const { return m_fd.load() > 0; }
  int GetSocket() const { return m_fd.load(); }
  // Attaches a descriptor (an accepted connection); bytes read ahead on the previous one are
  // dropped.
  void SetSocket(int fd);
  int SetTimeout(int seconds);
  int GetTimeout() const { return m_timeout; }
  void SetPeer(const char* host, int port);
  void SetBacklog(int n) { m_backlog = n; }

  // Buffers with room for at least size bytes (grown to size + 1024); nullptr when size is above
  // kMaxSocketBuffer or memory is short, the buffer then staying as it was.
  char* GetDataBuf(int size);
  char* GetSendBuf(int size);
  char* GetRecvBuf(int size);

  // Sending a message: SendHeader, the Put operations in field order, SendFlush.
  void SendHeader(int code, int subCode);
  void PutInt(int32_t value);
  void PutInt(uint32_t value);
  void PutInt(long value);  // the low 32 bits
  void PutFloat(float value);
  void PutDouble(double value);
  void PutInt64(int64_t value);
  void PutBytes(const void* data, int len);
  // Appends nothing for a null text or limit <= 0; else the length (at most limit - 1) and text.
  void PutString(const char* text, int limit);
  // The message length, or -1 (socket closed).
  int SendFlush(int flags = 0);

  // Receiving a message: 32, or -1 (socket closed). *code is the message code, 0 on failure.
  int RecvHeader(int* code, int flags = 0);
  // The Get operations read the body in field order. Each returns the body bytes it consumed;
  // a missing field gives 0 in the destination and leaves the position where it was.
  int GetInt(int32_t& dest);
  int GetInt(uint32_t& dest);
  int GetInt(int64_t& dest);  // the 4-byte value, zero-extended
  int GetIntBelow(int32_t& dest, int32_t limit);
  int GetFloat(float& dest);
  int GetDouble(double& dest);
  int GetInt64(int64_t& dest);
  int GetBytes(void* buf, int len);
  int GetString(char* buf, int size);
  int GetSubMsg() const { return m_header.subCode; }

  // Address, limit and timer helpers. fd 0 means the own descriptor.
  uint32_t GetPeerAddr(int fd = 0);
  int GetPeerAddr(uint8_t addr[16], int fd = 0);
  int GetPeerName(char* text, int size, int* port, int fd = 0);
  int GetSockName(char* text, int size, int* port, int fd = 0);
  int EnableBroadcast();
  void StartTimer();
  long GetElapsedMs();
  // Resolves host and picks the first IPv4 or IPv6 entry a socket can be made for. The elapsed
  // milliseconds, 0 when the resolver failed, -1 for an empty host.
  static long ResolvDns(const char* host, char* text, sockaddr_storage* addr, socklen_t* addrLen);

 protected:
  // A growable byte buffer; grows only, by the request plus 1024 bytes.
  struct Buffer {
    struct Free {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data;
    int capacity = 0;
    char* Reserve(int size, const char* overLimitText);
  };

  int fd() const { return m_fd.load(); }
  const char* PeerHost() const { return m_peerHost; }
  int PeerPort() const { return m_peerPort; }
  int Backlog() const { return m_backlog; }
  int DataBufCapacity() const { return m_dataBuf.capacity; }
  int SendBufCapacity() const { return m_sendBuf.capacity; }
  int RecvBufCapacity() const { return m_recvBuf.capacity; }

 private:
  // Receives into buf up to len bytes, served first from the bytes read ahead; a receive from
  // the descriptor also takes what else has arrived, up to the read-ahead room.
  ssize_t RecvAhead(char* buf, int len, int flags);
  int Append(const void* data, int len);
  int FramingFailure(const char* format);
  const unsigned char* Take(int n);

  timeval m_timerStart{};
  timeval m_timerLast{};
  std::atomic<int> m_fd;
  int m_timeout = 30;
  Buffer m_dataBuf;
  Buffer m_sendBuf;
  int m_sendLen = 0;
  bool m_putFailed = false;  // a Put could not grow the message: SendFlush must fail
  Buffer m_recvBuf;
  int m_recvBodyLen = 0;
  int m_recvPos = 0;
  // Bytes received on the own descriptor beyond what a RecvAll asked for: a frame's header and
  // body, and the frames behind it, then cost one receive instead of two or more.
  static constexpr int kReadAhead = 16384;
  std::unique_ptr<char[]> m_ahead;
  int m_aheadStart = 0;
  int m_aheadLen = 0;
  MessageHeader m_header{};
  uint32_t m_sendSeq = 0;
  uint32_t m_recvSeq = 0;
  char m_peerHost[64] = {};
  int m_peerPort = 0;
  int m_backlog = 128;
};

#endif  // VELMAR_RUNTIME_INETSOCK_H_
