// fileutil.cpp
#include "fileutil.h"

#include <regex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "stdfile.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr long kDefaultRegexSize = 4194304;
constexpr size_t kMaxRegexLine = 1023;

// Only printable ASCII characters go into a line. Tabs, CRs and bytes of 0x7F and above are
// dropped, so they neither end a line nor appear in it.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Writes one byte of TextFileToUnix; false when the write failed.
bool PutByte(int c, FILE* out) { return std::fputc(c, out) != EOF; }

// RAII for a compiled regular expression.
struct Regex {
  regex_t re{};
  bool ok = false;
  Regex(const char* pattern) {
    ok = ::regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE) == 0;
  }
  ~Regex() {
    if (ok) ::regfree(&re);
  }
  bool Match(const std::string& line) const {
    return ::regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
  }
};

// Splits data into lines as FileRegexCount reads them and counts the lines that match.
int CountMatchingLines(const char* data, size_t size, const Regex& re) {
  int count = 0;
  std::string line;
  auto endLine = [&]() {
    // A line must be longer than 3 characters to be matched. The line is cleared either way.
    if (line.size() > 3 && re.Match(line)) ++count;
    line.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\0' || c == '\n') {
      endLine();
    } else if (IsPrintable(c)) {
      if (line.size() >= kMaxRegexLine) {
        // When a line already holds 1023 characters, the next printable byte ends it and is lost,
        // and the rest starts a new line. For example, 1030 printable bytes give lines of 1023 and
        // 6 characters.
        endLine();  // the byte that does not fit is dropped
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
  }
  // This counts a final line that has no terminator.
  endLine();
  return count;
}

void PauseMs(long ms) {
  struct timespec ts {
    0, ms * 1000000L
  };
  // On EINTR, nanosleep has written the remaining time into ts, so the loop sleeps only what is
  // left. tv_nsec must stay under one second, so ms must be below 1000.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const std::string& SearchPath() {
  // PATH is read once, on the first call, and cut to 4094 characters. Later changes to the
  // environment are not seen.
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string value = env != nullptr ? env : "";
    if (value.size() > 4094) value.resize(4094);
    return value;
  }();
  return path;
}

}  // namespace

int TextFileToUnix(const char* input, const char* output) {
  UniqueStream in = OpenStream(input, "rbe");
  if (!in) {
    velprintf("Input File Open Fail.(%s)\n", input);
    return -1;
  }
  UniqueStream out = OpenStream(output, "wbe");
  if (!out) {
    velprintf("Output File Open Fail.(%s)\n", output);
    return -1;
  }
  bool pendingCr = false;
  int c;
  while ((c = std::fgetc(in.get())) != EOF) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') {
      if (pendingCr) PutByte('\r', out.get());
      return -1;  // binary input
    }
    // A held CR is written only when the next byte is not LF. "a\r\nb\rc" therefore becomes
    // "a\nb\rc".
    if (pendingCr && c != '\n' && !PutByte('\r', out.get())) {
      return -1;
    }
    pendingCr = c == '\r';
    if (!pendingCr && !PutByte(c, out.get())) {
      return -1;
    }
  }
  // A CR as the last byte has no LF after it and is kept.
  if (pendingCr && !PutByte('\r', out.get())) {
    return -1;
  }
  // Closing the output is checked, because buffered writes can fail only at close.
  if (std::ferror(in.get()) || !CloseStream(out)) {
    return -1;
  }
  return 0;
}

int FileRegexCount(const char* path, const char* pattern) {
  UniqueStream fp = OpenStream(path, "rbe");
  if (!fp || pattern == nullptr || pattern[0] == '\0') {
    return 0;
  }
  struct stat st {};
  if (::fstat(::fileno(fp.get()), &st) != 0) {
    return -1;
  }
  // A size of 0 (for example, files that report no size) gets a 4194304-byte buffer, and fread
  // then reads at most that much.
  const size_t size = static_cast<size_t>(st.st_size > 0 ? st.st_size : kDefaultRegexSize);
  std::unique_ptr<char[]> data(new (std::nothrow) char[size + 1]);
  if (!data) {
    return -2;
  }
  Regex re(pattern);
  if (!re.ok) {
    return 0;
  }
  const size_t got = std::fread(data.get(), 1, size, fp.get());
  return CountMatchingLines(data.get(), got, re);
}

int IsUtf16LeFile(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  UniqueStream fp = OpenStream(path, "rbe");
  char line[2048];
  if (!fp || std::fgets(line, sizeof(line), fp.get()) == nullptr) {
    return -1;
  }
  // The first two bytes of what fgets read are checked for FF FE.
  return static_cast<unsigned char>(line[0]) == 0xFF && static_cast<unsigned char>(line[1]) == 0xFE
             ? 1
             : 0;
}

int IsExecutableFile(const char* path) {
  struct stat st {};
  if (::access(path, X_OK) != 0 || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  // access answers for the real user. An effective super-user must also find at least one execute
  // bit set.
  if (::geteuid() == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return 0;
  }
  return 1;
}

int FindInPath(const char* name, char* out, size_t size) {
  if (std::strchr(name, '/') != nullptr) {
    // A name holding '/' is only tested and is never written to out.
    return IsExecutableFile(name) ? 0 : -1;
  }
  const std::string& path = SearchPath();
  std::string last;
  int tried = 0;
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(begin, end - begin);
    begin = end + 1;
    // Empty PATH entries, such as those from "::" or a leading ':', are skipped rather than taken
    // as the current directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (candidate.size() > 4095) continue;
    // The pause comes before the 4th, 9th, 14th and later candidates, every fifth one from the
    // fourth.
    if (++tried % 5 == 4) PauseMs(100);
    last = std::move(candidate);
    if (IsExecutableFile(last.c_str())) {
      velstrncpy(out, last.c_str(), size);
      return 0;
    }
  }
  if (tried > 0) velstrncpy(out, last.c_str(), size);
  return -1;
}

long LogThreadId(const char* tag) {
  const long tid = ::syscall(SYS_gettid);
  if (VLogger* logger = GetLogger()) {
    logger->LogLevel("exthreadid.log", 4, tag, "LWPID:%ld\n", tid);
  }
  // The id is returned whether or not a logger exists.
  return tid;
}
