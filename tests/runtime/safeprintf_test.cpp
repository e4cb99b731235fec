// SafeSnprintf against glibc snprintf where the two agree, and the formatter's own rules where
// they differ on purpose.

#include "safeprintf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Formatter = std::function<int(char*, size_t)>;

// Forwards the variadic arguments to SafeVsnprintf so every agreeing case also runs through the
// va_list entry point.
int ViaVaList(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = SafeVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// Binds one format and its arguments three ways: SafeSnprintf, SafeVsnprintf through ViaVaList,
// and glibc snprintf.
struct AgreeCase {
  const char* format;
  Formatter safe;
  Formatter safe_va;
  Formatter libc;
};

// __VA_OPT__ drops the comma when there are no arguments, so AGREE("%%") expands to calls with the
// format alone. The lambdas capture nothing, so the arguments must be literals or constants.
#define AGREE(fmt, ...)                                                                        \
  AgreeCase {                                                                                  \
    fmt, [](char* b, size_t n) { return SafeSnprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
        [](char* b, size_t n) { return ViaVaList(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); },     \
        [](char* b, size_t n) { return snprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }       \
  }

// Only formats where both formatters give the same text belong here. The float rows at width 155
// and precision 120 sit exactly at SafeSnprintf's caps.
std::vector<AgreeCase> AgreeCases() {
  return {
      AGREE("plain text"),
      AGREE("%d", 0),
      AGREE("%d", 42),
      AGREE("%d", -42),
      AGREE("%d", INT_MAX),
      AGREE("%d", INT_MIN),
      AGREE("%i", 7),
      AGREE("%5d", 42),
      AGREE("%-5d|", 42),
      AGREE("%05d", 42),
      AGREE("%+d", 42),
      AGREE("%+d", -3),
      AGREE("% d", 42),
      AGREE("%.5d", 42),
      AGREE("%8.3d", 7),
      AGREE("%hd", 5),
      AGREE("%u", 4294967295u),
      AGREE("%ld", LONG_MIN),
      AGREE("%lu", ULONG_MAX),
      AGREE("%lld", LLONG_MIN),
      AGREE("%llu", ULLONG_MAX),
      AGREE("%x", 255u),
      AGREE("%X", 255u),
      AGREE("%#x", 255u),
      AGREE("%#X", 255u),
      AGREE("%#lx", 0xdeadbeefcafeUL),
      AGREE("%o", 8u),
      AGREE("%#o", 8u),
      AGREE("%-8.3x|", 255u),
      AGREE("%c", 'A'),
      AGREE("%3c", 'z'),
      AGREE("%-3c|", 'z'),
      AGREE("%s", "hello"),
      AGREE("%10s", "hi"),
      AGREE("%-10s|", "hi"),
      AGREE("%.3s", "hello"),
      AGREE("%.s|", "hello"),
      AGREE("%*d", 6, 42),
      AGREE("%-*d|", 6, 42),
      AGREE("%*d|", -6, 42),
      AGREE("%.*d", 4, 7),
      AGREE("%.*s", 2, "hello"),
      AGREE("%f", 2.5),
      AGREE("%lf", 2.5),
      AGREE("%.2f", 2.5),
      AGREE("%e", 12345.678),
      AGREE("%E", 12345.678),
      AGREE("%g", 0.0001),
      AGREE("%G", 1e-10),
      AGREE("%10.3f", 3.14159),
      AGREE("%-10.3f|", 3.14159),
      AGREE("%+f", 1.0),
      AGREE("% f", 1.0),
      AGREE("%010.2f", -3.5),
      AGREE("%#g", 1.0),
      AGREE("%Lf", 2.5L),
      AGREE("%f", 1e308),
      AGREE("%155.120f", 1e308),
      AGREE("%-155.120f|", -DBL_MAX),
      AGREE("%.120f", 1.0 / 3.0),
      AGREE("%%"),
      AGREE("100%% sure"),
      AGREE("[%s:%d] %5.1f%% %c%x", "db", 7, 99.44, '!', 4096u),
  };
}

TEST(SafeSnprintfAgree, MatchesGlibcWithRoomToSpare) {
  for (const AgreeCase& row : AgreeCases()) {
    char expected[1024];
    // glibc's own text and length are the reference; n under 1000 leaves spare room in the
    // 1024-byte buffers.
    const int n = row.libc(expected, sizeof(expected));
    ASSERT_GE(n, 0) << row.format;
    ASSERT_LT(n, 1000) << row.format;
    for (const Formatter* f : {&row.safe, &row.safe_va}) {
      char got[1024];
      // Filling with 'Z' makes a missing terminator or a stray write visible.
      memset(got, 'Z', sizeof(got));
      // With room to spare, both SafeSnprintf entry points return glibc's length.
      EXPECT_EQ((*f)(got, sizeof(got)), n) << row.format;
      EXPECT_STREQ(got, expected) << row.format;
    }
  }
}

// Every smaller buffer keeps glibc's prefix, and a text that fills the buffer exactly
// (size - 1 characters) is already reported as -1.
TEST(SafeSnprintfAgree, CutsLikeGlibcAndReportsOverflow) {
  for (const AgreeCase& row : AgreeCases()) {
    char full[1024];
    const int n = row.libc(full, sizeof(full));
    ASSERT_GE(n, 0);
    // Sizes 1 through n+2 cover every cut, the exact fill at size n+1, and the first size that
    // leaves room.
    for (size_t size = 1; size <= static_cast<size_t>(n) + 2; ++size) {
      char got[1024];
      memset(got, 'Z', sizeof(got));
      const int rc = row.safe(got, size);
      // The kept text is glibc's first min(n, size-1) characters: for n = 5 and size 3 it is the
      // first 2.
      const std::string expected(full, std::min(static_cast<size_t>(n), size - 1));
      EXPECT_EQ(got, expected) << row.format << " size " << size;
      // got[size] is the first byte past the buffer and must still be 'Z'.
      EXPECT_EQ(got[size], 'Z') << "wrote past the buffer: " << row.format;
      // Unlike glibc, which always returns n, SafeSnprintf gives -1 up to size n+1. For n = 5,
      // size 6 holds the whole text and its terminator yet still returns -1, and size 7 returns 5.
      const int want = size <= static_cast<size_t>(n) + 1 ? -1 : n;
      EXPECT_EQ(rc, want) << row.format << " size " << size;
    }
  }
}

// label is the format itself; text is what must be in the buffer afterwards, even when result is
// negative.
struct OwnCase {
  const char* label;
  Formatter safe;
  const char* text;
  int result;
};

// The expected text and result come before the arguments so that __VA_ARGS__ can be empty.
#define OWN(fmt, text, result, ...)                                                            \
  OwnCase {                                                                                    \
    fmt, [](char* b, size_t n) { return SafeSnprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
        text, result                                                                           \
  }

TEST(SafeSnprintfOwnRules, Table) {
  // These are static so the capture-less lambdas made by OWN can name them. big is a 64-bit
  // argument for %I64d and a wrong-type target for %n, stored receives the %n count, and dummy
  // gives %p an address.
  static int64_t big = -1234567890123LL;
  static int stored = -7;
  static int dummy = 0;
  const std::vector<OwnCase> rows = {
      // The pad goes in front of the sign or prefix.
      OWN("%05d", "00-12", 5, -12),
      OWN("%-05d|", "42   |", 6, 42),
      OWN("%08.3d", "0000-012", 8, -12),
      OWN("%#06x", "000xff", 6, 255u),
      OWN("%05s", "000ab", 5, "ab"),
      OWN("%03c", "00z", 3, 'z'),
      // A floating precision of 0 or none is 6, at most 120; the width is at most 155.
      OWN("%.0f", "2.500000", 8, 2.5),
      OWN("%.f", "2.500000", 8, 2.5),
      OWN("%.0e", "2.500000e+00", 12, 2.5),
      // Signs and prefixes on every value.
      OWN("%+u", "+5", 2, 5u),
      OWN("% u", " 5", 2, 5u),
      OWN("%#x", "0x0", 3, 0u),
      OWN("%#o", "00", 2, 0u),
      OWN("%.0d", "0", 1, 0),
      // h reads an int; I64 reads 64 bits.
      OWN("%hd", "70000", 5, 70000),
      OWN("%I64d", "-1234567890123", 14, big),
      OWN("%I64x", "ffffffffffffffff", 16, ~0ULL),
      // Narrow conversions read an int of a wider argument, as va_arg(int) would.
      OWN("%d", "-1", 2, 0xffffffffLL),
      OWN("%u", "4294967295", 10, -1LL),
      OWN("%c", "A", 1, 0x141),
      // %p takes its argument and prints nothing.
      OWN("a%pb", "ab", 2, &dummy),
      OWN("%p%d", "5", 1, &dummy, 5),
      OWN("%p%s", "x", 1, "text", "x"),
      // A missing text.
      OWN("%s", "(null)", 6, nullptr),
      OWN("[%s]", "[(null)]", 8, static_cast<const char*>(nullptr)),
      // Unsupported conversions: -2, the output so far kept.
      OWN("%q", "", -2),
      OWN("ab%qcd", "ab", -2),
      OWN("%hhd", "", -2, 1),
      OWN("%F", "", -2, 1.0),
      OWN("%a", "", -2, 1.0),
      OWN("%5%", "", -2),
      OWN("x%", "x", -2),
      OWN("%I32d", "", -2, 1),
      // Missing arguments, or arguments of another kind: -1.
      OWN("x=%d", "x=", -1),
      OWN("%d %s", "1 ", -1, 1),
      OWN("%*d", "", -1),
      OWN("%.*f", "", -1, 2),
      OWN("<%s>", "<", -1, 5),
      OWN("<%d>", "<", -1, "text"),
      OWN("<%f>", "<", -1, 3),
      OWN("<%n>", "<", -1, &big),
      OWN("<%p>", "<", -1, 7),
      // %n stores the count so far.
      OWN("abc%n", "abc", 3, &stored),
  };
  for (const OwnCase& row : rows) {
    char got[256];
    memset(got, 'Z', sizeof(got));
    // Every row, error or not, leaves a terminated string holding the output so far.
    EXPECT_EQ(row.safe(got, sizeof(got)), row.result) << row.label;
    EXPECT_STREQ(got, row.text) << row.label;
  }
  // The abc%n row stored the 3 characters written before %n.
  EXPECT_EQ(stored, 3);
}

TEST(SafeSnprintfOwnRules, FloatWidthAndPrecisionAreCapped) {
  char got[512];
  // A width of 200 is cut to 155, so the result is 155 and the text matches glibc's %155f.
  EXPECT_EQ(SafeSnprintf(got, sizeof(got), "%200f", 1.0), 155);
  char expected[512];
  snprintf(expected, sizeof(expected), "%155f", 1.0);
  EXPECT_STREQ(got, expected);

  // A precision of 200 is cut to 120: "1." plus 120 digits is 122 characters.
  EXPECT_EQ(SafeSnprintf(got, sizeof(got), "%.200f", 1.0), 122);
  snprintf(expected, sizeof(expected), "%.120f", 1.0);
  EXPECT_STREQ(got, expected);

  // 1e4000L lies beyond what a double can hold and is printed as inf.
  EXPECT_EQ(SafeSnprintf(got, sizeof(got), "%Lf", 1e4000L), 3);
  EXPECT_STREQ(got, "inf");
}

TEST(SafeSnprintfBounds, SizeAndMissingPointers) {
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  // Size 4 fits "abc" and its terminator exactly, so the text is complete but the result is -1.
  // Size 5 leaves a spare byte and returns 3.
  EXPECT_EQ(SafeSnprintf(buf, 4, "abc"), -1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(SafeSnprintf(buf, 5, "abc"), 3);
  EXPECT_STREQ(buf, "abc");

  memset(buf, 'Z', sizeof(buf));
  // A zero size writes nothing, not even a terminator.
  EXPECT_EQ(SafeSnprintf(buf, 0, "abc"), -1);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(SafeSnprintf(nullptr, 8, "abc"), -1);
  EXPECT_EQ(SafeSnprintf(buf, sizeof(buf), nullptr), -1);

  // Room 0: even the empty text fills the buffer exactly.
  EXPECT_EQ(SafeSnprintf(buf, 1, ""), -1);
  // With size 1 only the terminator is written.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(SafeSnprintf(buf, 2, ""), 0);

  // Once the room is used up the rest of the format is not read, not even an unsupported
  // conversion or a missing argument.
  EXPECT_EQ(SafeSnprintf(buf, 4, "abcdef%q"), -1);
  // The room runs out at "abc", so %q is never parsed and the result is -1, not -2.
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(SafeSnprintf(buf, 3, "%d%s", 12345, "x"), -1);
  // Only "12" of 12345 fits in 3 bytes, and the "x" argument is never read.
  EXPECT_STREQ(buf, "12");
  EXPECT_EQ(SafeSnprintf(buf, 4, "%d%d", 123), -1);
  // "123" fills the room, so the missing second argument is never read.
  EXPECT_STREQ(buf, "123");
}

TEST(SafeSnprintfBounds, HugeWidthsStayInsideTheBuffer) {
  char buf[32];
  memset(buf, 'Z', sizeof(buf));
  // The width asks for about a billion spaces; only 15 are written before the terminator, and byte
  // 16 stays 'Z'.
  EXPECT_EQ(SafeSnprintf(buf, 16, "%999999999d", 1), -1);
  EXPECT_EQ(std::string(buf), std::string(15, ' '));
  EXPECT_EQ(buf[16], 'Z');
  EXPECT_EQ(SafeSnprintf(buf, 16, "%.999999999d", 1), -1);
  // A huge precision likewise stops at 15 zeros.
  EXPECT_EQ(std::string(buf), std::string(15, '0'));
  EXPECT_EQ(SafeSnprintf(buf, 16, "%*s", INT_MIN, "a"), -1);
  // INT_MIN through * is a negative width, which means left-justify. Its size does not fit an int,
  // yet the result is still "a" padded with spaces up to the cut.
  EXPECT_EQ(std::string(buf), "a" + std::string(14, ' '));
}

}  // namespace
