// package.cpp
#include "package.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "byteorder.h"
#include "md5.h"

namespace {

constexpr uint32_t kFormat = 1;
// Bytes from offset 8 up to the payload: a 16-byte digest, a 256-byte path and three 4-byte
// fields, so the payload starts at 8 + 284 = 292.
constexpr uint32_t kRecordLength = 284;
constexpr size_t kHeaderSize = 8;
constexpr size_t kPathSize = 256;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void PrintDigestLine(const char* label, const unsigned char* digest) {
  std::fputs(label, stdout);
  // Each byte is printed as two lowercase hex digits, 32 in all.
  for (size_t i = 0; i < kMd5DigestSize; ++i) std::printf("%02x", digest[i]);
  std::fputs("\n", stdout);
}

bool CopyStream(FILE* from, FILE* to) {
  char block[1024];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, from)) > 0) {
    if (std::fwrite(block, 1, n, to) != n) return false;
  }
  return !std::ferror(from);
}

}  // namespace

bool WritePackageFile(const char* sourcePath, const char* outputBase, float version) {
  std::string outputName = std::string(outputBase != nullptr ? outputBase : sourcePath) + ".md5";
  struct stat st;
  if (::stat(sourcePath, &st) != 0) return false;
  File source(std::fopen(sourcePath, "rbe"));
  // Zero-initialized so the path field is zero-filled after the name.
  unsigned char head[kHeaderSize + kRecordLength] = {};
  // Md5Stream reads the whole source and writes its digest directly into the field at offset 8.
  if (source == nullptr || Md5Stream(source.get(), head + 8) != 0) return false;

  StoreBe32(head, kFormat);
  StoreBe32(head + 4, kRecordLength);
  // At most 255 characters are copied, so byte 279 stays zero and the field is always terminated.
  std::strncpy(reinterpret_cast<char*>(head + 24), sourcePath, kPathSize - 1);
  StoreBe32(head + 280, static_cast<uint32_t>(st.st_size));
  StoreBe32(head + 284, static_cast<uint32_t>(st.st_mtime));
  // bit_cast keeps the float's bits unchanged; OpenPackageFile turns them back the same way.
  StoreBe32(head + 288, std::bit_cast<uint32_t>(version));

  File output(std::fopen(outputName.c_str(), "wbe"));
  if (output == nullptr) return false;
  // The digest pass left source at its end, and the payload must be copied from its start.
  std::rewind(source.get());
  bool written = std::fwrite(head, 1, sizeof head, output.get()) == sizeof head &&
                 CopyStream(source.get(), output.get());
  // release hands the stream to fclose so that its result, which includes flushing, decides
  // success.
  return std::fclose(output.release()) == 0 && written;
}

FILE* OpenPackageFile(const char* path, uint32_t* size, uint32_t* time, float* version) {
  File file(std::fopen(path, "rbe"));
  if (file == nullptr) return nullptr;
  unsigned char head[kHeaderSize + kRecordLength];
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head) return nullptr;
  // Any other format number or record length is rejected before the digest is computed.
  if (LoadBe32(head) != kFormat || LoadBe32(head + 4) != kRecordLength) return nullptr;

  unsigned char computed[kMd5DigestSize] = {};
  // The digest covers only the payload: Md5Stream reads from the end of the record to end of file.
  bool ok = Md5Stream(file.get(), computed) == 0;
  if (!ok || std::memcmp(computed, head + 8, kMd5DigestSize) != 0) {
    PrintDigestLine("Orig: ", head + 8);
    PrintDigestLine("Dest: ", computed);
    return nullptr;
  }
  // Returns the stream to the payload, which the digest pass consumed.
  if (fseeko(file.get(), kHeaderSize + kRecordLength, SEEK_SET) != 0) return nullptr;
  if (size != nullptr) *size = LoadBe32(head + 280);
  if (time != nullptr) *time = LoadBe32(head + 284);
  if (version != nullptr) *version = std::bit_cast<float>(LoadBe32(head + 288));
  return file.release();
}
