// collectitem.cpp
#include "collectitem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The id of a line that parses as "%d %ld".
bool LineId(const std::string& line, int32_t* id) {
  int parsed = 0;
  long started = 0;
  if (sscanf(line.c_str(), "%d %ld", &parsed, &started) != 2) return false;
  *id = parsed;
  return true;
}

// The whole content of an open file from offset 0; empty when it cannot be read.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Splits text as fgets with a buffer of kLineMax + 1 would: pieces that end after a newline or
// at kLineMax characters, each cut at its first NUL byte.
std::vector<std::string> SplitPieces(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && end - start < CCollectItemFile::kLineMax) {
      if (text[end++] == '\n') break;
    }
    std::string piece = text.substr(start, end - start);
    piece.resize(strnlen(piece.c_str(), piece.size()));
    lines.push_back(std::move(piece));
    start = end;
  }
  return lines;
}

bool WriteAllAt(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int CCollectItemFile::Open() {
  if (m_fd >= 0) return m_fd;
  m_fd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return m_fd;
}

void CCollectItemFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_size = 0;
}

std::vector<std::string> CCollectItemFile::ReadLines() {
  if (Open() < 0) return {};
  const std::string text = ReadAll(m_fd);
  m_size = text.size();
  return SplitPieces(text);
}

void CCollectItemFile::WriteLines(const std::vector<std::string>& lines) {
  if (Open() < 0) return;
  std::string text;
  for (const std::string& line : lines) text += line;
  const size_t length = text.size();
  // Empty lines over what is left of the old content, so that the file never holds a torn line.
  if (m_size > length) text.append(m_size - length, '\n');
  if (!WriteAllAt(m_fd, text)) return;
  m_size = text.size();
  if (m_size > length && ftruncate(m_fd, static_cast<off_t>(length)) == 0) m_size = length;
}

std::vector<std::string> CCollectItemFile::Begin(int32_t id, int64_t now) {
  char own[64];
  snprintf(own, sizeof own, "%d %ld\n", id, static_cast<long>(now));
  std::vector<std::string> lines = ReadLines();
  bool found = false;
  for (std::string& line : lines) {
    int32_t lineId = 0;
    if (LineId(line, &lineId) && lineId == id) {
      line = own;
      found = true;
    }
  }
  if (!found) lines.emplace_back(own);
  WriteLines(lines);
  return lines;
}

void CCollectItemFile::End(int32_t id) {
  std::vector<std::string> kept;
  for (std::string& line : ReadLines()) {
    int32_t lineId = 0;
    if (LineId(line, &lineId) && lineId == id) continue;
    kept.push_back(std::move(line));
  }
  WriteLines(kept);
}

std::vector<std::pair<int32_t, uint32_t>> CCollectItemFile::TakeItems() {
  std::vector<std::pair<int32_t, uint32_t>> items;
  for (const std::string& line : ReadLines()) {
    int id = 0;
    unsigned started = 0;
    if (sscanf(line.c_str(), "%d %u", &id, &started) == 2) items.emplace_back(id, started);
  }
  Close();
  unlink(m_strPath.c_str());
  return items;
}
