// Tests of the filesystem filters: inclusion and exclusion by mount point and by pattern.
#include "fsfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oslib/logcapture.h"

namespace {

OsFsMap Table() {
  OsFsMap fs;
  for (const char* m : {"/", "/home", "/dev", "/dev/shm", "/var/log"}) {
    // Each entry's name is "dev" followed by the mount point, so "/home" is named "dev/home", as
    // the log lines checked later show.
    fs[m] = OsFsEntry{std::string("dev") + m, m, "ext4"};
  }
  return fs;
}

std::vector<std::string> Keys(const OsFsMap& fs) {
  std::vector<std::string> keys;
  // The expected lists are written in sorted key order, which is the map's iteration order.
  for (const auto& [k, v] : fs) keys.push_back(k);
  return keys;
}

using Keys_ = std::vector<std::string>;

// A non-empty include list keeps only the mount points it names and overrides exclusion. Without
// one, the mount points named in the exclude list are removed by exact match only: "/dev" removes
// /dev but not /dev/shm, "/de" and "/dev/" remove nothing, and names not in the map are ignored.
TEST(FsFilterList, Table) {
  struct Case {
    const char* what;
    OsFsNameSet exclude, include;
    Keys_ kept;
  } cases[] = {
      {"inclusion", {}, {"/", "/home"}, {"/", "/home"}},
      {"inclusion wins over exclusion", {"/"}, {"/", "/home"}, {"/", "/home"}},
      {"exclusion", {"/dev", "/nothere"}, {}, {"/", "/dev/shm", "/home", "/var/log"}},
      {"exact only", {"/de", "/dev/"}, {}, {"/", "/dev", "/dev/shm", "/home", "/var/log"}},
      {"nothing", {}, {}, {"/", "/dev", "/dev/shm", "/home", "/var/log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsFsMap fs = Table();
    OsGetFsFilterList(c.exclude, &fs, c.include);
    EXPECT_EQ(Keys(fs), c.kept);
  }
}

// Patterns ignore case and are not anchored unless written so, so "shm" removes /dev/shm. Include
// patterns keep only what they match. Patterns that are broken or empty are skipped, so a set made
// only of them removes nothing.
TEST(FsFilterRegex, Table) {
  struct Case {
    const char* what;
    OsFsNameSet exclude, include;
    Keys_ kept;
  } cases[] = {
      {"exclusion", {"^/dev"}, {}, {"/", "/home", "/var/log"}},
      {"case-insensitive", {"^/HOME$"}, {}, {"/", "/dev", "/dev/shm", "/var/log"}},
      {"inclusion", {"^/dev"}, {"^/$", "log"}, {"/", "/var/log"}},
      {"broken inclusion removes nothing",
       {},
       {"(", ""},
       {"/", "/dev", "/dev/shm", "/home", "/var/log"}},
      {"broken exclusion skipped", {"(", "shm"}, {}, {"/", "/dev", "/home", "/var/log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsFsMap fs = Table();
    OsGetFsFilterRegex(c.exclude, &fs, c.include);
    EXPECT_EQ(Keys(fs), c.kept);
  }
}

TEST(FsFilterRegex, LogsKeptRemovedAndSkipped) {
  LogCapture log;
  OsFsMap fs = Table();
  fs[""] = OsFsEntry{"none", "", "tmpfs"};
  // The entry with an empty key survives; the empty pattern, the empty key and the broken pattern
  // are each logged, and /dev is removed with its name and type logged.
  OsGetFsFilterRegex({"^/dev$", "", "("}, &fs, {});
  EXPECT_EQ(Keys(fs), (Keys_{"", "/", "/dev/shm", "/home", "/var/log"}));
  const std::string text = log.File("ossto.log");
  EXPECT_NE(text.find("OsGetFs Exc: mntpt [/dev] name [dev/dev] type [ext4]\n"), std::string::npos);
  EXPECT_NE(text.find("mapExc First String is NULL.\n"), std::string::npos);
  EXPECT_NE(text.find("Input Wrong Pattern : (\n"), std::string::npos);
  EXPECT_NE(text.find("mapFs First String is NULL.\n"), std::string::npos);

  OsFsMap kept = Table();
  // The list form logs each mount point it keeps because of the include list.
  OsGetFsFilterList({}, &kept, {"/home"});
  EXPECT_NE(log.File("ossto.log").find("OsGetFs Inc: mntpt [/home] name [dev/home] type [ext4]\n"),
            std::string::npos);
}

}  // namespace
