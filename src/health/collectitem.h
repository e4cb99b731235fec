// collectitem.h
//
// The file of collect items in progress ("collectitem.ab" in the work directory). Before a
// collect item runs its line "<id> <start time>\n" is written (replacing an older line of the
// same id), and when it ends the line is removed; after a clean pass the file is empty. A worker
// that dies mid-collection leaves the lines of the items that were running, which the next
// worker reads at its start and reports with the reason of the restart.
//
// Lines are read in pieces of at most 254 characters; a line that does not parse as
// "<id> <time>" is kept as it is whenever the file is rewritten. The file stays open from the
// first Begin or End and is rewritten in place: the new lines, padded with empty lines to the
// old length, in one write, then cut to their own length. A process that dies between the two
// leaves the new lines and empty ones, which read as nothing. A file that cannot be read counts
// as empty; one that cannot be opened or written loses the change and nothing else happens.
// The caller serialises all use of one file.
#ifndef VELMAR_SRC_COLLECTITEM_H_
#define VELMAR_SRC_COLLECTITEM_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CCollectItemFile {
 public:
  static constexpr size_t kLineMax = 254;

  explicit CCollectItemFile(std::string path) : m_strPath(std::move(path)) {}
  ~CCollectItemFile() { Close(); }
  CCollectItemFile(const CCollectItemFile&) = delete;
  CCollectItemFile& operator=(const CCollectItemFile&) = delete;

  void SetPath(std::string path) {
    Close();
    m_strPath = std::move(path);
  }
  const std::string& Path() const { return m_strPath; }

  // Writes "<id> <now>\n" in place of the lines of id, or appends it when there is none.
  // Returns the lines written.
  std::vector<std::string> Begin(int32_t id, int64_t now);
  // Rewrites the file without the lines of id.
  void End(int32_t id);
  // The (id, time) pairs of the lines that parse, in file order; the file is closed and removed.
  std::vector<std::pair<int32_t, uint32_t>> TakeItems();

 private:
  // The open file, opened (created when missing) on first use; -1 when it cannot be.
  int Open();
  void Close();
  std::vector<std::string> ReadLines();
  void WriteLines(const std::vector<std::string>& lines);

  std::string m_strPath;
  int m_fd = -1;
  size_t m_size = 0;  // the length of the file's content as last read or written
};

#endif  // VELMAR_SRC_COLLECTITEM_H_
