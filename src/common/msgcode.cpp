/*
 * Maps a result code to its text by indexing a fixed table with the code; an empty entry marks a
 * code that has no text.
 */
#include "msgcode.h"

#include <array>
#include <cstddef>

const char* ResultText(int32_t code) {
  static constexpr std::array<const char*, 21> kTexts = {
      "NONE",          "OK",          "ERROR",   "DUPLICATE", "",          "END",
      "AUTH FAIL",     "USER",        "HOST",    "",          "EXIST",     "UNIQUE",
      "UNKNOWN",       "PING",        "SAME",    "VERSION",   "UNSUPPORT", "TIME OUT",
      "QUERY WORKING", "QUERY PAUSE", "COMPLETE"};
  // Negative codes and codes from 21 up fall outside the table.
  if (code < 0 || code >= static_cast<int32_t>(kTexts.size())) return nullptr;
  const char* text = kTexts[static_cast<size_t>(code)];
  return text[0] != '\0' ? text : nullptr;
}
