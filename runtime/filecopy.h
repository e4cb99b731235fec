// filecopy.h
//
// The whole-file copy that the service frame stages a received program with, and that the
// file helpers of oslib offer beside their other whole-file operations.
#pragma once

#include <cstdint>

// How a copy ended: copied whole, or which step failed.
enum class FileCopyResult {
  kCopied,
  kSourceOpenFailed,
  kDestOpenFailed,
  kFailed,  // a read, a write, the flush or the close
};

// Copies src to dst (created or truncated) in blocks of 1024 bytes; *copied (when not null)
// gets the number of bytes written. An empty source gives kCopied and an empty destination.
FileCopyResult CopyFileBlocks(const char* src, const char* dst, int64_t* copied);

// CopyFileBlocks as a count: the number of bytes copied; 0 when either file cannot be opened,
// the source is empty, or a read, a write, the flush or the close fails, so that a positive
// result always means a complete copy.
int64_t FileCopy(const char* src, const char* dst);
