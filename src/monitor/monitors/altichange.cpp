// altichange.cpp
//
// The state files and log tables of the monitors that report changes.
#include "altichange.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "monhost.h"
#include "svcfiles.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

// With no host, or an empty work directory, the bare name is returned and resolves against the
// current directory. For example, "/work" and "p.st" give "/work/p.st".
std::string ChangeStatePath(const char* name) {
  CMonitorHost* host = MonitorHost();
  const char* dir = host != nullptr ? host->GetWorkDir() : nullptr;
  if (dir == nullptr || dir[0] == '\0') return name;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + name;
}

int ReadStateLines(const std::string& path, const std::function<bool(const char* line)>& parse) {
  // The "e" mode opens the file close-on-exec, so children spawned meanwhile do not inherit it.
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
  if (!file) return 0;
  int taken = 0;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file.get())) >= 0) {
    // Only a final '\n' is removed; a line without one, such as the file's last line, is passed
    // unchanged.
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    if (parse(line)) ++taken;
  }
  // getline grows the one buffer as lines need it, so it is freed once after the loop.
  free(line);
  return taken;
}

bool WriteStateText(const std::string& path, const std::string& text) {
  return ReplaceFileContent(path.c_str(), text);
}

void ChangeTableLine(bool console, const char* file, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (console) {
    vfprintf(stderr, format, args);
  } else {
    // Longer output is cut to 1022 characters before it reaches MonLog.
    char text[1023];
    vsnprintf(text, sizeof(text), format, args);
    MonLog(file, VLOG_INFO, tag, "%s", text);
  }
  va_end(args);
}

bool ChangeConsoleOn() {
  CMonitorHost* host = MonitorHost();
  return host != nullptr && host->m_nConsole.load() != 0;
}
