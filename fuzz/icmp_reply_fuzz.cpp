// Received ICMP and ICMPv6 messages: whatever arrives on the raw socket is classified, in every
// mode, without reading past the bytes received.
#include <cstdint>
#include <cstring>
#include <memory>

#include "icmpmgr6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > CIcmpMgr6::kRecvBufferSize) return 0;
  // Exactly the received bytes, so that a read past them is caught.
  auto msg = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(msg.get(), data, size);
  const int len = static_cast<int>(size);
  for (int protocol : {1, 58}) {
    for (int mode : {1, 2, 3}) {
      IcmpMessage m;
      ClassifyIcmpMessage(msg.get(), len, protocol, CIcmpMgr6::kIdent, mode, &m);
    }
  }
  CIcmpMgr6 icmp;
  int64_t rtt = 0;
  uint16_t seq = 0;
  for (int mode : {1, 3}) icmp.ParseReply(msg.get(), len, nullptr, &rtt, &seq, mode);
  return 0;
}
