// consoleline.cpp
//
// The console's line reader: a wait for input that a stop signal ends, then one byte.
#include "consoleline.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

// Waits until fd can be read; false when stopped() holds first or the wait fails. The stop
// signals are blocked while the flag is checked and taken again only inside ppoll, so a signal
// that comes before the wait is delivered there and ends it at once.
bool WaitReadable(int fd, const std::function<bool()>& stopped) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : kStopSignals) sigaddset(&stops, signo);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &stops, &old) != 0) return false;
  sigset_t during = old;
  for (int signo : kStopSignals) sigdelset(&during, signo);
  bool readable = false;
  while (!stopped()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, nullptr, &during);
    if (ready > 0) {
      readable = true;
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return readable;
}

// One byte of fd: 1, 0 at the end of input, -1 on an error or a stop.
int ReadByte(int fd, const std::function<bool()>& stopped, char* c) {
  if (!WaitReadable(fd, stopped)) return -1;
  for (;;) {
    const ssize_t n = read(fd, c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR || stopped()) return -1;
  }
}

}  // namespace

bool ReadConsoleLine(int fd, const std::function<bool()>& stopped, char* buffer, size_t size,
                     bool* tooLong) {
  if (tooLong != nullptr) *tooLong = false;
  buffer[0] = '\0';
  if (size == 0) return false;
  size_t length = 0;
  int got = 0;
  char c = '\0';
  while (length + 1 < size && (got = ReadByte(fd, stopped, &c)) == 1 && c != '\n') {
    buffer[length++] = c;
  }
  buffer[length] = '\0';
  if (length + 1 == size && got == 1 && c != '\n') {
    if (tooLong != nullptr) *tooLong = true;  // the rest of the line is read and dropped
    while ((got = ReadByte(fd, stopped, &c)) == 1 && c != '\n') {
    }
  }
  if (got < 0 || (got == 0 && length == 0)) return false;
  if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
  return true;
}
