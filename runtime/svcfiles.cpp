// svcfiles.cpp
#include "svcfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kPidLineMax = 127;
// 255 bytes with the terminator, the same as kAbnTextSize, so the %254[^\n] text always fits.
constexpr int kAbnLineMax = 254;

struct FileCloser {
  void operator()(FILE* fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Writes until all of data is out, resuming after partial writes and EINTR; a write of 0 bytes or
// any other error gives false.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool ReplaceFileContent(const char* path, std::string_view data) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path) == 0) return true;
  // On any failure the temporary file is removed, and path keeps its old content.
  unlink(temp.c_str());
  return false;
}

bool WritePidFileAt(const char* path, int watchdogPid, int workerPid) {
  char text[64];
  snprintf(text, sizeof text, "PPID  %d\nCPID  %d\n", watchdogPid, workerPid);
  return ReplaceFileContent(path, text);
}

bool ReadPidFileAt(const char* path, int* watchdogPid, int* workerPid) {
  *watchdogPid = -1;
  *workerPid = -1;
  FilePtr fp(fopen(path, "re"));
  if (!fp) return false;
  char line[kPidLineMax + 1];
  while (fgets(line, sizeof line, fp.get()) != nullptr) {
    // %*s skips the keyword, so 'CPID  1234' stores 1234; a line without a number leaves the -1.
    if (strstr(line, "PPID") != nullptr) sscanf(line, "%*s%d", watchdogPid);
    if (strstr(line, "CPID") != nullptr) sscanf(line, "%*s%d", workerPid);
  }
  return true;
}

bool WriteDogFileAt(const char* path, const char* keyword, long now) {
  std::string text = std::string(keyword) + " " + std::to_string(now) + "\n";
  return ReplaceFileContent(path, text);
}

unsigned ReadDogFileAt(const char* path, const char* keyword) {
  FilePtr fp(fopen(path, "re"));
  if (!fp) return 0;
  char line[256];
  while (fgets(line, sizeof line, fp.get()) != nullptr) {
    if (strstr(line, keyword) == nullptr) continue;
    unsigned number = 0;
    // Only the first matching line counts. A number above 0 consumes the request, while 'RESTART
    // 0' or a missing number returns 0 and leaves the file.
    if (sscanf(line, "%*s%u", &number) != 1) return 0;
    if (number > 0) unlink(path);
    return number;
  }
  return 0;
}

bool WriteAbnFileAt(const char* path, int code, long now, const char* text) {
  std::string record = std::to_string(code) + " " + std::to_string(now) + " " + text;
  return ReplaceFileContent(path, record);
}

AbnRead ReadAbnFileAt(const char* path, int* code, char* text, long* time) {
  FilePtr fp(fopen(path, "re"));
  if (!fp) return AbnRead::kNoFile;
  char line[kAbnLineMax + 1] = {};
  bool got = fgets(line, sizeof line, fp.get()) != nullptr;
  // The stream is closed before the file is unlinked, and the file is removed even when its line
  // cannot be parsed.
  fp.reset();
  unlink(path);
  int readCode = 0;
  unsigned readTime = 0;
  char readText[kAbnTextSize] = {};
  // '100 42 Child 7 ...' gives 3 fields; '100 42' gives 2 with an empty text, since readText
  // starts zeroed.
  int fields = got ? sscanf(line, "%d %u %254[^\n]", &readCode, &readTime, readText) : 0;
  if (fields < 2) return AbnRead::kUnparsed;
  *code = readCode;
  *time = static_cast<long>(readTime);
  // All kAbnTextSize bytes are copied, so the caller's buffer must hold that many.
  memcpy(text, readText, sizeof readText);
  return AbnRead::kRecord;
}
