// proxychain.h
//
// Reaching a TCP target through a chain of proxies: connect to the first proxy, ask each proxy in
// turn to open a tunnel to the next one, and the last one to the target. Proxies speak HTTP (the
// CONNECT method), SOCKS4 (with the 4a name extension) or SOCKS5 (one offered method, 0x81, with a
// user name and password). IPv4 only.
//
// Chains are built in one of three ways:
//   dynamic  the usable proxies in list order; a proxy that fails is left out and the chain is
//            built again from the start
//   strict   every usable proxy in list order; any failure ends the attempt
//   random   chain-length proxies drawn at random; a failed step builds the chain again
// and every attempt is written to "vsocks.log". Proxy credentials are never written there.
//
// CTcpSock6 reaches this code through SetProxyConnector: SetProxyServer fills the process-wide
// proxy record and registers ConnectViaProxy, which CTcpSock6::OpenViaProxy then calls.
//
// Addresses and ports in a ProxyRecord are in network byte order. Results of the tunnel steps:
// 0 tunnel open, 2 socket error or time-out, 5 refused by the proxy.
#ifndef VELMAR_RUNTIME_PROXYCHAIN_H_
#define VELMAR_RUNTIME_PROXYCHAIN_H_

#include <sys/socket.h>

#include <cstdint>
#include <functional>

class CTcpSock6;

inline constexpr char kProxyLogFile[] = "vsocks.log";
inline constexpr int kProxyReadTimeoutMs = 4000;
inline constexpr int kProxyConnectTimeoutMs = 10000;
// First byte of the internal addresses whose host names the proxies are asked to resolve.
inline constexpr int kRemoteNameSubnet = 224;
inline constexpr int kInternalNameSlots = 256;
inline constexpr int kProxyFieldSize = 256;

enum ProxyType { kProxyHttp = 0, kProxySocks4 = 1, kProxySocks5 = 2 };
enum ProxyState { kProxyUsable = 0, kProxyDown = 1, kProxyBlocked = 2, kProxyBusy = 3 };
enum ChainType { kChainDynamic = 0, kChainStrict = 1, kChainRandom = 2 };
enum ProxySelect { kSelectRandom = 0, kSelectInOrder = 1 };
enum TunnelResult { kTunnelOpen = 0, kTunnelError = 2, kTunnelRefused = 5 };

struct ProxyRecord {
  uint32_t address;  // IPv4, network byte order
  uint16_t port;     // network byte order
  int32_t type;      // ProxyType
  int32_t state;     // ProxyState
  char user[kProxyFieldSize];
  char password[kProxyFieldSize];
};

// Sets the process-wide proxy (a SOCKS5 proxy at a dotted IPv4 address, port in host order) with
// its credentials (empty or null: none), and registers the chain with CTcpSock6. 1, or 0 when the
// address does not parse, the port is outside 1 to 65535 or a credential is longer than 255
// bytes; the previous record then stays.
int SetProxyServer(const char* addressText, int port, const char* user, const char* password);
// A copy of the process-wide proxy record; false while none was set.
bool GetProxyServer(ProxyRecord* out);
// Forgets the process-wide proxy record (the connector stays registered and then fails).
void ClearProxyServer();

// The connector of CTcpSock6: when sock is not open, resolves host:port and connects to the first
// IPv4 address through a strict chain of the process-wide proxy. The new descriptor, which the
// caller adopts, or -1. With sock already open, its descriptor.
int ConnectViaProxy(CTcpSock6& sock, const char* host, int port);

// Names of internal addresses: the address 224.x.y.z stands for entry (x.y.z as a big-endian
// number) - 1. Empty until filled; an internal address without a name cannot be reached.
// SetInternalIpName gives 1, or 0 for an index outside the table or a name longer than 255 bytes.
int SetInternalIpName(int index, const char* name);
void ClearInternalIpNames();
// Copies the name for an internal address (network order) into out (size bytes); false when the
// address is not internal or has no name.
bool internal_ip_name(uint32_t address, char* out, int size);

// The random source of the random chain: 4 bytes as an unsigned number, false when it fails.
// Unset (null), /dev/urandom is read. Tests set a fixed sequence.
using ProxyRandomSource = std::function<bool(uint32_t*)>;
void SetProxyRandomSource(ProxyRandomSource source);

// Builds a chain to target (address and port in network order) over proxies[0..count) of the
// given chain type; a random chain holds chainLength proxies. 0 with the connected descriptor in
// *fdOut, or -1 with errno ETIMEDOUT (no chain), ECONNREFUSED (the last step to the target
// failed) or EINVAL (an unknown chain type); no descriptor stays open after a failure.
int connect_proxy_chain(int* fdOut, uint32_t targetAddress, uint16_t targetPort,
                        ProxyRecord* proxies, unsigned count, int chainType, unsigned chainLength);

// The steps of a chain, each usable alone.
int start_chain(int* fdOut, ProxyRecord* proxy, const char* chainText);
int chain_step(int* fd, const ProxyRecord* from, ProxyRecord* to);
int tunnel_to(int fd, uint32_t address, uint16_t port, int proxyType, const char* user,
              const char* password);
ProxyRecord* select_proxy(int mode, ProxyRecord* proxies, unsigned count, unsigned* offset);
unsigned random_index(unsigned bound);
unsigned count_usable_proxies(ProxyRecord* proxies, unsigned count);
void reset_busy_proxies(ProxyRecord* proxies, unsigned count);
void reset_proxy_states(ProxyRecord* proxies, unsigned count);

// Low-level helpers. connect_with_timeout: 0 or -1. poll_with_retry: the poll result.
// read_n_bytes: n, or 0 at the first byte that does not come within the read time-out.
// write_all_bytes: n, or the failing write result.
int connect_with_timeout(int fd, const sockaddr* address, socklen_t length);
int poll_with_retry(struct pollfd* fds, unsigned count, int timeoutMs);
int read_n_bytes(int fd, char* buffer, int n);
int write_all_bytes(int fd, const char* data, int n);
// Standard base64 (RFC 4648, "=" padding) of len bytes into out (size bytes with its
// terminator); false when it does not fit.
bool base64_encode_text(const unsigned char* data, int len, char* out, int size);
// Whether an HTTP proxy's answer (len bytes, ending with CR LF CR LF) grants the tunnel: the
// status code in bytes 9 to 11 is 200. An answer shorter than a status line never does.
bool HttpTunnelGranted(const char* answer, int len);

#endif  // VELMAR_RUNTIME_PROXYCHAIN_H_
