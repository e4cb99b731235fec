// Tests of the file of collect items in progress.
#include "collectitem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "monitor/cwd_scratch.h"

namespace {

TEST(CollectItemFile, LinesFollowTheItems) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  // A line that does not parse stays wherever the file is rewritten.
  ASSERT_TRUE(dir.WriteFile("collectitem.ab", "not a line\n"));
  CCollectItemFile file(dir / "collectitem.ab");

  file.Begin(31000, 1000);
  const std::vector<std::string> lines = file.Begin(3, 1001);
  EXPECT_EQ(lines, (std::vector<std::string>{"not a line\n", "31000 1000\n", "3 1001\n"}));
  file.Begin(5, 1002);
  file.Begin(3, 1003);  // replaced in place
  EXPECT_EQ(dir.Read("collectitem.ab"), "not a line\n31000 1000\n3 1003\n5 1002\n");

  file.End(3);
  EXPECT_EQ(dir.Read("collectitem.ab"), "not a line\n31000 1000\n5 1002\n");
  file.End(5);
  file.End(31000);
  file.End(7);  // not there: nothing changes
  EXPECT_EQ(dir.Read("collectitem.ab"), "not a line\n");
}

TEST(CollectItemFile, TakeItemsReadsAndRemoves) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("c.ab", "3 1700000000\njunk\n5 1700000001\n31000 1700000002\n"));
  CCollectItemFile file(dir / "c.ab");
  const auto items = file.TakeItems();
  EXPECT_EQ(items, (std::vector<std::pair<int32_t, uint32_t>>{
                       {3, 1700000000u}, {5, 1700000001u}, {31000, 1700000002u}}));
  EXPECT_NE(access((dir / "c.ab").c_str(), F_OK), 0);
  EXPECT_TRUE(file.TakeItems().empty());  // no file: nothing
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file is rewritten in place (one file for the whole run, no new file per item), shrinks to
// its exact lines, and is created again after TakeItems has removed it.
TEST(CollectItemFile, RewrittenInPlace) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "collectitem.ab";
  CCollectItemFile file(path);
  file.Begin(31000, 1700000000);
  const ino_t inode = InodeOf(path);
  ASSERT_NE(inode, 0u);
  file.Begin(3, 1700000001);
  file.End(31000);
  EXPECT_EQ(dir.Read("collectitem.ab"), "3 1700000001\n");
  file.End(3);
  EXPECT_EQ(dir.Read("collectitem.ab"), "");
  EXPECT_EQ(InodeOf(path), inode);

  EXPECT_TRUE(file.TakeItems().empty());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  file.Begin(5, 1);
  EXPECT_EQ(dir.Read("collectitem.ab"), "5 1\n");
}

// Sets the file mode mask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// A symbolic link planted at the file's name is never followed: the file it points to keeps
// its content, and one it points to that does not exist is not created. A new file is the
// owner's alone whatever the mask.
TEST(CollectItemFile, NeverFollowsALinkAndIsCreatedForTheOwnerOnly) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  const Umask mask(022);
  ASSERT_TRUE(dir.WriteFile("target", "kept\n", 0644));
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "collectitem.ab").c_str()), 0);
  ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling.ab").c_str()), 0);
  for (const char* name : {"collectitem.ab", "dangling.ab"}) {
    CCollectItemFile file(dir / name);
    file.Begin(3, 1);
    file.End(3);
    file.Begin(5, 2);
  }
  EXPECT_EQ(dir.Read("target"), "kept\n");
  EXPECT_NE(access((dir / "absent").c_str(), F_OK), 0);

  CCollectItemFile file(dir / "new.ab");
  file.Begin(3, 1);
  struct stat st {};
  ASSERT_EQ(lstat((dir / "new.ab").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Over-long lines are read in pieces of 254 characters.
TEST(CollectItemFile, LongLinesReadInPieces) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("c.ab", std::string(300, 'z') + "\n"));
  CCollectItemFile file(dir / "c.ab");
  const std::vector<std::string> lines = file.Begin(1, 5);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(254, 'z'));
  EXPECT_EQ(lines[1], std::string(46, 'z') + "\n");
}

// A file in a directory that does not exist: reads as empty, writes are lost.
TEST(CollectItemFile, UnusablePath) {
  CwdScratch dir;
  ASSERT_TRUE(dir.ok());
  CCollectItemFile file(dir / "missing/collectitem.ab");
  EXPECT_EQ(file.Begin(3, 1), std::vector<std::string>{"3 1\n"});
  file.End(3);
  EXPECT_TRUE(file.TakeItems().empty());
}

}  // namespace
