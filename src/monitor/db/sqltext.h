// sqltext.h
//
// Text routines that build statement text for the cursor: literal substitution of named
// placeholders (":name"), quote doubling for text literals, and the rewrite of named
// placeholders into ODBC parameter markers for array execution.
#ifndef VELMAR_MONITOR_SQLTEXT_H_
#define VELMAR_MONITOR_SQLTEXT_H_

#include <string>
#include <string_view>

// True for the characters that may follow a placeholder: white space, ',', '(', ')', '+', '-',
// '*', '/'.
bool IsPlaceholderDelimiter(char c);

// Replaces every occurrence of name that is followed by a delimiter or by the end of the text
// with value; other occurrences stay (":id" inside ":idx" is not replaced). An empty name
// changes nothing.
std::string SubstituteNamedParam(std::string_view text, std::string_view name,
                                 std::string_view value);

// The text with every single quote doubled.
std::string EscapeQuotes(std::string_view text);

// The text up to its first newline with every ':' turned into '?' and the placeholder name
// after it dropped up to the next delimiter.
std::string ToParameterMarkers(std::string_view text);

#endif  // VELMAR_MONITOR_SQLTEXT_H_
