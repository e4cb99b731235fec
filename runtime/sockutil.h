// sockutil.h
//
// Small helpers shared by the socket classes: address texts and ports, waits on one descriptor,
// blocking mode, address families, descriptor limits.
#ifndef VELMAR_RUNTIME_SOCKUTIL_H_
#define VELMAR_RUNTIME_SOCKUTIL_H_

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

// Numeric text of an IPv4 or IPv6 address; an IPv4-mapped IPv6 address reads as plain IPv4.
// An unknown family leaves an empty text.
void SockaddrToText(const sockaddr* addr, char* text, int size);
// The port of an IPv4 or IPv6 address in host order (0 for another family).
int SockaddrPort(const sockaddr* addr);

// Waits up to seconds on one descriptor: > 0 when it is ready for a wanted condition, 0 when the
// time ran out, -1 on error or for a negative descriptor. seconds <= 0: no wait, returns fd.
int SelectFd(int fd, bool wantRead, bool wantWrite, bool wantError, int seconds);
// SelectFd for reading and writing.
int WaitConnect(int fd, int seconds);

// Polls one descriptor for events until the deadline, retrying interrupted waits with the time
// that is left. 1 when ready (or flagged with an error or hang-up), 0 when the time ran out,
// -1 when poll failed or the descriptor is invalid.
int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

int SetNonBlocking(int fd);
int ClearNonBlocking(int fd);

// The family of the first resolver result for host, or -1 (with a line on standard error).
int GetInetFamily(const char* host);

// Soft limit of open descriptors (-1 on failure); hard and soft go to the destinations given.
long GetFdLimit(long* hard, long* soft);
// Sets the soft limit to n when n is below the hard limit: setrlimit's result, or -1.
int SetFdLimit(long n);

// Dotted text of a host-order IPv4 number, and back.
void AddrToText(uint32_t addr, char* text, int size);
uint32_t TextToAddr(const char* text);

#endif  // VELMAR_RUNTIME_SOCKUTIL_H_
