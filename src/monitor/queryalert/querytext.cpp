// querytext.cpp
#include "querytext.h"

#include <cctype>
#include <cstring>

namespace {

constexpr std::string_view kBlank = " \t\r\n\f\v";
constexpr std::string_view kRuler = "-----";

// Returns an empty view when text holds only blanks. Otherwise it returns the span from the first
// non-blank character to the last.
std::string_view TrimView(std::string_view text) {
  const size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compared through unsigned char, so tolower gets a valid argument for bytes above 127.
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first word of text: letters only, up to the first other character.
std::string_view FirstWord(std::string_view text) {
  // A text starting with a non-letter, such as "(SELECT", gives an empty word, which
  // CheckCmdQueryText refuses.
  size_t end = 0;
  while (end < text.size() && isalpha(static_cast<unsigned char>(text[end])) != 0) ++end;
  return text.substr(0, end);
}

bool AnyLineStartsWithCommand(std::string_view sql) {
  // Using start <= size lets a text ending in '\n' check its final empty line. On the last line,
  // find gives npos, which min turns into size. Lines are trimmed first, so "  !ls" counts.
  for (size_t start = 0; start <= sql.size();) {
    const size_t end = std::min(sql.find('\n', start), sql.size());
    const std::string_view line = TrimView(sql.substr(start, end - start));
    if (!line.empty() && (line[0] == '!' || line[0] == '@' || line[0] == '/')) return true;
    start = end + 1;
  }
  return false;
}

// Where the first statement ends: the offset just after its ';' outside quotes and comments,
// sql.size() when it has none, std::string_view::npos when a quote or comment never closes.
size_t FirstStatementEnd(std::string_view sql) {
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // The quoted text 'it''s' closes at the second quote and reopens at the third, so it is
      // skipped as two strings.
      const size_t close = sql.find(c, i + 1);  // a doubled quote closes and reopens
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    } else if (sql.substr(i, 2) == "--") {
      const size_t close = sql.find('\n', i);
      // A line comment that runs to the end of text ends the statement there, with no ';' after
      // it.
      if (close == std::string_view::npos) return sql.size();
      i = close;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 1;
    } else if (c == ';') {
      return i + 1;
    }
  }
  return sql.size();
}

}  // namespace

const char* CheckCmdQueryText(std::string_view sql) {
  const std::string_view text = TrimView(sql);
  if (text.empty()) return "empty query";
  // Lines are checked before the first word, so a '!' line is reported even when the text is also
  // not a SELECT.
  if (AnyLineStartsWithCommand(text)) return "a line starts with '!', '@' or '/'";
  const std::string_view word = FirstWord(text);
  if (!EqualsNoCase(word, "SELECT") && !EqualsNoCase(word, "WITH")) {
    return "not a SELECT or WITH statement";
  }
  const size_t end = FirstStatementEnd(text);
  if (end == std::string_view::npos) return "a quote or comment is not closed";
  // Anything non-blank after the first ';' counts as a second statement, a comment included:
  // "SELECT 1; -- x" is refused.
  if (!TrimView(text.substr(end)).empty()) return "more than one statement";
  return nullptr;
}

std::string CmdQueryFileText(std::string_view sql) {
  // Blanks after the final ';' would make the tool see a second, empty statement.
  const size_t last = sql.find_last_not_of(kBlank);
  std::string text(last == std::string_view::npos ? std::string_view() : sql.substr(0, last + 1));
  // Only the end is trimmed. "  SELECT 1 ;  " becomes "  SELECT 1 ;", and "SELECT 1" gets ";"
  // appended.
  if (text.empty() || text.back() != ';') text += ';';
  return text;
}

// Keeps the first non-blank line, trimmed, as the text to find in the echo. An all-blank text
// leaves it empty, and the reader then never leaves kSeekQuery.
CQueryOutputReader::CQueryOutputReader(std::string_view written) {
  for (size_t start = 0; start < written.size();) {
    const size_t end = std::min(written.find('\n', start), written.size());
    const std::string_view line = TrimView(written.substr(start, end - start));
    if (!line.empty()) {
      m_firstLine = line;
      break;
    }
    start = end + 1;
  }
}

bool CQueryOutputReader::AddLine(std::string_view line) {
  switch (m_state) {
    case kSeekQuery:
      // Matched as a substring, since the tool's prompt comes before the echoed line.
      if (!m_firstLine.empty() && line.find(m_firstLine) != std::string_view::npos) {
        m_state = kSeekRuler;
      }
      return true;
    case kSeekRuler:
      if (line.find(kRuler) != std::string_view::npos) m_state = kSeekValue;
      return true;
    case kSeekValue:
      // Ruler lines after the first are skipped. The first other line ends reading, whether it
      // holds the value or the trailer.
      if (line.find(kRuler) != std::string_view::npos) return true;
      m_state = kDone;
      if (!IsRowCountTrailer(line)) {
        m_bValue = true;
        m_value = line;
      }
      return false;
    case kDone:
      break;
  }
  // In kDone, every further line returns false.
  return false;
}

bool CQueryOutputReader::IsRowCountTrailer(std::string_view line) {
  std::string_view text = TrimView(line);
  // One trailing '.' is dropped, so "1 row selected." splits into "1" and "row selected".
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view count = text.substr(0, space);
  const std::string_view rest = text.substr(space + 1);
  bool number = !count.empty();
  for (char c : count) number = number && isdigit(static_cast<unsigned char>(c)) != 0;
  // The count must be all digits or "no" in any case. "No rows selected." passes, while "12a rows
  // selected" does not.
  if (!number && !EqualsNoCase(count, "no")) return false;
  // Both singular and plural are accepted with any count, so "2 row selected" also counts. The
  // words must follow a single space exactly.
  return EqualsNoCase(rest, "rows selected") || EqualsNoCase(rest, "row selected");
}
