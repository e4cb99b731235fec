// dirreader.cpp
#include "dirreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

bool DirReader::Open(const char* path) {
  Close();
  m_dir = opendir(path);  // glibc opens the descriptor close-on-exec
  return m_dir != nullptr;
}

// O_NOFOLLOW fails on a final symbolic link and O_DIRECTORY on anything else. Once fdopendir
// succeeds, closedir closes fd, so fd is closed here only when fdopendir fails.
bool DirReader::OpenNoFollow(const char* path) {
  Close();
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  m_dir = fdopendir(fd);  // owns fd from here on
  if (m_dir == nullptr) close(fd);
  return m_dir != nullptr;
}

// strnlen caps the copy at size-1, so name is always terminated: size 4 and "abcdef" give "abc".
// d_type may be DT_UNKNOWN on some file systems.
bool DirReader::Read(char* name, size_t size) {
  if (m_dir == nullptr || size == 0) return false;
  const struct dirent* entry = readdir(m_dir);
  if (entry == nullptr) return false;
  m_lastType = entry->d_type;
  size_t n = strnlen(entry->d_name, size - 1);
  std::memcpy(name, entry->d_name, n);
  name[n] = '\0';
  return true;
}

void DirReader::Close() {
  if (m_dir != nullptr) closedir(m_dir);
  m_dir = nullptr;
  m_lastType = DT_UNKNOWN;
}
