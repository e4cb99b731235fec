/*
 * Opens TCP connections to an IPv4 target through a chain of proxies, each asked over SOCKS4,
 * SOCKS5 or HTTP CONNECT to tunnel to the next hop. connect_proxy_chain picks a strict, dynamic or
 * random strategy: start_chain connects to a first proxy, chain_step (through tunnel_to) extends
 * the tunnel one proxy at a time, and a last step reaches the target. Each record's state (usable,
 * busy, down, blocked) steers selection and retries. Mutex-guarded globals hold the single proxy
 * ConnectViaProxy uses for CTcpSock6, the names under which internal addresses (first byte
 * kRemoteNameSubnet) are sent, and an optional random source.
 */
#include "proxychain.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "sockutil.h"
#include "tcpsock6.h"
#include "thread.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// The process-wide proxy list of CTcpSock6: one record. Connections work on a copy, so that no
// lock is held while a chain is built.
std::mutex g_proxyMutex;
// Meaningful only while g_proxySet is true; both change together under g_proxyMutex.
ProxyRecord g_proxy{};
bool g_proxySet = false;

// Host names of internal addresses; filled only through SetInternalIpName.
std::mutex g_namesMutex;
// Slot i holds the name of the internal address whose lower three bytes equal i + 1; an empty slot
// means no name.
std::array<std::array<char, kProxyFieldSize>, kInternalNameSlots> g_names{};

std::mutex g_randomMutex;
ProxyRandomSource g_randomSource;

constexpr int kHttpAnswerLimit = 8192;
constexpr int kHttpStatusEnd = 12;  // "HTTP/1.x 200": the code is in bytes 9 to 11

void CloseFd(int* fd) {
  // Setting -1 makes a second call harmless, which FinalStep relies on after chain_step has
  // already closed the descriptor.
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  // address is in network byte order, as in every record here.
  in_addr a{address};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool IsInternal(uint32_t address) {
  // The top byte in host order is the first number of the dotted form.
  return (ntohl(address) >> 24) == static_cast<uint32_t>(kRemoteNameSubnet);
}

// The name or the dotted address of a hop, for the log and the HTTP request; false for an
// internal address without a name.
bool HopText(uint32_t address, char* out, int size) {
  if (IsInternal(address)) return internal_ip_name(address, out, size);
  velstrncpy(out, AddressText(address).c_str(), static_cast<size_t>(size));
  return true;
}

bool ReadUrandom(uint32_t* value) {
  // Opened once and kept open for the life of the process.
  static const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // If the open failed, every draw fails and random_index falls back to rand_r.
  return fd >= 0 && read(fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

int SendBytes(int fd, const std::string& bytes) {
  const int n = static_cast<int>(bytes.size());
  return write_all_bytes(fd, bytes.data(), n) == n ? kTunnelOpen : kTunnelError;
}

int TunnelFailed(const char* step) {
  DisabledTrace("[socks_debug] %s...error\n", step);
  return kTunnelError;
}

// Both values are already in network byte order, so their bytes are copied as they lie in memory.
std::string PortBytes(uint16_t port) { return std::string(reinterpret_cast<char*>(&port), 2); }
std::string AddressBytes(uint32_t address) {
  return std::string(reinterpret_cast<char*>(&address), 4);
}

int TunnelSocks4(int fd, uint32_t address, uint16_t port, const char* user, const char* name) {
  std::string req{4, 1};
  req += PortBytes(port);
  req += name != nullptr ? AddressBytes(htonl(1)) : AddressBytes(address);
  req.append(user).push_back('\0');
  if (name != nullptr) req.append(name).push_back('\0');
  if (SendBytes(fd, req) != kTunnelOpen) return TunnelFailed("socks4 request");
  unsigned char answer[8];
  if (read_n_bytes(fd, reinterpret_cast<char*>(answer), 8) != 8) {
    return TunnelFailed("socks4 answer");
  }
  // Granted only when the reply's first byte is 0 and its status is 90; any other status is a
  // refusal, not an error.
  return answer[0] == 0 && answer[1] == 90 ? kTunnelOpen : kTunnelRefused;
}

int TunnelHttp(int fd, uint16_t port, const char* hop, const char* user, const char* password) {
  char request[4096];
  // hop is the name or dotted address of the next hop; the port is printed in host order.
  int len = snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.0\r\n", hop, ntohs(port));
  if (user[0] != '\0') {
    // Basic credentials are the base64 of "user:password"; that header line and the blank line
    // ending the request are written together.
    std::string pair = std::string(user) + ":" + password;
    char encoded[2048];
    base64_encode_text(reinterpret_cast<const unsigned char*>(pair.data()),
                       static_cast<int>(pair.size()), encoded, sizeof encoded);
    len += snprintf(request + len, sizeof request - static_cast<size_t>(len),
                    "Proxy-Authorization: Basic %s\r\n\r\n", encoded);
    // The clear and encoded credentials, and later the whole request, are wiped from the stack
    // after use.
    OPENSSL_cleanse(pair.data(), pair.size());
    OPENSSL_cleanse(encoded, sizeof encoded);
  } else {
    len += snprintf(request + len, sizeof request - static_cast<size_t>(len), "\r\n");
  }
  const bool sent = write_all_bytes(fd, request, len) == len;
  OPENSSL_cleanse(request, sizeof request);
  if (!sent) return TunnelFailed("http request");

  char answer[kHttpAnswerLimit];
  int got = 0;
  // Reads one byte at a time up to the blank line, so no byte that follows the header and belongs
  // to the tunnel is taken from the socket.
  while (got < kHttpAnswerLimit) {
    if (read_n_bytes(fd, answer + got, 1) != 1) return TunnelFailed("http answer");
    ++got;
    if (got >= 4 && memcmp(answer + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  // A header that does not end within 8192 bytes counts as refused.
  if (got >= kHttpAnswerLimit) return kTunnelRefused;
  return HttpTunnelGranted(answer, got) ? kTunnelOpen : kTunnelRefused;
}

int TunnelSocks5(int fd, uint32_t address, uint16_t port, const char* user, const char* password,
                 const char* name) {
  // Offers the single method 0x81 and accepts only that choice; an answer of 255, no acceptable
  // method, is a refusal.
  if (SendBytes(fd, std::string{5, 1, static_cast<char>(0x81)}) != kTunnelOpen) {
    return TunnelFailed("socks5 greeting");
  }
  unsigned char answer[2];
  if (read_n_bytes(fd, reinterpret_cast<char*>(answer), 2) != 2) {
    return TunnelFailed("socks5 method");
  }
  if (answer[0] == 5 && answer[1] == 255) return kTunnelRefused;
  if (answer[0] != 5 || answer[1] != 0x81) return TunnelFailed("socks5 method");

  // Sub-negotiation version 1 with one-byte lengths, which tunnel_to has kept at 255 or less.
  std::string auth{1, static_cast<char>(strlen(user))};
  auth.append(user).push_back(static_cast<char>(strlen(password)));
  auth.append(password);
  const int sent = SendBytes(fd, auth);
  OPENSSL_cleanse(auth.data(), auth.size());
  if (sent != kTunnelOpen) return TunnelFailed("socks5 credentials");
  if (read_n_bytes(fd, reinterpret_cast<char*>(answer), 2) != 2 || answer[0] != 1) {
    return TunnelFailed("socks5 credentials");
  }
  // A non-zero status means the credentials were rejected.
  if (answer[1] != 0) return kTunnelRefused;

  std::string req{5, 1, 0};
  // An internal hop is sent as a domain name (type 3), any other as an IPv4 address (type 1).
  if (name != nullptr) {
    req.push_back(3);
    req.push_back(static_cast<char>(strlen(name)));
    req.append(name);
  } else {
    req.push_back(1);
    req += AddressBytes(address);
  }
  req += PortBytes(port);
  if (SendBytes(fd, req) != kTunnelOpen) return TunnelFailed("socks5 connect");

  unsigned char head[4];
  if (read_n_bytes(fd, reinterpret_cast<char*>(head), 4) != 4 || head[0] != 5 || head[1] != 0) {
    return TunnelFailed("socks5 connect");
  }
  // The bound address in the reply is read and discarded so that the stream starts with tunnel
  // data: a name takes its length plus 2 port bytes, IPv4 4 + 2 = 6, IPv6 16 + 2 = 18.
  int rest = 0;
  if (head[3] == 3) {
    unsigned char nameLen = 0;
    if (read_n_bytes(fd, reinterpret_cast<char*>(&nameLen), 1) != 1) {
      return TunnelFailed("socks5 bound name");
    }
    rest = nameLen + 2;
  } else if (head[3] == 1) {
    rest = 6;
  } else if (head[3] == 4) {
    rest = 18;
  } else {
    return TunnelFailed("socks5 address type");
  }
  // 258 bytes hold the longest case, 255 + 2.
  char bound[258];
  if (read_n_bytes(fd, bound, rest) != rest) return TunnelFailed("socks5 bound address");
  return kTunnelOpen;
}

// The final step's hop: the target as a record.
ProxyRecord TargetRecord(uint32_t address, uint16_t port) {
  // Only address, port and state are set; chain_step takes protocol and credentials from the
  // previous proxy, not from this record.
  ProxyRecord target{};
  target.address = address;
  target.port = port;
  target.state = kProxyUsable;
  return target;
}

int ChainError(int* fd, ProxyRecord* proxies, unsigned count) {
  DisabledTrace("error\n");
  // After a failed chain every proxy becomes usable again, so down or blocked marks do not carry
  // over to the next connection.
  reset_proxy_states(proxies, count);
  CloseFd(fd);
  // Every chain failure is reported as ETIMEDOUT, whatever its cause.
  errno = ETIMEDOUT;
  return -1;
}

int NeedMoreProxies(int* fd, ProxyRecord* proxies, unsigned count) {
  LogToFile(kProxyLogFile, "\n!!!need more proxies!!!\n");
  return ChainError(fd, proxies, count);
}

// The step from the last proxy to the target; 0 with the descriptor handed over, else -1.
int FinalStep(int* fd, const ProxyRecord* last, uint32_t address, uint16_t port, int* fdOut) {
  ProxyRecord target = TargetRecord(address, port);
  if (chain_step(fd, last, &target) != kTunnelOpen) {
    CloseFd(fd);
    // chain_step has already closed fd; the failure is reported as ECONNREFUSED.
    errno = ECONNREFUSED;
    return -1;
  }
  LogToFile(kProxyLogFile, " ...  OK\n");
  *fdOut = *fd;
  *fd = -1;
  // The caller now owns the descriptor, and *fd is -1 so nothing here closes it.
  return 0;
}

// Uses every usable proxy in list order and gives up at the first failure. select_proxy leaves
// offset on the chosen entry; that entry is skipped next time only because start_chain or
// chain_step has marked it busy.
int StrictChain(int* fdOut, uint32_t address, uint16_t port, ProxyRecord* proxies, unsigned count) {
  int fd = -1;
  // Busy marks left by an earlier chain are cleared before selection starts.
  count_usable_proxies(proxies, count);
  unsigned offset = 0;
  ProxyRecord* from = select_proxy(kSelectInOrder, proxies, count, &offset);
  if (from == nullptr) {
    DisabledTrace("select_proxy failed\n");
    return ChainError(&fd, proxies, count);
  }
  if (start_chain(&fd, from, "Strict chain") != 0) {
    DisabledTrace("start_chain failed\n");
    return ChainError(&fd, proxies, count);
  }
  while (ProxyRecord* to = select_proxy(kSelectInOrder, proxies, count, &offset)) {
    if (chain_step(&fd, from, to) != kTunnelOpen) {
      DisabledTrace("chain_step failed\n");
      return ChainError(&fd, proxies, count);
    }
    from = to;
  }
  return FinalStep(&fd, from, address, port, fdOut);
}

int DynamicChain(int* fdOut, uint32_t address, uint16_t port, ProxyRecord* proxies,
                 unsigned count) {
  int fd = -1;
  for (;;) {
    count_usable_proxies(proxies, count);
    unsigned offset = 0;
    ProxyRecord* from = nullptr;
    // Proxies that cannot be reached are marked down by start_chain and skipped until one
    // connects.
    while (from == nullptr) {
      ProxyRecord* p = select_proxy(kSelectInOrder, proxies, count, &offset);
      if (p == nullptr) return NeedMoreProxies(&fd, proxies, count);
      if (start_chain(&fd, p, "Dynamic chain") == 0) from = p;
    }
    bool broken = false;
    while (ProxyRecord* to = select_proxy(kSelectInOrder, proxies, count, &offset)) {
      if (chain_step(&fd, from, to) != kTunnelOpen) {
        // The failed proxy is now down or blocked: build the chain again without it.
        DisabledTrace("GOTO AGAIN 1\n");
        broken = true;
        break;
      }
      from = to;
    }
    // Each retry starts over from the first usable proxy; the loop ends because each failure
    // leaves one more proxy down or blocked, until NeedMoreProxies is reached.
    if (!broken) return FinalStep(&fd, from, address, port, fdOut);
  }
}

int RandomChain(int* fdOut, uint32_t address, uint16_t port, ProxyRecord* proxies, unsigned count,
                unsigned chainLength) {
  int fd = -1;
  for (;;) {
    // count_usable_proxies also clears busy marks, so proxies of a broken attempt can be drawn
    // again.
    if (count_usable_proxies(proxies, count) < chainLength) {
      return NeedMoreProxies(&fd, proxies, count);
    }
    unsigned offset = 0;
    ProxyRecord* from = nullptr;
    while (from == nullptr) {
      ProxyRecord* p = select_proxy(kSelectRandom, proxies, count, &offset);
      if (p == nullptr) return NeedMoreProxies(&fd, proxies, count);
      if (start_chain(&fd, p, "Random chain") == 0) from = p;
    }
    bool broken = false;
    // held counts the proxies already in the chain; select_proxy accepts only usable entries, so
    // busy ones are not drawn twice.
    for (unsigned held = 1; held < chainLength; ++held) {
      ProxyRecord* to = select_proxy(kSelectRandom, proxies, count, &offset);
      if (to == nullptr) return NeedMoreProxies(&fd, proxies, count);
      if (chain_step(&fd, from, to) != kTunnelOpen) {
        DisabledTrace("GOTO AGAIN 2\n");
        broken = true;
        break;
      }
      from = to;
    }
    if (!broken) return FinalStep(&fd, from, address, port, fdOut);
  }
}

}  // namespace

// ---- process-wide proxy ----

int SetProxyServer(const char* addressText, int port, const char* user, const char* password) {
  // Returns 1 after storing, or 0, storing nothing, for text that is not a dotted IPv4 address, a
  // port outside 1-65535, or a user or password of kProxyFieldSize characters or more.
  ProxyRecord record{};
  in_addr parsed{};
  if (addressText == nullptr || inet_pton(AF_INET, addressText, &parsed) != 1) return 0;
  if (port <= 0 || port > 65535) return 0;
  const char* u = user != nullptr ? user : "";
  const char* p = password != nullptr ? password : "";
  if (strlen(u) >= kProxyFieldSize || strlen(p) >= kProxyFieldSize) return 0;
  record.address = parsed.s_addr;
  // The port is kept in network order like the address; the type is always SOCKS5.
  record.port = htons(static_cast<uint16_t>(port));
  record.type = kProxySocks5;
  record.state = kProxyUsable;
  velstrncpy(record.user, u, sizeof record.user);
  velstrncpy(record.password, p, sizeof record.password);
  {
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    g_proxy = record;
    g_proxySet = true;
  }
  // The local copy holding the password is wiped once stored.
  OPENSSL_cleanse(&record, sizeof record);
  // Registered on every successful call; ClearProxyServer does not undo this, but ConnectViaProxy
  // then returns -1 because GetProxyServer gives false.
  SetProxyConnector(ConnectViaProxy);
  return 1;
}

bool GetProxyServer(ProxyRecord* out) {
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  if (!g_proxySet) return false;
  *out = g_proxy;
  return true;
}

void ClearProxyServer() {
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  memset(&g_proxy, 0, sizeof g_proxy);
  g_proxySet = false;
}

int ConnectViaProxy(CTcpSock6& sock, const char* host, int port) {
  // An already open socket is returned as it is.
  if (sock.IsOpen()) return sock.GetSocket();
  if (host == nullptr || host[0] == '\0') return -1;
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, portText, &hints, &res) != 0) return -1;
  // Only the first IPv4 result is used; a host with only IPv6 addresses gives -1.
  const addrinfo* v4 = res;
  while (v4 != nullptr && v4->ai_family != AF_INET) v4 = v4->ai_next;
  sockaddr_in target{};
  if (v4 != nullptr) memcpy(&target, v4->ai_addr, sizeof target);
  freeaddrinfo(res);
  if (v4 == nullptr) return -1;

  ProxyRecord proxy{};
  if (!GetProxyServer(&proxy)) return -1;
  int fd = -1;
  // A strict chain through the one stored proxy; the chain length 2 matters only to random chains.
  const int rc =
      connect_proxy_chain(&fd, target.sin_addr.s_addr, target.sin_port, &proxy, 1, kChainStrict, 2);
  OPENSSL_cleanse(&proxy, sizeof proxy);
  return rc == 0 ? fd : -1;
}

// ---- internal names ----

int SetInternalIpName(int index, const char* name) {
  // Returns 1 when stored, 0 for an index outside the table, a null name or one of kProxyFieldSize
  // characters or more. Index 0 names the internal address ending in .0.0.1.
  if (index < 0 || index >= kInternalNameSlots || name == nullptr ||
      strlen(name) >= kProxyFieldSize) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_namesMutex);
  velstrncpy(g_names[static_cast<size_t>(index)].data(), name, kProxyFieldSize);
  return 1;
}

void ClearInternalIpNames() {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  for (auto& name : g_names) name.fill('\0');
}

bool internal_ip_name(uint32_t address, char* out, int size) {
  if (out == nullptr || size <= 0 || !IsInternal(address)) return false;
  // The three lower bytes, minus one, index the table; anything outside it has no name.
  const long index = static_cast<long>(ntohl(address) & 0xffffffu) - 1;
  // For an internal address ending in .0.1.2 the lower bytes give 258, so the index is 257.
  if (index < 0 || index >= kInternalNameSlots) return false;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  const char* name = g_names[static_cast<size_t>(index)].data();
  if (name[0] == '\0') return false;
  velstrncpy(out, name, static_cast<size_t>(size));
  return true;
}

// ---- random source ----

void SetProxyRandomSource(ProxyRandomSource source) {
  std::lock_guard<std::mutex> lock(g_randomMutex);
  // An empty source makes random_index read /dev/urandom again.
  g_randomSource = std::move(source);
}

unsigned random_index(unsigned bound) {
  if (bound == 0) return 0;
  uint32_t value = 0;
  bool drawn = false;
  {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    // The source is called under the lock, so it must not call back into random_index.
    drawn = g_randomSource ? g_randomSource(&value) : ReadUrandom(&value);
  }
  if (!drawn) {
    // Only the choice of proxies depends on it; no secret is drawn here.
    thread_local unsigned seed = static_cast<unsigned>(time(nullptr));
    // Each thread has its own seed, taken from the clock on that thread's first fallback.
    value = static_cast<uint32_t>(rand_r(&seed));
  }
  // A value from 0 to bound - 1; a bound of 0 gives 0.
  return value % bound;
}

// ---- proxy list ----

ProxyRecord* select_proxy(int mode, ProxyRecord* proxies, unsigned count, unsigned* offset) {
  // A null list or offset, or an offset at or past count, gives nullptr.
  if (proxies == nullptr || offset == nullptr || *offset >= count) return nullptr;
  unsigned index = count;
  if (mode == kSelectRandom) {
    // Random mode draws up to 100 * count times and ignores offset apart from the check above;
    // with no usable proxy it gives up after the draws.
    for (unsigned draws = 0; draws < 100 * count; ++draws) {
      const unsigned i = random_index(count);
      if (proxies[i].state == kProxyUsable) {
        index = i;
        break;
      }
    }
  } else if (mode == kSelectInOrder) {
    // In-order mode scans from *offset and leaves it on the found entry, not past it.
    for (unsigned i = *offset; i < count; ++i) {
      if (proxies[i].state == kProxyUsable) {
        index = i;
        *offset = i;
        break;
      }
    }
  }
  // Also covers an unknown mode, which leaves index at count.
  if (index >= count || proxies[index].state != kProxyUsable) return nullptr;
  return &proxies[index];
}

void reset_busy_proxies(ProxyRecord* proxies, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    // Down and blocked proxies stay as they are.
    if (proxies[i].state == kProxyBusy) proxies[i].state = kProxyUsable;
  }
}

void reset_proxy_states(ProxyRecord* proxies, unsigned count) {
  for (unsigned i = 0; i < count; ++i) proxies[i].state = kProxyUsable;
}

// Clears busy marks as a side effect before counting.
unsigned count_usable_proxies(ProxyRecord* proxies, unsigned count) {
  reset_busy_proxies(proxies, count);
  unsigned usable = 0;
  for (unsigned i = 0; i < count; ++i) usable += proxies[i].state == kProxyUsable ? 1 : 0;
  return usable;
}

// ---- chain ----

int connect_proxy_chain(int* fdOut, uint32_t targetAddress, uint16_t targetPort,
                        ProxyRecord* proxies, unsigned count, int chainType, unsigned chainLength) {
  if (fdOut == nullptr || proxies == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *fdOut = -1;
  // *fdOut was set to -1 first, so the caller sees -1 after any failure.
  switch (chainType) {
    case kChainStrict:
      return StrictChain(fdOut, targetAddress, targetPort, proxies, count);
    case kChainDynamic:
      return DynamicChain(fdOut, targetAddress, targetPort, proxies, count);
    case kChainRandom:
      return RandomChain(fdOut, targetAddress, targetPort, proxies, count, chainLength);
    default:
      // Nothing was connected: reporting success here would hand the caller no descriptor.
      errno = EINVAL;
      return -1;
  }
}

// Returns 0 with a connected socket in *fdOut and the proxy busy, or 2 with *fdOut at -1 and the
// proxy down.
int start_chain(int* fdOut, ProxyRecord* proxy, const char* chainText) {
  *fdOut = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fdOut < 0) {
    proxy->state = kProxyDown;
    return 2;
  }
  LogToFile(kProxyLogFile, "[socks] %s  ...  %s:%d ", chainText,
            AddressText(proxy->address).c_str(), ntohs(proxy->port));
  proxy->state = kProxyUsable;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = proxy->address;
  addr.sin_port = proxy->port;
  if (connect_with_timeout(*fdOut, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    proxy->state = kProxyBusy;
    return 0;
  }
  proxy->state = kProxyDown;
  LogToFile(kProxyLogFile, " ...  timeout\n");
  CloseFd(fdOut);
  return 2;
}

// Asks the proxy behind *fd, using from's protocol and credentials, to open a tunnel to to. On
// success to becomes busy; a refusal marks it blocked and any other failure down, and in both
// cases *fd is closed.
int chain_step(int* fd, const ProxyRecord* from, ProxyRecord* to) {
  char hop[kProxyFieldSize] = {};
  if (!HopText(to->address, hop, sizeof hop)) velstrncpy(hop, "(unnamed)", sizeof hop);
  LogToFile(kProxyLogFile, " ...  %s:%d ", hop, ntohs(to->port));
  const int rc = tunnel_to(*fd, to->address, to->port, from->type, from->user, from->password);
  switch (rc) {
    case kTunnelOpen:
      to->state = kProxyBusy;
      return kTunnelOpen;
    case kTunnelRefused:
      to->state = kProxyBlocked;
      LogToFile(kProxyLogFile, "<--denied\n");
      break;
    default:
      to->state = kProxyDown;
      LogToFile(kProxyLogFile, "<--socket error or timeout!\n");
      break;
  }
  CloseFd(fd);
  return rc;
}

int tunnel_to(int fd, uint32_t address, uint16_t port, int proxyType, const char* user,
              const char* password) {
  if (user == nullptr) user = "";
  if (password == nullptr) password = "";
  char name[kProxyFieldSize + 1] = {};
  const bool internal = IsInternal(address);
  // An internal address cannot be sent as dotted text, so without a name the step fails.
  if (internal && !internal_ip_name(address, name, sizeof name)) {
    return TunnelFailed("internal address without a name");
  }
  // SOCKS length fields are one byte, hence the limit of 255.
  if (strlen(user) > 255 || strlen(password) > 255 || strlen(name) > 255) {
    LogToFile(kProxyLogFile, "[socks] error: maximum size of 255 for user/pass or domain name!\n");
    return kTunnelError;
  }
  const char* hopName = internal ? name : nullptr;
  switch (proxyType) {
    case kProxySocks4:
      return TunnelSocks4(fd, address, port, user, hopName);
    case kProxyHttp: {
      char hop[kProxyFieldSize] = {};
      // HopText's result is not needed here: an internal address was already checked to have a
      // name.
      HopText(address, hop, sizeof hop);
      return TunnelHttp(fd, port, hop, user, password);
    }
    case kProxySocks5:
      return TunnelSocks5(fd, address, port, user, password, hopName);
    default:
      return TunnelFailed("unknown proxy type");
  }
}

bool HttpTunnelGranted(const char* answer, int len) {
  // Expects a status line such as "HTTP/1.1 200"; "HTTP/1.1 407 ..." is refused, as is an answer
  // shorter than 12 bytes.
  if (answer == nullptr || len < kHttpStatusEnd) return false;
  return answer[9] == '2' && answer[10] == '0' && answer[11] == '0';
}

// ---- low-level helpers ----

int poll_with_retry(struct pollfd* fds, unsigned count, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  int left = timeoutMs;
  for (;;) {
    const int r = poll(fds, count, left);
    // Only EINTR is retried; other errors and every other result are returned as they are.
    if (r >= 0 || errno != EINTR) return r;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The remaining time shrinks by what has passed: with 5000 ms and an interruption after 1200
    // ms, poll is called again with 3800.
    left = timeoutMs - static_cast<int>(elapsed.count());
    if (left <= 0) return 0;
  }
}

int connect_with_timeout(int fd, const sockaddr* address, socklen_t length) {
  // Non-blocking mode bounds the wait by kProxyConnectTimeoutMs instead of the system's connect
  // timeout; blocking mode is restored on every path.
  SetNonBlocking(fd);
  int result = connect(fd, address, length);
  DisabledTrace("\nconnect ret=%d\n", result);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int r = poll_with_retry(&p, 1, kProxyConnectTimeoutMs);
    DisabledTrace("\npoll ret=%d\n", r);
    result = -1;
    if (r == 1) {
      int value = -1;
      socklen_t len = sizeof value;
      // Writability alone does not mean success; SO_ERROR holds the outcome of the connect.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len);
      DisabledTrace("\nvalue=%d\n", value);
      if (value == 0) result = 0;
    }
  } else if (result != 0) {
    result = -1;
  }
  ClearNonBlocking(fd);
  return result;
}

int read_n_bytes(int fd, char* buffer, int n) {
  // Each byte is waited for separately, so kProxyReadTimeoutMs applies per byte rather than to the
  // whole read; any failure returns 0, never a partial count.
  for (int i = 0; i < n; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll_with_retry(&p, 1, kProxyReadTimeoutMs) != 1 || (p.revents & POLLIN) == 0 ||
        read(fd, buffer + i, 1) != 1) {
      return 0;
    }
  }
  return n;
}

int write_all_bytes(int fd, const char* data, int n) {
  int done = 0;
  while (done < n) {
    const ssize_t w = write(fd, data + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    // Returns the failing write's result, 0 or -1, instead of the count written so far.
    if (w <= 0) return static_cast<int>(w);
    done += static_cast<int>(w);
  }
  return n;
}

bool base64_encode_text(const unsigned char* data, int len, char* out, int size) {
  if (out == nullptr || size <= 0 || len < 0) return false;
  // Four characters per started group of three bytes plus the terminator: 5 bytes need 2 * 4 + 1 =
  // 9.
  const long need = (static_cast<long>(len) + 2) / 3 * 4 + 1;
  if (need > size) {
    // Too small an output is left holding an empty string.
    out[0] = '\0';
    return false;
  }
  // EVP_EncodeBlock writes no line breaks and terminates the text.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, len);
  return true;
}
