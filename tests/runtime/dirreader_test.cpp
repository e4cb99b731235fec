// Tests of the directory reader.
#include "dirreader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "runtime/scratch_dir.h"

namespace {

TEST(DirReader, ListsEntriesWithTheirType) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("file.log", "x"));
  std::filesystem::create_directories(dir / "sub");
  DirReader reader;
  // The scratch directory holds one file and one subdirectory.
  ASSERT_TRUE(reader.Open(dir.path().c_str()));
  std::map<std::string, bool> seen;
  char name[256];
  while (reader.Read(name, sizeof name)) seen[name] = reader.IsDirectory();
  std::map<std::string, bool> expected = {
      {".", true}, {"..", true}, {"file.log", false}, {"sub", true}};
  EXPECT_EQ(seen, expected);
  reader.Close();
  // After Close, Read reports no more entries.
  EXPECT_FALSE(reader.Read(name, sizeof name));
}

TEST(DirReader, NamesAreCutToTheBuffer) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("abcdefgh", "x"));
  DirReader reader;
  ASSERT_TRUE(reader.Open(dir.path().c_str()));
  char name[4];
  bool sawCut = false;
  while (reader.Read(name, sizeof name)) sawCut |= std::string(name) == "abc";
  EXPECT_TRUE(sawCut);
  // Open of a path that does not exist fails.
  EXPECT_FALSE(reader.Open((dir / "missing").c_str()));
}

TEST(DirReader, OpenNoFollowRefusesALinkToADirectory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("real/inside", "x"));
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  DirReader reader;
  EXPECT_TRUE(reader.Open((dir / "link").c_str()));  // Open follows it
  // OpenNoFollow refuses a symbolic link even when it points to a directory. After that failure,
  // Read finds nothing, although the earlier Open had succeeded.
  EXPECT_FALSE(reader.OpenNoFollow((dir / "link").c_str()));
  char name[256];
  EXPECT_FALSE(reader.Read(name, sizeof name));
  // A regular file is refused as well.
  EXPECT_FALSE(reader.OpenNoFollow((dir / "real/inside").c_str()));  // not a directory
  ASSERT_TRUE(reader.OpenNoFollow((dir / "real").c_str()));
  bool sawInside = false;
  while (reader.Read(name, sizeof name)) sawInside |= std::string(name) == "inside";
  EXPECT_TRUE(sawInside);
}

}  // namespace
