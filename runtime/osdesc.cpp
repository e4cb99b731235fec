// osdesc.cpp
#include "osdesc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "velstrncpy.h"
#include "vlog.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The first line of path, at most max characters; false when it cannot be read.
bool ReadFirstLine(const std::string& path, size_t max, std::string* line) {
  // The "e" mode opens the file close-on-exec; once the file is open, the deleter closes it on
  // every return.
  File f(std::fopen(path.c_str(), "re"), std::fclose);
  // fgets stores at most size - 1 characters, so this holds a first line of up to max characters
  // and the rest of a longer line is not read.
  std::string buffer(max + 1, '\0');
  if (f == nullptr ||
      std::fgets(buffer.data(), static_cast<int>(buffer.size()), f.get()) == nullptr) {
    return false;
  }
  line->assign(buffer.c_str());
  return true;
}

bool Is64BitMachine(const char* machine) {
  for (const char* m : {"x86_64", "ia64", "ppc64", "amd64", "s390"}) {
    if (std::strcmp(machine, m) == 0) return true;
  }
  return false;
}

}  // namespace

int GetOsDescription(char* buffer, size_t size) {
  // Clears buffer first so that it holds an empty string when uname fails.
  if (size > 0) buffer[0] = '\0';
  struct utsname names;
  if (uname(&names) != 0) return -1;
  return FormatOsDescription(names, "/etc", buffer, size);
}

int FormatOsDescription(const struct utsname& names, const char* etcDir, char* buffer,
                        size_t size) {
  // With no room nothing is written and the result is still 0.
  if (size == 0) return 0;
  std::string dir(etcDir);
  std::string text = std::string(names.sysname) + " " + names.release + " " + names.machine;
  std::string line;
  if (FileExists(dir + "/debian_version")) {
    if (ReadFirstLine(dir + "/debian_version", 126, &line)) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      text = "GNU Debian Linux " + line;
    } else {
      SvcLog("OS DESC:debian_version fgets fail.\n");
    }
  } else if (FileExists(dir + "/redhat-release") || FileExists(dir + "/gentoo-release")) {
    // When both release files exist, redhat-release is the one read.
    std::string path =
        dir + (FileExists(dir + "/redhat-release") ? "/redhat-release" : "/gentoo-release");
    if (ReadFirstLine(path, size > 2 ? size - 2 : 0, &line)) {
      // Keeps the text up to the first '(' or newline, including a blank before '(': "Name release
      // 9 (Code)\n" becomes "Name release 9 ".
      text = line.substr(0, line.find_first_of("(\n"));
    } else {
      SvcLog("OS DESC:redhat-release fgets fail.\n");
    }
  }
  velstrncpy(buffer, text.c_str(), size);
  // Only the listed machine names count as 64-bit; "aarch64", for example, gives " 32bit".
  const char* bits = Is64BitMachine(names.machine) ? " 64bit" : " 32bit";
  velstrncat(buffer, size, bits, std::strlen(bits));
  return 0;
}
