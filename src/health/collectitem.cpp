// collectitem.cpp
#include "collectitem.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "svcfiles.h"

namespace {

struct FileCloser {
  void operator()(FILE* fp) const { fclose(fp); }
};

// The id of a line that parses as "%d %ld".
bool LineId(const std::string& line, int32_t* id) {
  int parsed = 0;
  long started = 0;
  if (sscanf(line.c_str(), "%d %ld", &parsed, &started) != 2) return false;
  *id = parsed;
  return true;
}

}  // namespace

std::vector<std::string> CCollectItemFile::ReadLines() const {
  std::vector<std::string> lines;
  std::unique_ptr<FILE, FileCloser> fp(fopen(m_strPath.c_str(), "re"));
  if (!fp) return lines;
  char line[kLineMax + 1];
  while (fgets(line, sizeof line, fp.get()) != nullptr) lines.emplace_back(line);
  return lines;
}

void CCollectItemFile::WriteLines(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line;
  ReplaceFileContent(m_strPath.c_str(), text);
}

std::vector<std::string> CCollectItemFile::Begin(int32_t id, int64_t now) const {
  char own[64];
  snprintf(own, sizeof own, "%d %ld\n", id, static_cast<long>(now));
  std::vector<std::string> lines = ReadLines();
  bool found = false;
  for (std::string& line : lines) {
    int32_t lineId = 0;
    if (LineId(line, &lineId) && lineId == id) {
      line = own;
      found = true;
    }
  }
  if (!found) lines.emplace_back(own);
  WriteLines(lines);
  return lines;
}

void CCollectItemFile::End(int32_t id) const {
  std::vector<std::string> kept;
  for (std::string& line : ReadLines()) {
    int32_t lineId = 0;
    if (LineId(line, &lineId) && lineId == id) continue;
    kept.push_back(std::move(line));
  }
  WriteLines(kept);
}

std::vector<std::pair<int32_t, uint32_t>> CCollectItemFile::TakeItems() const {
  std::vector<std::pair<int32_t, uint32_t>> items;
  for (const std::string& line : ReadLines()) {
    int id = 0;
    unsigned started = 0;
    if (sscanf(line.c_str(), "%d %u", &id, &started) == 2) items.emplace_back(id, started);
  }
  unlink(m_strPath.c_str());
  return items;
}
