// TestDir: the runtime tests' scratch directory, with a writer that returns the path and a
// reader for comparing file contents.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/scratch_dir.h"

class TestDir : public ScratchDir {
 public:
  // Writes a file (creating its directories) and returns its path.
  std::string Write(const std::string& rel, const std::string& bytes) const {
    WriteFile(rel, bytes);
    return *this / rel;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};
