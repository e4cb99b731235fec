// LogCapture creates the process-wide logger writing into a private directory for one test
// and destroys it afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "oslib/testdir.h"
#include "vlog.h"

class LogCapture : public TestDir {
 public:
  LogCapture() {
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((path() + "/").c_str());
  }
  ~LogCapture() { DestroyLogger(); }

  std::string File(const char* name) const { return Read(*this / name); }

  // Everything written to any file.
  std::string All() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(path())) {
      all += Read(entry.path().string());
    }
    return all;
  }
};
