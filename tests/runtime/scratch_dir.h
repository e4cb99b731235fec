// A unique temporary directory for one test, removed with everything in it at the end.
#ifndef VELMAR_TESTS_RUNTIME_SCRATCH_DIR_H_
#define VELMAR_TESTS_RUNTIME_SCRATCH_DIR_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmar-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      char resolved[PATH_MAX];
      path_ = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file with the given content and mode below the directory; false on failure.
  bool WriteFile(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string full = *this / name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok && chmod(full.c_str(), mode) == 0;
  }

 private:
  std::string path_;
};

#endif  // VELMAR_TESTS_RUNTIME_SCRATCH_DIR_H_
