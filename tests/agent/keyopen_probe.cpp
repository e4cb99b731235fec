// A probe that the whole-process tests preload into the agent: whenever the program opens a
// file whose name ends in ".key", it appends the core-file limit in force at that moment,
// "core <soft> <hard>\n", to the file that VELMAR_KEYOPEN_PROBE names.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFn = int (*)(const char*, int, ...);

void NoteKeyOpen(const char* path) {
  const char* out = getenv("VELMAR_KEYOPEN_PROBE");
  const size_t n = path != nullptr ? strlen(path) : 0;
  if (out == nullptr || n < 4 || strcmp(path + n - 4, ".key") != 0) return;
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  if (FILE* f = fopen(out, "ae")) {
    fprintf(f, "core %llu %llu\n", static_cast<unsigned long long>(core.rlim_cur),
            static_cast<unsigned long long>(core.rlim_max));
    fclose(f);
  }
}

int Forward(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = static_cast<mode_t>(va_arg(args, int));
  NoteKeyOpen(path);
  auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name));
  return real != nullptr ? real(path, flags, mode) : -1;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = Forward("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = Forward("open64", path, flags, args);
  va_end(args);
  return fd;
}
