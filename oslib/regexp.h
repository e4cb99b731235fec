// regexp.h
//
// CRegExp wraps the C library's POSIX regular expressions with fixed flag sets. Pattern and
// subject are copied first (at most kRegexTextMax characters each; longer texts are cut), and
// the object keeps the position of its last match. One object holds one compiled pattern at a
// time: a second Compile fails until Free. Results are 1 for success and 0 for failure.
// Compile also refuses patterns whose stacked or nested repetitions would make the C
// library's compiler run for seconds or minutes (such as "a++++++++++++++++++++").
//
// RegexReplace fills the placeholders $1 to $31 of a template with the groups of a match.
//
// Neither has a lock; an object is used by one thread at a time.
#ifndef VELMAR_OSLIB_REGEXP_H_
#define VELMAR_OSLIB_REGEXP_H_

#include <regex.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kRegexTextMax = 8191;

class CRegExp {
 public:
  CRegExp() = default;
  ~CRegExp() { Free(); }

  CRegExp(const CRegExp&) = delete;
  CRegExp& operator=(const CRegExp&) = delete;

  // Extended syntax, case-insensitive, newline-sensitive.
  int Compile(const char* pattern) { return Compile(pattern, 0); }
  // Mode 0 as above; mode 1 extended and newline-sensitive (case counts); any other mode
  // extended and case-insensitive.
  int Compile(const char* pattern, int mode);

  // 1 when compiled and the subject matches from the search offset; the first match's
  // offsets are kept for GetMatch.
  int Match(const char* subject);
  // 1 when compiled and the subject matches; matches receives up to count group positions.
  int MatchGroups(const char* subject, regmatch_t* matches, size_t count);
  // The last match: start is 1-based, end is the offset after the last matched character.
  void GetMatch(int* start, int* end) const;

  void Free();

  // The compiled pattern, or nullptr when there is none.
  const regex_t* Compiled() const { return m_nCompiled ? &m_regex : nullptr; }

 private:
  regex_t m_regex{};
  int32_t m_nCompiled = 0;
  regmatch_t m_match{};
  int32_t m_nSearchOffset = 0;
};

// Matches subject (at most 2047 characters) against re and, for each group from 1 to 31 in
// order until one is not set, replaces the first "$<group number>" of the template as it
// stands by the group's text (at most 2047 characters). The result is copied into dest
// (at most size - 1 characters). Returns 1, or 0 without touching dest when nothing matched.
int RegexReplace(const regex_t* re, const char* subject, const char* tmpl, char* dest, size_t size);

#endif  // VELMAR_OSLIB_REGEXP_H_
