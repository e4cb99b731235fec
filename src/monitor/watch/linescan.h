// linescan.h
//
// ScanLines reads a stretch of an open file line by line, for watches that follow a growing
// text file. It reads with pread, so the descriptor's own position does not matter.
#ifndef VELMAR_MONITOR_LINESCAN_H_
#define VELMAR_MONITOR_LINESCAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Reads the bytes [from, end) of fd and hands every line to onLine, its line end included. A line
// longer than maxPiece bytes is handed over in pieces of maxPiece bytes, each as a line. The bytes
// after the last line end are handed over only with takeUnended and when the read reached end.
// Returns the offset just after the last byte handed over: where the next scan goes on. A read
// error ends the scan early at the last line handed over.
int64_t ScanLines(int fd, int64_t from, int64_t end, size_t maxPiece, bool takeUnended,
                  const std::function<void(std::string_view)>& onLine);

#endif  // VELMAR_MONITOR_LINESCAN_H_
