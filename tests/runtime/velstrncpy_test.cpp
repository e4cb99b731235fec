// Bounded copies, console switch and the thin wrappers.

#include "velstrncpy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The destination as bytes, so that zero bytes in the middle are seen.
std::string Bytes(const char* buf, size_t n) { return std::string(buf, n); }

struct CopyCase {
  // Copied into a zeroed 8-byte buffer, at most 7 bytes of it.
  const char* before;  // 8 bytes, zero-padded
  const char* src;
  size_t destsize;
  size_t count;  // 0 with use_count false: the three-argument form
  bool use_count;
  std::string after;
};

TEST(Velstrncpy, Table) {
  using std::string;
  const std::vector<CopyCase> rows = {
      // Ten characters into 8 bytes: 7 and a terminator.
      {"", "0123456789", 8, 0, false, string("0123456\0", 8)},
      // A shorter source zero-fills the rest.
      {"abcdefg", "xy", 8, 0, false, string("xy\0\0\0\0\0\0", 8)},
      {"abcdefg", "", 8, 0, false, string(8, '\0')},
      {"abcdefg", "q", 1, 0, false, string("\0bcdefg\0", 8)},
      // Count 3 from xy into abcdef: xy, a zero byte, def; the last byte is zeroed.
      {"abcdef", "xy", 8, 3, true, string("xy\0def\0\0", 8)},
      {"abcdefg", "xy", 8, 0, true, string("abcdefg\0", 8)},
      {"abcdefg", "0123456789", 8, 20, true, string("0123456\0", 8)},
      {"abcdefg", "0123456789", 8, 4, true, string("0123efg\0", 8)},
      {"abcdefg", "0123456789", 4, 8, true, string("012\0efg\0", 8)},
  };
  // For count 4 the first four bytes become "0123" and "efg" stays; for destsize 4 at most 3
  // characters fit before the terminator, so "012\0" is followed by the untouched "efg".
  for (const CopyCase& row : rows) {
    char buf[8] = {};
    // At most 7 bytes are copied, so buf[7] stays zero in every row and rows without a terminator
    // are still comparable.
    memcpy(buf, row.before, std::min(strlen(row.before), sizeof(buf) - 1));
    char* result = row.use_count ? velstrncpy(buf, row.src, row.destsize, row.count)
                                 : velstrncpy(buf, row.src, row.destsize);
    EXPECT_EQ(result, buf);
    EXPECT_EQ(Bytes(buf, sizeof(buf)), row.after) << row.src << " " << row.destsize;
  }
}

struct CatCase {
  const char* before;
  const char* src;
  size_t destsize;
  size_t count;  // SIZE_MAX: velstrcat
  std::string after;
};

TEST(Velstrcat, Table) {
  using std::string;
  constexpr size_t kCat = SIZE_MAX;
  // The room is destsize minus 1 minus the current length: with "ab" and size 8, 5 characters fit,
  // giving "abcdefg"; with size 4 only "c" fits.
  const std::vector<CatCase> rows = {
      {"ab", "cdef", 8, kCat, string("abcdef\0\0", 8)},
      {"ab", "cdefghij", 8, kCat, string("abcdefg\0", 8)},
      {"abcdefg", "xyz", 8, kCat, string("abcdefg\0", 8)},
      {"", "", 8, kCat, string(8, '\0')},
      {"ab", "cdef", 8, 2, string("abcd\0\0\0\0", 8)},
      {"ab", "cdefghij", 8, 100, string("abcdefg\0", 8)},
      {"ab", "cd", 8, 0, string("ab\0\0\0\0\0\0", 8)},
      {"abcdefg", "xyz", 8, 3, string("abcdefg\0", 8)},
      // A smaller destination size is respected even when the array is larger.
      {"ab", "cdef", 4, kCat, string("abc\0\0\0\0\0", 8)},
      {"ab", "cdef", 4, 5, string("abc\0\0\0\0\0", 8)},
  };
  for (const CatCase& row : rows) {
    char buf[8] = {};
    memcpy(buf, row.before, std::min(strlen(row.before), sizeof(buf) - 1));
    char* result = row.count == kCat ? velstrcat(buf, row.destsize, row.src)
                                     : velstrncat(buf, row.destsize, row.src, row.count);
    EXPECT_EQ(result, buf);
    EXPECT_EQ(Bytes(buf, sizeof(buf)), row.after) << row.before << "+" << row.src;
  }
}

// An unterminated destination is measured within its size: nothing is read or written past
// it, and the last byte becomes the terminator.
TEST(Velstrcat, UnterminatedDestinationStaysInside) {
  char buf[12];
  memset(buf, 'a', sizeof(buf));
  buf[11] = 'G';  // guard byte outside the 8 given as size
  // No zero byte lies within the first 8, so the length is taken as 8; nothing is appended and
  // byte 7 becomes the terminator.
  velstrcat(buf, 8, "xyz");
  EXPECT_EQ(Bytes(buf, 8), std::string("aaaaaaa\0", 8));
  EXPECT_EQ(buf[8], 'a');
  // Only the first 8 bytes are refilled; the guard at index 11 must survive both calls.
  memset(buf, 'a', 8);
  velstrncat(buf, 8, "xyz", 3);
  EXPECT_EQ(Bytes(buf, 8), std::string("aaaaaaa\0", 8));
  EXPECT_EQ(buf[11], 'G');
}

TEST(Velstrcat, SizeZeroWritesNothing) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  // With size 0 the destination is returned and not a byte is written.
  EXPECT_EQ(velstrcat(buf, 0, "xyz"), buf);
  EXPECT_EQ(Bytes(buf, 4), "abcd");
}

TEST(BoundedCopyDeathTest, ProgrammingErrorsStop) {
  // The threadsafe style runs each death check in a freshly executed child, which avoids forking a
  // process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buf[8];
  const char* none = nullptr;
  // Each pattern matches the text of the failed assertion, either the condition or the function's
  // signature; parentheses and stars are escaped for the regex.
  EXPECT_DEATH(velstrncpy(buf, "x", 0), "dest && src && destsize>0");
  EXPECT_DEATH(velstrncpy(buf, none, 8), "char\\* velstrncpy\\(char\\*, const char\\*, size_t\\)");
  EXPECT_DEATH(velstrncpy(buf, "x", 0, 3),
               "char\\* velstrncpy\\(char\\*, const char\\*, size_t, size_t\\)");
  EXPECT_DEATH(velstrncat(buf, 0, "x", 1), "dest && src && n>0");
  EXPECT_DEATH(velstrcat(nullptr, 8, "x"), "src && dest");
  EXPECT_DEATH(velfprintf(nullptr, "x"), "int velfprintf\\(FILE\\*, char\\*, \\.\\.\\.\\)");
}

// Runs f with standard output sent to a temporary file and returns what it printed.
template <typename F>
std::string CaptureStdout(F f, int* result) {
  char path[] = "/tmp/velstrncpy_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushing first keeps output buffered earlier out of the capture file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  *result = f();
  // The second flush pushes f's output into the file before the real stdout is restored.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text(64, '\0');
  // The file is read from offset 0 with pread, since the descriptor's offset sits at its end; 64
  // bytes hold these short lines.
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fd);
  unlink(path);
  return text;
}

TEST(ConsoleOutput, SwitchOffSilencesBothPrinters) {
  int n = 0;
  // The return value counts the characters printed, 5 for "on 1\n"; while switched off, both
  // printers return 0 and print nothing.
  EXPECT_EQ(CaptureStdout([] { return velprintf("on %d\n", 1); }, &n), "on 1\n");
  EXPECT_EQ(n, 5);
  SetConsoleOutput(false);
  EXPECT_EQ(CaptureStdout([] { return velprintf("off %d\n", 2); }, &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CaptureStdout([] { return velfprintf(stdout, "off %d\n", 3); }, &n), "");
  EXPECT_EQ(n, 0);
  // The switch is turned back on so that later tests print again.
  SetConsoleOutput(true);
  EXPECT_EQ(CaptureStdout([] { return velfprintf(stdout, "on %s\n", "x"); }, &n), "on x\n");
  EXPECT_EQ(n, 5);
}

TEST(InetNtopText, FormatsBothFamiliesAndClearsOnFailure) {
  in_addr v4{};
  inet_pton(AF_INET, "192.0.2.7", &v4);
  char text[64] = "junk";
  InetNtopText(AF_INET, &v4, text, sizeof(text));
  EXPECT_STREQ(text, "192.0.2.7");

  in6_addr v6{};
  inet_pton(AF_INET6, "2001:db8::1", &v6);
  InetNtopText(AF_INET6, &v6, text, sizeof(text));
  EXPECT_STREQ(text, "2001:db8::1");

  char small[4] = "abc";
  InetNtopText(AF_INET, &v4, small, sizeof(small));
  EXPECT_STREQ(small, "");
}

TEST(OpenFileAt, OpensCloseOnExecAndCloses) {
  char dir[] = "/tmp/openfileat_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f.txt";

  FILE* fp = nullptr;
  // A null path gives null and leaves the output pointer null.
  EXPECT_EQ(OpenFileAt(&fp, nullptr, "w"), nullptr);
  EXPECT_EQ(fp, nullptr);

  ASSERT_EQ(OpenFileAt(&fp, path.c_str(), "w"), fp);
  ASSERT_NE(fp, nullptr);
  // The descriptor carries FD_CLOEXEC, so it is not inherited across exec.
  EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
  fputs("x", fp);
  EXPECT_EQ(CloseFile(fp), 0);
  // Closing a null stream returns EOF.
  EXPECT_EQ(CloseFile(nullptr), EOF);

  FILE* missing = nullptr;
  // A path through a missing directory fails and returns null.
  EXPECT_EQ(OpenFileAt(&missing, (std::string(dir) + "/none/f").c_str(), "r"), nullptr);

  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
