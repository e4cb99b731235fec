// fsfilter.cpp
#include "fsfilter.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "regexp.h"
#include "vlog.h"

namespace {

// Log file for every kept, removed and rejected entry.
constexpr char kLog[] = "ossto.log";
// Mount points and patterns are cut to this many characters before use. A set entry longer than
// 255 characters therefore never equals a cut mount point.
constexpr size_t kMaxText = 255;

void LogEntry(const char* kind, const OsFsEntry& e) {
  LogToFile(kLog, "OsGetFs %s: mntpt [%s] name [%s] type [%s]\n", kind, e.mntpt.c_str(),
            e.name.c_str(), e.type.c_str());
}

OsFsMap::iterator Remove(OsFsMap* fs, OsFsMap::iterator it) {
  // erase returns the iterator after the removed entry, so the loops stay valid while they remove.
  it = fs->erase(it);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return it;
}

using Patterns = std::vector<std::unique_ptr<CRegExp>>;

Patterns CompilePatterns(const OsFsNameSet& texts) {
  Patterns out;
  for (const std::string& text : texts) {
    const std::string pattern = text.substr(0, kMaxText);
    if (pattern.empty()) {
      LogToFile(kLog, "mapExc First String is NULL.\n");
      continue;
    }
    auto re = std::make_unique<CRegExp>();
    // A Compile result other than 1 counts as failure, and the pattern is left out.
    if (re->Compile(pattern.c_str(), 0) != 1) {
      LogToFile(kLog, "Input Wrong Pattern : %s\n", pattern.c_str());
      continue;
    }
    out.push_back(std::move(re));
  }
  return out;
}

bool AnyMatches(Patterns& patterns, const std::string& key) {
  for (auto& re : patterns) {
    if (re->Match(key.c_str()) == 1) return true;
  }
  return false;
}

}  // namespace

// With an inclusion set, entries that are absent from it are removed without a log line. Only kept
// entries log "Inc". Without one, each removed entry logs "Exc".
void OsGetFsFilterList(const OsFsNameSet& exclude, OsFsMap* fs, const OsFsNameSet& include) {
  const bool including = !include.empty();
  for (auto it = fs->begin(); it != fs->end();) {
    const std::string mntpt = it->second.mntpt.substr(0, kMaxText);
    if (including) {
      if (include.count(mntpt)) {
        LogEntry("Inc", it->second);
        ++it;
      } else {
        it = Remove(fs, it);
      }
    } else if (exclude.count(mntpt)) {
      LogEntry("Exc", it->second);
      it = Remove(fs, it);
    } else {
      ++it;
    }
  }
}

void OsGetFsFilterRegex(const OsFsNameSet& exclude, OsFsMap* fs, const OsFsNameSet& include) {
  const bool including = !include.empty();
  Patterns patterns = CompilePatterns(including ? include : exclude);
  // When no pattern compiles, both modes return before touching the table.
  if (patterns.empty()) return;
  for (auto it = fs->begin(); it != fs->end();) {
    if (it->first.empty()) {
      LogToFile(kLog, "mapFs First String is NULL.\n");
      ++it;
      continue;
    }
    const bool matches = AnyMatches(patterns, it->first);
    if (including && matches) {
      LogEntry("Inc", it->second);
      ++it;
    } else if (including || matches) {
      if (!including) LogEntry("Exc", it->second);
      it = Remove(fs, it);
    } else {
      ++it;
    }
  }
}
