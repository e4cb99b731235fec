// Tests of the self-checking package file: layout read back byte by byte, the payload, and the
// refusal of a changed payload.
#include "package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <string>

#include "md5.h"
#include "runtime/scratch_dir.h"
#include "testutil/hextext.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes from offset at as one big-endian number; each byte passes through unsigned char
// first, so values of 0x80 and above do not sign-extend; for example, bytes 00 00 01 1c give 284.
uint32_t Be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string Payload() {
  std::string p;
  // Byte values follow i*37 mod 251, so they cover 0 to 250 and begin with a NUL, and any handling
  // that stopped at a zero byte would cut the payload short.
  for (int i = 0; i < 3000; ++i) p += static_cast<char>(i * 37 % 251);
  return p;
}

TEST(PackageFile, LayoutAndRoundTrip) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string payload = Payload();
  ASSERT_TRUE(dir.WriteFile("prog", payload));
  const std::string source = dir / "prog";
  struct stat st;
  ASSERT_EQ(stat(source.c_str(), &st), 0);
  // With a null output name the package is written beside the source, as the source path plus
  // ".md5".
  ASSERT_TRUE(WritePackageFile(source.c_str(), nullptr, 2.5f));

  std::string file = ReadAll(source + ".md5");
  // The header is 292 bytes: a first word of 1, then 284 (292 minus these eight bytes), the
  // 16-byte digest at 8, the source path NUL-padded to 256 bytes at 24, the size at 280, the
  // modification time at 284 and the float at 288, with every word big-endian.
  ASSERT_EQ(file.size(), 292 + payload.size());
  EXPECT_EQ(Be32(file, 0), 1u);
  EXPECT_EQ(Be32(file, 4), 284u);
  unsigned char digest[kMd5DigestSize];
  Md5Buffer(payload.data(), payload.size(), digest);
  EXPECT_EQ(file.substr(8, 16), std::string(reinterpret_cast<char*>(digest), 16));
  // c_str stops at the first NUL, so this reads only the path; the next check covers the padding
  // behind it.
  EXPECT_EQ(std::string(file.c_str() + 24), source);
  EXPECT_EQ(file.substr(24 + source.size(), 256 - source.size()),
            std::string(256 - source.size(), '\0'));
  EXPECT_EQ(Be32(file, 280), payload.size());
  EXPECT_EQ(Be32(file, 284), static_cast<uint32_t>(st.st_mtime));
  // The float is stored as its bit pattern, not as a converted integer.
  EXPECT_EQ(Be32(file, 288), std::bit_cast<uint32_t>(2.5f));
  EXPECT_EQ(file.substr(292), payload);

  uint32_t size = 0, time = 0;
  float version = 0;
  FILE* f = OpenPackageFile((source + ".md5").c_str(), &size, &time, &version);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, payload.size());
  EXPECT_EQ(time, static_cast<uint32_t>(st.st_mtime));
  EXPECT_EQ(version, 2.5f);
  // One byte more than the payload is requested, so a count of exactly the payload size shows that
  // the stream starts at the payload and ends with it.
  std::string rest(payload.size() + 1, '\0');
  EXPECT_EQ(std::fread(rest.data(), 1, rest.size(), f), payload.size());
  rest.resize(payload.size());
  EXPECT_EQ(rest, payload);
  std::fclose(f);
}

TEST(PackageFile, OutputBaseNameAndMissingSource) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("prog", "x"));
  EXPECT_TRUE(WritePackageFile((dir / "prog").c_str(), (dir / "pkg").c_str(), 1.0f));
  // 292 header bytes plus the one-byte payload; an explicit output name also gets ".md5" appended.
  EXPECT_EQ(ReadAll(dir / "pkg.md5").size(), 293u);
  EXPECT_FALSE(WritePackageFile((dir / "missing").c_str(), nullptr, 1.0f));
  EXPECT_FALSE(WritePackageFile((dir / "prog").c_str(), (dir / "no/such/dir").c_str(), 1.0f));
  EXPECT_EQ(OpenPackageFile((dir / "missing.md5").c_str(), nullptr, nullptr, nullptr), nullptr);
}

TEST(PackageFile, ChangedPayloadIsRefusedWithBothDigests) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string payload = Payload();
  ASSERT_TRUE(dir.WriteFile("prog", payload));
  ASSERT_TRUE(WritePackageFile((dir / "prog").c_str(), nullptr, 1.0f));
  std::string file = ReadAll(dir / "prog.md5");
  // Flips the lowest bit of payload byte 1234 inside the package file and leaves the stored digest
  // untouched.
  file[292 + 1234] ^= 0x01;
  ASSERT_TRUE(dir.WriteFile("prog.md5", file));

  payload[1234] ^= 0x01;
  unsigned char changed[kMd5DigestSize];
  // The digest of the changed payload is what OpenPackageFile is expected to print as "Dest",
  // beside the stored one as "Orig", before it refuses the file.
  Md5Buffer(payload.data(), payload.size(), changed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(OpenPackageFile((dir / "prog.md5").c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "Orig: " + testutil::HexOf(reinterpret_cast<const unsigned char*>(file.data()) + 8, 16) +
          "\nDest: " + testutil::HexOf(changed, 16) + "\n");
}

TEST(PackageFile, TruncatedOrForeignHeaderIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("prog", "payload"));
  ASSERT_TRUE(WritePackageFile((dir / "prog").c_str(), nullptr, 1.0f));
  std::string file = ReadAll(dir / "prog.md5");
  // 100 bytes stop short of the 292-byte header.
  ASSERT_TRUE(dir.WriteFile("short.md5", file.substr(0, 100)));
  EXPECT_EQ(OpenPackageFile((dir / "short.md5").c_str(), nullptr, nullptr, nullptr), nullptr);
  file[7] = 0x20;  // record length 288
  ASSERT_TRUE(dir.WriteFile("foreign.md5", file));
  EXPECT_EQ(OpenPackageFile((dir / "foreign.md5").c_str(), nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
