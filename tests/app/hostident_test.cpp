// Host identity detection, checked against the host itself: the interfaces and addresses as
// getifaddrs lists them, the hardware addresses from /sys/class/net or the packet entries of
// getifaddrs, and the host name from uname. Namespace tests build small interface sets of their
// own (only the loopback, 40 listed addresses, interfaces with and without hardware address).
#include "hostident.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/netns.h"

namespace {

std::string MacText(const uint8_t* bytes) {
  char text[HostIdentity::kMacTextSize];
  HostIdentity::FormatMac(bytes, text, sizeof(text));
  return text;
}

std::string BaseName(const std::string& label) { return label.substr(0, label.find(':')); }

// One line per recorded interface: name, address, index, hardware address.
std::string Describe(const HostIdentity& identity) {
  std::string text;
  for (const auto& recorded : identity.Interfaces()) {
    in_addr inet{htonl(recorded.address)};
    text += std::string(recorded.name) + " " + inet_ntoa(inet) + " " +
            std::to_string(recorded.index) + " " + MacText(recorded.hwaddr.data()) + "\n";
  }
  return text;
}

// The same lines made from getifaddrs: IPv4 entries in their order, each name once, without
// 0.0.0.0 and 127.0.0.1, at most limit of them; index from if_nametoindex, hardware address
// from the packet entry of the device.
std::string ReferenceDescription(size_t limit) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "getifaddrs failed";
  std::map<std::string, std::string> hardware;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    uint8_t bytes[6] = {};
    if (link->sll_halen == 6) memcpy(bytes, link->sll_addr, 6);
    hardware[entry->ifa_name] = MacText(bytes);
  }
  std::vector<std::string> names;
  std::string text;
  for (ifaddrs* entry = list; entry != nullptr && names.size() < limit; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    const std::string name = entry->ifa_name;
    if (inet.s_addr == 0 || ntohl(inet.s_addr) == 0x7f000001) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    const std::string base = BaseName(name);
    const std::string hw = hardware.count(base) ? hardware[base] : "00:00:00:00:00:00";
    text += name + " " + inet_ntoa(inet) + " " + std::to_string(if_nametoindex(base.c_str())) +
            " " + hw + "\n";
  }
  freeifaddrs(list);
  return text;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(HostIdentityTest, DetectsTheInterfacesOfThisHost) {
  HostIdentity identity;
  const int count = identity.Detect(nullptr);
  EXPECT_EQ(count, identity.Count());
  EXPECT_EQ(Describe(identity), ReferenceDescription(HostIdentity::kMaxInterfaces));
  if (count == 0) GTEST_SKIP() << "this host has no IPv4 interface besides the loopback";

  // The first recorded address is the IP; the first non-zero hardware address is the MAC,
  // as the system shows it under /sys/class/net.
  char ip[32] = "";
  ASSERT_EQ(identity.GetIp(ip, sizeof(ip)), 1);
  in_addr first{htonl(identity.Interfaces()[0].address)};
  EXPECT_STREQ(ip, inet_ntoa(first));
  std::string sysMac;
  for (const auto& recorded : identity.Interfaces()) {
    const std::string mac = ReadLine("/sys/class/net/" + BaseName(recorded.name) + "/address");
    if (!mac.empty() && mac != "00:00:00:00:00:00") {
      sysMac = mac;
      break;
    }
  }
  EXPECT_EQ(identity.GetMacText(nullptr), sysMac);
  char firstMac[64] = "";
  EXPECT_EQ(identity.GetFirstMac(firstMac, sizeof(firstMac)), sysMac.empty() ? 0 : 1);
  EXPECT_EQ(firstMac, sysMac);
}

TEST(HostIdentityTest, HostNameIsTheSystemName) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  HostIdentity identity;
  identity.Detect(nullptr);
  char name[64] = "";
  identity.GetHostName(name, sizeof(name));
  EXPECT_EQ(std::string(name), std::string(names.nodename).substr(0, 63));
}

// Sections "@name\n<text>" of a namespace run's output.
std::map<std::string, std::string> Sections(const std::string& output) {
  std::map<std::string, std::string> sections;
  std::istringstream in(output);
  std::string line;
  std::string* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '@') {
      current = &sections[line.substr(1)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return sections;
}

std::string DetectSections(const char* wantedMac) {
  HostIdentity identity;
  const int count = identity.Detect(wantedMac);
  char ip[32] = "-";
  identity.GetIp(ip, sizeof(ip));
  char first[64] = "-";
  identity.GetFirstMac(first, sizeof(first));
  uint8_t bytes[6] = {};
  const std::string chosen = identity.GetMacText(bytes);
  return "@count\n" + std::to_string(count) + "\n@ip\n" + ip + "\n@mac\n" + chosen +
         "\n@macbytes\n" + MacText(bytes) + "\n@first\n" + first + "\n@detected\n" +
         Describe(identity) + "@reference\n" + ReferenceDescription(HostIdentity::kMaxInterfaces);
}

// Count, IP, chosen MAC (also as bytes) and first MAC of one detection.
void ExpectDetection(std::map<std::string, std::string>& sections, const std::string& count,
                     const std::string& ip, const std::string& mac, const std::string& first) {
  EXPECT_EQ(sections["count"], count + "\n");
  EXPECT_EQ(sections["ip"], ip + "\n");
  EXPECT_EQ(sections["mac"], mac + "\n");
  if (!mac.empty()) {
    EXPECT_EQ(sections["macbytes"], mac + "\n");
  }
  EXPECT_EQ(sections["first"], first + "\n");
}

TEST(HostIdentityTest, OnlyTheLoopbackRecordsNothing) {
  NetNamespaceRun run("link set lo up\n", [] { return DetectSections(nullptr); });
  if (!run.Skipped().empty()) GTEST_SKIP() << run.Skipped();
  auto sections = Sections(run.Output());
  ExpectDetection(sections, "0", "-", "", "-");
  EXPECT_EQ(sections["macbytes"], "00:00:00:00:00:00\n");
  EXPECT_EQ(sections["detected"], "");
}

TEST(HostIdentityTest, ReadsALongListAndRecordsTheFirst24Names) {
  // 10 addresses under the name v0, then 30 more names: 40 list entries and 31 names. Only a
  // list read beyond its first 24 entries finds 24 names.
  std::string batch =
      "link add v0 address 02:00:00:00:00:10 type veth peer name v1 address 02:00:00:00:00:11\n";
  for (int i = 1; i <= 10; ++i) batch += "addr add 10.1.0." + std::to_string(i) + "/32 dev v0\n";
  for (int i = 1; i <= 30; ++i) {
    batch +=
        "addr add 10.2.0." + std::to_string(i) + "/32 dev v0 label v0:" + std::to_string(i) + "\n";
  }
  NetNamespaceRun run(batch, [] { return DetectSections(nullptr); });
  if (!run.Skipped().empty()) GTEST_SKIP() << run.Skipped();
  auto sections = Sections(run.Output());
  EXPECT_EQ(sections["count"], "24\n");
  EXPECT_EQ(sections["detected"], sections["reference"]);
  EXPECT_EQ(sections["ip"], "10.1.0.1\n");
  // The labelled names share the device's hardware address.
  EXPECT_EQ(sections["mac"], "02:00:00:00:00:10\n");
}

TEST(HostIdentityTest, ChoosesTheWantedMacOrTheFirstNonZeroOne) {
  // t0 has no hardware address: it gives the IP but never the MAC.
  const std::string batch =
      "tuntap add t0 mode tun\n"
      "addr add 10.3.0.1/32 dev t0\n"
      "link add v0 address 02:00:00:00:00:a1 type veth peer name v1 address 02:00:00:00:00:a2\n"
      "addr add 10.3.0.2/32 dev v0\n"
      "link add b0 address 02:00:00:00:00:b1 type bridge\n"
      "addr add 10.3.0.3/32 dev b0\n";
  NetNamespaceRun run(batch, [] {
    return DetectSections(nullptr) + "@@wanted\n" + DetectSections("02:00:00:00:00:b1") +
           "@@unknown\n" + DetectSections("02:00:00:00:00:ff");
  });
  if (!run.Skipped().empty()) GTEST_SKIP() << run.Skipped();
  const std::string& out = run.Output();
  const size_t wantedAt = out.find("@@wanted\n");
  const size_t unknownAt = out.find("@@unknown\n");
  ASSERT_NE(wantedAt, std::string::npos);
  ASSERT_NE(unknownAt, std::string::npos);
  auto none = Sections(out.substr(0, wantedAt));
  auto wanted = Sections(out.substr(wantedAt, unknownAt - wantedAt));
  auto unknown = Sections(out.substr(unknownAt));

  EXPECT_EQ(none["detected"], none["reference"]);
  ExpectDetection(none, "3", "10.3.0.1", "02:00:00:00:00:a1", "02:00:00:00:00:a1");
  ExpectDetection(wanted, "3", "10.3.0.1", "02:00:00:00:00:b1", "02:00:00:00:00:a1");
  ExpectDetection(unknown, "3", "10.3.0.1", "02:00:00:00:00:a1", "02:00:00:00:00:a1");
}

}  // namespace
