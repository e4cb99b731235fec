// strutil.h
//
// Text helpers for fixed character buffers that the caller owns. Unless a function says
// otherwise, a destination is cleared to zero bytes first, white space is what isspace()
// accepts, and the separator set is "\r\t\n " (carriage return, tab, line feed, blank).
// All functions are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Expands environment references of src ("$" or "%" present) with wordexp, command
// substitution refused, and keeps the first word; otherwise, or when the expansion fails,
// copies src. Both copies are bounded by len - 1 as the snprintf size. dst and src may be
// the same buffer. Returns the length as snprintf counts it.
int ExpandEnvText(char* dst, const char* src, size_t len);

// The file name of the program a command line starts with, found by probing prefixes in
// the file system so that a path holding blanks is recognised. Returns 0.
int ExecNameFromCmd(const char* cmdline, char* out, size_t len);

// dst = src cut at its first separator (at most len - 1 characters). Returns 0.
int FirstWord(const char* src, char* dst, size_t len);

// When src holds two or more words, dst = the text after its first separator. Returns 0.
int RestAfterFirstWord(const char* src, char* dst, size_t len);

// Replaces trailing white space, from position len - 1 back, by zero bytes. Returns 0, or
// -1 without effect when text is null or len is below 2.
int TrimRight(char* text, int len);

// Removes leading white space within the first len characters. Returns 0, or -1 when text
// is null or len is not above 0.
int TrimLeft(char* text, int len);

// TrimRight, then TrimLeft over the new length. Returns 0.
int Trim(char* text, int len);

// Removes every white-space byte of the first len bytes. Returns 0, or -1 when buf is null
// or len is not above 0.
int RemoveSpaces(char* buf, int len);

// strtok_r: with a null text it goes on at the cursor.
char* Tokenize(char* text, const char* delims, char** cursor);

// Copies the first len bytes of src into dst without zero bytes, up to the first white
// space other than a blank. Writes no terminator. Returns 0.
int CopyFirstLine(const char* src, size_t len, char* dst);

// Copies src into dst doubling every backslash, at most dstLen bytes, without terminator
// (an empty src writes one zero byte). The caller passes a zeroed dst.
void EscapeBackslash(const char* src, char* dst, size_t dstLen);

// Removes every ch from text; returns the new length.
int RemoveChar(char* text, char ch);

// Terminates text at its first character in delims and returns it; text becomes empty
// when it holds none. An empty (or null) text gives null.
char* CutAtDelim(char* text, const char* delims);

// The next comma-separated token of src[*pos, len) into dst (which holds len - *pos + 1
// bytes); leading commas are skipped, *pos ends after the closing comma. Returns the
// token length.
int NextCommaToken(const char* src, int len, int* pos, char* dst);

// True when the UTF-8 text holds a Hangul syllable (U+AC00 to U+D7A3).
bool HasHangul(const char* text);

// Lower-cases text in place.
void StrToLower(char* text);

uint32_t ByteSwap32(uint32_t value);

// Replaces every occurrence of from by to, left to right, never inside inserted text.
void ReplaceAll(std::string& subject, const std::string& from, const std::string& to);
