// stdfile.h
//
// Ownership of C library streams: a stream closes itself when its owner goes away.
// Modes passed to OpenStream carry "e" so that no stream survives an exec.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

struct StreamCloser {
  void operator()(FILE* fp) const {
    if (fp != nullptr) std::fclose(fp);
  }
};

using UniqueStream = std::unique_ptr<FILE, StreamCloser>;

inline UniqueStream OpenStream(const std::string& path, const char* mode) {
  return UniqueStream(std::fopen(path.c_str(), mode));
}

// Closes the stream and tells whether every buffered byte reached the file.
inline bool CloseStream(UniqueStream& fp) {
  FILE* raw = fp.release();
  return raw != nullptr && std::fclose(raw) == 0;
}

// Calls fn(line) for every whole line of the stream, line end removed. Stops early when
// fn returns false.
template <typename Fn>
void ForEachLine(FILE* fp, Fn fn) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, fp)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    if (!fn(static_cast<const char*>(line))) break;
  }
  std::free(line);
}
