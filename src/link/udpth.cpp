/*
 * Answers the manager's UDP probes from a thread that owns one UDP socket on the agent's host
 * port. Run opens the socket and receives into a buffer, handing each datagram to HandleDatagram.
 * HandleDatagram validates the probe with CheckProbe, picks the answer port with ReplyPort and
 * sends the rewritten probe that MakeReply builds through SendReply. Close may come from another
 * thread: it sets the closing flag and shuts the socket down under the same mutex that guards
 * opening and closing, and the loop closes the socket on its way out.
 */
#include "udpth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inetsock.h"
#include "linklog.h"
#include "session.h"
#include "sockutil.h"

namespace {

constexpr char kUdpLog[] = "agent_udp.log";
// Byte offsets within the 48-byte probe: the two checksum bytes and the big-endian message word.
constexpr int kChecksumOffset = 44;
constexpr int kMessageOffset = 4;

// Reads four bytes at offset with no alignment needs and turns them from network order into a host
// value; the magic and the message are both read this way.
uint32_t WordAt(const uint8_t* p, int offset) {
  uint32_t net = 0;
  memcpy(&net, p + offset, sizeof net);
  return NetToHost32(net);
}

}  // namespace

uint16_t InetChecksum(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  // Adds 16-bit words as they lie in memory into a 64-bit sum; the two folds below bring the
  // carries back in. For example 0x2FFFE folds to 0x2 + 0xFFFE = 0x10000, which needs the second
  // fold to reach 0x0001 before it is complemented.
  for (; length > 1; p += 2, length -= 2) {
    uint16_t word = 0;
    memcpy(&word, p, sizeof word);
    sum += word;
  }
  if (length > 0) sum += *p;
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum);
}

CUdpMgr::CUdpMgr(CLinkEnv* env) : m_env(env) {}

CUdpMgr::~CUdpMgr() = default;

int CUdpMgr::Init() { return 0; }

// Without an environment given at construction, the process-wide LinkHost() serves.
CLinkEnv& CUdpMgr::Env() const { return m_env != nullptr ? *m_env : LinkHost(); }

// The loop goes on only while this object is not closing, its thread is running and the
// environment is running.
bool CUdpMgr::Running() { return !m_bClosing && IsRunning() && Env().IsRunning(); }

bool CUdpMgr::CheckProbe(const uint8_t* datagram, int n) {
  if (datagram == nullptr || n != kProbeSize) return false;
  // Works on a copy so the checksum field can be zeroed for the recomputation without changing the
  // caller's datagram; the stored bytes are compared in memory order, as InetChecksum produces
  // them.
  uint8_t copy[kProbeSize];
  memcpy(copy, datagram, sizeof copy);
  uint16_t received = 0;
  memcpy(&received, copy + kChecksumOffset, sizeof received);
  memset(copy + kChecksumOffset, 0, sizeof received);
  if (InetChecksum(copy, sizeof copy) != received) return false;
  return WordAt(copy, 0) == static_cast<uint32_t>(kFrameMagic);
}

void CUdpMgr::MakeReply(const uint8_t* probe, uint8_t* reply) {
  memcpy(reply, probe, kProbeSize);
  const uint32_t message = HostToNet32(kProbeEcho);
  memcpy(reply + kMessageOffset, &message, sizeof message);
  // The checksum field is zeroed before summing, as CheckProbe does on the receiving side, so the
  // new sum covers the same layout.
  memset(reply + kChecksumOffset, 0, 2);
  const uint16_t sum = InetChecksum(reply, kProbeSize);
  memcpy(reply + kChecksumOffset, &sum, sizeof sum);
}

int CUdpMgr::ReplyPort(int32_t message, const std::string& sender, const AgentInfo::Manager& first,
                       const AgentInfo::Manager& second) {
  int port = 0;
  // The first manager is tried first, so a sender matching both gets the first one's port. For
  // example a probe from the second manager, configured with port 7000, gets 7000 for message 1,
  // 9999 for message 200 and no answer for any other message.
  if (SameManagerAddress(sender, first.ip) && first.port > 0) {
    port = first.port;
  } else if (SameManagerAddress(sender, second.ip) && second.port > 0) {
    port = second.port;
  }
  if (port == 0) return 0;
  if (message == kProbeEcho) return port;
  return message == kProbeEcho9999 ? kProbeAltPort : 0;
}

int CUdpMgr::SendReply(const uint8_t* probe, const char* address, int port) {
  uint8_t reply[kProbeSize];
  MakeReply(probe, reply);
  const int sent = m_sock.SendTo(reply, kProbeSize, address, port, 0);
  if (sent > 0) {
    LINK_LOG(kUdpLog, VLOG_TRACE, "[ Send ]", "Send OK - IP[%s], Port[%d], MSG[%d] \n", address,
             port, kProbeEcho);
  } else {
    LINK_LOG(kUdpLog, VLOG_TRACE, "[ Send ]", "Send FAIL - IP[%s], Port[%d] \n", address, port);
  }
  // A send of zero bytes counts as failure, as does any negative result.
  return sent > 0 ? sent : -1;
}

int CUdpMgr::Open(int tries) {
  const int port = Env().Agent().GetHostPort();
  // The lock is held across every try and the sleeps between them, so a concurrent Close waits for
  // this loop; Close sets the closing flag before locking, which stops further tries.
  CMutextGuard lock(m_sockMutex);
  m_sock.SetTimeout(5);
  int fd = -1;
  for (int i = 0; i < tries && !m_bClosing; ++i) {
    fd = m_sock.Open(port);
    if (fd > 0) {
      LINK_LOG(kUdpLog, VLOG_INFO, "[ OPEN ]", "SOCKET OPEN [%d] \n", port);
      break;
    }
    m_sock.Close();
    LINK_LOG(kUdpLog, VLOG_INFO, "[ CLOSE ]", "Socket Close.E\n");
    // No sleep follows the last try.
    if (i + 1 < tries) sleep(1);
  }
  if (fd == -1) LINK_LOG(kUdpLog, VLOG_INFO, "[ OPEN ]", "SOCKET OPEN FAIL [%d] \n", port);
  return fd;
}

void CUdpMgr::Close() {
  m_bClosing = true;
  CMutextGuard lock(m_sockMutex);
  const int fd = m_sock.GetSocket();
  // Only shuts the socket down, which wakes a receive blocked in Run; the descriptor is closed by
  // Run's CloseSocket on its way out.
  if (fd > 0) shutdown(fd, SHUT_RDWR);
}

void CUdpMgr::CloseSocket() {
  CMutextGuard lock(m_sockMutex);
  m_sock.Close();
  LINK_LOG(kUdpLog, VLOG_INFO, "[ CLOSE ]", "Socket Close.E\n");
}

void CUdpMgr::HandleDatagram(const uint8_t* data, int n, const sockaddr* from) {
  if (n != kProbeSize || !CheckProbe(data, n)) return;
  char address[64] = "";
  SockaddrToText(from, address, sizeof address);
  const int sourcePort = SockaddrPort(from);
  const int32_t message = static_cast<int32_t>(WordAt(data, kMessageOffset));
  LINK_LOG(kUdpLog, VLOG_TRACE, "[ RECV MSG ]", " RecvFrom - ip [%s - %d] nread [%d] msg [%d]\n",
           address, sourcePort, n, message);
  AgentInfo& agent = Env().Agent();
  const int port = ReplyPort(message, address, agent.GetManager(0), agent.GetManager(1));
  if (port > 0) SendReply(data, address, port);
}

void CUdpMgr::Run() {
  Open(1);
  while (Running()) {
    // Zeroed afresh for every datagram.
    uint8_t buffer[kProbeBufferSize] = {};
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const int n =
        m_sock.RecvFrom(buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &fromLen, 0);
    if (n < 0) {
      const int err = errno;
      LINK_LOG(kUdpLog, VLOG_INFO, "[ RECV ]", "recvfrom socket error (%d) : %s\n", err,
               strerror(err));
      // An interrupted receive, or one ended by Close, goes back to the loop test. Any other error
      // closes the socket, waits through up to three one-unit sleeps while still running, and
      // reopens with a single try.
      if (err == EINTR || !Running()) continue;
      CloseSocket();
      for (int i = 0; i < 3 && Running(); ++i) Env().Sleep(1);
      if (Running()) Open(1);
      continue;
    }
    HandleDatagram(buffer, n, reinterpret_cast<const sockaddr*>(&from));
  }
  CloseSocket();
  SvcLog("UDP:SOCK:THREAD:CLOSE\n");
}
