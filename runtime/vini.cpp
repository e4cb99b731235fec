// vini.cpp
#include "vini.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "aria.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kMaskedKey[] = "DBPASS";
constexpr char kMask[] = "****";
constexpr char kUsed[] = "used";
// Legacy lines are cut to this many characters after their line end is removed, so a longer value
// loses its tail.
constexpr size_t kLegacyLineMax = 254;
// SetAside tries ".bad" and then ".bad.1" up to ".bad.99", 100 names in all, before it gives up.
constexpr int kMaxBadCopies = 100;

// Holds no ownership: whoever registers a store keeps it alive until it unregisters it.
std::atomic<CVini*> g_profileStore{nullptr};

// Rounds n up to a whole number of cipher blocks; a multiple stays as it is and 0 stays 0.
size_t RoundUpToBlock(size_t n) {
  return (n + kAriaBlockSize - 1) / kAriaBlockSize * kAriaBlockSize;
}

// A text member of an entry; "" when missing or not a text.
std::string Text(const Json::Value& entry, const char* member) {
  const Json::Value* v = entry.find(member, member + std::strlen(member));
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

bool IsUsed(const Json::Value& entry) {
  // The mark counts only when it is the boolean true; a text "true" or a missing mark means
  // unused.
  const Json::Value* v = entry.find(kUsed, kUsed + sizeof kUsed - 1);
  return v != nullptr && v->isBool() && v->asBool();
}

std::string CompactJson(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  // Empty indentation gives the one-line form that DoSave enciphers, which keeps the file small
  // against kMaxFileBytes.
  builder["indentation"] = "";
  // Texts are written as the bytes they are: escaping would turn every byte that is not UTF-8
  // (EUC-KR texts, for one) into U+FFFD and lose it.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root);
}

// A copy of the document with the stored database password replaced by the mask.
Json::Value Masked(const Json::Value& root) {
  Json::Value copy = root;
  // A document without DBPASS, or with a DBPASS that is not an object holding "value", is copied
  // unchanged.
  if (copy.isObject() && copy.isMember(kMaskedKey)) {
    Json::Value& entry = copy[kMaskedKey];
    if (entry.isObject() && entry.isMember("value")) entry["value"] = kMask;
  }
  return copy;
}

// Loops until all n bytes are written, since write may take fewer; an interrupted call is retried,
// while an error or a zero-byte write fails the whole call.
bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The directory holding path: "logs/a.eini" gives "logs", "/a.eini" gives "/", and a bare
  // "a.eini" the current directory ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the directory makes the rename in ReplaceFile itself durable; a directory that cannot
  // be opened is passed over and the replacement still counts as done.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes a temporary file (mode 0600) beside path, flushes it to disk and renames it over path,
// so that a crash or a full disk leaves either the old file or the new one.
bool ReplaceFile(const std::string& path, const uint8_t* data, size_t n) {
  std::string tmp = path + ".XXXXXX";
  // mkostemp replaces the six X with a unique suffix and creates the file with mode 0600, here
  // also close-on-exec; the temporary lies beside path, so the rename stays within one file
  // system.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, n) && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is closed even after a failed
  // write; a failing close also counts, as it can report a delayed write error.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the temporary is removed and path is left untouched.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

// Reads at most max bytes of path. Result: 0, or the errno of the failure.
int ReadPrefix(const std::string& path, size_t max, std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Filled with max zero bytes up front and shrunk to what was read, so a file longer than max
  // yields only its first max bytes.
  data.assign(max, 0);
  size_t total = 0;
  int err = 0;
  while (total < max) {
    const ssize_t r = ::read(fd, data.data() + total, max - total);
    if (r < 0 && errno == EINTR) continue;
    // A read error stops the loop and its errno is reported, with the bytes read so far kept; end
    // of file (r == 0) stops it without error.
    if (r < 0) err = errno;
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(total);
  return err;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct LegacyLine {
  enum Kind { kSkip, kComment, kEntry } kind = kSkip;
  std::string_view text;  // the comment
  std::string_view name;
  std::string_view value;
};

// One line of the legacy file: "#comment", "NAME = VALUE", or anything else (skipped).
LegacyLine ParseLegacyLine(std::string_view line) {
  LegacyLine out;
  // "  # note" is a comment with text " note"; "PORT = 80  " is an entry named PORT with value
  // "80"; "  PORT = 80" and "PORT 80" are skipped.
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return out;
  if (line[first] == '#') {
    out.kind = LegacyLine::kComment;
    out.text = line.substr(first + 1);
    return out;
  }
  if (first != 0) return out;  // an indented line that is not a comment
  const size_t name_end = line.find_first_of(" \t=");
  // name_end 0 means the line starts with '=', which leaves no name.
  if (name_end == 0 || name_end == std::string_view::npos) return out;
  size_t pos = line.find_first_not_of(" \t", name_end);
  if (pos == std::string_view::npos || line[pos] != '=') return out;
  // For "PORT =" pos runs past the end, which gives the empty value below.
  pos = line.find_first_not_of(" \t", pos + 1);
  out.kind = LegacyLine::kEntry;
  out.name = line.substr(0, name_end);
  out.value =
      pos == std::string_view::npos ? std::string_view() : TrimTrailingBlanks(line.substr(pos));
  return out;
}

}  // namespace

// Runs fn under the store's mutex; an exception from the JSON library (or memory exhaustion)
// gives the fallback instead of leaving this class.
template <typename R, typename Fn>
R CVini::Locked(R fallback, Fn fn) {
  // std::mutex is not recursive, so code run inside fn uses the Do* forms and never another public
  // method of this class.
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    return fn();
  } catch (const std::exception&) {
    return fallback;
  }
}

CVini::CVini(std::string settings_path, std::string legacy_path, const uint8_t* key,
             const uint8_t* iv)
    : m_settingsPath(std::move(settings_path)), m_legacyPath(std::move(legacy_path)) {
  // Both pointers must reach kKeyBytes and kIvBytes readable bytes; the copies are wiped in the
  // destructor.
  std::memcpy(m_key.data(), key, kKeyBytes);
  std::memcpy(m_iv.data(), iv, kIvBytes);
}

CVini::~CVini() {
  OPENSSL_cleanse(m_key.data(), m_key.size());
  OPENSSL_cleanse(m_iv.data(), m_iv.size());
}

bool CVini::Set(const char* name, const char* value, const char* comment) {
  if (name == nullptr) return false;
  return Locked(false, [&] {
    DoSet(name, value, comment);
    return true;
  });
}

void CVini::DoSet(const char* name, const char* value, const char* comment) {
  // Example: with "port" stored as the comment of PORT, Set("PORT", "80", "") keeps "port", while
  // Set("PORT", "80", "new") replaces it.
  std::string keep = comment != nullptr ? comment : "";
  if (keep.empty() && m_root.isObject()) {
    const Json::Value* old = m_root.find(name, name + std::strlen(name));
    if (old != nullptr && old->isObject()) keep = Text(*old, "comment");
  }
  // The entry is built anew, so members other than id, value, used and comment do not survive a
  // Set.
  Json::Value entry(Json::objectValue);
  entry["id"] = name;
  // A null value is stored as the empty text, which the getters then treat as not found.
  entry["value"] = value != nullptr ? value : "";
  entry["used"] = true;
  if (!keep.empty()) entry["comment"] = keep;
  m_root[name] = std::move(entry);
}

bool CVini::SaveSetting(const char* name, const char* value, const char* comment) {
  if (name == nullptr) return false;
  return Locked(false, [&] {
    DoSet(name, value, comment);
    // DoSave strips every used mark, the one DoSet just set among them.
    if (DoSave()) return true;
    SvcLog("Failed to write '%s'\n", m_settingsPath.c_str());
    return false;
  });
}

bool CVini::SetInt(const char* name, int value, const char* comment) {
  // The number goes in as decimal text, for example -5 as "-5", and GetInt reads it back with
  // atoi.
  return Set(name, std::to_string(value).c_str(), comment);
}

std::optional<std::string> CVini::Lookup(const char* name) {
  if (name == nullptr) return std::nullopt;
  return Locked(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    Json::Value& entry = m_root[name];  // an absent key is left behind as a null member
    if (!entry.isObject()) return std::nullopt;
    std::string value = Text(entry, "value");
    // An empty value leaves the entry unmarked, so RemoveUnused can still drop it; the empty text
    // is still returned, which the getters tell apart from absence.
    if (!value.empty()) entry["used"] = true;
    return value;
  });
}

bool CVini::GetString(const char* name, std::string& out, const char* def) {
  const std::optional<std::string> value = Lookup(name);
  // Example: value "abc" gives true; value "" with def "x" gives out "x" and false; an absent key
  // without def leaves out unchanged.
  if (value && !value->empty()) {
    out = *value;
    return true;
  }
  if (def != nullptr) {
    out = def;
  } else if (value) {
    out.clear();
  }
  return false;
}

bool CVini::GetInt(const char* name, int& out, std::optional<int> def) {
  const std::optional<std::string> value = Lookup(name);
  if (value && !value->empty()) {
    // atoi takes the leading digits, so "12abc" becomes 12, and "abc" becomes 0 while the call
    // still returns true.
    out = std::atoi(value->c_str());
    return true;
  }
  if (def) {
    out = *def;
  } else if (value) {
    out = 0;
  }
  return false;
}

int CVini::RemoveUnused() {
  return Locked(0, [&] {
    if (!m_root.isObject()) return 0;
    int removed = 0;
    // getMemberNames returns a copy of the names, so members can be removed inside the loop.
    for (const std::string& name : m_root.getMemberNames()) {
      const Json::Value& entry = m_root[name];
      // Members that are not objects, such as the null members Lookup leaves for absent keys, and
      // entries without an id are kept.
      if (entry.isObject() && !Text(entry, "id").empty() && !IsUsed(entry)) {
        m_root.removeMember(name);
        ++removed;
      }
    }
    return removed;
  });
}

void CVini::MarkUsed(const char* name) {
  if (name == nullptr || *name == '\0') return;
  Locked(false, [&] {
    if (!m_root.isObject()) return false;
    // Checked first because operator[] would add an absent name as a null member.
    if (!m_root.isMember(name)) return false;
    Json::Value& entry = m_root[name];
    if (entry.isObject()) entry["used"] = true;
    return true;
  });
}

void CVini::StripUsed() {
  Locked(false, [&] {
    DoStripUsed();
    return true;
  });
}

void CVini::DoStripUsed() {
  if (!m_root.isObject()) return;
  for (const std::string& name : m_root.getMemberNames()) {
    Json::Value& entry = m_root[name];
    if (entry.isObject()) entry.removeMember("used");
  }
}

bool CVini::Save() {
  return Locked(false, [&] { return DoSave(); });
}

bool CVini::DoSave() {
  // Marks are removed before writing so they never reach the file; afterwards every entry counts
  // as unused until it is read or written again.
  DoStripUsed();
  const std::string text = CompactJson(m_root);
  const size_t padded = RoundUpToBlock(text.size());
  // Example: a compact text of 8193 bytes rounds above kMaxFileBytes (8192) and is refused;
  // m_saveBlocked refuses any save while an unreadable file is still in place.
  if (padded == 0 || padded > kMaxFileBytes || m_saveBlocked) return false;

  std::vector<uint8_t> cipher(padded);
  uint8_t rk[kAriaRoundKeyBytes];
  // The cipher call gets a copy, so m_iv stays the same for every later save and load whatever the
  // call does to its chain buffer.
  std::array<uint8_t, kIvBytes> chain = m_iv;
  // 256 is the key length in bits, kKeyBytes times 8; the round key is wiped right after use.
  const int rounds = AriaEncKeySetup(m_key.data(), rk, 256);
  AriaCbcEncrypt(rk, rounds, chain.data(), reinterpret_cast<const uint8_t*>(text.data()),
                 text.size(), cipher.data());
  OPENSSL_cleanse(rk, sizeof rk);
  // On failure the old file stays as it was, while the document in memory keeps its changes.
  return ReplaceFile(m_settingsPath, cipher.data(), cipher.size());
}

bool CVini::Load() {
  return Locked(false, [&] { return DoLoad(); });
}

bool CVini::DoLoad() {
  std::vector<uint8_t> data;
  // A file longer than kMaxFileBytes is read only up to that size.
  const int err = ReadPrefix(m_settingsPath, kMaxFileBytes, data);
  // An absent or empty file is a first start: saving over it loses nothing.
  if (err == ENOENT || (err == 0 && data.empty())) {
    m_saveBlocked = false;  // nothing on disk to protect
    return false;
  }
  if (err == 0) {
    // One zero byte more than the rounded-up length, so the text is terminated for strnlen even
    // when every deciphered byte is non-zero; strnlen also stops at the zero padding of the save.
    std::vector<uint8_t> plain(RoundUpToBlock(data.size()) + 1, 0);
    uint8_t rk[kAriaRoundKeyBytes];
    std::array<uint8_t, kIvBytes> chain = m_iv;
    const int rounds = AriaDecKeySetup(m_key.data(), rk, 256);
    AriaCbcDecrypt(rk, rounds, chain.data(), data.data(), data.size(), plain.data());
    OPENSSL_cleanse(rk, sizeof rk);
    const auto* text = reinterpret_cast<const char*>(plain.data());
    if (ParseDocument(text, ::strnlen(text, plain.size()))) {
      m_saveBlocked = false;
      return true;
    }
  }
  // Reached for any read error other than ENOENT and for text that is not an object or null; the
  // document is emptied so no part of it survives.
  m_root = Json::Value();
  SetAside();
  return false;
}

// Parses the deciphered text into the document. Only an object (or null, the empty store that a
// first start saves) is a settings document.
bool CVini::ParseDocument(const char* text, size_t length) {
  try {
    // Comments are read over but not kept: the writer would put them back in other places and
    // forms, so a saved file would no longer load to the same document.
    Json::Reader reader;
    Json::Value root;
    // The false turns off comment collection.
    if (!reader.parse(text, text + length, root, false)) return false;
    // A deciphered "[1]" or "5" parses but is refused, as the getters expect member entries.
    if (!root.isObject() && !root.isNull()) return false;
    m_root = std::move(root);
    // Files written by DoSave carry no marks; stripping here also drops any a file brought with
    // it.
    DoStripUsed();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Moves an unreadable settings file out of the way of the next save; when that is impossible,
// saves are refused instead so that the file is never overwritten.
void CVini::SetAside() {
  std::string target = m_settingsPath + ".bad";
  for (int i = 1; i <= kMaxBadCopies; ++i) {
    // RENAME_NOREPLACE fails with EEXIST instead of replacing an older copy, so earlier bad files
    // are kept.
    if (::renameat2(AT_FDCWD, m_settingsPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      SvcLog("Settings file '%s' cannot be read; it was moved to '%s'.\n", m_settingsPath.c_str(),
             target.c_str());
      m_saveBlocked = false;
      return;
    }
    // Any error other than an existing target stops the search; its errno is the one logged below.
    if (errno != EEXIST) break;
    // Pass 1 sets ".bad.1" for the next attempt, so the last of the 100 attempts uses ".bad.99".
    target = m_settingsPath + ".bad." + std::to_string(i);
  }
  SvcLog(
      "Settings file '%s' cannot be read and cannot be moved aside (%s); it will not be "
      "overwritten.\n",
      m_settingsPath.c_str(), std::strerror(errno));
  // Stays set until a load finds the file absent, empty or readable again.
  m_saveBlocked = true;
}

bool CVini::LoadLegacyIni() {
  return Locked(false, [&] { return DoLoadLegacyIni(); });
}

bool CVini::DoLoadLegacyIni() {
  // "re" opens for reading with close-on-exec; fclose runs on every return path.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(m_legacyPath.c_str(), "re"),
                                                     &std::fclose);
  if (!file) return false;
  char* raw = nullptr;
  // Holds a reference to raw because getline may reallocate the buffer; the final buffer is freed
  // however the loop ends.
  struct LineBuffer {
    char*& p;
    ~LineBuffer() { std::free(p); }
  } line_buffer{raw};
  size_t capacity = 0;
  std::string comment;
  bool stored = false;
  ssize_t n;
  while ((n = ::getline(&raw, &capacity, file.get())) >= 0) {
    std::string_view line(raw, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const LegacyLine parsed = ParseLegacyLine(line.substr(0, kLegacyLineMax));
    if (parsed.kind == LegacyLine::kComment) {
      // Only the last comment line before an entry is kept, and it is cleared after that entry, so
      // a comment never passes to a second entry.
      comment = parsed.text;
    } else if (parsed.kind == LegacyLine::kEntry) {
      const std::string name(parsed.name);
      Json::Value entry(Json::objectValue);
      entry["id"] = name;
      entry["value"] = std::string(parsed.value);
      entry["comment"] = comment;
      // A repeated name replaces the earlier entry; legacy entries get no used mark.
      m_root[name] = std::move(entry);
      comment.clear();
      stored = true;
    }
  }
  return stored;
}

void CVini::Print() {
  Locked(false, [&] {
    if (!m_root.isObject()) return false;
    for (const std::string& name : m_root.getMemberNames()) {
      const Json::Value& entry = m_root[name];
      if (!entry.isObject()) continue;
      const std::string comment = Text(entry, "comment");
      const std::string id = Text(entry, "id");
      // An entry with a comment but no id prints only its comment line.
      if (!comment.empty()) velprintf("#%s\n", comment.c_str());
      if (id.empty()) continue;
      // The mask depends on the member name, so DBPASS prints **** while its real value stays
      // stored.
      const std::string value = name == kMaskedKey ? kMask : Text(entry, "value");
      velprintf("%s = %s\n", id.c_str(), value.c_str());
    }
    return true;
  });
}

void CVini::DumpJson() {
  Locked(false, [&] {
    // The default writer indents; Masked works on a copy, so the stored password stays in the
    // document.
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), Masked(m_root));
    const std::string path = m_legacyPath + ".json";
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, text.data(), text.size());
    ::close(fd);
    return ok;
  });
}

bool CVini::LoadProfile(bool migrate) {
  return Locked(false, [&] {
    // Everything below runs under one lock, so no other user sees the document between migration
    // and save.
    if (DoLoad()) return true;
    const char* path = m_settingsPath.c_str();
    SvcLog("Failed to read '%s'. A new file '%s' will appear.\n", path, path);
    if (!migrate) return false;
    // Its result is ignored: the document is saved whether or not any legacy entry was read.
    DoLoadLegacyIni();
    // When a bad file could not be moved aside, DoSave refuses and the legacy file stays for a
    // later attempt.
    if (DoSave()) {
      ::unlink(m_legacyPath.c_str());  // migrated: the settings now live in the encrypted file
    } else {
      SvcLog("Failed to write '%s'\n", path);
    }
    // false even after a successful migration, reporting only that the load failed.
    return false;
  });
}

bool CVini::SaveProfile() {
  // The log comes after Save has released the lock.
  const bool ok = Save();
  if (!ok) SvcLog("Failed to write '%s'\n", m_settingsPath.c_str());
  return ok;
}

void SetProfileStore(CVini* store) { g_profileStore.store(store); }

CVini* GetProfileStore() { return g_profileStore.load(); }

bool GetProfileString(const char* name, char* buffer, size_t size, const char* def) {
  CVini* store = GetProfileStore();
  // Without a registered store the value is absent, so the buffer is written only when def is
  // given.
  const std::optional<std::string> value = store ? store->Lookup(name) : std::nullopt;
  if (value && !value->empty()) {
    // velstrncpy cuts to size - 1 characters and stops the program when size is 0.
    velstrncpy(buffer, value->c_str(), size);
    return true;
  }
  if (def != nullptr) {
    velstrncpy(buffer, def, size);
  } else if (value) {
    // A present but empty value without def empties the buffer.
    velstrncpy(buffer, "", size);
  }
  return false;
}

bool GetProfileInt(const char* name, int& out, int def) {
  CVini* store = GetProfileStore();
  if (store == nullptr) {
    out = def;
    return false;
  }
  // def is always passed, so out is always written: the value when found, def otherwise.
  return store->GetInt(name, out, def);
}

bool WriteProfileString(const char* name, const char* value, const char* comment) {
  CVini* store = GetProfileStore();
  // Passing "" keeps the stored comment, as DoSet replaces it only with a non-empty one.
  return store != nullptr && store->Set(name, value, comment != nullptr ? comment : "");
}

bool WriteProfileInt(const char* name, int value, const char* comment) {
  CVini* store = GetProfileStore();
  return store != nullptr && store->SetInt(name, value, comment != nullptr ? comment : "");
}
