// regexp.cpp
#include "regexp.h"

#include <algorithm>
#include <cstring>
#include <string>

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

// The first max characters of text.
std::string Bounded(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

}  // namespace

int CRegExp::Compile(const char* pattern, int mode) {
  if (m_nCompiled || pattern == nullptr) return 0;
  const std::string copy = Bounded(pattern, kRegexTextMax);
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
