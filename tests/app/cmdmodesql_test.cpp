// Golden test of the command-mode query files: what the agent writes must equal, byte for byte,
// the fixture files under tests/fixtures/cmdmode_sql/, with mode 0755.
#include "cmdmodesql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "runtime/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File name to content of every fixture.
std::map<std::string, std::string> Fixtures() {
  std::map<std::string, std::string> files;
  for (const auto& entry :
       fs::directory_iterator(VELMAR_SOURCE_DIR "/tests/fixtures/cmdmode_sql")) {
    files[entry.path().filename().string()] = ReadWhole(entry.path());
  }
  return files;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class CmdModeSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(fs::create_directory(sqlDir()));
    // The agent runs with the mask 077; the files must still end up with mode 0755.
    oldMask_ = umask(077);
  }
  void TearDown() override { umask(oldMask_); }

  std::string sqlDir() const { return dir_ / "cmdmode_sql"; }
  std::string sqlPath(const std::string& name) const { return sqlDir() + "/" + name; }

  ScratchDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(CmdModeSqlTest, WritesEveryFileByteForByteWithMode0755) {
  const auto fixtures = Fixtures();
  ASSERT_EQ(fixtures.size(), 21u);
  // An older, longer file of a different mode is replaced whole.
  ASSERT_TRUE(dir_.WriteFile("cmdmode_sql/velmar_ver.sql", std::string(4000, 'x'), 0600));

  EXPECT_EQ(WriteCommandSqlFiles(dir_.path().c_str()), 21);

  std::map<std::string, std::string> written;
  for (const auto& entry : fs::directory_iterator(sqlDir())) {
    const std::string name = entry.path().filename().string();
    written[name] = ReadWhole(entry.path());
    const mode_t mode = ModeOf(entry.path().string());
    EXPECT_TRUE(S_ISREG(mode)) << name;
    EXPECT_EQ(mode & 07777, 0755u) << name;
  }
  for (const auto& [name, content] : fixtures) {
    ASSERT_TRUE(written.count(name)) << name << " missing";
    EXPECT_EQ(written[name], content) << name;
  }
  EXPECT_EQ(written.size(), fixtures.size());
}

TEST_F(CmdModeSqlTest, AFileThatCannotBeWrittenIsSkipped) {
  ASSERT_TRUE(fs::create_directory(sqlPath("velmar_lock.sql")));
  EXPECT_EQ(WriteCommandSqlFiles(dir_.path().c_str()), 20);
  EXPECT_TRUE(fs::is_directory(sqlPath("velmar_lock.sql")));
  EXPECT_EQ(ReadWhole(sqlPath("velmar_rep.sql")), Fixtures().at("velmar_rep.sql"));
}

TEST_F(CmdModeSqlTest, DoesNotWriteThroughASymbolicLink) {
  ASSERT_TRUE(dir_.WriteFile("outside.txt", "keep", 0600));
  fs::create_symlink(dir_ / "outside.txt", sqlPath("velmar_df.sql"));

  EXPECT_FALSE(WriteSqlFile(dir_.path().c_str(), "velmar_df.sql", "SELECT 1;\nexit; "));
  EXPECT_EQ(ReadWhole(dir_ / "outside.txt"), "keep");
  EXPECT_EQ(ModeOf(dir_ / "outside.txt") & 07777, 0600u);
}

TEST_F(CmdModeSqlTest, WritesA511CharacterPathAndRefusesALongerOne) {
  // A work directory deep enough that "<dir>/cmdmode_sql/<name>" reaches 511 characters with a
  // short name.
  std::string work = dir_.path();
  while (work.size() < 460)
    work += "/" + std::string(std::min<size_t>(100, 470 - work.size()), 'd');
  ASSERT_TRUE(fs::create_directories(work + "/cmdmode_sql"));
  const size_t room = 511 - (work.size() + 1 + std::string(kCmdModeSqlDir).size());
  const std::string fits(room, 'n');
  const std::string over = fits + "x";

  EXPECT_TRUE(WriteSqlFile(work.c_str(), fits.c_str(), "ok"));
  const std::string fitPath = work + "/cmdmode_sql/" + fits;
  ASSERT_EQ(fitPath.size(), 511u);
  EXPECT_EQ(ReadWhole(fitPath), "ok");

  // The longer path must not be cut down to the 511-character one.
  fs::remove(fitPath);
  EXPECT_FALSE(WriteSqlFile(work.c_str(), over.c_str(), "cut"));
  EXPECT_FALSE(fs::exists(fitPath));
}

TEST_F(CmdModeSqlTest, MissingDirectoryWritesNothing) {
  fs::remove(sqlDir());
  EXPECT_EQ(WriteCommandSqlFiles(dir_.path().c_str()), 0);
  EXPECT_FALSE(fs::exists(sqlDir()));
}

}  // namespace
