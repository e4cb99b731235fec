// Tests of the whole-file helpers and the program lookup.
#include "fileutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "oslib/logcapture.h"
#include "oslib/testdir.h"

namespace {

// The fixed seed 42 makes each call with the same n return the same bytes. Each byte is the low 8
// bits of one generator draw, so zero and high bytes occur, and a copy that is not byte-exact
// would fail.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(FileCopyTest, CopiesWholeFiles) {
  TestDir dir;
  // The sizes fall below, at and above 1024 and far beyond it; each round rewrites src, overwrites
  // dst and expects the number of bytes copied as the result.
  for (size_t size : {size_t{1}, size_t{1024}, size_t{2500}, size_t{100000}}) {
    const std::string bytes = RandomBytes(size);
    const std::string src = dir.Write("src", bytes);
    const std::string dst = dir / "dst";
    EXPECT_EQ(FileCopy(src.c_str(), dst.c_str()), static_cast<int64_t>(size));
    EXPECT_EQ(TestDir::Read(dst), bytes);
  }
}

// The result 3 is the length of "new"; the longer old content has to be cut off, not partly
// overwritten.
TEST(FileCopyTest, TruncatesAnExistingDestination) {
  TestDir dir;
  const std::string src = dir.Write("src", "new");
  const std::string dst = dir.Write("dst", "much longer old content");
  EXPECT_EQ(FileCopy(src.c_str(), dst.c_str()), 3);
  EXPECT_EQ(TestDir::Read(dst), "new");
}

TEST(FileCopyTest, FailuresGiveZero) {
  TestDir dir;
  const std::string src = dir.Write("src", std::string(5000, 'x'));
  const std::string missingDst = dir / "dst-of-missing";
  EXPECT_EQ(FileCopy((dir / "missing").c_str(), missingDst.c_str()), 0);
  // Because no destination appears, a missing source must be found before the destination is
  // created.
  EXPECT_NE(access(missingDst.c_str(), F_OK), 0) << "no destination for a missing source";

  const std::string empty = dir.Write("empty", "");
  // An empty source also returns 0, so a result of 0 does not separate an empty file from a
  // failure.
  EXPECT_EQ(FileCopy(empty.c_str(), (dir / "dst").c_str()), 0);

  EXPECT_EQ(FileCopy(src.c_str(), (dir / "no/such/dir/dst").c_str()), 0);
  // A read error: the source is a directory, which opens but cannot be read.
  EXPECT_EQ(FileCopy(dir.path().c_str(), (dir / "dst2").c_str()), 0);
  // A write that cannot complete: the device is always full. A source larger than the stream's
  // buffer fails in the copy loop; a small one only when the buffer is flushed and closed.
  if (access("/dev/full", W_OK) == 0) {
    // The 5000-byte source fails inside the loop; sizes 1, 1000 and 4096 fail only at flush or
    // close, so a 0 here requires that a close failure reaches the result.
    EXPECT_EQ(FileCopy(src.c_str(), "/dev/full"), 0);
    for (size_t size : {size_t{1}, size_t{1000}, size_t{4096}}) {
      const std::string small = dir.Write("small", std::string(size, 's'));
      EXPECT_EQ(FileCopy(small.c_str(), "/dev/full"), 0) << size << " bytes";
    }
  }
}

// Only CR followed by LF becomes LF. A lone CR, whether mid-text or at the very end, is kept, tabs
// and form feeds pass through, and empty input gives empty output with result 0.
TEST(TextFileToUnixTest, ConvertsLineEnds) {
  TestDir dir;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\rc"},
      {"x\r", "x\r"},
      {"tab\there\fform\r\n\r\n", "tab\there\fform\n\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string in = dir.Write("in", c.in);
    const std::string out = dir / "out";
    EXPECT_EQ(TextFileToUnix(in.c_str(), out.c_str()), 0);
    EXPECT_EQ(TestDir::Read(out), c.out);
  }
}

TEST(TextFileToUnixTest, StopsAtBinaryAndMissingFiles) {
  TestDir dir;
  // The explicit length 9 keeps the NUL at index 6 and the bytes after it. Conversion stops at
  // that NUL and returns -1, but the text written before it, "ab\ncd", stays in the output.
  const std::string in = dir.Write("in", std::string("ab\r\ncd\0ef", 9));
  const std::string out = dir / "out";
  EXPECT_EQ(TextFileToUnix(in.c_str(), out.c_str()), -1);
  EXPECT_EQ(TestDir::Read(out), "ab\ncd");
  // A missing input and an output path that cannot be created give -1 as well.
  EXPECT_EQ(TextFileToUnix((dir / "missing").c_str(), out.c_str()), -1);
  EXPECT_EQ(TextFileToUnix(in.c_str(), (dir / "no/dir/out").c_str()), -1);
}

TEST(FileRegexCountTest, CountsMatchingLines) {
  TestDir dir;
  static const char kLog[] =
      "ERROR one\n"
      "fine line\n"
      "error two\r\n"
      "err\n"  // three characters: never matched
      "Error three\0"
      "no\n"
      "last error";
  const std::string path = dir.Write("log", std::string(kLog, sizeof(kLog) - 1));
  // Four lines hold "error" in some mix of case, including the last line, which has no newline, so
  // matching ignores case and an unterminated last line still counts.
  EXPECT_EQ(FileRegexCount(path.c_str(), "error"), 4);
  EXPECT_EQ(FileRegexCount(path.c_str(), "^error t"), 2);
  // The "err" line would match err$, but as its note says, a three-character line is never tested,
  // so the count is 0.
  EXPECT_EQ(FileRegexCount(path.c_str(), "err$"), 0);
  // An empty pattern and a pattern that does not compile both count 0, which is the same result as
  // no match and as a missing file.
  EXPECT_EQ(FileRegexCount(path.c_str(), ""), 0);
  EXPECT_EQ(FileRegexCount(path.c_str(), "(unclosed"), 0);
  EXPECT_EQ(FileRegexCount((dir / "missing").c_str(), "x"), 0);
}

TEST(FileRegexCountTest, LongLinesAreSplitAndControlBytesDropped) {
  TestDir dir;
  // 1023 characters fill a line; the next printable byte ends it and is dropped.
  const std::string path =
      dir.Write("long", std::string(1023, 'a') + "X" + "bbbbMARK\n" + "ta\x01g1\n");
  // The bytes after the dropped X form a line of their own; "bbbbMARK" matches the lowercase
  // pattern because matching ignores case.
  EXPECT_EQ(FileRegexCount(path.c_str(), "^bbbbmark$"), 1);
  // No line contains an x once the X is dropped, so the count is 0.
  EXPECT_EQ(FileRegexCount(path.c_str(), "x"), 0);
  // The \x01 is dropped, so "ta\x01g1" is matched as "tag1".
  EXPECT_EQ(FileRegexCount(path.c_str(), "^tag1$"), 1);
}

TEST(FileRegexCountTest, ReadsFilesThatReportSizeZero) {
  // Files under /proc report a size of zero yet have content, so the count must come from reading
  // to end of file rather than from the reported size.
  EXPECT_EQ(FileRegexCount("/proc/self/status", "^Name:"), 1);
}

// A file that starts with the FF FE mark gives 1, the reversed mark or plain text gives 0, and an
// empty file, a missing file or a null path gives -1.
TEST(IsUtf16LeFileTest, Cases) {
  TestDir dir;
  EXPECT_EQ(IsUtf16LeFile(dir.Write("le", "\xFF\xFEh\0i\0").c_str()), 1);
  EXPECT_EQ(IsUtf16LeFile(dir.Write("be", "\xFE\xFF\0h").c_str()), 0);
  EXPECT_EQ(IsUtf16LeFile(dir.Write("text", "hello\n").c_str()), 0);
  EXPECT_EQ(IsUtf16LeFile(dir.Write("empty", "").c_str()), -1);
  EXPECT_EQ(IsUtf16LeFile((dir / "missing").c_str()), -1);
  EXPECT_EQ(IsUtf16LeFile(nullptr), -1);
}

TEST(IsExecutableFileTest, Cases) {
  TestDir dir;
  const std::string exe = dir.Write("exe", "#!/bin/sh\n");
  ASSERT_EQ(chmod(exe.c_str(), 0700), 0);
  const std::string plain = dir.Write("plain", "x");
  ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
  EXPECT_EQ(IsExecutableFile(exe.c_str()), 1);
  EXPECT_EQ(IsExecutableFile(plain.c_str()), 0);
  // The directory holds the test's files, so its owner has search (execute) permission; the result
  // 0 shows that execute permission alone is not enough.
  EXPECT_EQ(IsExecutableFile(dir.path().c_str()), 0);
  EXPECT_EQ(IsExecutableFile((dir / "missing").c_str()), 0);
}

// PATH is read once per process, so every bare-name lookup lives in this one test.
TEST(FindInPathTest, SearchesTheListInOrder) {
  TestDir dir;
  const std::string exe = dir.Write("bin/velmar-tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  // The first entry does not exist, so the lookup has to pass over it and find the tool in the
  // second entry, before /bin.
  const std::string path = dir / "missing-dir" + ":" + (dir / "bin") + ":/bin";
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);

  char out[4096] = {};
  // On success the result is 0 and out holds the full path of the match.
  EXPECT_EQ(FindInPath("velmar-tool", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), exe);
  if (IsExecutableFile("/bin/ls")) {
    EXPECT_EQ(FindInPath("ls", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/bin/ls");
  }
  EXPECT_EQ(FindInPath("velmar-no-such-tool", out, sizeof(out)), -1);
  // After a failed search out still holds the last candidate tried, which is the /bin entry joined
  // with the name.
  EXPECT_STREQ(out, "/bin/velmar-no-such-tool");  // the last candidate tried

  char untouched[8] = "keep";
  // A name containing a slash is checked as it stands, without a search: the result follows the
  // file itself, and the 8-byte buffer keeps "keep" even though the path is longer.
  EXPECT_EQ(FindInPath(exe.c_str(), untouched, sizeof(untouched)), 0);
  EXPECT_EQ(FindInPath((dir / "bin/none").c_str(), untouched, sizeof(untouched)), -1);
  EXPECT_STREQ(untouched, "keep");
}

TEST(LogThreadIdTest, ReturnsAndLogsTheKernelThreadId) {
  LogCapture log;
  long fromThread = 0;
  long kernelId = 0;
  // The call runs in a new thread, so the kernel thread id it returns differs from the process id,
  // which the check below relies on.
  std::thread([&] {
    fromThread = LogThreadId("EXT");
    kernelId = syscall(SYS_gettid);
  }).join();
  EXPECT_EQ(fromThread, kernelId);
  EXPECT_NE(kernelId, getpid());
  const std::string text = log.File("exthreadid.log");
  // The log line carries the tag passed in, then LWPID: and the id, at the info level.
  EXPECT_NE(text.find(" |I| EXT LWPID:" + std::to_string(kernelId) + "\n"), std::string::npos)
      << text;
}

}  // namespace
