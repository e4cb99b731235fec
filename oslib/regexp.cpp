// regexp.cpp
#include "regexp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "velstrncpy.h"

namespace {

constexpr size_t kReplaceTextMax = 2047;
constexpr int kReplaceGroups = 32;

int CompileFlags(int mode) {
  switch (mode) {
    case 0:
      return REG_EXTENDED | REG_ICASE | REG_NEWLINE;
    case 1:
      return REG_EXTENDED | REG_NEWLINE;
    default:
      return REG_EXTENDED | REG_ICASE;
  }
}

// The C library's compiler copies what a repetition repeats ("a+" becomes "aa*", "a{1,9}"
// nine copies) and its time grows faster than the copies: twenty stacked '+', sixteen nested
// "(...)+" or one "a{1,32767}" take from seconds to minutes and up to gigabytes. Patterns
// past these bounds are refused like patterns that do not compile; the bounds are far above
// what a real pattern uses.
constexpr double kMaxRepeatProduct = 1024;  // the repetition factors around any one atom
constexpr double kMaxCopies = 4096;         // the atoms that repetitions add

// Estimates the pattern once compiled: each atom counts 1, and a repetition multiplies what
// it applies to ('*' and '?' by 2, '+' by 3, "{n,m}" by m + 1).
bool WithinCompileBounds(const std::string& pattern) {
  struct Level {
    double size = 0;     // the atoms of this group so far, copies included
    double copies = 0;   // of which repetitions added
    double product = 1;  // the largest product of factors inside it
    double lastSize = 0;
    double lastProduct = 1;
  };
  std::vector<Level> levels(1);
  bool within = true;
  auto item = [&](double size, double product, double copies) {
    Level& level = levels.back();
    level.copies += copies;
    level.lastSize = size;
    level.lastProduct = product;
    level.size += size;
    level.product = std::max(level.product, product);
  };
  auto repeat = [&](double factor) {
    Level& level = levels.back();
    level.size += level.lastSize * (factor - 1);
    level.copies += level.lastSize * (factor - 1);
    level.lastSize *= factor;
    level.lastProduct *= factor;
    level.product = std::max(level.product, level.lastProduct);
    within = within && level.product <= kMaxRepeatProduct && level.copies <= kMaxCopies;
  };
  auto closeGroup = [&]() {
    const Level group = levels.back();
    levels.pop_back();
    item(std::max(group.size, 1.0), group.product, group.copies);
  };
  const size_t n = pattern.size();
  for (size_t i = 0; i < n && within; ++i) {
    const char c = pattern[i];
    if (c == '(') {
      levels.emplace_back();
    } else if (c == ')' && levels.size() > 1) {
      closeGroup();
    } else if (c == '*' || c == '?') {
      repeat(2);
    } else if (c == '+') {
      repeat(3);
    } else if (c == '|') {
      levels.back().lastSize = 0;
      levels.back().lastProduct = 1;
    } else if (c == '{' && i + 1 < n && isdigit(static_cast<unsigned char>(pattern[i + 1]))) {
      const size_t close = pattern.find('}', i);
      if (close == std::string::npos) return true;  // the compiler refuses it anyway
      const std::string bounds = pattern.substr(i + 1, close - i - 1);
      const size_t comma = bounds.find(',');
      const std::string top = comma == std::string::npos || comma + 1 == bounds.size()
                                  ? bounds.substr(0, comma)
                                  : bounds.substr(comma + 1);
      repeat(std::strtod(top.c_str(), nullptr) + 1);
      i = close;
    } else if (c == '[') {
      // A bracket list is one atom: skip to its end ("[]...]", "[^]...]", "[:alpha:]").
      size_t j = i + 1;
      if (j < n && pattern[j] == '^') ++j;
      if (j < n && pattern[j] == ']') ++j;
      while (j < n && pattern[j] != ']') {
        if (pattern[j] == '[' && j + 1 < n && strchr(":.=", pattern[j + 1]) != nullptr) {
          const size_t end = pattern.find(std::string(1, pattern[j + 1]) + "]", j + 2);
          j = end == std::string::npos ? n : end + 2;
        } else {
          ++j;
        }
      }
      i = j;
      item(1, 1, 0);
    } else {
      if (c == '\\') ++i;
      item(1, 1, 0);
    }
  }
  while (within && levels.size() > 1) closeGroup();
  return within && levels.back().copies <= kMaxCopies;
}

// The first max characters of text.
std::string Bounded(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

}  // namespace

int CRegExp::Compile(const char* pattern, int mode) {
  if (m_nCompiled || pattern == nullptr) return 0;
  const std::string copy = Bounded(pattern, kRegexTextMax);
  if (!WithinCompileBounds(copy)) return 0;
  if (::regcomp(&m_regex, copy.c_str(), CompileFlags(mode)) != 0) return 0;
  m_nCompiled = 1;
  return 1;
}

int CRegExp::Match(const char* subject) {
  if (!m_nCompiled || subject == nullptr) return 0;
  const std::string copy = Bounded(subject, kRegexTextMax);
  if (static_cast<size_t>(m_nSearchOffset) > copy.size()) return 0;
  return ::regexec(&m_regex, copy.c_str() + m_nSearchOffset, 1, &m_match, 0) == 0 ? 1 : 0;
}

int CRegExp::MatchGroups(const char* subject, regmatch_t* matches, size_t count) {
  if (!m_nCompiled || subject == nullptr || (matches == nullptr && count > 0)) return 0;
  const std::string copy = Bounded(subject, kRegexTextMax);
  return ::regexec(&m_regex, copy.c_str(), count, matches, 0) == 0 ? 1 : 0;
}

void CRegExp::GetMatch(int* start, int* end) const {
  if (start != nullptr) *start = m_nSearchOffset + static_cast<int>(m_match.rm_so) + 1;
  if (end != nullptr) *end = m_nSearchOffset + static_cast<int>(m_match.rm_eo);
}

void CRegExp::Free() {
  if (!m_nCompiled) return;
  ::regfree(&m_regex);
  m_nCompiled = 0;
}

int RegexReplace(const regex_t* re, const char* subject, const char* tmpl, char* dest,
                 size_t size) {
  if (re == nullptr || subject == nullptr || tmpl == nullptr || dest == nullptr || size == 0) {
    return 0;
  }
  const std::string copy = Bounded(subject, kReplaceTextMax);
  regmatch_t groups[kReplaceGroups];
  if (::regexec(re, copy.c_str(), kReplaceGroups, groups, 0) != 0) return 0;

  // Group texts may be much longer than the template: the result grows as needed and is cut
  // only when it is copied out.
  std::string result = tmpl;
  for (int g = 1; g < kReplaceGroups && groups[g].rm_so >= 0; ++g) {
    const size_t start = static_cast<size_t>(groups[g].rm_so);
    const size_t length = std::min(static_cast<size_t>(groups[g].rm_eo) - start, kReplaceTextMax);
    const std::string placeholder = "$" + std::to_string(g);
    const size_t at = result.find(placeholder);
    if (at != std::string::npos) result.replace(at, placeholder.size(), copy, start, length);
  }
  velstrncpy(dest, result.c_str(), size);
  return 1;
}
