// tcpsock6.h
//
// TCP sockets over IPv4 and IPv6. CTcpSock6 is a client that resolves a host with getaddrinfo
// and connects with a time-out; STcpSock6 is a listening socket whose Accept waits in one-second
// steps, so that closing it from another thread ends the wait within about a second.
//
// A client may reach its target through a proxy chain instead of directly. The chain itself
// lives in its own unit, which hands its connect routine to SetProxyConnector; until one is set,
// the proxy path fails and, with the fall-back flag on, the client connects directly.
#ifndef VELMAR_RUNTIME_TCPSOCK6_H_
#define VELMAR_RUNTIME_TCPSOCK6_H_

#include <netdb.h>

#include <functional>
#include <utility>

#include "inetsock.h"

class CTcpSock6;

// Connects sock to host:port through the proxy chain; the new descriptor, or a value <= 0.
using ProxyConnectFn = int (*)(CTcpSock6& sock, const char* host, int port);
void SetProxyConnector(ProxyConnectFn fn);

class CTcpSock6 : public InetSocket {
 public:
  static constexpr int kDefaultBufferSize = 8196;
  static constexpr int kDefaultTimeout = 30;

  // Connects at once when host is not empty and port is not 0; test IsOpen afterwards.
  explicit CTcpSock6(const char* host = nullptr, int port = 0);

  // Through the proxy chain when the use-proxy flag is set (final when it connected or the
  // fall-back flag is off), otherwise OpenDirect. The descriptor (> 0) or a value <= 0.
  virtual int Open(const char* host, int port, int timeout, int sendSize, int recvSize);
  // Connects to the first resolved address that answers. With a descriptor already open,
  // returns it and does nothing else.
  virtual int OpenDirect(const char* host, int port, int timeout, int sendSize, int recvSize);
  // Open with time-out 30 and buffer sizes 8196.
  int OpenDefault(const char* host, int port);
  // Proxy path: the registered connector, then the options of a direct connection.
  int OpenViaProxy(const char* host, int port, int timeout, int sendSize, int recvSize);
  // One attempt on one resolved address: the descriptor or -1; never leaves a descriptor open.
  int Connect(const addrinfo* ai, int timeout);

  // A check asked while a connect with a time-out waits (every kStopPollMs); once it returns
  // true the attempt is given up as if its time had run out, so that a stopping agent does not
  // wait for the time-out of a peer that never answers. Set before Open.
  void WatchStop(std::function<bool()> stopping) { m_stopping = std::move(stopping); }
  static constexpr int kStopPollMs = 200;

  void SetProxy(bool useProxy, bool fallBack);
  // Process-wide defaults, copied by sockets constructed later.
  static void SetProxyDefaults(bool useProxy, bool fallBack);
  bool UsesProxy() const { return m_useProxy; }
  bool FallsBack() const { return m_fallBack; }

 protected:
  // Takes a connected descriptor: buffer sizes, options and peer fields.
  void Adopt(int fd, const char* host, int port, int sendSize, int recvSize);

 private:
  // Waits up to timeout seconds for a connect in progress on fd: > 0 when it ended (test
  // SO_ERROR), 0 when the time ran out or the stop check said stop, -1 on error.
  int WaitConnected(int fd, int timeout) const;

  bool m_useProxy;
  bool m_fallBack;
  std::function<bool()> m_stopping;
};

class STcpSock6 : public InetSocket {
 public:
  STcpSock6();
  ~STcpSock6() override;

  // Listens on port (0: a port the kernel picks) at host, or with no host at "::" (also taking
  // IPv4 peers) and then "0.0.0.0". The listening descriptor or -1.
  int Open(int port, const char* host = nullptr);
  // Waits in one-second steps while the listener is open. The new descriptor; 0 when nothing
  // was accepted (a peer gone before accept, a network error to retry, descriptors or memory
  // short); -1 when the listener is closed or failed (then closed). The peer's address text
  // (size bytes) and port go to the destinations given.
  virtual int Accept(char* text, int* port, int size);
};

#endif  // VELMAR_RUNTIME_TCPSOCK6_H_
