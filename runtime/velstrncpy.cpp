// velstrncpy.cpp

#include "velstrncpy.h"

#include <arpa/inet.h>
#include <assert.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

// glibc declares its assertion handler only while NDEBUG is unset; these checks stay on in
// every build type, so declare it here as well.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

// Stops the program like a failed assert(), in every build type, with the given texts.
#define VEL_REQUIRE(cond, text, function) \
  ((cond) ? static_cast<void>(0) : __assert_fail(text, __FILE__, __LINE__, function))

namespace {

std::atomic<bool> g_bConsoleOutput{true};

// Appends at most max characters of src at the end of dest (length len, size size) and
// terminates; the caller has checked the arguments.
char* AppendBounded(char* dest, size_t size, const char* src, size_t max) {
  const size_t len = strnlen(dest, size);
  if (len + 1 < size) {
    const size_t room = size - len - 1;
    const size_t take = strnlen(src, room < max ? room : max);
    memcpy(dest + len, src, take);
    dest[len + take] = '\0';
  }
  dest[size - 1] = '\0';
  return dest;
}

}  // namespace

char* velstrncpy(char* dest, const char* src, size_t destsize) {
  VEL_REQUIRE(dest && src && destsize > 0, "dest && src && destsize>0",
              "char* velstrncpy(char*, const char*, size_t)");
  strncpy(dest, src, destsize);
  dest[destsize - 1] = '\0';
  return dest;
}

char* velstrncpy(char* dest, const char* src, size_t destsize, size_t count) {
  VEL_REQUIRE(dest && src && destsize > 0, "dest && src && destsize>0",
              "char* velstrncpy(char*, const char*, size_t, size_t)");
  if (count == 0) return dest;
  strncpy(dest, src, destsize < count ? destsize : count);
  dest[destsize - 1] = '\0';
  return dest;
}

char* velstrncat(char* dest, size_t n, const char* src, size_t count) {
  VEL_REQUIRE(dest && src && n > 0, "dest && src && n>0",
              "char* velstrncat(char*, size_t, const char*, size_t)");
  return AppendBounded(dest, n, src, count);
}

char* velstrcat(char* dest, size_t destsize, const char* src) {
  VEL_REQUIRE(src && dest, "src && dest", "char* velstrcat(char*, size_t, const char*)");
  if (destsize == 0) return dest;
  return AppendBounded(dest, destsize, src, destsize);
}

void SetConsoleOutput(bool on) { g_bConsoleOutput = on; }

int velprintf(const char* format, ...) {
  if (!g_bConsoleOutput) return 0;
  va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}

int velfprintf(FILE* fp, const char* format, ...) {
  VEL_REQUIRE(fp, "fp", "int velfprintf(FILE*, char*, ...)");
  if (!g_bConsoleOutput) return 0;
  va_list args;
  va_start(args, format);
  const int n = vfprintf(fp, format, args);
  va_end(args);
  return n;
}

void InetNtopText(int family, const void* address, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  if (inet_ntop(family, address, text, static_cast<socklen_t>(size)) == nullptr) text[0] = '\0';
}

FILE* OpenFileAt(FILE** file, const char* path, const char* mode) {
  if (path == nullptr || file == nullptr || mode == nullptr) return nullptr;
  std::string cloexec_mode = mode;
  if (cloexec_mode.find('e') == std::string::npos) cloexec_mode += 'e';
  *file = fopen(path, cloexec_mode.c_str());
  return *file;
}

int CloseFile(FILE* file) { return file ? fclose(file) : EOF; }
