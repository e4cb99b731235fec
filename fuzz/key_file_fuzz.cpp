// Fuzz target for the key file reader (CKeyFile::Load) over a real file of mode 0600.
//
// Input: the file's bytes. What loads must be well formed (key lengths, the banner's and the
// version's exact lengths, credentials of 1 to 31 characters); what fails leaves every value
// wiped and a message that names the file and an entry but holds no byte of the file that a
// name, a number or the fixed words of a message cannot hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "keyfile.h"
#include "velstrncpy.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_dir;
std::string g_path;

void RemoveDir() {
  ::unlink(g_path.c_str());
  ::rmdir(g_dir.c_str());
}

void WriteFile(const uint8_t* data, size_t size) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t r = ::write(fd, data + done, size - done);
    if (r <= 0) abort();
    done += static_cast<size_t>(r);
  }
  ::close(fd);
}

bool Zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

bool Wiped(const CKeyFile& keys) {
  return Zero(keys.SettingsKey(), CKeyFile::kKeyBytes) &&
         Zero(keys.SettingsIv(), CKeyFile::kIvBytes) && Zero(keys.LinkKey(), CKeyFile::kKeyBytes) &&
         keys.LinkHello().empty() && keys.LinkBanner().empty() && keys.LinkVersion().empty() &&
         keys.ManagerId().empty() && keys.ManagerPassword().empty() && keys.DbpassKey().empty() &&
         keys.DbpassDefaultKey().empty();
}

// Letters, digits and the punctuation of the messages; the file's path is taken out first.
bool MessageBytesOnly(std::string text) {
  for (size_t at = text.find(g_path); at != std::string::npos; at = text.find(g_path)) {
    text.erase(at, g_path.size());
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(" _'=:,.-()").find(c) != std::string_view::npos;
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);
  std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  tmpl += "/key_file_fuzz.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  g_path = g_dir + "/agent.key";
  atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(data, size);
  CKeyFile keys;
  if (keys.Load(g_path.c_str())) {
    Check(keys.LinkBanner().size() == 17 && keys.LinkVersion().size() == 15);
    for (const std::string* text :
         {&keys.LinkHello(), &keys.DbpassKey(), &keys.DbpassDefaultKey()}) {
      Check(!text->empty());
    }
    for (const std::string* text : {&keys.ManagerId(), &keys.ManagerPassword()}) {
      Check(!text->empty() && text->size() <= 31);
    }
    keys.Wipe();
    Check(Wiped(keys));
  } else {
    Check(Wiped(keys) && !keys.Error().empty() && MessageBytesOnly(keys.Error()));
  }
  return 0;
}
