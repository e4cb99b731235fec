// velstrncpy.h
//
// Bounded string helpers that fill the agent's fixed character arrays, console printing that
// stops once the process has become a background service, and three thin wrappers.
//
// The copy helpers treat a missing pointer or a destination size of 0 as a programming error
// and stop the program with an assertion message (also in builds without assert). They always
// leave the destination terminated.
#ifndef VELMAR_RUNTIME_VELSTRNCPY_H_
#define VELMAR_RUNTIME_VELSTRNCPY_H_

#include <cstddef>
#include <cstdio>

#include "safeprintf.h"

// Copies like strncpy with the destination size (the rest of the destination is zero-filled),
// then terminates the last byte: at most size - 1 characters. Returns dest.
char* velstrncpy(char* dest, const char* src, size_t destsize);
// Copies like strncpy with min(destsize, count) (count 0 writes nothing), then zeroes the last
// byte of the destination; bytes between stay as they were. Returns dest.
char* velstrncpy(char* dest, const char* src, size_t destsize, size_t count);
// Appends at most min(count, room left) characters of src; a full destination takes nothing.
// The current length is measured within the destination size. Returns dest.
char* velstrncat(char* dest, size_t n, const char* src, size_t count);
// Appends as much of src as fits in the room left. Returns dest.
char* velstrcat(char* dest, size_t destsize, const char* src);

// Console switch: velprintf and velfprintf print only while it is on (it is on at start).
void SetConsoleOutput(bool on);
int velprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int velfprintf(FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));

// inet_ntop into text; on failure text is left empty.
void InetNtopText(int family, const void* address, char* text, size_t size);
// When a path is given, opens it (close-on-exec) into *file and returns *file; else nullptr.
FILE* OpenFileAt(FILE** file, const char* path, const char* mode);
// fclose; EOF for a missing file.
int CloseFile(FILE* file);

#endif  // VELMAR_RUNTIME_VELSTRNCPY_H_
