// linescan.cpp
#include "linescan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlockSize = 64 * 1024;

}  // namespace

int64_t ScanLines(int fd, int64_t from, int64_t end, size_t maxPiece, bool takeUnended,
                  const std::function<void(std::string_view)>& onLine) {
  std::vector<char> block(kBlockSize);
  std::string line;
  int64_t handed = from;
  int64_t pos = from;
  const auto hand = [&] {
    onLine(line);
    handed += static_cast<int64_t>(line.size());
    line.clear();
  };

  while (pos < end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlockSize, end - pos));
    // pread at pos leaves the descriptor's offset alone. On EINTR, the same read is repeated.
    const ssize_t got = pread(fd, block.data(), want, pos);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // an error, or the file shrank under the scan
    const char* p = block.data();
    const char* stop = p + got;
    while (p < stop) {
      // Searches only as far as keeps line within maxPiece. With maxPiece 100 and 60 bytes
      // pending, only 40 more bytes are taken, so a long line is cut at 100.
      const size_t take = std::min(maxPiece - line.size(), static_cast<size_t>(stop - p));
      const char* lineEnd = static_cast<const char*>(memchr(p, '\n', take));
      const size_t used = lineEnd != nullptr ? static_cast<size_t>(lineEnd + 1 - p) : take;
      line.append(p, used);
      p += used;
      // handed advances only when a piece is handed over. An unended line's bytes therefore stay
      // uncounted, and a later scan rereads them from the returned offset.
      if (lineEnd != nullptr || line.size() == maxPiece) hand();
    }
    pos += got;
  }
  // pos equals end only when every read succeeded. After a short or failed read, the partial line
  // is kept back for the next scan.
  if (!line.empty() && takeUnended && pos == end) hand();
  return handed;
}
