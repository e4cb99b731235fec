// fileutil.h
//
// Whole-file helpers and program lookup: copying a file, converting line ends, counting
// matching lines, recognising UTF-16LE text and executables, searching PATH. Every file
// is opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "filecopy.h"

// Copies a text file with CR LF line ends turned into LF. Stops with -1 at a control byte
// other than LF, CR, tab and form feed (binary input). Returns 0 on success, -1 on failure.
int TextFileToUnix(const char* input, const char* output);

// Counts the lines of a file that match an extended, case-insensitive regular expression.
// Lines of 3 characters or fewer are never matched. Returns the count; 0 when the file
// cannot be opened or the pattern is empty or invalid; -1 when its status cannot be read;
// -2 when memory runs out.
int FileRegexCount(const char* path, const char* pattern);

// 1 when the file starts with the UTF-16LE mark FF FE, 0 when not, -1 when path is null,
// the file cannot be opened or it is empty.
int IsUtf16LeFile(const char* path);

// 1 when path is a regular file executable for the caller (for the super-user: with at
// least one execute bit), else 0.
int IsExecutableFile(const char* path);

// Finds name along PATH (read on the first call and kept). A name holding "/" is only
// tested. Returns 0 and the path in out when found, else -1 (out then holds the last
// candidate tried).
int FindInPath(const char* name, char* out, size_t size);

// The calling thread's kernel id, also logged as "LWPID:%ld" to "exthreadid.log".
long LogThreadId(const char* tag);
