// sqltext.cpp
#include "sqltext.h"

#include <cctype>
#include <cstring>

bool IsPlaceholderDelimiter(char c) {
  // isspace('\0') is false and strchr would match the terminator, so '\0' is excluded here: a name
  // at the very end of the text is handled by the end check in SubstituteNamedParam instead.
  return isspace(static_cast<unsigned char>(c)) != 0 || (c != '\0' && strchr(",()+-*/", c));
}

std::string SubstituteNamedParam(std::string_view text, std::string_view name,
                                 std::string_view value) {
  if (name.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Example: for "a=:id and b=:idx", name ":id" and value "7" the result is "a=7 and b=:idx".
  // Scanning resumes after each match, so matches never overlap.
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, from)) {
    const size_t end = at + name.size();
    const bool counts = end == text.size() || IsPlaceholderDelimiter(text[end]);
    out.append(text.substr(from, at - from));
    out.append(counts ? value : name);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string EscapeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string ToParameterMarkers(std::string_view text) {
  // Without a newline, find returns npos and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('?');
    while (i + 1 < text.size() && !IsPlaceholderDelimiter(text[i + 1])) ++i;
  }
  return out;
}
