// watchstate.cpp
//
// The log-file watch's state file and its text helpers. The state file is a text file of lines
// "key = value"; a line that begins with '#' is a comment. Reading takes the first line whose key
// matches. Writing keeps the comments and the other keys' lines in their order, drops lines that
// begin with a blank or '=', replaces the key's line in place (or appends it) and replaces the
// file whole: a temporary file renamed over it, so that a crash never leaves half a file.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "svcfiles.h"
#include "velstrncpy.h"
#include "watchfilelog.h"

namespace {

// Longest line, key and value the reader looks at.
constexpr size_t kStateLine = 1023;

// Both operations run under this lock; it exists from program start.
CMutext g_stateMutex;

// The key of a line: the characters up to the first blank or '=' (at most kStateLine); empty for
// a comment.
std::string_view LineKey(std::string_view line) {
  if (line.starts_with('#')) return {};
  line = line.substr(0, kStateLine);
  return line.substr(0, line.find_first_of(" ="));
}

// The value of a line "key = value" (blanks around '=' optional); empty when there is none.
std::string_view LineValue(std::string_view line) {
  line = line.substr(0, kStateLine);
  const std::string_view key = LineKey(line);
  if (key.empty()) return {};
  line.remove_prefix(key.size());
  const auto skipBlanks = [&line] {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
  };
  skipBlanks();
  if (!line.starts_with('=')) return {};
  line.remove_prefix(1);
  skipBlanks();
  return line;
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Calls onLine with each line of text, without its line end.
template <typename F>
void ForEachLine(std::string_view text, F onLine) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    onLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

int CWatchFilelogth::ReadStateValue(const char* path, const char* key, char* out, size_t size,
                                    const char* def) {
  if (size > 0) out[0] = '\0';
  CMutextGuard lock(g_stateMutex);
  bool found = false;
  ForEachLine(ReadWhole(path), [&](std::string_view line) {
    if (found || LineKey(line) != key) return;
    const std::string_view value = LineValue(line);
    if (value.empty()) return;  // a line without a value does not count
    found = true;
    if (size > 0) {
      const size_t n = std::min(value.size(), size - 1);
      memcpy(out, value.data(), n);
      out[n] = '\0';
    }
  });
  if (!found && def != nullptr && size > 0) velstrncpy(out, def, size);
  return found ? 1 : 0;
}

int CWatchFilelogth::WriteStateValue(const char* path, const char* key, const char* value) {
  CMutextGuard lock(g_stateMutex);
  const std::string entry = std::string(key) + " = " + value + "\n";
  std::string text;
  bool written = false;
  ForEachLine(ReadWhole(path), [&](std::string_view line) {
    if (line.starts_with(' ') || line.starts_with('=')) return;
    if (LineKey(line) == key) {
      if (!written) text += entry;  // later lines of the same key would never be read
      written = true;
      return;
    }
    text.append(line).append("\n");
  });
  if (!written) text += entry;
  return ReplaceFileContent(path, text) ? 1 : 0;
}

bool CWatchFilelogth::ParseStateValue(const char* value, std::string* path, int64_t* offset) {
  std::string_view v(value);
  if (!v.ends_with('|')) return false;
  v.remove_suffix(1);
  const size_t bar = v.rfind('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view number = v.substr(bar + 1);
  int64_t parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
    return false;
  }
  path->assign(v.substr(0, bar));
  *offset = parsed;
  return true;
}

void CWatchFilelogth::SplitText(const char* text, const char* delims,
                                std::vector<std::string>& out) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(delims);
    if (end != 0) out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void CWatchFilelogth::SplitFirstLast(const char* text, const char* delims, char* first,
                                     char* last) {
  std::vector<std::string> runs;
  SplitText(text, delims, runs);
  if (runs.empty()) return;
  velstrncpy(first, runs.front().c_str(), kSplitTextSize);
  velstrncpy(last, runs.back().c_str(), kSplitTextSize);
}
