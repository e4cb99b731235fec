// uniquefd.h
//
// UniqueFd owns one file descriptor and closes it when it goes out of scope.
#ifndef VELMAR_SRC_UNIQUEFD_H_
#define VELMAR_SRC_UNIQUEFD_H_

#include <unistd.h>

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) close(m_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return m_fd; }

 private:
  int m_fd;
};

#endif  // VELMAR_SRC_UNIQUEFD_H_
