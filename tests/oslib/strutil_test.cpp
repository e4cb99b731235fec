// Tests of the text helpers for fixed buffers.
#include "strutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(ExpandEnvTextTest, ExpandsVariablesAndCopiesPlainText) {
  ASSERT_EQ(setenv("VELMAR_TEST_HOME", "/root", 1), 0);
  char dst[64];
  // The return is the length of the expanded text: "/root/x" has 7 characters.
  EXPECT_EQ(ExpandEnvText(dst, "$VELMAR_TEST_HOME/x", sizeof(dst)), 7);
  EXPECT_STREQ(dst, "/root/x");
  EXPECT_EQ(ExpandEnvText(dst, "plain text", sizeof(dst)), 10);
  EXPECT_STREQ(dst, "plain text");
}

TEST(ExpandEnvTextTest, RefusesCommandSubstitutionAndKeepsTheText) {
  char dst[64];
  // The return is not checked. Text holding $( or a backquote comes back unchanged, even the $X
  // that would otherwise be expanded.
  ExpandEnvText(dst, "$(touch /tmp/never)", sizeof(dst));
  EXPECT_STREQ(dst, "$(touch /tmp/never)");
  ExpandEnvText(dst, "`id`$X", sizeof(dst));
  EXPECT_STREQ(dst, "`id`$X");
}

TEST(ExpandEnvTextTest, SameBufferAndBound) {
  char buf[8] = "abcdefg";
  // The snprintf size is len - 1, so at most len - 2 characters remain.
  EXPECT_EQ(ExpandEnvText(buf, buf, sizeof(buf)), 7);
  EXPECT_STREQ(buf, "abcdef");
}

TEST(ExecNameFromCmdTest, FindsProgramThroughExistingDirectories) {
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the new directory.
  char tmpl[] = "/tmp/velmar-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  const std::string spaced = base + "/my tools";
  ASSERT_EQ(mkdir(spaced.c_str(), 0700), 0);
  const std::string prog = spaced + "/runner";
  // An empty file is enough: only its path has to exist.
  FILE* f = fopen(prog.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // The name is taken after the last directory that exists. The space inside "my tools" stays part
  // of the path because that directory is there, and under the missing directory "missing/prog" is
  // kept.
  struct Case {
    std::string cmd;
    const char* want;
  } cases[] = {
      {prog + " -v x", "runner"},
      {spaced + "/runner\t-v", "runner"},
      {"runner -v x", "runner"},
      {"./runner -v", "runner"},
      {base + "/missing/prog arg", "missing/prog"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(ExecNameFromCmd(c.cmd.c_str(), out, sizeof(out)), 0);
    EXPECT_STREQ(out, c.want) << c.cmd;
  }
  char small[4];
  // Four bytes hold three characters and the terminator.
  ExecNameFromCmd(prog.c_str(), small, sizeof(small));
  EXPECT_STREQ(small, "run");
  // Removed file first and then the directories, innermost first, because rmdir needs them empty.
  unlink(prog.c_str());
  rmdir(spaced.c_str());
  rmdir(base.c_str());
}

TEST(WordTest, FirstWordAndRest) {
  struct Case {
    const char* src;
    const char* first;
    const char* rest;
  } cases[] = {
      {"ls -l /tmp", "ls", "-l /tmp"},
      {"one", "one", ""},
      {"one ", "one", ""},
      {"a\tb", "a", "b"},
      {"", "", ""},
  };
  // Both calls read the same source. A trailing blank leaves the rest empty.
  for (const Case& c : cases) {
    char first[16];
    char rest[16];
    EXPECT_EQ(FirstWord(c.src, first, sizeof(first)), 0);
    EXPECT_EQ(RestAfterFirstWord(c.src, rest, sizeof(rest)), 0);
    EXPECT_STREQ(first, c.first) << c.src;
    EXPECT_STREQ(rest, c.rest) << c.src;
  }
  char tiny[3];
  FirstWord("abcdef", tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "ab");
}

TEST(TrimTest, RightLeftBoth) {
  char a[] = "ab  ";
  EXPECT_EQ(TrimRight(a, 4), 0);
  EXPECT_STREQ(a, "ab");
  char b[] = "x ";
  // A length of 1 is refused and the text is left as it was, the same as for null and for a length
  // of 0 below.
  EXPECT_EQ(TrimRight(b, 1), -1);
  EXPECT_STREQ(b, "x ");
  EXPECT_EQ(TrimRight(nullptr, 5), -1);
  char c[] = " \t lead";
  EXPECT_EQ(TrimLeft(c, 7), 0);
  EXPECT_STREQ(c, "lead");
  EXPECT_EQ(TrimLeft(c, 0), -1);
  char d[] = "  both \n";
  EXPECT_EQ(Trim(d, 8), 0);
  EXPECT_STREQ(d, "both");
  char e[] = "   ";
  // A run of blanks trims down to the empty string.
  Trim(e, 3);
  EXPECT_STREQ(e, "");
}

TEST(RemoveTest, SpacesAndChars) {
  char a[] = " a b\tc\n";
  EXPECT_EQ(RemoveSpaces(a, 7), 0);
  EXPECT_STREQ(a, "abc");
  EXPECT_EQ(RemoveSpaces(nullptr, 3), -1);
  char b[] = "a-b-c";
  // RemoveChar returns the new length: two dashes removed from five characters leaves 3.
  EXPECT_EQ(RemoveChar(b, '-'), 3);
  EXPECT_STREQ(b, "abc");
}

TEST(TokenizeTest, BehavesLikeStrtokR) {
  char text[] = "a::b";
  char* cursor = nullptr;
  // The empty field between the two colons is skipped, as strtok_r skips it.
  EXPECT_STREQ(Tokenize(text, ":", &cursor), "a");
  EXPECT_STREQ(Tokenize(nullptr, ":", &cursor), "b");
  EXPECT_EQ(Tokenize(nullptr, ":", &cursor), nullptr);
}

TEST(CopyFirstLineTest, StopsAtLineEndAndSkipsZeros) {
  // The source has an embedded zero and no terminator, so its length is passed in.
  const char src[] = {'a', ' ', 'b', '\0', 'c', '\n', 'd'};
  char dst[16];
  std::memset(dst, 'Z', sizeof(dst));
  EXPECT_EQ(CopyFirstLine(src, sizeof(src), dst), 0);
  // The zero byte is dropped and copying ends before the newline, leaving four bytes.
  EXPECT_EQ(std::string(dst, 4), "a bc");
  EXPECT_EQ(dst[4], 'Z');  // no terminator
}

TEST(EscapeBackslashTest, DoublesAndBounds) {
  char dst[16] = {};
  EscapeBackslash("a\\b", dst, sizeof(dst));
  EXPECT_STREQ(dst, "a\\\\b");
  char small[3] = {};
  EscapeBackslash("ab\\", small, sizeof(small));
  // The result fills all three bytes and leaves no room for a terminator, so it is compared as raw
  // bytes.
  EXPECT_EQ(std::string(small, 3), "ab\\");  // the doubled half did not fit
  char empty[2] = {'x', 'y'};
  EscapeBackslash("", empty, sizeof(empty));
  // An empty source still writes a terminator into the first byte.
  EXPECT_EQ(empty[0], '\0');
}

TEST(CutAtDelimTest, Cases) {
  char a[] = "key=value";
  EXPECT_STREQ(CutAtDelim(a, "="), "key");
  char b[] = "novalue";
  char* r = CutAtDelim(b, "=");
  // With no delimiter the start of the buffer comes back, and the string there is now empty.
  ASSERT_EQ(r, b);
  EXPECT_STREQ(r, "");
  char c[] = "";
  EXPECT_EQ(CutAtDelim(c, "="), nullptr);
}

TEST(NextCommaTokenTest, WalksTheList) {
  const char src[] = ",,12,34";
  const int len = static_cast<int>(std::strlen(src));
  int pos = 0;
  char dst[sizeof(src)];
  // Leading commas are skipped and the token's length is returned. In ",,12,34" the comma after
  // "12" is at index 4, so pos moves on to 5.
  EXPECT_EQ(NextCommaToken(src, len, &pos, dst), 2);
  EXPECT_STREQ(dst, "12");
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(NextCommaToken(src, len, &pos, dst), 2);
  EXPECT_STREQ(dst, "34");
  EXPECT_EQ(pos, len);
  // Once pos is at the end, 0 comes back and dst is left empty.
  EXPECT_EQ(NextCommaToken(src, len, &pos, dst), 0);
  EXPECT_STREQ(dst, "");
}

TEST(HasHangulTest, Cases) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"plain", false},
      {"\xea\xb0\x80", true},      // U+AC00, first syllable
      {"abc \xed\x9e\xa3", true},  // U+D7A3, last syllable
      {"\xed\x9e\xa4", false},     // U+D7A4, past the range
      {"\xe3\x84\xb1", false},     // U+3131, a jamo, not a syllable
      {"\xc3\xa9", false},         // two-byte sequence
      {"", false},
      {"\xea", false},  // lead byte at the end: stops at the terminator
      {"\xea\xb0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasHangul(c.text), c.want) << c.text;
  }
  EXPECT_FALSE(HasHangul(nullptr));
  // The bytes after a truncated sequence are never read: the buffer ends at the terminator.
  char trunc[3] = {'\xea', '\0', '\xb0'};
  EXPECT_FALSE(HasHangul(trunc));
}

TEST(MiscTest, LowerSwapReplace) {
  char t[] = "MiXeD 1";
  StrToLower(t);
  EXPECT_STREQ(t, "mixed 1");
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  struct Case {
    std::string subject, from, to, want;
  } cases[] = {
      {"a.b.c", ".", "..", "a..b..c"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"xyz", "", "q", "xyz"},
      {"abcabc", "abc", "", ""},
  };
  for (Case& c : cases) {
    ReplaceAll(c.subject, c.from, c.to);
    EXPECT_EQ(c.subject, c.want);
  }
}

}  // namespace
