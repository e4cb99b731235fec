// bufferedfile.h
//
// BufferedFile is a large-file capable stream with a 4096-byte read-ahead for reading text
// line by line (the /proc readers and the log upload). One thread uses an object at a time.
#ifndef VELMAR_RUNTIME_BUFFEREDFILE_H_
#define VELMAR_RUNTIME_BUFFEREDFILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

class BufferedFile {
 public:
  static constexpr size_t kReadAhead = 4096;

  BufferedFile() = default;
  ~BufferedFile() { Close(); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Opens path with an fopen mode (always close-on-exec); true on success.
  bool Open(const char* path, const char* mode);
  // Reads from an open descriptor, which the object then owns (closed on failure too); true on
  // success.
  bool Adopt(int fd);

  // fseeko's result, -1 when closed. Drops the read-ahead.
  int Seek(int64_t offset, int whence);

  // Counts of bytes transferred, 0 when closed. Read serves the read-ahead first.
  size_t Write(const void* data, size_t length);
  size_t Read(void* buffer, size_t length);

  // Copies the next line, with its line end, to buffer (at most size-1 characters and a zero
  // byte) and returns its length; a longer line comes in pieces of size-1 characters. Returns 0
  // at the end of the file: a last line without a line end is not returned, nor is a line that
  // does not fit the read-ahead (more than 4095 characters with a buffer above 4096 bytes).
  size_t ReadLine(char* buffer, size_t size);

  // Closes the stream and empties the read-ahead.
  void Close();

 private:
  size_t TakeFromReadAhead(char* out, size_t n);

  FILE* m_fp = nullptr;
  char m_buffer[kReadAhead] = {};  // always holds a zero byte after the data
  size_t m_fill = 0;
};

#endif  // VELMAR_RUNTIME_BUFFEREDFILE_H_
