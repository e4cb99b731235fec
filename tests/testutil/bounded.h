// bounded.h
//
// For a test whose fault would be a call that never returns (a connect, a read, a join): the
// call runs on a thread of its own and the test waits for it at most kHangBound, far beyond what
// such a call takes even on a loaded machine. Past the bound the test fails with a message that
// names the call, release() (when given) takes away what the call waits on (closes the socket, the
// pipe), and the thread is joined. A call that not even its release frees ends the test program
// with the message, rather than leaving the hang to the test runner's time-out, which names no
// cause.
#ifndef VELMAR_TESTS_TESTUTIL_BOUNDED_H_
#define VELMAR_TESTS_TESTUTIL_BOUNDED_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace testutil {

// How long the call may take before it counts as hung.
constexpr std::chrono::seconds kHangBound{30};
// How long a released call may still take before the program gives up on it.
constexpr std::chrono::seconds kReleaseBound{30};

// True when call returned within kHangBound; otherwise the test has failed (see above).
inline bool ReturnsWithin(const std::string& what, const std::function<void()>& call,
                          const std::function<void()>& release = {}) {
  constexpr std::chrono::milliseconds bound = kHangBound;
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread runner([&] {
    call();
    done.set_value();
  });
  if (returned.wait_for(bound) == std::future_status::ready) {
    runner.join();
    return true;
  }
  ADD_FAILURE() << what << " has not returned within " << bound.count() << " ms";
  if (release) release();
  if (returned.wait_for(kReleaseBound) != std::future_status::ready) {
    std::fprintf(stderr,
                 "%s has not returned within %lld ms, nor %lld s after its release: the "
                 "test program ends here\n",
                 what.c_str(), static_cast<long long>(bound.count()),
                 static_cast<long long>(kReleaseBound.count()));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
  return false;
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_BOUNDED_H_
