// Tests of the operating-system text: this machine against uname(1) and its release file, and
// the release-file rules over a scratch directory.
#include "osdesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/scratch_dir.h"
#include "vlog.h"

namespace {

// Runs command through popen and collects its whole output in pieces of at most 255 bytes, then
// strips every trailing newline, so "uname -m" gives a bare machine name; if popen fails the
// result is empty, which ThisMachine catches with its check on the machine name.
std::string Command(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives the suffix the description must end with: the five listed machine names count as 64-bit
// and any other, such as "i686" or "ppc", as 32-bit; the leading space joins it to the text
// before.
std::string Bits(const std::string& machine) {
  for (const char* m : {"x86_64", "ia64", "ppc64", "amd64", "s390"}) {
    if (machine == m) return " 64bit";
  }
  return " 32bit";
}

TEST(OsDescription, ThisMachine) {
  std::string machine = Command("uname -m");
  std::string expected = Command("uname -s -r -m");
  std::ifstream debian("/etc/debian_version");
  std::string version;
  // Only the first line of /etc/debian_version goes into the expected text; without that file the
  // uname text stands, and machines with a Red Hat or Gentoo release file are skipped because no
  // expected text is built for them.
  if (std::getline(debian, version)) {
    expected = "GNU Debian Linux " + version;
  } else if (std::filesystem::exists("/etc/redhat-release") ||
             std::filesystem::exists("/etc/gentoo-release")) {
    GTEST_SKIP() << "expects a Debian or release-file-less machine";
  }
  ASSERT_FALSE(machine.empty());
  char text[256];
  ASSERT_EQ(GetOsDescription(text, sizeof text), 0);
  EXPECT_EQ(std::string(text), expected + Bits(machine));
}

struct utsname Names(const char* machine) {
  // Zero-initialised, so every field not copied into stays an empty string.
  struct utsname names {};
  std::strcpy(names.sysname, "Linux");
  std::strcpy(names.release, "6.1.0");
  std::strcpy(names.machine, machine);
  return names;
}

// Each case gets a fresh scratch directory holding at most one release file, and
// FormatOsDescription looks in that directory; the Red Hat case shows the parenthesised part cut
// off, which leaves two spaces before the bit suffix.
TEST(OsDescription, ReleaseFileRules) {
  const struct {
    const char* file;
    std::string content;
    const char* machine;
    std::string expected;
  } kCases[] = {
      {nullptr, "", "i686", "Linux 6.1.0 i686 32bit"},
      {nullptr, "", "x86_64", "Linux 6.1.0 x86_64 64bit"},
      {"debian_version", "12.5\n", "x86_64", "GNU Debian Linux 12.5 64bit"},
      {"debian_version", "bookworm/sid\nsecond\n", "s390", "GNU Debian Linux bookworm/sid 64bit"},
      {"redhat-release", "Red Hat Enterprise Linux release 8.6 (Ootpa)\n", "x86_64",
       "Red Hat Enterprise Linux release 8.6  64bit"},
      {"gentoo-release", "Gentoo Base System release 2.14\n", "ppc",
       "Gentoo Base System release 2.14 32bit"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    if (c.file != nullptr) {
      ASSERT_TRUE(dir.WriteFile(c.file, c.content));
    }
    // Starting from "junk" shows that the text is written over, not appended to.
    char text[256] = "junk";
    ASSERT_EQ(FormatOsDescription(Names(c.machine), dir.path().c_str(), text, sizeof text), 0);
    EXPECT_EQ(std::string(text), c.expected);
  }
}

TEST(OsDescription, SmallBufferStaysTerminated) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("debian_version", "12.5\n"));
  // Every byte is set to 'x' so a missing terminator would show as trailing x's; of "GNU Debian
  // Linux 12.5 64bit" only the 11 bytes that fit beside the NUL, "GNU Debian ", remain.
  char text[12];
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(FormatOsDescription(Names("x86_64"), dir.path().c_str(), text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "GNU Debian ");
}

TEST(OsDescription, UnreadableReleaseFileKeepsTheUnameTextAndLogs) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // A directory with the release file's name exists, so the file is found but reading its first
  // line fails.
  std::filesystem::create_directories(dir / "etc/debian_version");  // exists, fgets fails
  ASSERT_NE(CreateLogger("velmar", "velmar.log"), nullptr);
  GetLogger()->SetLogDir((dir.path() + "/").c_str());
  char text[256];
  ASSERT_EQ(FormatOsDescription(Names("x86_64"), (dir / "etc").c_str(), text, sizeof text), 0);
  DestroyLogger();
  EXPECT_EQ(std::string(text), "Linux 6.1.0 x86_64 64bit");
  std::ifstream log(dir / "velmar.log");
  std::string line(std::istreambuf_iterator<char>(log), {});
  // The failure is logged under the release file's base name, in the log file named when the
  // logger was created.
  EXPECT_NE(line.find(" OS DESC:debian_version fgets fail.\n"), std::string::npos) << line;
}

}  // namespace
