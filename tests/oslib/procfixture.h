// FakeProc points the samplers at a private process-file-system tree for one test and
// back at "/proc" afterwards.
#pragma once

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "oslib/testdir.h"
#include "procroot.h"

class FakeProc : public TestDir {
 public:
  FakeProc() { SetProcRoot(path().c_str()); }
  ~FakeProc() { SetProcRoot(nullptr); }
};

// Runs a shell command and returns its standard output.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "re")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The number of processes in the real /proc.
inline int CountProcDirs() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      n += std::isdigit(static_cast<unsigned char>(e->d_name[0])) ? 1 : 0;
    closedir(d);
  }
  return n;
}
