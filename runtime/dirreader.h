// dirreader.h
//
// DirReader walks the entries of one directory. One thread uses an object at a time.
#ifndef VELMAR_RUNTIME_DIRREADER_H_
#define VELMAR_RUNTIME_DIRREADER_H_

#include <dirent.h>

#include <cstddef>

class DirReader {
 public:
  DirReader() = default;
  ~DirReader() { Close(); }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // Opens path (closing any directory opened before); true on success.
  bool Open(const char* path);
  // As Open, but fails when path itself is a symbolic link (even to a directory), so that a
  // walk that has seen a directory cannot be led elsewhere by a link put in its place.
  bool OpenNoFollow(const char* path);

  // Copies the next entry's name (cut to size-1 characters) to name; false at the end or when
  // no directory is open.
  bool Read(char* name, size_t size);

  // Whether the entry last read is a directory, by its directory-entry type.
  bool IsDirectory() const { return m_lastType == DT_DIR; }

  void Close();

 private:
  DIR* m_dir = nullptr;
  unsigned char m_lastType = DT_UNKNOWN;
};

#endif  // VELMAR_RUNTIME_DIRREADER_H_
