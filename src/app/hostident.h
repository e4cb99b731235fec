// hostident.h
//
// HostIdentity finds what the agent reports about its host: the IPv4 interfaces (name, address,
// index, hardware address, at most 24) in the order the system lists them, the MAC address of
// one of them, and the host name. It is a local object of the detection routines.
//
// Detect records each interface name once, skipping non-IPv4 entries and the addresses 0 and
// 127.0.0.1. The chosen MAC is the first recorded interface with a non-zero hardware address,
// or the one whose MAC text equals the wanted text when one is given and found.
#ifndef VELMAR_SRC_HOSTIDENT_H_
#define VELMAR_SRC_HOSTIDENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class HostIdentity {
 public:
  static constexpr int kMaxInterfaces = 24;
  static constexpr size_t kMacTextSize = 64;

  struct Interface {
    int32_t index = 0;  // 0 when the system did not give it
    char name[64] = "";
    uint32_t address = 0;             // IPv4, host byte order
    std::array<uint8_t, 6> hwaddr{};  // all zero when the system did not give it
  };

  // Enumerates the interfaces and chooses the MAC; wantedMac is a MAC text or null. Returns
  // the number recorded: 0 when the socket or the interface list cannot be obtained.
  int Detect(const char* wantedMac);

  // The first recorded address as dotted text, 1; 0 (buffer untouched) when none was recorded.
  int GetIp(char* buffer, size_t size) const;
  // The system host name; when that cannot be read, the first recorded address as text.
  void GetHostName(char* buffer, size_t size) const;
  // The chosen MAC text ("%02x:%02x:%02x:%02x:%02x:%02x", empty when none was chosen); copies
  // its 6 bytes to bytes when given.
  const char* GetMacText(uint8_t* bytes) const;
  // The first non-zero hardware address among the recorded interfaces as MAC text, 1; 0 when
  // there is none.
  int GetFirstMac(char* buffer, size_t size) const;
  // Lists the chosen MAC and the recorded interfaces on standard error.
  void Print() const;

  int Count() const { return m_nCount; }
  std::span<const Interface> Interfaces() const { return {m_interfaces.data(), size_t(m_nCount)}; }

  // "%02x:%02x:%02x:%02x:%02x:%02x" of six bytes.
  static void FormatMac(const uint8_t* bytes, char* buffer, size_t size);

 private:
  void Record(int fd, const char* name, uint32_t address);
  bool IsRecorded(const char* name) const;
  void ChooseMac(const char* wantedMac);

  char m_szMac[kMacTextSize] = "";
  std::array<uint8_t, 6> m_mac{};
  int32_t m_nCount = 0;
  std::array<Interface, kMaxInterfaces> m_interfaces{};
};

#endif  // VELMAR_SRC_HOSTIDENT_H_
