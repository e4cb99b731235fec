// udpth.h
//
// CUdpMgr answers the manager's UDP probe on HOSTPORT. A probe is exactly 48 bytes:
//
//   0-3    magic 0x62382060, big-endian
//   4-7    message, big-endian: 1 answer to the manager's port, 200 answer to port 9999
//   8-39   opaque, returned unchanged
//   40-43  a 32-bit value, returned unchanged
//   44-45  RFC 1071 checksum of all 48 bytes computed with these two bytes zero
//   46-47  opaque, returned unchanged
//
// The answer is the probe with message 1 and a new checksum, sent from a temporary socket to
// the sender's address and the port the message asks for: the configured port of the manager
// whose address sent it, or 9999. Only a configured manager's probe is answered; a datagram of
// another length, with a wrong checksum or magic, or from another address is ignored. Datagrams
// are received into a 64-byte buffer so that one longer than 48 bytes is seen as such.
#ifndef VELMAR_SRC_UDPTH_H_
#define VELMAR_SRC_UDPTH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "linkenv.h"
#include "thread.h"
#include "udpsock6.h"

inline constexpr int kProbeSize = 48;
inline constexpr int kProbeBufferSize = 64;
inline constexpr int32_t kProbeEcho = 1;
inline constexpr int32_t kProbeEcho9999 = 200;
inline constexpr int kProbeAltPort = 9999;

// The RFC 1071 Internet checksum of the bytes as they lie in memory (an odd last byte is added
// alone); stored back the same way, it is in network byte order.
uint16_t InetChecksum(const void* data, size_t length);

class CUdpMgr : public CThread {
 public:
  explicit CUdpMgr(CLinkEnv* env = nullptr);
  ~CUdpMgr() override;

  // Preparation hook of the application. Returns 0.
  int Init();
  CLinkEnv& Env() const;

  // Opens the socket on HOSTPORT, up to tries times a second apart; the descriptor or -1.
  int Open(int tries);
  // The stop step: wakes the receive and ends the loop, which closes the socket itself. Safe
  // from any thread.
  void Close();

  // true when the datagram is a whole probe with the right checksum and magic.
  static bool CheckProbe(const uint8_t* datagram, int n);
  // The answer to a probe: message 1 and a new checksum, every other byte unchanged.
  static void MakeReply(const uint8_t* probe, uint8_t* reply);
  // The port a probe's message asks to be answered on, for a sender address: 0 (no answer)
  // when the sender is not a configured manager with a port above 0, or the message is
  // neither 1 nor 200.
  static int ReplyPort(int32_t message, const std::string& sender, const AgentInfo::Manager& first,
                       const AgentInfo::Manager& second);
  // Sends the answer to address:port; the byte count, or -1.
  int SendReply(const uint8_t* probe, const char* address, int port);

 protected:
  // The receive loop.
  void Run() override;

 private:
  bool Running();
  void CloseSocket();
  void HandleDatagram(const uint8_t* data, int n, const sockaddr* from);

  CLinkEnv* m_env;
  CMutext m_sockMutex;  // the socket's open, close and shutdown
  CUdpSock6 m_sock;
  std::atomic<bool> m_bClosing{false};
};

#endif  // VELMAR_SRC_UDPTH_H_
