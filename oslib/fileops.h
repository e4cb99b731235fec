// fileops.h
//
// Path tests and the small operations on files, directories and whole trees that go with
// them: make, touch, remove, copy and move. Every result is true or false; paths are texts.
// Failures of the copy and directory steps write a -debug trace (debugtrace.h).
//
// The tree walks (RemoveTree, CopyTree, MoveTree) never follow a symbolic link: entries are
// examined with lstat, a directory is opened only when it is not a link, RemoveTree removes a
// link itself and CopyTree and MoveTree make the same link at the destination (as "cp -P"
// does). A link to a directory outside the tree therefore leaves that directory untouched.
//
// An entry path is "<directory>/<name>" and must fit kEntryPathMax characters (a destination of
// CopyTree kCopyPathMax): an entry whose path does not fit is never acted on under a cut path,
// which could name another file; the walk counts it as a failure. The walks enter at most
// kFileTreeMaxDepth levels below the path they are given and fail below that, so that a deep
// tree cannot exhaust the stack.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

inline constexpr size_t kEntryPathMax = 254;
inline constexpr size_t kCopyPathMax = 255;
inline constexpr size_t kMakeDirPathMax = 511;
inline constexpr int kFileTreeMaxDepth = 64;

// access(path, F_OK) succeeds.
bool PathExists(const char* path);
// stat (following links) succeeds and shows a regular file, or a directory.
bool IsRegularFile(const char* path);
bool IsDirectoryPath(const char* path);

// mkdir with the mode succeeds.
bool MakeDirectory(const char* path, mode_t mode);
// Unless path is a directory already: each prefix that ends before a '/' after the first
// character is made a directory (mode 0755, whatever mode says) unless it ends with ':' or is a
// directory already; a failed creation gives false. The last component is made only when the
// path ends with '/', which then gives true; otherwise the result is whether the whole path is a
// directory. A path longer than kMakeDirPathMax characters is refused (false, nothing made).
bool MakeDirectories(const char* path, mode_t mode);
// Unless path is a regular file, makes the directory part of path (text up to its last '/')
// with MakeDirectories; a path without a '/' needs none. Traces "failed to directory(%s)".
bool PrepareFileDirectory(const char* path);
// PrepareFileDirectory, then opens path for appending, creating it (the integer is not used).
// Traces "%s file open failed" when the open fails.
bool TouchFile(const char* path, int unused);

// unlink and rmdir succeed.
bool RemoveFile(const char* path);
bool RemoveDirectory(const char* path);
// Removes every entry below the directory (files and links with unlink, directories
// recursively), then the directory itself. The result is that of the last rmdir, and false
// when an entry was left alone (path too long, too deep). A path that is itself a link is not
// entered: rmdir then fails on it.
bool RemoveTree(const char* path);

// Copies one file in pieces of 1024 bytes ("rb" to "wb"). Traces "Source Path File Open
// Error: %s" or "Dest Path File Open Error: %s" when a file does not open; false then and when
// a read or write fails.
bool CopyOneFile(const char* source, const char* destination);
// Makes the destination directory (MakeDirectories), then copies each entry of source: a
// directory recursively, a regular file with CopyOneFile, a link as a link. Stops at the first
// failure and gives false; true for an empty directory. Entries of any other kind (FIFOs,
// sockets, devices) are failures: opening them could block.
bool CopyTree(const char* source, const char* destination);
// rename, or else (another file system) CopyOneFile and then RemoveFile of the source.
bool MoveOneFile(const char* source, const char* destination);
// As CopyTree, moving each entry (MoveOneFile for files; a link is renamed, or made anew and
// removed), then removes the source directory; the result is that of its rmdir.
bool MoveTree(const char* source, const char* destination);

// Splits path at its last '/' and the name at its last '.': dir gets the text up to and
// including the last '/', name the text after it, extension the text after the name's last '.'
// (empty without one). True when the extension is not empty. Outputs may be null.
bool SplitFilePath(const char* path, std::string* dir, std::string* name, std::string* extension);
