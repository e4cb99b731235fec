// Tests of the buffered line reader.
#include "bufferedfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scratch_dir.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path, size_t size) {
  BufferedFile file;
  EXPECT_TRUE(file.Open(path.c_str(), "r"));
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  // The loop stops when ReadLine returns zero, which ends at end of file and also at the too-long
  // line in the table below.
  while (size_t n = file.ReadLine(buffer.data(), buffer.size())) {
    // The returned count must equal the length up to the NUL, so ReadLine always terminates its
    // output.
    EXPECT_EQ(n, std::string(buffer.data()).size());
    lines.emplace_back(buffer.data());
  }
  return lines;
}

TEST(BufferedFile, ReadLineTable) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string longLine(5000, 'x');
  const struct {
    std::string content;
    size_t size;
    std::vector<std::string> lines;
  } kCases[] = {
      {"abcdefghijklmnop\n", 10, {"abcdefghi", "jklmnop\n"}},
      {"one\ntwo\n\nlast without end", 64, {"one\n", "two\n", "\n"}},
      {"", 64, {}},
      {"123456789\n", 10, {"123456789", "\n"}},
      {"12345678\n", 10, {"12345678\n"}},
      // A line longer than the read-ahead ends the reading when the caller's buffer is larger.
      {"short\n" + longLine + "\nafter\n", 8192, {"short\n"}},
      // With a smaller buffer it comes in pieces.
      {std::string(4500, 'y') + "\n", 4000, {std::string(3999, 'y'), std::string(501, 'y') + "\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    ASSERT_TRUE(dir.WriteFile("f", c.content));
    EXPECT_EQ(ReadLines(dir / "f", c.size), c.lines);
  }
}

TEST(BufferedFile, ReadAndSeekAfterReadLine) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("f", "first\nsecond\nthird\n"));
  BufferedFile file;
  ASSERT_TRUE(file.Open((dir / "f").c_str(), "rb"));
  char line[64];
  ASSERT_EQ(file.ReadLine(line, sizeof line), 6u);
  char raw[8] = {};
  // Read takes its bytes from the read-ahead that ReadLine left, not from the file position after
  // the buffered block.
  ASSERT_EQ(file.Read(raw, 7), 7u);  // continues after the line, from the read-ahead
  EXPECT_EQ(std::string(raw, 7), "second\n");
  // Seek drops the read-ahead, so the next ReadLine starts again at the first line.
  ASSERT_EQ(file.Seek(0, SEEK_SET), 0);
  ASSERT_EQ(file.ReadLine(line, sizeof line), 6u);
  EXPECT_STREQ(line, "first\n");
}

TEST(BufferedFile, ClosedFileTransfersNothing) {
  BufferedFile file;
  char buffer[16];
  // A file that was never opened gives -1 from Seek and 0 from every transfer.
  EXPECT_EQ(file.Seek(0, SEEK_SET), -1);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.Write("x", 1), 0u);
  EXPECT_EQ(file.ReadLine(buffer, sizeof buffer), 0u);
  EXPECT_FALSE(file.Open("/nonexistent/velmar/file", "r"));
}

TEST(BufferedFile, WriteThenReadBack) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  BufferedFile file;
  // Mode "w+" allows writing and reading back through one object after a Seek.
  ASSERT_TRUE(file.Open((dir / "w").c_str(), "w+"));
  EXPECT_EQ(file.Write("a line\n", 7), 7u);
  ASSERT_EQ(file.Seek(0, SEEK_SET), 0);
  char line[16];
  EXPECT_EQ(file.ReadLine(line, sizeof line), 7u);
  EXPECT_STREQ(line, "a line\n");
}

}  // namespace
