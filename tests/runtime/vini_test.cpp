// The settings store: its file checked with the openssl command, the legacy migration, the
// accessors, and the rules that keep settings from being lost.
#include "vini.h"

#include "vlog.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/hextext.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error, so callers such as Logged simply find no match.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the bytes as given, truncating any earlier content. Binary mode keeps zero bytes and
// non-UTF-8 bytes unchanged.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// std::system returns 0 only when the command ran and exited with status 0. Tests that compare the
// store's file with the openssl command skip themselves otherwise.
bool HaveOpensslCli() { return std::system("openssl version >/dev/null 2>&1") == 0; }

class ViniTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so each test gets its own fresh directory. Key and IV
  // are random per test, so no expectation can depend on particular cipher bytes. SetProfileStore
  // points the free accessors (GetProfileInt, WriteProfileString and the rest) at store_. The log
  // directory ends in a slash because the logger joins directory and file name with no separator.
  void SetUp() override {
    char tmpl[] = "/tmp/vini_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    eini_ = dir_ / "agent.eini";
    ini_ = dir_ / "agent.ini";
    RAND_bytes(key_, sizeof key_);
    RAND_bytes(iv_, sizeof iv_);
    store_ = NewStore(key_);
    SetProfileStore(store_.get());
    CreateLogger("vini_test", "svc.log");
    GetLogger()->SetLogDir((dir_.string() + "/").c_str());
  }
  // The store is unregistered first so the free accessors stop using store_ before the fixture
  // destroys it. Removing the directory also discards any .bad copies a test left behind.
  void TearDown() override {
    SetProfileStore(nullptr);
    DestroyLogger();
    fs::remove_all(dir_);
  }

  bool Logged(const std::string& text) {
    return ReadFile(dir_ / "svc.log").find(text) != std::string::npos;
  }

  // Every store in a test shares the same two paths and IV, and only the key varies. That lets a
  // test write a file that a store with another key cannot read.
  std::unique_ptr<CVini> NewStore(const uint8_t* key) {
    return std::make_unique<CVini>(eini_.string(), ini_.string(), key, iv_);
  }

  // Runs the openssl command over a file; its standard output.
  std::string Openssl(const std::string& direction, const fs::path& in) {
    // ARIA-256-CBC with the fixture's key and IV in hex. -nopad is needed because the store pads
    // to 16-byte blocks with zeros itself, so openssl must neither add nor strip padding of its
    // own.
    const std::string cmd = "openssl enc " + direction + " -aria-256-cbc -nopad -K " +
                            testutil::HexOf(key_, sizeof key_) + " -iv " +
                            testutil::HexOf(iv_, sizeof iv_) + " -in " + in.string();
    std::string out;
    // popen in "r" mode captures the command's standard output. If popen fails, the result is
    // simply an empty string.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // pclose returns the command's exit status. A non-zero status fails the test, but the output
      // already read is still returned.
      EXPECT_EQ(0, pclose(p)) << cmd;
    }
    return out;
  }

  // The settings file deciphered by openssl, without its zero padding.
  std::string DecipherWithOpenssl() {
    // Trailing zeros are padding. For example, a 27-byte document saved as 32 bytes loses its last
    // five bytes here.
    std::string text = Openssl("-d", eini_);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  // Writes json, zero-padded to whole blocks, enciphered by openssl as the settings file.
  void EncipherWithOpenssl(std::string json) {
    // Rounds the length up to whole 16-byte blocks: 27 becomes (27+15)/16*16 = 32, 32 stays 32,
    // and "5061" becomes 16.
    json.resize((json.size() + 15) / 16 * 16, '\0');
    // The plain copy is removed right after use so that DirEntries and the .bad checks never see
    // it.
    const fs::path plain = dir_ / "plain";
    WriteFile(plain, json);
    WriteFile(eini_, Openssl("-e", plain));
    fs::remove(plain);
  }

  // Names are sorted so that comparisons do not depend on the order the directory is listed in.
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path eini_;
  fs::path ini_;
  // 32 bytes for the 256-bit key; the IV is one 16-byte block.
  uint8_t key_[32];
  uint8_t iv_[16];
  std::unique_ptr<CVini> store_;
};

TEST_F(ViniTest, SavedFileDeciphersWithOpenssl) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // B is set before A, yet the expected text lists A first, so saved members come out in key
  // order. An empty comment produces no "comment" member.
  store_->Set("B", "x", "about b");
  store_->SetInt("A", 1, "");
  ASSERT_TRUE(store_->Save());
  EXPECT_EQ(R"({"A":{"id":"A","value":"1"},"B":{"comment":"about b","id":"B","value":"x"}})",
            DecipherWithOpenssl());
  // Written through a private temporary file that was renamed into place.
  EXPECT_EQ(std::vector<std::string>{"agent.eini"}, DirEntries());
  // Masking with perms::all drops the set-uid, set-gid and sticky bits, so only the owner
  // read/write bits are compared.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(eini_).permissions() & fs::perms::all);
}

TEST_F(ViniTest, FileEncipheredByOpensslLoads) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // The file here is made entirely by openssl, so a successful load shows the store reads its own
  // format and nothing more.
  EncipherWithOpenssl(R"({"HOSTPORT":{"comment":"port","id":"HOSTPORT","value":"5061"}})");
  ASSERT_TRUE(store_->Load());
  std::string value;
  EXPECT_TRUE(store_->GetString("HOSTPORT", value));
  EXPECT_EQ("5061", value);
}

TEST_F(ViniTest, PadsToWholeBlocksOnly) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // {"A":{"id":"A","value":"..."}} is 27 characters plus the value.
  for (const auto& [value_length, file_size] : {std::pair{5, 32}, std::pair{6, 48}}) {
    // 27 + 5 = 32 fills two blocks exactly with no extra block. 27 + 6 = 33 needs a third block,
    // giving 48.
    const std::string value(static_cast<size_t>(value_length), 'v');
    // A fresh store each pass, so the second pass overwrites the first pass's file.
    CVini store(eini_.string(), ini_.string(), key_, iv_);
    store.Set("A", value.c_str(), "");
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(static_cast<uintmax_t>(file_size), fs::file_size(eini_));
    EXPECT_EQ(R"({"A":{"id":"A","value":")" + value + R"("}})", DecipherWithOpenssl());
  }
}

TEST_F(ViniTest, RefusesOversizeDocumentAndKeepsOldFile) {
  store_->Set("A", "small", "");
  ASSERT_TRUE(store_->Save());
  const std::string before = ReadFile(eini_);
  // 27 + 8181 = 8208 characters: 8208 bytes once padded, one block too many.
  store_->Set("A", std::string(8181, 'v').c_str(), "");
  EXPECT_FALSE(store_->Save());
  // SaveProfile refuses the same document as Save.
  EXPECT_FALSE(store_->SaveProfile());
  EXPECT_TRUE(Logged(" Failed to write '" + eini_.string() + "'\n"));
  // The failed save must leave the earlier file byte for byte.
  EXPECT_EQ(before, ReadFile(eini_));
  // 8192 bytes still fit.
  store_->Set("A", std::string(8165, 'v').c_str(), "");
  EXPECT_TRUE(store_->Save());
  EXPECT_EQ(8192u, fs::file_size(eini_));
  // A separate store confirms that loading accepts a file of the full size.
  CVini again(eini_.string(), ini_.string(), key_, iv_);
  EXPECT_TRUE(again.Load());
}

// A save that the disk cannot take whole (here the file-size limit of a child process stops
// the write) fails and leaves the old file as it was, with no stray copy beside it.
TEST_F(ViniTest, SaveCutShortByTheDiskKeepsTheOldFile) {
  store_->Set("A", "old", "");
  ASSERT_TRUE(store_->Save());
  const std::string before = ReadFile(eini_);
  // 27 + 4000 = 4027 bytes, padded to 4032, well past the 1024-byte limit set in the child.
  store_->Set("A", std::string(4000, 'v').c_str(), "");

  // The file-size limit is set only in a forked child so the test process keeps writing normally.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{1024, 1024};
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child, so Save gets to report failure.
    std::signal(SIGXFSZ, SIG_IGN);
    // The child exits 0 only when the limit was set and the save failed.
    const bool refused = setrlimit(RLIMIT_FSIZE, &limit) == 0 && !store_->Save();
    // _exit skips atexit handlers and stdio flushing, so the child leaves the parent's state
    // alone.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the save past the size limit did not fail";
  EXPECT_EQ(before, ReadFile(eini_));
  EXPECT_EQ((std::vector<std::string>{"agent.eini"}), DirEntries());
  auto loaded = NewStore(key_);
  ASSERT_TRUE(loaded->Load());
  std::string value;
  EXPECT_TRUE(loaded->GetString("A", value));
  EXPECT_EQ("old", value);
}

TEST_F(ViniTest, UnreadableFileIsMovedAsideBeforeAnySave) {
  uint8_t other_key[32];
  RAND_bytes(other_key, sizeof other_key);
  {
    // This store is destroyed at the end of the block, so only its file remains.
    auto foreign = NewStore(other_key);
    foreign->Set("SECRET_SETTING", "keep me", "");
    ASSERT_TRUE(foreign->Save());
  }
  const std::string foreign_bytes = ReadFile(eini_);
  // Set before the load, to show that a failed load resets what was in memory.
  store_->Set("LEFTOVER", "1", "");

  // LoadProfile reports failure, moves the unreadable file to .bad and then saves a fresh store.
  EXPECT_FALSE(store_->LoadProfile(true));
  EXPECT_EQ(foreign_bytes, ReadFile(dir_ / "agent.eini.bad"));
  const std::string path = eini_.string();
  EXPECT_TRUE(Logged(" Settings file '" + path + "' cannot be read; it was moved to '" + path +
                     ".bad'.\n"));
  EXPECT_TRUE(Logged(" Failed to read '" + path + "'. A new file '" + path + "' will appear.\n"));
  std::string value;
  EXPECT_FALSE(store_->GetString("LEFTOVER", value));  // the document was reset
  ASSERT_TRUE(fs::exists(eini_));                      // a fresh store was saved

  // A second damaged file does not replace the first copy.
  WriteFile(eini_, "garbage that is not a settings file");
  // A plain Load moves the file aside, but unlike LoadProfile it does not save a new one.
  EXPECT_FALSE(store_->Load());
  EXPECT_EQ(foreign_bytes, ReadFile(dir_ / "agent.eini.bad"));
  // With .bad taken, the next copy goes to .bad.1 so the first copy survives.
  EXPECT_EQ("garbage that is not a settings file", ReadFile(dir_ / "agent.eini.bad.1"));
  EXPECT_FALSE(fs::exists(eini_));

  // The original key still reads the set-aside copy.
  fs::rename(dir_ / "agent.eini.bad", eini_);
  auto foreign = NewStore(other_key);
  ASSERT_TRUE(foreign->Load());
  EXPECT_TRUE(foreign->GetString("SECRET_SETTING", value));
}

TEST_F(ViniTest, DamagedContentCountsAsFailedLoad) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  store_->Set("A", "1", "");
  ASSERT_TRUE(store_->Save());
  const std::string good = ReadFile(eini_);
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"truncated", [&] { WriteFile(eini_, good.substr(0, 20)); }},
      {"bad json", [&] { EncipherWithOpenssl(R"({"A":{"id":"A","value":"1"})"); }},
      {"array root", [&] { EncipherWithOpenssl(R"([{"id":"A","value":"1"}])"); }},
      {"number root", [&] { EncipherWithOpenssl("5061"); }},
      {"deep nesting", [&] { EncipherWithOpenssl(std::string(3000, '[')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the earlier copy makes each case's file land at .bad itself rather than .bad.1.
    fs::remove(dir_ / "agent.eini.bad");
    c.make();
    const std::string bytes = ReadFile(eini_);
    CVini store(eini_.string(), ini_.string(), key_, iv_);
    // The value set before Load must be gone afterwards, because a failed load resets the
    // document.
    store.Set("B", "2", "");
    EXPECT_FALSE(store.Load());
    EXPECT_EQ(bytes, ReadFile(dir_ / "agent.eini.bad"));
    std::string value;
    EXPECT_FALSE(store.GetString("B", value));
  }
}

// Comments in a settings file are read over and never written back, so what one load and save
// write, the next load and save write again byte for byte.
TEST_F(ViniTest, CommentsAreDroppedAndSavesAreStable) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  const struct {
    const char* what;
    std::string text;
    std::string saved;
  } cases[] = {
      // Line comments of bytes that are not UTF-8, the last one without a line end.
      {"line comments after the root", std::string("{}\n////\xd0/\xa4/////\xd0/\n////\xa4////L"),
       "{}"},
      {"comments around members",
       R"(/* head */{"A": // id next
          {"id":"A","value":"1"} /* after */}
          // tail)",
       R"({"A":{"id":"A","value":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass overwrites the file, so the second case does not see the first case's saves.
    EncipherWithOpenssl(c.text);
    auto first = NewStore(key_);
    ASSERT_TRUE(first->Load());
    ASSERT_TRUE(first->Save());
    EXPECT_EQ(c.saved, DecipherWithOpenssl());
    const std::string once = ReadFile(eini_);
    auto second = NewStore(key_);
    ASSERT_TRUE(second->Load());
    ASSERT_TRUE(second->Save());
    // Comparing the enciphered bytes works only because key and IV stay fixed, so equal plain text
    // gives equal cipher text.
    EXPECT_EQ(once, ReadFile(eini_));
  }
}

TEST_F(ViniTest, EmptyStoreSavedAtFirstStartLoadsAgain) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // With neither file present, LoadProfile reports failure but saves an empty document, which
  // serializes as the JSON literal null.
  EXPECT_FALSE(store_->LoadProfile(true));  // no settings file and no legacy file
  EXPECT_EQ("null", DecipherWithOpenssl());
  auto next = NewStore(key_);
  // A file holding null loads successfully and is not treated as damaged.
  EXPECT_TRUE(next->LoadProfile(true));
  EXPECT_FALSE(fs::exists(dir_ / "agent.eini.bad"));
}

TEST_F(ViniTest, EmptyFileIsNotMovedAside) {
  WriteFile(eini_, "");
  // An empty file fails to load, yet it stays in place rather than being moved aside.
  EXPECT_FALSE(store_->Load());
  EXPECT_EQ(std::vector<std::string>{"agent.eini"}, DirEntries());
}

TEST_F(ViniTest, UnmovableDamagedFileIsNeverOverwritten) {
  WriteFile(eini_, "damaged");
  WriteFile(dir_ / "agent.eini.bad", "older");
  // With .bad and .bad.1 through .bad.99 all taken, the test expects the damaged file to have
  // nowhere to go.
  for (int i = 1; i <= 99; ++i) WriteFile(dir_ / ("agent.eini.bad." + std::to_string(i)), "older");
  EXPECT_FALSE(store_->LoadProfile(true));
  store_->Set("A", "1", "");
  // The save is refused because writing would overwrite the damaged file that could not be moved.
  EXPECT_FALSE(store_->Save());
  EXPECT_TRUE(Logged("cannot be moved aside (File exists); it will not be overwritten.\n"));
  EXPECT_EQ("damaged", ReadFile(eini_));
  EXPECT_EQ("older", ReadFile(dir_ / "agent.eini.bad.99"));
  // Once the file is gone there is nothing left to protect.
  fs::remove(eini_);
  EXPECT_FALSE(store_->Load());
  // Once the damaged file is removed, the save succeeds.
  EXPECT_TRUE(store_->Save());
}

TEST_F(ViniTest, LegacyFileMigratesOnce) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // VELMAR_SOURCE_DIR locates the fixture in the source tree.
  fs::copy_file(fs::path(VELMAR_SOURCE_DIR) / "tests/fixtures/settings/legacy.ini", ini_);
  // Migration counts as a failed LoadProfile because no settings file existed. The legacy file is
  // deleted once the migrated settings are saved.
  EXPECT_FALSE(store_->LoadProfile(true));
  EXPECT_FALSE(fs::exists(ini_));
  EXPECT_EQ(R"({"HOSTPORT":{"comment":"port of the agent","id":"HOSTPORT","value":"5061"}})",
            DecipherWithOpenssl());

  WriteFile(ini_, "HOSTPORT = 1\nOTHER = 2\n");  // a later legacy file is not read again
  auto next = NewStore(key_);
  // With the settings file present, the legacy file is ignored and left in place.
  EXPECT_TRUE(next->LoadProfile(true));
  int port = 0;
  EXPECT_TRUE(next->GetInt("HOSTPORT", port));
  EXPECT_EQ(5061, port);
  std::string other;
  EXPECT_FALSE(next->GetString("OTHER", other));
  EXPECT_TRUE(fs::exists(ini_));
}

TEST_F(ViniTest, LegacyFileIsKeptWhenMigrationCannotBeSaved) {
  // Forty lines of 230 characters cannot fit into 8192 bytes.
  std::string lines;
  // Each entry serializes to over 230 bytes, so 40 entries exceed 9000 bytes, past the 8192-byte
  // limit.
  for (int i = 0; i < 40; ++i)
    lines += "K" + std::to_string(i) + " = " + std::string(230, 'v') + "\n";
  WriteFile(ini_, lines);
  EXPECT_FALSE(store_->LoadProfile(true));
  EXPECT_TRUE(Logged(" Failed to write '" + eini_.string() + "'\n"));
  // A failed migration save keeps the legacy file and writes no settings file.
  EXPECT_TRUE(fs::exists(ini_));
  EXPECT_FALSE(fs::exists(eini_));
}

TEST_F(ViniTest, LegacyLinesFollowTheirRules) {
  const std::string long_value(300, 'L');
  // Covers comments, whitespace, an indented key line, lines without a name or without "=", an
  // empty value, a 300-character value, and a repeated key with a CR LF ending.
  WriteFile(ini_,
            "# first comment\n"
            "NAME=value\n"
            "  #indented comment\n"
            "SPACED   =   two words  \t\n"
            " INDENTED = 1\n"
            "NOEQUALS value\n"
            "=no name\n"
            "\n"
            "EMPTY =\n"
            "LONG = " +
                long_value +
                "\n"
                "NAME = replaced\r\n");
  ASSERT_TRUE(store_->LoadLegacyIni());
  testing::internal::CaptureStdout();
  store_->Print();
  // Entries print in key order, so these expectations hold. The comment before NAME is lost
  // because the repeated NAME replaces both its value and its comment. The indented comment is
  // kept without its leading blanks. INDENTED, NOEQUALS and "=no name" are dropped. SPACED loses
  // its surrounding blanks and tab. LONG keeps 247 characters, so "LONG = " plus the value is 254.
  EXPECT_EQ(
      "EMPTY = \n"
      "LONG = " +
          long_value.substr(0, 254 - 7) +
          "\n"
          "NAME = replaced\n"
          "#indented comment\n"
          "SPACED = two words\n",
      testing::internal::GetCapturedStdout());
}

TEST_F(ViniTest, MissingLegacyFileReadsNothing) { EXPECT_FALSE(store_->LoadLegacyIni()); }

TEST_F(ViniTest, AbsentKeyGivesDefaultAndIsSavedAsNull) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  int value = 0;
  // The read of an absent key returns the default, and it also leaves a null member in the
  // document, as the saved text below shows.
  EXPECT_FALSE(GetProfileInt("NEVER_SET", value, 7));
  EXPECT_EQ(7, value);
  ASSERT_TRUE(store_->Save());
  EXPECT_EQ(R"({"NEVER_SET":null})", DecipherWithOpenssl());
  testing::internal::CaptureStdout();
  store_->Print();
  // A null member is neither printed nor counted by RemoveUnused.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, store_->RemoveUnused());
}

TEST_F(ViniTest, ProfileStringCopiesBoundedAndKeepsBufferForAbsentKey) {
  WriteProfileString("TEXT", "abcdefghij");
  char buffer[8] = "keep";
  // An 8-byte buffer takes seven characters plus the terminating zero, and the call still reports
  // success.
  EXPECT_TRUE(GetProfileString("TEXT", buffer, sizeof buffer));
  EXPECT_STREQ("abcdefg", buffer);

  std::strcpy(buffer, "keep");
  // With no default, an absent key leaves the buffer as it was. With a default, the default is
  // copied in.
  EXPECT_FALSE(GetProfileString("ABSENT", buffer, sizeof buffer));
  EXPECT_STREQ("keep", buffer);
  EXPECT_FALSE(GetProfileString("ABSENT", buffer, sizeof buffer, "dflt"));
  EXPECT_STREQ("dflt", buffer);

  WriteProfileString("EMPTY", "");
  std::strcpy(buffer, "keep");
  // An empty value reports false but still overwrites the buffer with the empty string.
  EXPECT_FALSE(GetProfileString("EMPTY", buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

TEST_F(ViniTest, EmptyValueIsNotMarkedAndIsRemovedUnlessWrittenBack) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  EncipherWithOpenssl(R"({"EMPTY":{"id":"EMPTY","value":""},"KEPT":{"id":"KEPT","value":""},)"
                      R"("READ":{"id":"READ","value":"r"},"UNREAD":{"id":"UNREAD","value":"u"}})");
  ASSERT_TRUE(store_->Load());
  char buffer[16];
  // Reading an empty value falls back to the default and does not mark the entry as used.
  EXPECT_FALSE(GetProfileString("EMPTY", buffer, sizeof buffer, "default"));
  EXPECT_STREQ("default", buffer);
  EXPECT_FALSE(GetProfileString("KEPT", buffer, sizeof buffer, "default"));
  // Writing the default back is what marks KEPT as used.
  WriteProfileString("KEPT", buffer);
  EXPECT_TRUE(GetProfileString("READ", buffer, sizeof buffer));
  EXPECT_EQ(2, store_->RemoveUnused());  // EMPTY and UNREAD
  ASSERT_TRUE(store_->Save());
  EXPECT_EQ(R"({"KEPT":{"id":"KEPT","value":"default"},"READ":{"id":"READ","value":"r"}})",
            DecipherWithOpenssl());
  // The save cleared every used mark, so KEPT and READ now count as unused.
  EXPECT_EQ(2, store_->RemoveUnused());  // the save removed the marks
}

TEST_F(ViniTest, MarkUsedProtectsFromRemoval) {
  store_->Set("A", "1", "");
  store_->Set("B", "2", "");
  store_->StripUsed();
  store_->MarkUsed("A");
  // An empty name and a missing name are accepted without effect, so only B is removed.
  store_->MarkUsed("");
  store_->MarkUsed("NOT_THERE");
  EXPECT_EQ(1, store_->RemoveUnused());
  std::string value;
  EXPECT_TRUE(store_->GetString("A", value));
  EXPECT_FALSE(store_->GetString("B", value));
}

TEST_F(ViniTest, WriteKeepsOrReplacesComment) {
  WriteProfileString("K", "1", "first comment");
  // An empty comment keeps the stored one, and WriteProfileInt keeps it too. Only a non-empty
  // comment replaces it.
  WriteProfileString("K", "2", "");
  WriteProfileInt("K", 3);
  testing::internal::CaptureStdout();
  store_->Print();
  EXPECT_EQ("#first comment\nK = 3\n", testing::internal::GetCapturedStdout());
  WriteProfileString("K", "4", "second comment");
  testing::internal::CaptureStdout();
  store_->Print();
  EXPECT_EQ("#second comment\nK = 4\n", testing::internal::GetCapturedStdout());
}

TEST_F(ViniTest, IntegersReadLikeAtoi) {
  const struct {
    const char* stored;
    int expected;
  } cases[] = {{"42", 42}, {"12abc", 12}, {"abc", 0}, {" 7", 7}, {"-3", -3}, {"+5", 5}};
  for (const auto& c : cases) {
    WriteProfileString("N", c.stored);
    int value = -99;
    EXPECT_TRUE(GetProfileInt("N", value, 1)) << c.stored;
    EXPECT_EQ(c.expected, value) << c.stored;
  }
  WriteProfileString("N", "");
  int value = -99;
  // An empty value reports false and sets 0, whereas an absent key leaves the variable untouched.
  EXPECT_FALSE(store_->GetInt("N", value));
  EXPECT_EQ(0, value);
  value = -99;
  EXPECT_FALSE(store_->GetInt("ABSENT", value));
  EXPECT_EQ(-99, value);
}

TEST_F(ViniTest, StrayEntriesCountAsAbsent) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "no openssl command";
  // A is a string and B an array, both not objects. C is an object whose value is a number.
  EncipherWithOpenssl(R"({"A":"text","B":[1,2],"C":{"id":"C","value":5}})");
  ASSERT_TRUE(store_->Load());
  std::string value = "unchanged";
  EXPECT_FALSE(store_->GetString("A", value, "d"));
  EXPECT_EQ("d", value);
  EXPECT_FALSE(store_->GetString("B", value));
  EXPECT_EQ("d", value);
  EXPECT_FALSE(store_->GetString("C", value));  // a value that is not a text counts as empty
  EXPECT_EQ("", value);
  // Only C has an id, and only that member is counted as a removable entry.
  EXPECT_EQ(1, store_->RemoveUnused());  // C only: it has an id
  // Set replaces the stray string with a proper entry.
  EXPECT_TRUE(store_->Set("A", "now an entry", ""));
  EXPECT_TRUE(store_->GetString("A", value));
  EXPECT_EQ("now an entry", value);
}

TEST_F(ViniTest, PrintAndDumpHideStoredPassword) {
  store_->Set("DBPASS", "s3cr3t-stored-form", "password");
  store_->Set("DBUSER", "sys", "");
  testing::internal::CaptureStdout();
  store_->Print();
  // The stored value of DBPASS is masked as **** in the printed form, while DBUSER's value appears
  // as is.
  EXPECT_EQ("#password\nDBPASS = ****\nDBUSER = sys\n", testing::internal::GetCapturedStdout());

  store_->DumpJson();
  // DumpJson writes next to the legacy path, with ".json" appended.
  const std::string dump = ReadFile(dir_ / "agent.ini.json");
  EXPECT_EQ(std::string::npos, dump.find("s3cr3t"));
  EXPECT_NE(std::string::npos, dump.find("\"****\""));
  EXPECT_NE(std::string::npos, dump.find("\n\t"));  // jsoncpp's default indentation
  std::string value;
  EXPECT_TRUE(store_->GetString("DBPASS", value));  // only the printed forms are masked
  EXPECT_EQ("s3cr3t-stored-form", value);
}

TEST_F(ViniTest, TextsThatAreNotUtf8SurviveASave) {
  // The bytes are not valid UTF-8. Both the value and the comment must come back unchanged after a
  // save and load.
  const std::string euc_kr = "\xc7\xd1\xb1\xdb \xb8\xde\xbd\xc3\xc1\xf6";  // Korean, EUC-KR
  store_->Set("MSG", euc_kr.c_str(), euc_kr.c_str());
  ASSERT_TRUE(store_->Save());
  auto loaded = NewStore(key_);
  ASSERT_TRUE(loaded->Load());
  std::string value;
  EXPECT_TRUE(loaded->GetString("MSG", value));
  EXPECT_EQ(euc_kr, value);
  testing::internal::CaptureStdout();
  loaded->Print();
  EXPECT_EQ("#" + euc_kr + "\nMSG = " + euc_kr + "\n", testing::internal::GetCapturedStdout());
}

TEST_F(ViniTest, ThreadsShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread uses its own prefix.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // i % 10 cycles each thread through ten names. The last write, i = 99, leaves T<t>_9
        // holding 99.
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 10);
        WriteProfileInt(name.c_str(), i);
        int value = 0;
        GetProfileInt(name.c_str(), value, -1);
        // Saves at i = 0, 25, 50 and 75 run alongside other threads' writes.
        if (i % 25 == 0) GetProfileStore()->Save();
      }
    });
  }
  for (auto& th : threads) th.join();
  // A final save after all joins holds every last value.
  ASSERT_TRUE(store_->Save());
  auto loaded = NewStore(key_);
  ASSERT_TRUE(loaded->Load());
  for (int t = 0; t < 4; ++t) {
    int value = -1;
    EXPECT_TRUE(loaded->GetInt(("T" + std::to_string(t) + "_9").c_str(), value));
    EXPECT_EQ(99, value);
  }
}

TEST(ViniNoStoreTest, AccessorsWithoutStoreActAsAbsent) {
  // The store is cleared explicitly, since this test has no fixture to do it.
  SetProfileStore(nullptr);
  int value = 0;
  EXPECT_FALSE(GetProfileInt("X", value, 5));
  EXPECT_EQ(5, value);
  char buffer[8] = "keep";
  EXPECT_FALSE(GetProfileString("X", buffer, sizeof buffer));
  EXPECT_STREQ("keep", buffer);
  // Even a write reports failure when no store is registered.
  EXPECT_FALSE(WriteProfileString("X", "1"));
}

}  // namespace
