// Side files of the watchdog and the worker: exact bytes, read-back rules, atomic replacement.
#include "svcfiles.h"

#include "scratch_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test gets its own empty scratch directory, and SetUp stops the test if it could not be
// made.
class SvcFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  std::string Path(const char* name) const { return scratch_ / name; }
  // Reads the whole file as raw bytes; a missing file gives an empty string.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Put(const std::string& path, const std::string& text) {
    // Plants exact bytes without going through svcfiles, so malformed records can be fed to the
    // readers.
    std::ofstream(path, std::ios::binary) << text;
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // Counts entries whose names do not start with a dot, which skips . and .. as well as any other
  // dot name.
  int EntryCount() const {
    int n = 0;
    DIR* d = opendir(scratch_.path().c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  ScratchDir scratch_;
};

TEST_F(SvcFilesTest, PidFileBytesAndReadBack) {
  std::string path = Path("a.pid");
  ASSERT_TRUE(WritePidFileAt(path.c_str(), -1, 4321));
  // The line format has two spaces after each key, and the PPID keeps the -1 it was given.
  EXPECT_EQ(Slurp(path), "PPID  -1\nCPID  4321\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EntryCount(), 1) << "no temporary file may stay behind";

  int ppid = 0, cpid = 0;
  // Writing again replaces the existing file in place.
  ASSERT_TRUE(WritePidFileAt(path.c_str(), 17, 18));
  ASSERT_TRUE(ReadPidFileAt(path.c_str(), &ppid, &cpid));
  EXPECT_EQ(ppid, 17);
  EXPECT_EQ(cpid, 18);
}

TEST_F(SvcFilesTest, PidFileMissingLinesAndFile) {
  std::string path = Path("a.pid");
  Put(path, "junk\nCPID  99\n");
  int ppid = 0, cpid = 0;
  ASSERT_TRUE(ReadPidFileAt(path.c_str(), &ppid, &cpid));
  // A missing PPID line reads as -1, while the CPID line is still parsed past the junk line.
  EXPECT_EQ(ppid, -1);
  EXPECT_EQ(cpid, 99);
  EXPECT_FALSE(ReadPidFileAt(Path("none.pid").c_str(), &ppid, &cpid));
  // A missing file returns false and still sets both values to -1.
  EXPECT_EQ(ppid, -1);
  EXPECT_EQ(cpid, -1);
}

TEST_F(SvcFilesTest, DogFileBytesAndKeywordRules) {
  std::string path = Path("a.dog");
  ASSERT_TRUE(WriteDogFileAt(path.c_str(), "UPGRADE", 1700000000L));
  EXPECT_EQ(Slurp(path), "UPGRADE 1700000000\n");
  // A different keyword returns 0 and leaves the file untouched.
  EXPECT_EQ(ReadDogFileAt(path.c_str(), "RESTART"), 0u);
  EXPECT_TRUE(Exists(path)) << "another keyword leaves the request in place";
  // The matching keyword returns the number and unlinks the file, so the next read finds nothing
  // and gives 0.
  EXPECT_EQ(ReadDogFileAt(path.c_str(), "UPGRADE"), 1700000000u);
  EXPECT_FALSE(Exists(path)) << "a matched request is removed";
  EXPECT_EQ(ReadDogFileAt(path.c_str(), "UPGRADE"), 0u);
}

TEST_F(SvcFilesTest, DogFileNumberTable) {
  struct Case {
    const char* text;
    unsigned number;
    bool removed;
  } cases[] = {
      {"RESTART 0\n", 0, false},         {"RESTART\n", 0, false},    {"RESTART x\n", 0, false},
      {"noise\nRESTART 12\n", 12, true}, {"XRESTARTX 5\n", 5, true},
  };
  for (const Case& c : cases) {
    std::string path = Path("t.dog");
    Put(path, c.text);
    EXPECT_EQ(ReadDogFileAt(path.c_str(), "RESTART"), c.number) << c.text;
    EXPECT_EQ(!Exists(path), c.removed) << c.text;
    // Removes the file so the next row starts without one.
    unlink(path.c_str());
  }
}

TEST_F(SvcFilesTest, AbnormalFileBytesAndRecord) {
  std::string path = Path("a.abn");
  const char* text = "Child 42 abnormally terminated due to signal WTERMSIG(11)";
  ASSERT_TRUE(WriteAbnFileAt(path.c_str(), 100, 1700000001L, text));
  // The record is code, time and text separated by single spaces, with no trailing newline.
  EXPECT_EQ(Slurp(path), std::string("100 1700000001 ") + text);

  int code = 0;
  long when = 0;
  char out[kAbnTextSize];
  ASSERT_EQ(ReadAbnFileAt(path.c_str(), &code, out, &when), AbnRead::kRecord);
  EXPECT_EQ(code, 100);
  EXPECT_EQ(when, 1700000001L);
  EXPECT_STREQ(out, text);
  // A successful read removes the file, so the next read reports kNoFile.
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadAbnFileAt(path.c_str(), &code, out, &when), AbnRead::kNoFile);
}

TEST_F(SvcFilesTest, AbnormalFileEdgeRecords) {
  std::string path = Path("a.abn");
  int code = 0;
  long when = 0;
  char out[kAbnTextSize];

  ASSERT_TRUE(WriteAbnFileAt(path.c_str(), 100, 5, ""));
  ASSERT_EQ(ReadAbnFileAt(path.c_str(), &code, out, &when), AbnRead::kRecord);
  // An empty text is still a whole record.
  EXPECT_STREQ(out, "") << "a failed wait leaves an empty text";

  Put(path, "garbage");
  code = 7;
  EXPECT_EQ(ReadAbnFileAt(path.c_str(), &code, out, &when), AbnRead::kUnparsed);
  // code keeps its earlier value 7 when the record cannot be parsed.
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(Exists(path)) << "an unreadable record is removed too";

  ASSERT_TRUE(WriteAbnFileAt(path.c_str(), 12102, 9, std::string(400, 'x').c_str()));
  ASSERT_EQ(ReadAbnFileAt(path.c_str(), &code, out, &when), AbnRead::kRecord);
  EXPECT_EQ(code, 12102);
  // Only the first 254 characters of the line are read. The prefix "12102 9 " takes 8, leaving 246
  // of the 400 x's.
  EXPECT_EQ(strlen(out), 254u - strlen("12102 9 ")) << "the first line is read to 254 characters";
}

}  // namespace
