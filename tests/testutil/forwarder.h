// forwarder.h
//
// A TCP forwarder on 127.0.0.1 that a test can cut and restore: it listens on a port of its own
// and relays every connection to a target port. Cut closes the listener and every relayed
// connection (new connections are refused); Restore listens on the same port again. Tests put it
// between a client and a shared server (the stand-in database), so that cutting the road for one
// test leaves the server up for every other.
//
//   testutil::Forwarder road(standinPort);
//   ... connect to road.port() ...
//   road.Cut();      // the server looks down
//   road.Restore();  // and up again
//   road.Pause();    // the server stops answering: connections are taken and held, nothing moves
#ifndef VELMAR_TESTS_TESTUTIL_FORWARDER_H_
#define VELMAR_TESTS_TESTUTIL_FORWARDER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/loopback.h"

namespace testutil {

class Forwarder {
 public:
  explicit Forwarder(int targetPort) : target_(targetPort) { Restore(); }
  ~Forwarder() { Cut(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The listening port (stays the same across Cut and Restore); 0 when listening failed.
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

  void Cut() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    stop_ = false;
  }

  // From now on nothing is relayed either way, while connections stay open and new ones are
  // still accepted (and held): a server whose processes stopped, as with SIGSTOP.
  void Pause() { paused_ = true; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Listens again on the same port; true when it does.
  bool Restore() {
    if (thread_.joinable()) return true;
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(port_);
    socklen_t len = sizeof a;
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, l = std::move(listener)]() mutable { Relay(std::move(l)); });
    return true;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  // Serves until Cut; every descriptor it opened is closed when it returns.
  void Relay(Fd listener) {
    std::vector<std::pair<Fd, Fd>> pairs;  // client, server
    while (!stop_) {
      std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
      for (auto& [c, s] : pairs) {
        if (paused_) break;
        fds.push_back({c.get(), POLLIN, 0});
        fds.push_back({s.get(), POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept(listener.get(), pairs);
      std::vector<bool> closed(pairs.size(), false);
      for (size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
        if (fds[1 + 2 * i].revents != 0 && !Move(pairs[i].first.get(), pairs[i].second.get())) {
          closed[i] = true;
        }
        if (fds[2 + 2 * i].revents != 0 && !Move(pairs[i].second.get(), pairs[i].first.get())) {
          closed[i] = true;
        }
      }
      for (size_t i = pairs.size(); i-- > 0;) {
        if (closed[i]) pairs.erase(pairs.begin() + static_cast<long>(i));
      }
    }
  }

  void Accept(int listener, std::vector<std::pair<Fd, Fd>>& pairs) {
    Fd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(target_);
    if (connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    pairs.emplace_back(std::move(client), std::move(server));
    ++accepted_;
  }

  // Relays what from has; false when it closed or failed.
  static bool Move(int from, int to) {
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EINTR;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  const int target_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_FORWARDER_H_
