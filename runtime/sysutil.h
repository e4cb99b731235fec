// sysutil.h
//
// Small wrappers around the C library: local time, running a command line, random numbers and
// stream helpers, and the reverse text comparison. The C library's stat and lstat are used
// directly (they are functions in glibc).
#ifndef VELMAR_RUNTIME_SYSUTIL_H_
#define VELMAR_RUNTIME_SYSUTIL_H_

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

// Thread-safe local time of seconds into out; returns out, or null on failure.
struct tm* LocalTime(time_t seconds, struct tm* out);

// Runs a command line through the shell (its purpose is to run a command line; nothing on the
// agent's road calls it). True when command is null or the shell returned status 0.
bool RunCommand(const char* command);

// A number from 0 to n-1 from /dev/urandom (the C library generator seeded with the time when
// that cannot be read); 0 when n is not positive.
int RandomBelow(int n);

// fread of length bytes; the count read.
size_t ReadBytes(FILE* stream, void* buffer, size_t length);

// fclose when stream is not null.
void CloseFileIfOpen(FILE* stream);

// Compares buffer (length bytes) with text read backwards, last character first: k is the
// index of text's last character and m the smaller of k and length-1. True when buffer[i] ==
// text[k-i] for i in [0, m); and, when m < k, every text character from index k-m down to 1
// equals buffer[m] and buffer[m] is not below text[0] (as signed characters). An empty buffer
// matches only an empty text.
inline bool ReverseTextCompare(const char* buffer, int length, const char* text) {
  int k = static_cast<int>(std::strlen(text)) - 1;
  if (length <= 0) return k < 0;
  int m = k < length - 1 ? k : length - 1;
  for (int i = 0; i < m; ++i) {
    if (buffer[i] != text[k - i]) return false;
  }
  if (m >= k) return true;
  for (int j = k - m; j >= 1; --j) {
    if (text[j] != buffer[m]) return false;
  }
  return static_cast<signed char>(buffer[m]) >= static_cast<signed char>(text[0]);
}

#endif  // VELMAR_RUNTIME_SYSUTIL_H_
