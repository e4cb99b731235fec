// package.h
//
// A package file "<name>.md5" is a file prefixed with its own digest (md5.h), so that a reader
// can tell whether its content arrived unchanged. Binary layout, integers big-endian:
//
//   0   4    format number, 1
//   4   4    record length, 284
//   8   16   digest of the payload
//   24  256  source path as the writer was given it, zero-filled
//   280 4    source size in bytes (low 32 bits)
//   284 4    source modification time, seconds since the epoch (low 32 bits)
//   288 4    version, IEEE-754 single precision bits
//   292 n    payload: the bytes of the source file
//
// Nothing in the agent calls these helpers.
#ifndef VELMAR_RUNTIME_PACKAGE_H_
#define VELMAR_RUNTIME_PACKAGE_H_

#include <cstdint>
#include <cstdio>

// Writes "<outputBase>.md5" (or "<sourcePath>.md5" when outputBase is null) holding sourcePath.
// True when the whole file was written.
bool WritePackageFile(const char* sourcePath, const char* outputBase, float version);

// Opens a package file and checks its digest. On success returns the stream positioned at the
// payload and fills each non-null output from the record. On a digest mismatch prints "Orig: "
// and "Dest: " lines with the stored and computed digests to standard output; on any failure
// returns null.
FILE* OpenPackageFile(const char* path, uint32_t* size, uint32_t* time, float* version);

#endif  // VELMAR_RUNTIME_PACKAGE_H_
