// keyfile.cpp
#include "keyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A key file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

enum class Form { kHex, kExactLength, kLengthRange };

// One table row per known name: ParseLines fills value and seen, and StoreEntries then checks and
// copies the value into the one destination that matches its form.
struct Entry {
  const char* name;
  Form form;
  size_t min;  // bytes after decoding for kHex, characters otherwise
  size_t max;
  uint8_t* bytes;     // destination of a kHex value
  std::string* text;  // destination of a text value
  std::string_view value = {};
  bool seen = false;
};

// Closes the descriptor when the read is over, on every road.
struct Fd {
  // Closes the descriptor when it leaves scope, so each early return in ReadChecked closes the
  // file too.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// OPENSSL_cleanse zeroes the bytes in a way the compiler may not remove, and only then is the
// string emptied.
void WipeString(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(std::string_view hex, uint8_t* out, size_t bytes) {
  // The length must match exactly: 32 key bytes need 64 digits, so a "0x" prefix or trailing
  // blanks fail here.
  if (hex.size() != 2 * bytes) return false;
  for (size_t i = 0; i < bytes; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte, high digit first: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string FormText(const Entry& e) {
  char text[64];
  switch (e.form) {
    case Form::kHex:
      std::snprintf(text, sizeof text, "%zu hex digits", 2 * e.min);
      break;
    case Form::kExactLength:
      std::snprintf(text, sizeof text, "exactly %zu characters", e.min);
      break;
    case Form::kLengthRange:
      // SIZE_MAX stands for no upper bound; with min 1 the text reads "at least 1 character".
      if (e.max == SIZE_MAX) {
        std::snprintf(text, sizeof text, "at least %zu character%s", e.min, e.min == 1 ? "" : "s");
      } else {
        std::snprintf(text, sizeof text, "%zu to %zu characters", e.min, e.max);
      }
      break;
  }
  return text;
}

// Stores a present value into its destination; false when its form is wrong.
bool StoreValue(Entry& e) {
  if (e.form == Form::kHex) return DecodeHex(e.value, e.bytes, e.min);
  const size_t n = e.value.size();
  // A text value must lie within min..max characters and hold no NUL byte; an empty value fails
  // even the lowest minimum of 1.
  if (n < e.min || n > e.max || e.value.find('\0') != std::string_view::npos) return false;
  e.text->assign(e.value.data(), n);
  return true;
}

// Reads the whole file after checking what it is and who may read it; "" on success, otherwise
// the reason.
std::string ReadChecked(const char* path, std::string& content) {
  // O_NOFOLLOW makes a symbolic link as the final path part fail with ELOOP; O_NONBLOCK lets the
  // open of a FIFO return at once, and the S_ISREG check then refuses it.
  Fd f{::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ELOOP) return "it is a symbolic link";
    return std::string("it cannot be opened: ") + std::strerror(errno);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::string("it cannot be examined: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "it is owned by user id " + std::to_string(st.st_uid) +
           ", not by the effective user id " + std::to_string(::geteuid());
  }
  // The mask 077 picks the group and other bits: mode 0640 is refused as "mode 640".
  if ((st.st_mode & 077) != 0) {
    char text[128];
    std::snprintf(
        text, sizeof text,
        "it has group or other permissions (mode %03o); only its owner may have any (chmod 600)",
        static_cast<unsigned>(st.st_mode & 0777));
    return text;
  }
  // Room for one byte beyond the limit: a 65537-byte file fills it, total exceeds kMaxFileBytes
  // and the file is refused, while one of exactly 65536 bytes passes.
  content.assign(kMaxFileBytes + 1, '\0');
  size_t total = 0;
  while (total < content.size()) {
    const ssize_t n = ::read(f.fd, content.data() + total, content.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("it cannot be read: ") + std::strerror(errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  content.resize(total);
  if (total > kMaxFileBytes) return "it is too large to be a key file";
  return "";
}

// Splits the text into NAME=VALUE lines and records the known names; "" or the reason.
std::string ParseLines(std::string_view content, std::vector<Entry>& table) {
  int line_no = 0;
  while (!content.empty()) {
    ++line_no;
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const size_t eq = line.find('=');
    // A line with no '=' or with an empty name stops parsing; a line with an unknown name is
    // skipped.
    if (eq == std::string_view::npos || eq == 0) {
      return "line " + std::to_string(line_no) + " is not of the form NAME=VALUE";
    }
    const std::string_view name = line.substr(0, eq);
    for (auto& e : table) {
      if (name != e.name) continue;
      // Duplicates are caught only for known names.
      if (e.seen) return std::string(e.name) + " is given more than once";
      e.seen = true;
      e.value = line.substr(eq + 1);
    }
  }
  return "";
}

// Entries are checked in table order and the first problem is reported, so a missing SETTINGS_KEY
// is named before a malformed LINK_BANNER.
std::string StoreEntries(std::vector<Entry>& table) {
  for (auto& e : table) {
    if (!e.seen) return std::string(e.name) + " is missing";
    if (!StoreValue(e)) return std::string(e.name) + " must be " + FormText(e);
  }
  return "";
}

}  // namespace

CKeyFile::~CKeyFile() { Wipe(); }

bool CKeyFile::Load(const char* path) {
  // Clearing first means a failed reload keeps nothing from the previous load.
  Wipe();
  m_error.clear();
  std::vector<Entry> table = {
      {"SETTINGS_KEY", Form::kHex, kKeyBytes, kKeyBytes, m_settingsKey.data(), nullptr},
      {"SETTINGS_IV", Form::kHex, kIvBytes, kIvBytes, m_settingsIv.data(), nullptr},
      {"LINK_KEY", Form::kHex, kKeyBytes, kKeyBytes, m_linkKey.data(), nullptr},
      {"LINK_HELLO", Form::kLengthRange, 1, SIZE_MAX, nullptr, &m_linkHello},
      {"LINK_BANNER", Form::kExactLength, 17, 17, nullptr, &m_linkBanner},
      {"LINK_VERSION", Form::kExactLength, 15, 15, nullptr, &m_linkVersion},
      {"MANAGER_ID", Form::kLengthRange, 1, 31, nullptr, &m_managerId},
      {"MANAGER_PASSWORD", Form::kLengthRange, 1, 31, nullptr, &m_managerPassword},
      {"DBPASS_KEY", Form::kLengthRange, 1, SIZE_MAX, nullptr, &m_dbpassKey},
      {"DBPASS_DEFAULT_KEY", Form::kLengthRange, 1, SIZE_MAX, nullptr, &m_dbpassDefaultKey},
  };
  std::string content;
  std::string why = ReadChecked(path, content);
  if (why.empty()) why = ParseLines(content, table);
  if (why.empty()) why = StoreEntries(table);
  // The buffer holds every value in clear text and the table's views point into it; it is wiped on
  // success and failure alike, after the values have been copied out.
  WipeString(content);
  // The reason names only the entry and its expected form, never its value.
  if (!why.empty()) return Fail(std::string("key file '") + path + "': " + why);
  return true;
}

bool CKeyFile::Fail(const std::string& why) {
  Wipe();
  m_error = why;
  return false;
}

void CKeyFile::Wipe() {
  WipeSettingsKey();
  WipeLinkCipher();
  WipeDbpassKeys();
  // LINK_BANNER is not in this loop because WipeLinkCipher above empties it.
  for (std::string* s : {&m_linkHello, &m_linkVersion, &m_managerId, &m_managerPassword}) {
    WipeString(*s);
  }
}

void CKeyFile::WipeSettingsKey() {
  OPENSSL_cleanse(m_settingsKey.data(), m_settingsKey.size());
  OPENSSL_cleanse(m_settingsIv.data(), m_settingsIv.size());
}

void CKeyFile::WipeLinkCipher() {
  OPENSSL_cleanse(m_linkKey.data(), m_linkKey.size());
  WipeString(m_linkBanner);
}

void CKeyFile::WipeDbpassKeys() {
  WipeString(m_dbpassKey);
  WipeString(m_dbpassDefaultKey);
}
