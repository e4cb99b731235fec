// bufferedfile.cpp
#include "bufferedfile.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

bool BufferedFile::Open(const char* path, const char* mode) {
  Close();
  std::string cloexec(mode);
  if (cloexec.find('e') == std::string::npos) cloexec += 'e';
  m_fp = std::fopen(path, cloexec.c_str());
  return m_fp != nullptr;
}

// Close runs first, so a stream that is already open is dropped before the descriptor is adopted.
// When fdopen fails, the descriptor is closed here, so the caller gives up ownership either way.
bool BufferedFile::Adopt(int fd) {
  Close();
  if (fd < 0) return false;
  m_fp = fdopen(fd, "rb");
  if (m_fp == nullptr) close(fd);
  return m_fp != nullptr;
}

int BufferedFile::Seek(int64_t offset, int whence) {
  if (m_fp == nullptr) return -1;
  // Bytes left in the read-ahead came from the old position, so they are discarded before moving.
  m_fill = 0;
  m_buffer[0] = '\0';
  return fseeko(m_fp, static_cast<off_t>(offset), whence);
}

size_t BufferedFile::Write(const void* data, size_t length) {
  if (m_fp == nullptr) return 0;
  return std::fwrite(data, 1, length, m_fp);
}

size_t BufferedFile::Read(void* buffer, size_t length) {
  if (m_fp == nullptr) return 0;
  auto* out = static_cast<char*>(buffer);
  // Read-ahead bytes come before the stream's position, so they are served first. Example: with
  // m_fill 10 and length 4, all 4 bytes come from the buffer and fread is asked for 0.
  size_t taken = TakeFromReadAhead(out, std::min(length, m_fill));
  return taken + std::fread(out + taken, 1, length - taken, m_fp);
}

size_t BufferedFile::ReadLine(char* buffer, size_t size) {
  if (m_fp == nullptr || size < 2) return 0;
  for (;;) {
    // Searching only size-1 bytes means a line end is taken only if it fits in the caller's buffer
    // with the zero byte.
    size_t window = std::min(m_fill, size - 1);
    const void* end = std::memchr(m_buffer, '\n', window);
    size_t n = end != nullptr ? static_cast<const char*>(end) - m_buffer + 1 : 0;
    if (n == 0 && m_fill >= size - 1) n = size - 1;  // a piece of a long line
    if (n > 0) {
      TakeFromReadAhead(buffer, n);
      buffer[n] = '\0';
      return n;
    }
    // One byte of the read-ahead is kept for the zero byte. When the buffer holds 4095 bytes with
    // no line end, room is 0, so the call returns 0.
    size_t room = kReadAhead - 1 - m_fill;
    size_t got = room > 0 ? std::fread(m_buffer + m_fill, 1, room, m_fp) : 0;
    if (got == 0) return 0;  // end of file, or a line longer than the read-ahead
    m_fill += got;
    m_buffer[m_fill] = '\0';
  }
}

void BufferedFile::Close() {
  if (m_fp != nullptr) std::fclose(m_fp);
  m_fp = nullptr;
  m_fill = 0;
  m_buffer[0] = '\0';
}

// n must not exceed m_fill; the bytes that remain are shifted to the front.
size_t BufferedFile::TakeFromReadAhead(char* out, size_t n) {
  std::memcpy(out, m_buffer, n);
  std::memmove(m_buffer, m_buffer + n, m_fill - n);
  m_fill -= n;
  m_buffer[m_fill] = '\0';
  return n;
}
