// Fuzz target for the UDP probe: the check of a received datagram (CUdpMgr::CheckProbe), the
// answer built from it (MakeReply) and the choice of the port to answer on (ReplyPort) for a
// sender address text.
//
// Input: one byte n (the datagram is the next n % 65 bytes, the receive buffer holding 64),
// then the datagram, then the sender's address text (at most 63 bytes, as the receive loop
// writes it). The checks use their own means: the Internet checksum over an answer that carries
// its checksum is 0, and an address is compared by its bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agentinfo.h"
#include "inetsock.h"
#include "udpth.h"
#include "velstrncpy.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const AgentInfo::Manager kFirst{"192.0.2.10", 5062};
const AgentInfo::Manager kSecond{"2001:db8::5", 5063};

// The address as 16 bytes (IPv4 as IPv4-mapped IPv6); false for a text that is not numeric.
bool AddressBytes(const std::string& text, uint8_t (&out)[16]) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool SameAddress(const std::string& a, const std::string& b) {
  uint8_t x[16];
  uint8_t y[16];
  if (AddressBytes(a, x) && AddressBytes(b, y)) return memcmp(x, y, sizeof x) == 0;
  return a == b;
}

int ExpectedPort(int32_t message, const std::string& sender) {
  int port = 0;
  if (SameAddress(sender, kFirst.ip)) {
    port = kFirst.port;
  } else if (SameAddress(sender, kSecond.ip)) {
    port = kSecond.port;
  }
  if (port == 0) return 0;
  if (message == kProbeEcho) return port;
  return message == kProbeEcho9999 ? kProbeAltPort : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = data[0] % (kProbeBufferSize + 1);
  if (size < 1 + n) return 0;
  uint8_t datagram[kProbeBufferSize] = {};
  memcpy(datagram, data + 1, n);
  std::string sender(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  if (sender.size() > 63) sender.resize(63);

  const bool accepted = CUdpMgr::CheckProbe(datagram, static_cast<int>(n));
  uint32_t word = 0;
  memcpy(&word, datagram, 4);
  if (accepted) Check(n == kProbeSize && NetToHost32(word) == static_cast<uint32_t>(kFrameMagic));
  if (n == kProbeSize && accepted) Check(InetChecksum(datagram, kProbeSize) == 0);

  // The answer to any 48 bytes carries message 1 and a checksum that makes the sum come out 0;
  // every other byte is the probe's.
  uint8_t reply[kProbeSize];
  CUdpMgr::MakeReply(datagram, reply);
  Check(InetChecksum(reply, kProbeSize) == 0);
  memcpy(&word, reply + 4, 4);
  Check(NetToHost32(word) == static_cast<uint32_t>(kProbeEcho));
  Check(memcmp(reply, datagram, 4) == 0 && memcmp(reply + 8, datagram + 8, 36) == 0 &&
        memcmp(reply + 46, datagram + 46, 2) == 0);
  memcpy(&word, datagram, 4);
  if (NetToHost32(word) == static_cast<uint32_t>(kFrameMagic)) {
    Check(CUdpMgr::CheckProbe(reply, kProbeSize));
  }

  memcpy(&word, datagram + 4, 4);
  const int32_t message = static_cast<int32_t>(NetToHost32(word));
  Check(CUdpMgr::ReplyPort(message, sender, kFirst, kSecond) == ExpectedPort(message, sender));
  return 0;
}
