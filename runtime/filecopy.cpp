// filecopy.cpp
#include "filecopy.h"

#include <cstddef>
#include <cstdio>

#include "stdfile.h"

namespace {

constexpr size_t kCopyBlock = 1024;

}  // namespace

int64_t FileCopy(const char* src, const char* dst) {
  UniqueStream in = OpenStream(src, "rbe");
  if (!in) {
    return 0;
  }
  UniqueStream out = OpenStream(dst, "wbe");
  if (!out) {
    return 0;
  }
  char block[kCopyBlock];
  int64_t copied = 0;
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), in.get())) > 0) {
    if (std::fwrite(block, 1, n, out.get()) != n) {
      return 0;
    }
    copied += static_cast<int64_t>(n);
  }
  if (std::ferror(in.get()) || std::fflush(out.get()) != 0 || !CloseStream(out)) {
    return 0;
  }
  return copied;
}
