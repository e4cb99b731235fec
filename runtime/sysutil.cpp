// sysutil.cpp
#include "sysutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

struct tm* LocalTime(time_t seconds, struct tm* out) {
  return localtime_r(&seconds, out);
}

bool RunCommand(const char* command) {
  // A null command returns true without calling system.
  if (command == nullptr) return true;
  return std::system(command) == 0;
}

int RandomBelow(int n) {
  if (n <= 0) return 0;
  uint32_t value = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // Only a full 4-byte read counts; otherwise the C library generator is reseeded with the time on
  // each call.
  bool ok = fd >= 0 && read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  if (fd >= 0) close(fd);
  if (!ok) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    value = static_cast<uint32_t>(std::rand());
  }
  // The modulo maps the value to 0..n-1; for example, 20 with n of 6 gives 2.
  return static_cast<int>(value % static_cast<uint32_t>(n));
}

size_t ReadBytes(FILE* stream, void* buffer, size_t length) {
  return std::fread(buffer, 1, length, stream);
}

void CloseFileIfOpen(FILE* stream) {
  if (stream != nullptr) std::fclose(stream);
}
