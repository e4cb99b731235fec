// strutil.cpp
#include "strutil.h"

#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSeparators = "\r\t\n ";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first n characters are copied so that access gets a terminated path; true when that path
// exists.
bool Exists(const char* start, size_t n) {
  return ::access(std::string(start, n).c_str(), F_OK) == 0;
}

bool IsCmdSeparator(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == '\r' || c == '\t' || c == '\n';
}

// The first word of a wordexp expansion of src, when it succeeds without command
// substitution.
bool ExpandFirstWord(const char* src, std::string& word) {
  wordexp_t we{};
  // WRDE_NOCMD makes wordexp fail on $(...) or backquotes; ExpandEnvText then copies the text
  // unexpanded.
  if (::wordexp(src, &we, WRDE_NOCMD) != 0) {
    return false;
  }
  word = we.we_wordc > 0 ? we.we_wordv[0] : "";
  ::wordfree(&we);
  return true;
}

}  // namespace

int ExpandEnvText(char* dst, const char* src, size_t len) {
  if (dst == nullptr || src == nullptr || len < 2) {
    return 0;
  }
  // Copied before dst is zeroed, since zeroing first would erase src when both are the same
  // buffer.
  std::string source(src);  // also covers dst == src
  std::memset(dst, 0, len);
  std::string expanded;
  const bool expand = source.find_first_of("$%") != std::string::npos;
  if (expand && ExpandFirstWord(source.c_str(), expanded)) {
    // Passing len - 1 leaves dst[len - 1] zero from the memset; the return is the full length,
    // which may exceed what was copied.
    return std::snprintf(dst, len - 1, "%s", expanded.c_str());
  }
  return std::snprintf(dst, len - 1, "%s", source.c_str());
}

int ExecNameFromCmd(const char* cmdline, char* out, size_t len) {
  if (cmdline == nullptr || out == nullptr || len == 0) {
    return 0;
  }
  std::memset(out, 0, len);
  // A leading "./" is skipped, so "./run -x" gives "run".
  const char* p = std::strncmp(cmdline, "./", 2) == 0 ? cmdline + 2 : cmdline;
  const bool absolute = p[0] == '/';
  size_t n = 0;
  auto put = [&](char c) {
    if (n < len - 1) out[n++] = c;
  };
  for (size_t i = 0; p[i] != '\0'; ++i) {
    const char c = p[i];
    // In an absolute path a separator after a prefix that does not exist is kept: for "/opt/my
    // app/bin -x", with "/opt" and "/opt/my app" existing, out ends as "bin".
    if (n > 0 && IsCmdSeparator(c)) {
      if (absolute && !Exists(p, i)) {
        put(c);  // a blank inside a path that goes on
        continue;
      }
      break;
    }
    // Each slash or backslash that ends an existing path restarts out, so only the last component
    // remains.
    if (c == '/' || c == '\\') {
      if (Exists(p, i)) {
        n = 0;  // keep only what follows an existing directory
      } else {
        put(c);
      }
      continue;
    }
    put(c);
  }
  out[n] = '\0';
  // Any separator still in out, such as a blank kept above, ends the name here.
  out[std::strcspn(out, kSeparators)] = '\0';
  return 0;
}

int FirstWord(const char* src, char* dst, size_t len) {
  if (src == nullptr || dst == nullptr || len == 0) {
    return 0;
  }
  std::memset(dst, 0, len);
  // strcspn gives the whole length when there is no separator; at most len - 1 bytes, so the
  // zeroed last byte ends dst.
  const size_t n = std::min(std::strcspn(src, kSeparators), len - 1);
  std::memcpy(dst, src, n);
  return 0;
}

int RestAfterFirstWord(const char* src, char* dst, size_t len) {
  if (src == nullptr || dst == nullptr || len == 0) {
    return 0;
  }
  std::memset(dst, 0, len);
  int words = 0;
  for (size_t i = 0; src[i] != '\0'; ++i) {
    // A word starts at a byte that is not white space, at position 0 or after white space; "a  b"
    // counts 2.
    if (!IsSpace(src[i]) && (i == 0 || IsSpace(src[i - 1]))) ++words;
  }
  // dst takes everything after the first separator, further white space included: "a  b" gives "
  // b".
  const char* sep = std::strpbrk(src, kSeparators);
  if (words < 2 || sep == nullptr || sep[1] == '\0') {
    return 0;
  }
  const size_t n = std::min(std::strlen(sep + 1), len - 1);
  std::memcpy(dst, sep + 1, n);
  return 0;
}

int TrimRight(char* text, int len) {
  if (text == nullptr || len < 2) {
    return -1;
  }
  // A zero byte is not white space and stops the walk, so len must be the text length: "ab  " with
  // len 4 becomes "ab".
  for (int i = len - 1; i >= 0 && IsSpace(text[i]); --i) {
    text[i] = '\0';
  }
  return 0;
}

int TrimLeft(char* text, int len) {
  if (text == nullptr || len <= 0) {
    return -1;
  }
  int k = 0;
  while (k < len && text[k] != '\0' && IsSpace(text[k])) ++k;
  if (k > 0) {
    // For "  ab" with len 4, k is 2, "ab" moves to the front and text[2] ends it.
    std::memmove(text, text + k, static_cast<size_t>(len - k));
    text[len - k] = '\0';
  }
  return 0;
}

int Trim(char* text, int len) {
  if (text == nullptr) {
    return 0;
  }
  // TrimRight does nothing below length 2; TrimLeft then measures the text as TrimRight left it.
  TrimRight(text, len);
  TrimLeft(text, static_cast<int>(std::strlen(text)));
  return 0;
}

int RemoveSpaces(char* buf, int len) {
  if (buf == nullptr || len <= 0) {
    return -1;
  }
  int kept = 0;
  for (int i = 0; i < len; ++i) {
    if (!IsSpace(buf[i])) buf[kept++] = buf[i];
  }
  // When nothing was removed no terminator is written; zero bytes within len are not white space
  // and are kept.
  if (kept < len) buf[kept] = '\0';
  return 0;
}

char* Tokenize(char* text, const char* delims, char** cursor) {
  return ::strtok_r(text, delims, cursor);
}

int CopyFirstLine(const char* src, size_t len, char* dst) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = src[i];
    // Zero bytes are skipped and blanks copied; any other white space, such as a tab or line feed,
    // ends the copy.
    if (c == '\0') continue;
    if (c != ' ' && IsSpace(c)) break;
    dst[n++] = c;
  }
  return 0;
}

void EscapeBackslash(const char* src, char* dst, size_t dstLen) {
  if (src[0] == '\0') {
    if (dstLen > 0) dst[0] = '\0';
    return;
  }
  size_t n = 0;
  // Stops at dstLen bytes, so a backslash in the last slot loses its second copy.
  for (size_t i = 0; src[i] != '\0' && n < dstLen; ++i) {
    dst[n++] = src[i];
    if (src[i] == '\\' && n < dstLen) dst[n++] = '\\';
  }
}

int RemoveChar(char* text, char ch) {
  int kept = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] != ch) text[kept++] = text[i];
  }
  text[kept] = '\0';
  return kept;
}

char* CutAtDelim(char* text, const char* delims) {
  if (text == nullptr || text[0] == '\0') {
    return nullptr;
  }
  char* hit = std::strpbrk(text, delims);
  if (hit == nullptr) {
    text[0] = '\0';
  } else {
    *hit = '\0';
  }
  return text;
}

int NextCommaToken(const char* src, int len, int* pos, char* dst) {
  // For ",,a,b" from *pos 0 the commas are skipped, dst is "a", *pos becomes 4 and 1 is returned;
  // the next call gives "b" and *pos 5.
  int i = *pos;
  while (i < len && src[i] == ',') ++i;
  int n = 0;
  for (; i < len && src[i] != '\0'; ++i) {
    if (src[i] == ',') {
      ++i;
      break;
    }
    dst[n++] = src[i];
  }
  dst[n] = '\0';
  *pos = i;
  return n;
}

bool HasHangul(const char* text) {
  if (text == nullptr) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t unit = *p;
    // A lead byte from 0xE0 is decoded as three bytes, from 0x80 as two: "\xEA\xB0\x80" gives
    // 0xAC00. A sequence cut short by the terminator gives false.
    if (*p >= 0xE0) {
      if (p[1] == 0 || p[2] == 0) return false;
      unit = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else if (*p >= 0x80) {
      if (p[1] == 0) return false;
      unit = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else {
      ++p;
    }
    if (unit >= 0xAC00 && unit <= 0xD7A3) return true;
  }
  return false;
}

void StrToLower(char* text) {
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
  }
}

uint32_t ByteSwap32(uint32_t value) { return __builtin_bswap32(value); }

void ReplaceAll(std::string& subject, const std::string& from, const std::string& to) {
  if (from.empty()) {
    return;
  }
  // The search goes on after the inserted text, so replacing "a" by "aa" in "aa" ends with "aaaa"
  // instead of looping.
  for (size_t at = subject.find(from); at != std::string::npos;
       at = subject.find(from, at + to.size())) {
    subject.replace(at, from.size(), to);
  }
}
