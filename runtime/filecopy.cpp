// filecopy.cpp
#include "filecopy.h"

#include <cstddef>
#include <cstdio>

#include "stdfile.h"

namespace {

constexpr size_t kCopyBlock = 1024;

}  // namespace

// UniqueStream closes both files on every return. A failed write stops at once, and dst keeps what
// was written. ferror tells a read error from end of file, since fread returns 0 for both. *copied
// stays 0 on any failure.
FileCopyResult CopyFileBlocks(const char* src, const char* dst, int64_t* copied) {
  int64_t count = 0;
  if (copied != nullptr) *copied = 0;
  UniqueStream in = OpenStream(src, "rbe");
  if (!in) return FileCopyResult::kSourceOpenFailed;
  UniqueStream out = OpenStream(dst, "wbe");
  if (!out) return FileCopyResult::kDestOpenFailed;
  char block[kCopyBlock];
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), in.get())) > 0) {
    if (std::fwrite(block, 1, n, out.get()) != n) return FileCopyResult::kFailed;
    count += static_cast<int64_t>(n);
  }
  if (std::ferror(in.get()) || std::fflush(out.get()) != 0 || !CloseStream(out)) {
    return FileCopyResult::kFailed;
  }
  if (copied != nullptr) *copied = count;
  return FileCopyResult::kCopied;
}

int64_t FileCopy(const char* src, const char* dst) {
  int64_t copied = 0;
  // An empty source gives kCopied with 0 bytes, so 0 is ambiguous here.
  return CopyFileBlocks(src, dst, &copied) == FileCopyResult::kCopied ? copied : 0;
}
