// Tests of the program directory search over a scratch tree of real executable files.
#include "progpath.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/scratch_dir.h"

namespace {

// Saves and restores the environment variables and the current directory a test changes.
class ProgramDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The current directory is kept as a descriptor, so TearDown and each table case can return to
    // it with fchdir, whatever directory a test has moved to.
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd_, 0);
    for (const char* name : {"PATH", "HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is saved as nullopt, so restoring it unsets it again rather than leaving
      // an empty value.
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    // The tree holds executable "agent" files in opt, cwd and home, one without execute bits in
    // noexec, a directory named agent in dirs and an empty bin; each of these is a separate case
    // for the search.
    ASSERT_TRUE(dir_.WriteFile("opt/agent", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir_.WriteFile("cwd/agent", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir_.WriteFile("home/agent", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir_.WriteFile("noexec/agent", "#!/bin/sh\n", 0644));
    std::filesystem::create_directories(dir_ / "dirs/agent");
    std::filesystem::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    if (cwd_ >= 0) {
      // The directory is restored before the variables, and a failed fchdir is reported without
      // stopping the rest of the restore.
      EXPECT_EQ(fchdir(cwd_), 0);
      close(cwd_);
    }
    for (const auto& [name, value] : saved_) Set(name.c_str(), value);
  }

  static void Set(const char* name, const std::optional<std::string>& value) {
    // Unset and empty stay distinct because the table lists an unset PATH and an empty one as
    // separate cases.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // Replaces every "B" at the start of a path element with the scratch directory.
  std::string Expand(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // A "B" is replaced only at the start of the text or of an element after ':' or '=', and
      // only when '/' or the end follows, so "B/bin:B/opt" becomes two scratch paths while
      // "/usr/bin" and a "B" inside a name stay as they are.
      bool atStart = i == 0 || text[i - 1] == ':' || text[i - 1] == '=';
      if (text[i] == 'B' && atStart && (i + 1 == text.size() || text[i + 1] == '/')) {
        out += dir_.path();
      } else {
        out += text[i];
      }
    }
    return out;
  }

  ScratchDir dir_;
  int cwd_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct SearchCase {
  const char* argv0;
  const char* path;      // null: unset
  const char* cwd;       // null: unchanged
  const char* expected;  // null: not found
};

// The table expects an empty PATH element to mean the current directory, a directory or
// non-executable file named agent to be passed over, an argv0 with a slash to be taken against the
// current directory and cleaned, and "~/" to go to HOME.
TEST_F(ProgramDirTest, SearchTable) {
  const SearchCase kCases[] = {
      {"agent", "B/bin:B/opt", nullptr, "B/opt"},
      {"agent", ":/usr/bin", "B/cwd", "B/cwd"},
      {"./agent", "/usr/bin", "B/opt", "B/opt"},
      {"B/opt//agent", "/usr/bin", nullptr, "B/opt"},
      {"~/agent", "/usr/bin", nullptr, "B/home"},
      {"agent", "B/dirs:B/opt", nullptr, "B/opt"},
      {"agent", "B/noexec:B/opt", nullptr, "B/opt"},
      {"../opt/agent", "/usr/bin", "B/cwd", "B/opt"},
      {"opt/agent", "/usr/bin", "B", "B/opt"},
      {"B/opt/agent", nullptr, nullptr, "B/opt"},
      {"./agent", "", "B/opt", "B/opt"},
      {"agent", nullptr, nullptr, nullptr},
      {"agent", "", "B/opt", nullptr},
      {"B/noexec/agent", "/usr/bin", nullptr, nullptr},
  };
  setenv("HOME", (dir_ / "home").c_str(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.argv0) + " PATH=" + (c.path ? c.path : "(unset)"));
    Set("PATH", c.path ? std::optional<std::string>(Expand(c.path)) : std::nullopt);
    if (c.cwd != nullptr) {
      ASSERT_EQ(chdir(Expand(c.cwd).c_str()), 0);
    }
    // Starting from "junk" shows that a failed search leaves an empty string.
    char out[512] = "junk";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Output is captured and discarded because the search prints the path it used and any failure.
    bool found = FindProgramDir(Expand(c.argv0).c_str(), out, sizeof out);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, c.expected != nullptr);
    EXPECT_EQ(std::string(out), c.expected ? Expand(c.expected) : "");
    // Returns to the starting directory so cases with no cwd of their own run there.
    ASSERT_EQ(fchdir(cwd_), 0);
  }
}

TEST_F(ProgramDirTest, NotFoundIsReported) {
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  char out[256];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FindProgramDir("agent", out, sizeof out));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "path: " + (dir_ / "bin") + "\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FindProgramDir: no agent in (" + (dir_ / "bin") + ")\n");
}

TEST_F(ProgramDirTest, DirectoryThatDoesNotFitIsRefused) {
  std::string expected = dir_ / "opt";
  std::string argv0 = expected + "/agent";
  // A buffer of exactly the directory length plus one holds the result and its NUL; one byte less
  // is refused and leaves an empty string.
  std::vector<char> out(expected.size() + 1, 'x');
  EXPECT_TRUE(FindProgramDir(argv0.c_str(), out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), expected);
  EXPECT_FALSE(FindProgramDir(argv0.c_str(), out.data(), out.size() - 1));
  EXPECT_EQ(out[0], '\0');
}

TEST_F(ProgramDirTest, ExpandTilde) {
  setenv("HOME", "/home/u", 1);
  // Only a leading "~" is expanded; "~user" uses that user's password entry, and an unknown user
  // leaves the text unchanged.
  EXPECT_EQ(ExpandTilde("~"), "/home/u");
  EXPECT_EQ(ExpandTilde("~/bin"), "/home/u/bin");
  EXPECT_EQ(ExpandTilde("/opt/~x"), "/opt/~x");
  EXPECT_EQ(ExpandTilde("~no-such-user-velmar/bin"), "~no-such-user-velmar/bin");
  struct passwd* root = getpwnam("root");
  if (root != nullptr) {
    EXPECT_EQ(ExpandTilde("~root/x"), std::string(root->pw_dir) + "/x");
  }

  unsetenv("HOME");
  struct passwd* self = getpwuid(getuid());
  // With HOME unset, the current user's password entry is used, or "/" when there is no entry.
  EXPECT_EQ(ExpandTilde("~/x"), std::string(self ? self->pw_dir : "/") + "/x");
}

TEST_F(ProgramDirTest, CleanUpPath) {
  // Cleaning drops "." elements, empty elements and a trailing slash, and lets ".." remove the
  // element before it, but a ".." right after the root stays, as "/../a" shows.
  const std::pair<const char*, const char*> kCases[] = {
      {"/a/./b//c", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/a/..", "/"}, {"/", "/"},
      {"/../a", "/../a"},      {"//a/b/", "/a/b"},
  };
  for (const auto& [in, out] : kCases) EXPECT_EQ(CleanUpPath(in), out) << in;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // A relative path is made absolute against the current directory before it is cleaned.
  EXPECT_EQ(CleanUpPath("x/./y/../z"), dir_ / "x/z");
}

}  // namespace
