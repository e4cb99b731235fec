// The key file reader: accepted forms, refusals, and messages that never carry a value.
#include "keyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil/hextext.h"

namespace {

using testutil::HexOf;

using Values = std::map<std::string, std::string>;

// Returns 2 × bytes hex characters, so 32 bytes give the 64 digits a key needs and 16 bytes the 32
// digits of an IV.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(bytes));
  return HexOf(raw.data(), raw.size());
}

// Each random byte picks one of the 62 letters and digits by remainder; sizeof kChars - 1 leaves
// out the terminating NUL. No '=', '#' or line break can appear, so every rendered line stays
// NAME=VALUE.
std::string RandomText(size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), static_cast<int>(n));
  std::string s;
  for (unsigned char b : raw) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// Each length sits inside what the reader accepts: 17 for LINK_BANNER, 15 for LINK_VERSION, and 12
// and 31 within the 1-to-31 range of MANAGER_ID and MANAGER_PASSWORD. LINK_HELLO starts with
// "hi=", so its value holds a second '='. Fresh values on each call keep ExpectNoValueIn from
// matching fixed message text.
Values RandomValues() {
  return {{"SETTINGS_KEY", RandomHex(32)}, {"SETTINGS_IV", RandomHex(16)},
          {"LINK_KEY", RandomHex(32)},     {"LINK_HELLO", "hi=" + RandomText(20)},
          {"LINK_BANNER", RandomText(17)}, {"LINK_VERSION", RandomText(15)},
          {"MANAGER_ID", RandomText(12)},  {"MANAGER_PASSWORD", RandomText(31)},
          {"DBPASS_KEY", RandomText(5)},   {"DBPASS_DEFAULT_KEY", RandomText(31)}};
}

std::string Render(const Values& values) {
  std::string text = "# deployment secrets\n\n";
  for (const auto& [name, value] : values) text += name + "=" + value + "\n";
  return text;
}

// A wiped object holds all-zero bytes in the three binary fields and empty strings in the seven
// text fields. This is checked after Wipe and after every refused Load.
void ExpectWiped(const CKeyFile& keys) {
  EXPECT_EQ(std::string(64, '0'), HexOf(keys.SettingsKey(), 32));
  EXPECT_EQ(std::string(32, '0'), HexOf(keys.SettingsIv(), 16));
  EXPECT_EQ(std::string(64, '0'), HexOf(keys.LinkKey(), 32));
  for (const std::string* s :
       {&keys.LinkHello(), &keys.LinkBanner(), &keys.LinkVersion(), &keys.ManagerId(),
        &keys.ManagerPassword(), &keys.DbpassKey(), &keys.DbpassDefaultKey()}) {
    EXPECT_TRUE(s->empty());
  }
}

void ExpectNoValueIn(const std::string& message, const Values& values) {
  for (const auto& [name, value] : values) {
    // Short strings could turn up in a message by chance. Every random value is at least 5
    // characters, so only values emptied by a case are skipped.
    if (value.size() >= 4) {
      EXPECT_EQ(std::string::npos, message.find(value)) << name;
    }
  }
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl must be a writable array, and its new
    // contents become dir_.
    char tmpl[] = "/tmp/keyfile_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/agent.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Removing first lets a file left read-only by an earlier 0400 write be replaced. The temporary
  // stream is flushed and closed at the end of its statement, before chmod sets the mode under
  // test.
  void Write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::remove(path_);
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(0, chmod(path_.c_str(), mode));
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeyFileTest, ReadsEveryValue) {
  Values v = RandomValues();
  // Upper-case hex, a CRLF line end, comments, blank lines and unknown names are all fine.
  for (char& c : v["LINK_KEY"]) c = static_cast<char>(std::toupper(c));
  // The appended lines check that a trailing comment and an unknown name are ignored rather than
  // refused.
  std::string text = Render(v) + "# trailing comment\nFUTURE_NAME=whatever\n";
  // The '\r' goes just before the newline ending the LINK_BANNER line, so the banner must still
  // read back as exactly its 17 characters.
  text.insert(text.find('\n', text.find("LINK_BANNER")), "\r");
  // Owner-read-only 0400 is accepted; only group or other bits are refused.
  Write(text, 0400);

  CKeyFile keys;
  ASSERT_TRUE(keys.Load(path_.c_str())) << keys.Error();
  EXPECT_EQ(v["SETTINGS_KEY"], HexOf(keys.SettingsKey(), CKeyFile::kKeyBytes));
  EXPECT_EQ(v["SETTINGS_IV"], HexOf(keys.SettingsIv(), CKeyFile::kIvBytes));
  std::string link_key = v["LINK_KEY"];
  for (char& c : link_key) c = static_cast<char>(std::tolower(c));
  // The file held upper-case digits, while the loaded bytes are compared through HexOf, so the
  // expected text is lowered first.
  EXPECT_EQ(link_key, HexOf(keys.LinkKey(), CKeyFile::kKeyBytes));
  EXPECT_EQ(v["LINK_HELLO"], keys.LinkHello());  // split at the first '=' only
  EXPECT_EQ(v["LINK_BANNER"], keys.LinkBanner());
  EXPECT_EQ(v["LINK_VERSION"], keys.LinkVersion());
  EXPECT_EQ(v["MANAGER_ID"], keys.ManagerId());
  EXPECT_EQ(v["MANAGER_PASSWORD"], keys.ManagerPassword());
  EXPECT_EQ(v["DBPASS_KEY"], keys.DbpassKey());
  EXPECT_EQ(v["DBPASS_DEFAULT_KEY"], keys.DbpassDefaultKey());

  keys.Wipe();
  ExpectWiped(keys);
}

// Each group wipe clears its own values and leaves every other one as it was.
TEST_F(KeyFileTest, GroupWipesClearOnlyTheirValues) {
  // The same file serves every case, so any difference between cases comes only from the wipe
  // called.
  const Values v = RandomValues();
  Write(Render(v));
  struct Case {
    const char* group;
    void (CKeyFile::*wipe)();
    std::set<std::string> cleared;
  } cases[] = {
      {"settings", &CKeyFile::WipeSettingsKey, {"SETTINGS_KEY", "SETTINGS_IV"}},
      {"link cipher", &CKeyFile::WipeLinkCipher, {"LINK_KEY", "LINK_BANNER"}},
      {"password keys", &CKeyFile::WipeDbpassKeys, {"DBPASS_KEY", "DBPASS_DEFAULT_KEY"}},
  };
  // A fresh object per case keeps one case's wipe from hiding what the next leaves behind.
  for (const Case& c : cases) {
    CKeyFile keys;
    ASSERT_TRUE(keys.Load(path_.c_str())) << keys.Error();
    (keys.*c.wipe)();
    // All ten values are gathered as strings, with the binary ones in hex, so a single loop can
    // compare them with v.
    const std::map<std::string, std::string> held = {
        {"SETTINGS_KEY", HexOf(keys.SettingsKey(), CKeyFile::kKeyBytes)},
        {"SETTINGS_IV", HexOf(keys.SettingsIv(), CKeyFile::kIvBytes)},
        {"LINK_KEY", HexOf(keys.LinkKey(), CKeyFile::kKeyBytes)},
        {"LINK_HELLO", keys.LinkHello()},
        {"LINK_BANNER", keys.LinkBanner()},
        {"LINK_VERSION", keys.LinkVersion()},
        {"MANAGER_ID", keys.ManagerId()},
        {"MANAGER_PASSWORD", keys.ManagerPassword()},
        {"DBPASS_KEY", keys.DbpassKey()},
        {"DBPASS_DEFAULT_KEY", keys.DbpassDefaultKey()},
    };
    for (const auto& [name, value] : held) {
      if (c.cleared.count(name) == 0) {
        EXPECT_EQ(value, v.at(name)) << c.group << ": " << name;
      } else {
        // find_first_not_of gives npos both for an empty string and for all-'0' hex, so cleared
        // text and cleared key bytes both pass. LINK_HELLO is expected to survive WipeLinkCipher
        // even though LINK_BANNER does not.
        EXPECT_EQ(value.find_first_not_of('0'), std::string::npos) << c.group << ": " << name;
      }
    }
  }
}

struct BadCase {
  const char* what;
  std::function<void(Values&, std::string& text)> spoil;  // edits values, then the rendered text
  mode_t mode;
  const char* expected;
};

void Set(Values& v, const char* name, std::string value) { v[name] = std::move(value); }

// expected is a fragment matched with find. Case notes: 'g' at index 7 keeps SETTINGS_KEY at 64
// characters, so only the digit check fails; 62 digits are 31 bytes; the mode cases leave the
// values intact, so permission bits are the only fault: 0640 group read, 0604 other read, 0610
// group execute.
const BadCase kBadCases[] = {
    {"missing value", [](Values& v, std::string&) { v.erase("SETTINGS_IV"); }, 0600,
     "SETTINGS_IV is missing"},
    {"empty text", [](Values& v, std::string&) { Set(v, "LINK_HELLO", ""); }, 0600,
     "LINK_HELLO must be at least 1 character"},
    {"bad hex digit", [](Values& v, std::string&) { v["SETTINGS_KEY"][7] = 'g'; }, 0600,
     "SETTINGS_KEY must be 64 hex digits"},
    {"short key", [](Values& v, std::string&) { v["LINK_KEY"].resize(62); }, 0600,
     "LINK_KEY must be 64 hex digits"},
    {"long iv", [](Values& v, std::string&) { v["SETTINGS_IV"] += "ab"; }, 0600,
     "SETTINGS_IV must be 32 hex digits"},
    {"banner 16", [](Values& v, std::string&) { v["LINK_BANNER"].resize(16); }, 0600,
     "LINK_BANNER must be exactly 17 characters"},
    {"banner 18", [](Values& v, std::string&) { v["LINK_BANNER"] += "x"; }, 0600,
     "LINK_BANNER must be exactly 17 characters"},
    {"version 14", [](Values& v, std::string&) { v["LINK_VERSION"].resize(14); }, 0600,
     "LINK_VERSION must be exactly 15 characters"},
    {"id 32", [](Values& v, std::string&) { Set(v, "MANAGER_ID", RandomText(32)); }, 0600,
     "MANAGER_ID must be 1 to 31 characters"},
    {"empty password", [](Values& v, std::string&) { Set(v, "MANAGER_PASSWORD", ""); }, 0600,
     "MANAGER_PASSWORD must be 1 to 31 characters"},
    {"line without =", [](Values&, std::string& t) { t += "just some words\n"; }, 0600,
     "line 13 is not of the form NAME=VALUE"},
    {"duplicate", [](Values&, std::string& t) { t += "MANAGER_ID=other\n"; }, 0600,
     "MANAGER_ID is given more than once"},
    {"group readable", [](Values&, std::string&) {}, 0640, "group or other permissions"},
    {"other readable", [](Values&, std::string&) {}, 0604, "group or other permissions"},
    {"group executable", [](Values&, std::string&) {}, 0610, "group or other permissions"},
};

TEST_F(KeyFileTest, RefusesBadFilesWithoutShowingValues) {
  for (const auto& c : kBadCases) {
    SCOPED_TRACE(c.what);
    Values v = RandomValues();
    // before is kept because spoil changes v. The message must carry neither the original values
    // nor the spoiled ones, such as the 32-character MANAGER_ID.
    const Values before = v;
    std::string text;
    c.spoil(v, text);
    Write(Render(v) + text, c.mode);

    CKeyFile keys;
    EXPECT_FALSE(keys.Load(path_.c_str()));
    EXPECT_NE(std::string::npos, keys.Error().find(c.expected)) << keys.Error();
    // Every refusal message names the file path.
    EXPECT_NE(std::string::npos, keys.Error().find(path_)) << keys.Error();
    ExpectNoValueIn(keys.Error(), before);
    ExpectNoValueIn(keys.Error(), v);
    // A refused load must leave nothing loaded.
    ExpectWiped(keys);
  }
}

TEST_F(KeyFileTest, RefusesMissingFile) {
  CKeyFile keys;
  EXPECT_FALSE(keys.Load(path_.c_str()));
  // After "cannot be opened" the message carries the system's text for the failing open.
  EXPECT_NE(std::string::npos, keys.Error().find("cannot be opened: No such file or directory"))
      << keys.Error();
}

TEST_F(KeyFileTest, RefusesSymbolicLink) {
  Write(Render(RandomValues()));
  const std::string link = dir_ + "/link.key";
  // The link points at a valid 0600 file, so the refusal can only come from the link itself.
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  CKeyFile keys;
  EXPECT_FALSE(keys.Load(link.c_str()));
  EXPECT_NE(std::string::npos, keys.Error().find("symbolic link")) << keys.Error();
}

TEST_F(KeyFileTest, RefusesDirectory) {
  ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
  CKeyFile keys;
  EXPECT_FALSE(keys.Load(path_.c_str()));
  EXPECT_NE(std::string::npos, keys.Error().find("not a regular file")) << keys.Error();
}

TEST_F(KeyFileTest, RefusesFileOfAnotherOwner) {
  // Giving a file to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  Write(Render(RandomValues()));
  ASSERT_EQ(0, chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid));
  CKeyFile keys;
  EXPECT_FALSE(keys.Load(path_.c_str()));
  EXPECT_NE(std::string::npos, keys.Error().find("not by the effective user")) << keys.Error();
}

TEST_F(KeyFileTest, FailedReloadWipesEarlierValues) {
  Write(Render(RandomValues()));
  CKeyFile keys;
  ASSERT_TRUE(keys.Load(path_.c_str())) << keys.Error();
  ASSERT_FALSE(keys.ManagerId().empty());
  // 0644 makes the second load fail on permissions. The check is that the values from the first
  // load do not survive that failure.
  ASSERT_EQ(0, chmod(path_.c_str(), 0644));
  EXPECT_FALSE(keys.Load(path_.c_str()));
  ExpectWiped(keys);
}

}  // namespace
