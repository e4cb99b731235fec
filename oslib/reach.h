// reach.h
//
// Reachability checks of the OS library: whether a remote address takes a TCP connection on a
// port (OsConnGet), answers an ICMP echo (OsIcmpGet), or is written as an IPv4 or IPv6 address
// (OsAddrCheck), and two console self-tests built on the first two. Results are 1 for yes and
// 0 for no. Log lines go to "oscomm.log".
//
// OsIcmpGet needs the privilege to open raw sockets; without it every ping fails.
#ifndef VELMAR_OSLIB_REACH_H_
#define VELMAR_OSLIB_REACH_H_

#include <cstdint>
#include <functional>

// 1 when a TCP connection to address:port could be made within the time-out (at least 5 s);
// four bytes "\r\n\r\n" are sent on it before it is closed.
int OsConnGet(const char* address, int port, int timeout);
// 1 when address answered an ICMP echo within the time-out (at least 5 s, 3 requests).
int OsIcmpGet(const char* address, int timeout);
// 1 when address is an IPv4 or IPv6 address text, or (mode 1 only) a host name that resolves.
int OsAddrCheck(const char* address, int mode);

// Console self-tests: address (default "127.0.0.1") must connect to port 22, or answer a ping,
// and the address of SetReachTestUnreachable must not. They print one line per check and the
// verdict; 1 when the test passed.
int OsConnTest(const char* address);
int OsIcmpTest(const char* address);

// The address the self-tests expect to be unreachable (at most 63 characters); 192.0.2.1, an
// address reserved for documentation, by default.
void SetReachTestUnreachable(const char* address);
// The seconds the self-tests time their checks with; an empty function means time().
void SetReachTestClock(std::function<int64_t()> seconds);

#endif  // VELMAR_OSLIB_REACH_H_
