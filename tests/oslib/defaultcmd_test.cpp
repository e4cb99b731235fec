// Tests of the default command registry: the preset table, finding commands in directories,
// and the command lines built by item code.
#include "defaultcmd.h"

#include <gtest/gtest.h>

#include <string>

#include "oslib/logcapture.h"

namespace {

// Installs a registry for one test and empties it afterwards.
class Registry : public ::testing::Test {
 protected:
  // The registry is process-wide; emptying it after each test lets EmptyRegistryFindsNothing start
  // with none.
  ~Registry() override { defaultCommandPathSet({}); }
  // Also serves as a scratch directory: / joins a path under it and Write makes files there.
  LogCapture log_;
};

// The item is code / 100, so 10301 gives item 103 as in the preset; found is set by hand, as a
// successful search would set it.
DefaultCommand Found(int64_t code, const char* name, int32_t type, const char* dir) {
  DefaultCommandMap map;
  DefaultCommandAdd(&map, code / 100, code, 1, name, type, dir);
  DefaultCommand cmd = map.at(code);
  cmd.found = 1;
  return cmd;
}

TEST_F(Registry, PresetHoldsTheFifteenCommandsAndFiveDirectories) {
  DefaultPathList dirs;
  DefaultCommandMap map;
  EXPECT_EQ(DefaultPathPreset(&dirs, &map), 1);
  EXPECT_EQ(dirs, (DefaultPathList{"/usr/sbin", "/usr/bin", "/bin", "/sbin", "/usr/local/bin"}));
  ASSERT_EQ(map.size(), 15u);
  struct Row {
    int64_t code, item;
    uint8_t flag;
    const char* name;
    int32_t type;
  };
  // In each row the item is the code divided by 100, 108303 giving 1083, and ulimit is the row of
  // type 2; preset commands are neither found nor placed in a directory yet.
  const Row rows[] = {{10301, 103, 1, "free", 1},      {20301, 203, 1, "vdf", 1},
                      {20602, 206, 0, "pvdisplay", 1}, {60901, 609, 1, "ulimit", 2},
                      {108303, 1083, 0, "lsmod", 1},   {110002, 1100, 1, "cat", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DefaultCommand& c = map.at(r.code);
    EXPECT_EQ(c.item, r.item);
    EXPECT_EQ(c.flag, r.flag);
    EXPECT_STREQ(c.name, r.name);
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(c.found, 0);
    EXPECT_STREQ(c.directory, "");
  }
  EXPECT_NE(log_.File("osdefault.log").find("DefaultCommand Code:10301 Command:free\n"),
            std::string::npos);
}

TEST_F(Registry, AddKeepsAnExistingCode) {
  DefaultCommandMap map;
  // A second add with the same code leaves the first entry as it was.
  DefaultCommandAdd(&map, 1, 5, 0, "first", 1, "/a");
  DefaultCommandAdd(&map, 2, 5, 0, "second", 1, "/b");
  EXPECT_STREQ(map.at(5).name, "first");
}

TEST_F(Registry, FindTakesTheFirstDirectoryThatHoldsTheCommand) {
  // Only d2 and d3 hold the tool and d1 does not exist, so the search passes d1 and must take d2
  // by list order.
  log_.Write("d2/tool", "");
  log_.Write("d3/tool", "");
  const DefaultPathList dirs{log_ / "d1", log_ / "d2", log_ / "d3"};
  DefaultCommandMap map;
  DefaultCommandAdd(&map, 1, 100, 0, "tool", kDefaultCmdProgram, "");
  DefaultCommandAdd(&map, 1, 101, 0, "missing", kDefaultCmdProgram, "");
  DefaultCommandAdd(&map, 1, 102, 0, "ulimit", kDefaultCmdBuiltin, "");

  EXPECT_EQ(DefaultPathFind(dirs, &map.at(100)), 1);
  EXPECT_EQ(map.at(100).found, 1);
  EXPECT_EQ(std::string(map.at(100).directory), log_ / "d2");
  EXPECT_EQ(DefaultPathFind(dirs, &map.at(101)), 0);
  EXPECT_EQ(map.at(101).found, 0);
  // A command not found gets "-" as its directory.
  EXPECT_STREQ(map.at(101).directory, "-");
  // A builtin counts as found without a search and also gets "-".
  EXPECT_EQ(DefaultPathFind(dirs, &map.at(102)), 1);
  EXPECT_STREQ(map.at(102).directory, "-");

  // The same answers again; the log lines checked below record the full path, the miss and the
  // builtin.
  EXPECT_EQ(DefaultFindCommand(&map.at(100)), 1);
  EXPECT_EQ(DefaultFindCommand(&map.at(101)), 0);
  EXPECT_EQ(DefaultFindCommand(&map.at(102)), 1);
  const std::string logText = log_.File("osdefault.log");
  EXPECT_NE(logText.find("Find OK Code[100] FullPath[" + (log_ / "d2/tool") + "]\n"),
            std::string::npos);
  EXPECT_NE(logText.find("Find Not found Code[101] Command[missing]\n"), std::string::npos);
  EXPECT_NE(logText.find("DefaultPathFind SHELL:ulimit\n"), std::string::npos);
}

TEST_F(Registry, PathGetBuildsTheCommandLine) {
  DefaultCommandMap map;
  map.emplace(10301, Found(10301, "free", kDefaultCmdProgram, "/usr/bin"));
  map.emplace(60901, Found(60901, "ulimit", kDefaultCmdBuiltin, "-"));
  DefaultCommand lost = Found(60201, "rpm", kDefaultCmdProgram, "-");
  lost.found = 0;
  map.emplace(60201, lost);
  // The count includes the command that was never found.
  EXPECT_EQ(defaultCommandPathSet(map), 3);

  // The prefix goes before the full path and the suffix after, each with a space; a builtin takes
  // its suffix but never the prefix, and a command never found or a code not in the registry gives
  // 0 and leaves out empty.
  struct Case {
    int64_t code;
    const char* prefix;
    const char* suffix;
    int result;
    const char* line;
  } cases[] = {
      {10301, "", "-b", 1, "/usr/bin/free -b"},
      {10301, "nice", "", 1, "nice /usr/bin/free"},
      {10301, "nice", "-b", 1, "nice /usr/bin/free -b"},
      {60901, "", "-a", 1, "ulimit -a"},
      {60901, "nice", "", 1, "ulimit"},
      {60201, "", "", 0, ""},
      {99999, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    char out[256] = "";
    EXPECT_EQ(defaultCommandPathGet(c.code, out, sizeof(out), c.prefix, c.suffix), c.result);
    EXPECT_STREQ(out, c.line);
  }
  char small[8];
  // A short buffer keeps the first 7 characters and the end byte and still counts as success.
  EXPECT_EQ(defaultCommandPathGet(10301, small, sizeof(small), "", "-b"), 1);
  EXPECT_STREQ(small, "/usr/bi");
  const std::string logText = log_.File("osdefault.log");
  EXPECT_NE(logText.find("defaultCommandPathGet ItemCode(60201) file not found.\n"),
            std::string::npos);
  EXPECT_NE(logText.find("defaultCommandPathGet ItemCode(99999) not found.\n"), std::string::npos);
  EXPECT_NE(logText.find("defaultCommandPathSet Count(3) end.\n"), std::string::npos);
}

TEST_F(Registry, EmptyRegistryFindsNothing) {
  char out[64] = "";
  // With no registry even the preset codes are unknown.
  for (int64_t code : {10301, 60901, 110002}) {
    EXPECT_EQ(defaultCommandPathGet(code, out, sizeof(out), "", " -b"), 0);
  }
  EXPECT_NE(log_.File("osdefault.log").find("defaultCommandPathGet ItemCode(10301) not found.\n"),
            std::string::npos);
}

}  // namespace
