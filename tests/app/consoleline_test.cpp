// Tests of the console's line reader: the lines as the dialogue takes them from a pipe, and a
// stop signal that ends the wait for a line, whether it came before the wait or during it.
#include "consoleline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/bounded.h"

namespace {

// A pipe whose ends the test closes as it needs.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) == 0) {
      in = fds[0];
      out = fds[1];
    }
  }
  ~Pipe() {
    CloseOut();
    if (in >= 0) close(in);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Write(const std::string& text) const {
    ASSERT_EQ(write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseOut() {
    if (out >= 0) close(out);
    out = -1;
  }
  int in = -1;
  int out = -1;
};

struct Read {
  bool ok;
  std::string line;
  bool tooLong;
};

bool Never() { return false; }

Read ReadOne(int fd, size_t size, const std::function<bool()>& stopped = Never) {
  std::vector<char> buffer(size, 'x');
  bool tooLong = true;
  const bool ok = ReadConsoleLine(fd, stopped, buffer.data(), size, &tooLong);
  return {ok, buffer.data(), tooLong};
}

// Input written at once and then closed, read line by line with an 8-byte buffer.
TEST(ConsoleLine, LinesAsTheDialogueTakesThem) {
  const struct {
    const char* name;
    std::string input;
    std::vector<Read> reads;  // the last one meets the end of input
  } kCases[] = {
      {"one line", "velmar\n", {{true, "velmar", false}, {false, "", false}}},
      {"a carriage return before the line end", "abc\r\n", {{true, "abc", false}}},
      {"two lines in one write, none held back",
       "one\ntwo\n",
       {{true, "one", false}, {true, "two", false}, {false, "", false}}},
      {"an empty line", "\nnext\n", {{true, "", false}, {true, "next", false}}},
      {"the last bytes before the end of input", "last", {{true, "last", false}}},
      {"no input", "", {{false, "", false}}},
      {"a longer line is dropped to its end",
       "abcdefghij\nnext\n",
       {{true, "abcdefg", true}, {true, "next", false}, {false, "", false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    ASSERT_GE(p.in, 0);
    p.Write(c.input);
    p.CloseOut();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      const Read got = ReadOne(p.in, 8);
      EXPECT_EQ(got.ok, c.reads[i].ok);
      EXPECT_EQ(got.line, c.reads[i].line);
      EXPECT_EQ(got.tooLong, c.reads[i].tooLong);
    }
  }
}

std::atomic<bool> g_stopped{false};
void OnStop(int) { g_stopped = true; }

// The stop handler as the service frame installs it (no restart of interrupted calls), for the
// life of the object.
class StopHandler {
 public:
  StopHandler() {
    g_stopped = false;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_saved);
  }
  ~StopHandler() { sigaction(SIGINT, &m_saved, nullptr); }

 private:
  struct sigaction m_saved {};
};

// True while thread tid of this process waits in ppoll.
bool WaitsInPoll(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(call >> number) && number == SYS_ppoll;
}

enum class When { kBeforeTheRead, kPendingAtTheRead, kDuringTheWait };

// A read that nobody answers ends at a stop, however the stop meets it: the flag already set
// before the read (the signal came between the prompt and the read), the signal pending while
// the read begins (it came while the flag was being checked), or the signal during the wait.
// The pipe stays open with nothing in it; the release writes a line.
TEST(ConsoleLine, AStopEndsTheWaitForALine) {
  for (When when : {When::kBeforeTheRead, When::kPendingAtTheRead, When::kDuringTheWait}) {
    SCOPED_TRACE(static_cast<int>(when));
    StopHandler handler;
    Pipe p;
    ASSERT_GE(p.in, 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      if (when != When::kDuringTheWait) return;
      const auto end = std::chrono::steady_clock::now() + testutil::kHangBound;
      while (!done && std::chrono::steady_clock::now() < end) {
        if (tid != 0 && WaitsInPoll(tid)) {
          tgkill(getpid(), tid, SIGINT);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    Read got{true, "", false};
    const bool returned = testutil::ReturnsWithin(
        "the read of a line nobody writes",
        [&] {
          sigset_t interrupt;
          sigemptyset(&interrupt);
          sigaddset(&interrupt, SIGINT);
          if (when == When::kBeforeTheRead) raise(SIGINT);
          if (when == When::kPendingAtTheRead) {
            pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
            raise(SIGINT);  // stays pending: the flag is not set yet
          }
          const bool flagBefore = g_stopped;
          tid = gettid();
          got = ReadOne(p.in, 64, [] { return g_stopped.load(); });
          EXPECT_EQ(flagBefore, when == When::kBeforeTheRead);
        },
        [&] { p.Write("released\n"); });
    done = true;
    signaller.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(g_stopped);
  }
}

}  // namespace
