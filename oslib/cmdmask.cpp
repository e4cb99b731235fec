// cmdmask.cpp
#include "cmdmask.h"

#include <openssl/crypto.h>

#include "velstrncpy.h"

namespace {

// Matched only as a whole argument, so "-psecret" is not taken as the option.
constexpr std::string_view kPasswordOption = "-p";

// A blank-joined text split into words, each with the blanks before it.
struct Word {
  std::string blanks;
  std::string text;
};

// Only ' ' separates words, so a tab stays inside a word, and blanks after the last word are
// dropped. Example: " a  b " gives {" ", "a"} and {"  ", "b"}.
std::vector<Word> SplitWords(std::string_view text) {
  std::vector<Word> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(
        {std::string(text.substr(at, start - at)), std::string(text.substr(start, end - start))});
    at = end;
  }
  return words;
}

}  // namespace

void MaskPasswordArgs(std::vector<std::string>& args) {
  bool maskNext = false;
  for (std::string& arg : args) {
    // Taken before masking, so a "-p" that is itself masked does not arm the next argument: {"-p",
    // "-p", "x"} becomes {"-p", "****", "x"}.
    const bool isOption = !maskNext && arg == kPasswordOption;
    if (maskNext) {
      // The old password bytes are overwritten in place before the string is replaced.
      OPENSSL_cleanse(arg.data(), arg.size());
      arg = kMaskedPassword;
    }
    maskNext = isOption;
  }
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

bool HasPasswordArg(std::string_view raw) {
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string_view::npos) end = raw.size();
    // The "-p" counts only when at least one byte follows its zero byte: "-p\0" gives false and
    // "-p\0x" gives true.
    if (raw.substr(at, end - at) == kPasswordOption && end + 1 < raw.size()) return true;
    at = end + 1;
  }
  return false;
}

std::string MaskCmdlineBytes(std::string_view raw) {
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string_view::npos) end = raw.size();
    args.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  MaskPasswordArgs(args);
  std::string masked;
  for (size_t i = 0; i < args.size(); ++i) {
    masked += args[i];
    // The last argument gets a zero byte only when the input ended with one, so "a\0-p\0s" becomes
    // "a\0-p\0****".
    if (i + 1 < args.size() || raw.back() == '\0') masked += '\0';
  }
  return masked;
}

void MaskCmdPassword(const char* cmdline, char* out, size_t size) {
  // Rebuild the arguments: the words from the one after "-p" up to the next option are one.
  const std::vector<Word> words = SplitWords(cmdline);
  std::vector<std::string> args;
  std::vector<std::string> blanks;
  bool inPassword = false;
  for (const Word& word : words) {
    // Words are never empty, so text[0] exists. The first word after "-p" is the password even
    // when it starts with '-'.
    if (inPassword && word.text[0] != '-') {
      args.back() += word.blanks + word.text;
      continue;
    }
    // With "-p my secret pass -f x", "my" sets this, and "secret" and "pass" join it. "-f" clears
    // it, because the last argument is then "my secret pass".
    inPassword = !args.empty() && args.back() == kPasswordOption && !inPassword;
    blanks.push_back(word.blanks);
    args.push_back(word.text);
  }
  MaskPasswordArgs(args);
  std::string masked;
  // blanks and args grow together, so each argument gets back the blanks that stood before it.
  for (size_t i = 0; i < args.size(); ++i) masked += blanks[i] + args[i];
  velstrncpy(out, masked.c_str(), size);
}
