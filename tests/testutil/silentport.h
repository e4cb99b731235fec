// silentport.h
//
// A loopback port that never answers: a listener with backlog 0 that never accepts and whose
// queue already holds connections, so the kernel drops every further SYN and a connect to it
// can only end by its time-out. Answer() makes room in the queue: connects succeed again.
#ifndef VELMAR_TESTS_TESTUTIL_SILENTPORT_H_
#define VELMAR_TESTS_TESTUTIL_SILENTPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testutil/loopback.h"

namespace testutil {

class SilentPort {
 public:
  SilentPort() {
    listener_ = Listen(AF_INET, 0, &port_);
    for (int i = 0; i < 2 && listener_.get() >= 0; ++i) {
      Fd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(std::move(f));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  int port() const { return listener_.get() >= 0 ? port_ : 0; }

  // True when a connect with a 1-second time-out gets no answer (some kernels accept anyway).
  bool Silent() const {
    Fd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
    pollfd p{f.get(), POLLOUT, 0};
    return poll(&p, 1, 1000) == 0;
  }

  // A longer queue: the port answers connects again (they wait in the queue, never accepted).
  void Answer() { listen(listener_.get(), 128); }

  // Closes the port: every connection in its queue is reset, which ends a peer's wait on it.
  void Close() {
    listener_.Reset();
    fillers_.clear();
  }

 private:
  Fd listener_;
  int port_ = 0;
  std::vector<Fd> fillers_;
};

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_SILENTPORT_H_
