// hostident.cpp
#include "hostident.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "uniquefd.h"
#include "velstrncpy.h"

namespace {

// Each retry of the interface list asks for 10 more entries than the last, so the buffer sizes
// tried are 24, 34, 44 and so on.
constexpr int kFirstListSize = 24;  // entries asked for at first
constexpr int kListGrowth = 10;     // more entries asked for while the list fills the buffer
constexpr uint32_t kLoopback = 0x7f000001;

// The interface list of SIOCGIFCONF. A list that fills the buffer exactly may have been cut,
// so the request is repeated with a larger buffer until it does not. Empty on failure.
std::vector<ifreq> InterfaceList(int fd) {
  // Each round allocates a fresh buffer. For example, 24 entries that fill the first buffer
  // exactly are asked for again with 34 slots, and the list is returned once fewer than 34 come
  // back.
  for (size_t entries = kFirstListSize;; entries += kListGrowth) {
    std::vector<ifreq> list(entries);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(entries * sizeof(ifreq));
    conf.ifc_req = list.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) return {};
    // The system rewrites ifc_len to the bytes it used, so this division counts the whole entries
    // it filled.
    const size_t filled = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    if (filled < entries) {
      list.resize(filled);
      return list;
    }
  }
}

// A zeroed request that carries only the interface name; the copy is bounded by the name field's
// size.
ifreq RequestFor(const char* name) {
  ifreq request{};
  velstrncpy(request.ifr_name, name, sizeof(request.ifr_name));
  return request;
}

// address is in host byte order, as Interface::address holds it, so htonl turns it back into
// network order before the text conversion.
void AddressText(uint32_t address, char* buffer, size_t size) {
  const in_addr inet{htonl(address)};
  InetNtopText(AF_INET, &inet, buffer, size);
}

// Six zero bytes are the Interface default, left when the system gave no hardware address; such
// interfaces are never chosen for the MAC.
bool IsZero(const std::array<uint8_t, 6>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// Resets every field first, so a repeated call starts from an empty list and an empty MAC text. A
// failed socket returns 0 before ChooseMac runs.
int HostIdentity::Detect(const char* wantedMac) {
  *this = HostIdentity();
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) return 0;
  for (const ifreq& entry : InterfaceList(sock.Get())) {
    // Entries past the 24th recorded one are dropped.
    if (m_nCount >= kMaxInterfaces) break;
    // A name can appear more than once in the list; only its first qualifying IPv4 entry is
    // recorded.
    if (entry.ifr_addr.sa_family != AF_INET || IsRecorded(entry.ifr_name)) continue;
    sockaddr_in inet{};
    // memcpy reads the sockaddr_in out of the generic sockaddr field without reinterpreting that
    // field in place.
    memcpy(&inet, &entry.ifr_addr, sizeof(inet));
    const uint32_t address = ntohl(inet.sin_addr.s_addr);
    if (address == 0 || address == kLoopback) continue;
    Record(sock.Get(), entry.ifr_name, address);
  }
  ChooseMac(wantedMac);
  return m_nCount;
}

// At most IFNAMSIZ characters are compared, because a list entry's name need not be terminated.
bool HostIdentity::IsRecorded(const char* name) const {
  for (const Interface& recorded : Interfaces()) {
    if (strncmp(recorded.name, name, IFNAMSIZ) == 0) return true;
  }
  return false;
}

void HostIdentity::Record(int fd, const char* name, uint32_t address) {
  // Detect checked m_nCount against kMaxInterfaces before calling, so this index stays within the
  // array.
  Interface& recorded = m_interfaces[m_nCount++];
  // The name of a list entry need not be terminated when it fills its field.
  char terminated[IFNAMSIZ + 1] = "";
  memcpy(terminated, name, IFNAMSIZ);
  velstrncpy(recorded.name, terminated, sizeof(recorded.name));
  recorded.address = address;

  // The same request is filled freshly before each ioctl. A failing ioctl leaves index at 0 or
  // hwaddr all zero.
  ifreq request = RequestFor(terminated);
  if (ioctl(fd, SIOCGIFINDEX, &request) == 0) recorded.index = request.ifr_ifindex;
  request = RequestFor(terminated);
  if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
    memcpy(recorded.hwaddr.data(), request.ifr_hwaddr.sa_data, recorded.hwaddr.size());
  }
}

// For example, with MACs A, B and C and wantedMac equal to B's text, A is taken first, then B
// replaces it and the loop ends. With no match, A stays chosen.
void HostIdentity::ChooseMac(const char* wantedMac) {
  bool chosen = false;
  for (const Interface& recorded : Interfaces()) {
    if (IsZero(recorded.hwaddr)) continue;
    char text[kMacTextSize];
    FormatMac(recorded.hwaddr.data(), text, sizeof(text));
    const bool wanted = wantedMac != nullptr && strcmp(text, wantedMac) == 0;
    if (wanted || !chosen) {
      velstrncpy(m_szMac, text, sizeof(m_szMac));
      m_mac = recorded.hwaddr;
      chosen = true;
    }
    if (wanted) break;
  }
}

int HostIdentity::GetIp(char* buffer, size_t size) const {
  if (m_nCount == 0) return 0;
  AddressText(m_interfaces[0].address, buffer, size);
  return 1;
}

// The last byte is terminated by hand because a truncated host name need not end in a terminator.
// On failure the buffer is emptied first, since GetIp leaves it untouched when nothing was
// recorded.
void HostIdentity::GetHostName(char* buffer, size_t size) const {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof(name)) == 0) {
    name[HOST_NAME_MAX] = '\0';
    velstrncpy(buffer, name, size);
    return;
  }
  velstrncpy(buffer, "", size);
  GetIp(buffer, size);
}

const char* HostIdentity::GetMacText(uint8_t* bytes) const {
  if (bytes != nullptr) memcpy(bytes, m_mac.data(), m_mac.size());
  return m_szMac;
}

// Ignores wantedMac, so this can differ from GetMacText when the wanted MAC belongs to a later
// interface.
int HostIdentity::GetFirstMac(char* buffer, size_t size) const {
  for (const Interface& recorded : Interfaces()) {
    if (IsZero(recorded.hwaddr)) continue;
    FormatMac(recorded.hwaddr.data(), buffer, size);
    return 1;
  }
  return 0;
}

void HostIdentity::Print() const {
  velfprintf(stderr, "IdMac = %s\n", m_szMac);
  velfprintf(stderr, "Number of IPs : %d\n", m_nCount);
  for (const Interface& recorded : Interfaces()) {
    char address[INET_ADDRSTRLEN];
    AddressText(recorded.address, address, sizeof(address));
    const uint8_t* hw = recorded.hwaddr.data();
    velfprintf(stderr, "  IP - %s", address);
    velfprintf(stderr, " (%s)\n", recorded.name);
    velfprintf(stderr, "  Mac - %02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4],
               hw[5]);
  }
}

// Reads exactly six bytes; the full text takes 18 bytes with its terminator, and a smaller size
// truncates it.
void HostIdentity::FormatMac(const uint8_t* bytes, char* buffer, size_t size) {
  snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
           bytes[4], bytes[5]);
}
