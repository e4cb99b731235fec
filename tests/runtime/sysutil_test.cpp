// Tests of the small runtime wrappers.
#include "sysutil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct ReverseCase {
  std::string buffer;
  const char* text;
  bool expected;
};

TEST(ReverseTextCompare, Table) {
  const ReverseCase kCases[] = {
      {"cba", "abc", true},  // buffer holds the text reversed
      {"cbz", "abc", true},  // the last buffer character is never compared
      {"cxa", "abc", false},
      {"xba", "abc", false},
      // A shorter buffer: text[1] equals buffer[1] and buffer[1] is not below text[0].
      {"cb", "abc", true},
      {"cb", "bbc", true},
      {"ca", "abc", false},  // text[1] 'b' != buffer[1] 'a'
      {"cb", "cbc", false},  // buffer[1] 'b' below text[0] 'c'
      {"c", "abc", false},   // text[2..1] must all equal buffer[0]
      {"c", "acc", true},
      {"cbaextra", "abc", true},
      {"", "abc", false},
      {"", "", true},
      {"xyz", "", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReverseTextCompare(c.buffer.data(), static_cast<int>(c.buffer.size()), c.text),
              c.expected)
        << '"' << c.buffer << "\" vs \"" << c.text << '"';
  }
}

TEST(RandomBelow, StaysInRangeAndVaries) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = RandomBelow(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(RandomBelow(1), 0);
  EXPECT_EQ(RandomBelow(0), 0);
  EXPECT_EQ(RandomBelow(-5), 0);
}

TEST(RunCommand, ShellStatus) {
  EXPECT_TRUE(RunCommand(nullptr));
  EXPECT_TRUE(RunCommand("exit 0"));
  EXPECT_FALSE(RunCommand("exit 3"));
}

TEST(LocalTime, MatchesTheCLibrary) {
  time_t t = 1700000000;
  struct tm out {};
  ASSERT_EQ(LocalTime(t, &out), &out);
  struct tm expected {};
  localtime_r(&t, &expected);
  EXPECT_EQ(mktime(&out), t);
  EXPECT_EQ(out.tm_hour, expected.tm_hour);
}

TEST(StreamHelpers, ReadBytesAndClose) {
  FILE* f = std::fopen("/dev/zero", "rbe");
  ASSERT_NE(f, nullptr);
  char buffer[16] = {1};
  EXPECT_EQ(ReadBytes(f, buffer, sizeof buffer), sizeof buffer);
  EXPECT_EQ(buffer[0], 0);
  CloseFileIfOpen(f);
  CloseFileIfOpen(nullptr);
}

}  // namespace
