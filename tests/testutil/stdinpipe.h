// StdinFromPipe makes this process's standard input the read end of a pipe for its lifetime,
// then puts the old one back. A test that checks what standard input a child gets uses it:
// ctest already runs tests with /dev/null as standard input, which a child that simply
// inherits the caller's would show as well.
#ifndef VELMAR_TESTS_TESTUTIL_STDINPIPE_H_
#define VELMAR_TESTS_TESTUTIL_STDINPIPE_H_

#include <fcntl.h>
#include <unistd.h>

namespace testutil {

class StdinFromPipe {
 public:
  StdinFromPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ok_ = dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;  // inheritable, as a caller's would be
    close(fds[0]);
    writer_ = fds[1];
  }
  ~StdinFromPipe() {
    if (saved_ >= 0) {
      dup2(saved_, STDIN_FILENO);
      close(saved_);
    } else if (ok_) {
      close(STDIN_FILENO);
    }
    if (writer_ >= 0) close(writer_);
  }
  StdinFromPipe(const StdinFromPipe&) = delete;
  StdinFromPipe& operator=(const StdinFromPipe&) = delete;

  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  int writer_ = -1;
  bool ok_ = false;
};

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_STDINPIPE_H_
