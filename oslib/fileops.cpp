// fileops.cpp
#include "fileops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "debugtrace.h"
#include "dirreader.h"
#include "filecopy.h"
#include "filestat.h"
#include "stdfile.h"

namespace {

// Mode for every directory this file makes: MakeDirectories passes it to MakeDirectory for each
// missing prefix, whatever mode its caller gave.
constexpr mode_t kMadeDirMode = 0755;

// kMissing means lstat failed, for any reason, not only a nonexistent entry.
enum class EntryKind { kMissing, kDirectory, kLink, kRegular, kOther };

// What an entry is, without following a link.
EntryKind KindOf(const std::string& path) {
  CFileStat stat;
  // lstat, not stat: a link to a directory reports kLink, so the walks never enter a directory
  // through a link.
  if (stat.LStat(path.c_str()) != 0) return EntryKind::kMissing;
  if (stat.IsDir()) return EntryKind::kDirectory;
  if (stat.IsLink()) return EntryKind::kLink;
  if (stat.IsReg()) return EntryKind::kRegular;
  return EntryKind::kOther;
}

// Skipping "." and ".." keeps a walk from reentering the same directory or climbing to its parent.
bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// "<dir>/<name>" into out; false when it is longer than limit characters.
bool JoinEntry(const char* dir, const char* name, size_t limit, std::string* out) {
  *out = std::string(dir) + "/" + name;
  // The check comes after the join, so out holds the full text even on false. For example, a dir
  // of 250 characters and the name "abcd" give 255 characters, which is over a limit of 254.
  return out->size() <= limit;
}

// Makes at destination a link with the same target as the link at source. A file or link already
// at destination is replaced, as the copy of a file replaces it.
bool CopyLink(const std::string& source, const std::string& destination) {
  char target[PATH_MAX];
  // readlink does not end its text with a NUL, so one byte is held back for the terminator written
  // below.
  const ssize_t n = readlink(source.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  if (symlink(target, destination.c_str()) == 0) return true;
  // Only an existing entry is replaced, and never a directory: a directory at destination makes
  // the copy fail. Any other symlink error fails at once.
  if (errno != EEXIST || KindOf(destination) == EntryKind::kDirectory) return false;
  // Between the unlink and the second symlink, nothing exists at destination. If the second
  // symlink fails, the old entry is already gone.
  return unlink(destination.c_str()) == 0 && symlink(target, destination.c_str()) == 0;
}

bool CopyEntry(const std::string& source, const std::string& destination, EntryKind kind) {
  // Regular files are copied by content and links are recreated. Every other kind fails, including
  // kMissing and FIFOs, sockets and devices.
  if (kind == EntryKind::kRegular) return CopyOneFile(source.c_str(), destination.c_str());
  if (kind == EntryKind::kLink) return CopyLink(source, destination);
  return false;
}

bool MoveEntry(const std::string& source, const std::string& destination, EntryKind kind) {
  if (kind == EntryKind::kRegular) return MoveOneFile(source.c_str(), destination.c_str());
  // rename is tried first for every non-regular kind. It does not follow a link, so a link moves
  // as itself when both paths are on one file system.
  if (rename(source.c_str(), destination.c_str()) == 0) return true;
  // EXDEV means the paths are on different file systems. Only a link is then recreated. Other
  // kinds, and other rename errors, fail.
  if (kind != EntryKind::kLink || errno != EXDEV) return false;
  return CopyLink(source, destination) && RemoveFile(source.c_str());
}

// The walk of CopyTree and MoveTree: the destination directory, then every entry of source,
// directories recursively; stops at the first failure. A move removes the emptied source.
bool TransferTree(const char* source, const char* destination, int depth, bool move) {
  // The top call has depth 0, so with a maximum of 64 the walk handles 65 levels, 0 through 64,
  // and fails on the next one.
  if (depth > kFileTreeMaxDepth) return false;
  std::string dirPath = destination;
  // The trailing '/' makes MakeDirectories create the last component too. It then returns true
  // without testing the whole path.
  if (dirPath.empty() || dirPath.back() != '/') dirPath += '/';
  if (!MakeDirectories(dirPath.c_str(), kMadeDirMode)) return false;
  // A copy's destination entry may be one character longer than a move's. Source entries are held
  // to kEntryPathMax in both cases.
  const size_t destinationLimit = move ? kEntryPathMax : kCopyPathMax;
  DirReader dir;
  // OpenNoFollow refuses a source that is a link, so a linked top directory fails here rather than
  // being walked.
  if (!dir.OpenNoFollow(source)) return false;
  char name[NAME_MAX + 1];
  while (dir.Read(name, sizeof name)) {
    if (IsDotEntry(name)) continue;
    std::string from;
    std::string to;
    if (!JoinEntry(source, name, kEntryPathMax, &from) ||
        !JoinEntry(destination, name, destinationLimit, &to)) {
      // Stopping leaves the entries already copied or moved where they are. A move's source is
      // then only partly emptied.
      return false;
    }
    const EntryKind kind = KindOf(from);
    const bool done = kind == EntryKind::kDirectory
                          ? TransferTree(from.c_str(), to.c_str(), depth + 1, move)
                      : move ? MoveEntry(from, to, kind)
                             : CopyEntry(from, to, kind);
    if (!done) return false;
  }
  // The directory is closed before RemoveDirectory, so the walk no longer holds it open when the
  // move removes it.
  dir.Close();
  // A copy succeeds here. A move's result is its rmdir, which fails when any entry was left in the
  // source.
  return !move || RemoveDirectory(source);
}

bool RemoveTreeAt(const char* path, int depth) {
  if (depth > kFileTreeMaxDepth) return false;
  // whole turns false when an entry had to be skipped. Unlike TransferTree, the walk goes on and
  // removes everything else it can.
  bool whole = true;
  DirReader dir;
  // A path that cannot be opened (a link, a missing path, a file) skips the loop, but rmdir is
  // still tried below.
  if (dir.OpenNoFollow(path)) {
    char name[NAME_MAX + 1];
    while (dir.Read(name, sizeof name)) {
      if (IsDotEntry(name)) continue;
      std::string entry;
      if (!JoinEntry(path, name, kEntryPathMax, &entry)) {
        whole = false;  // left alone: a cut path could name another file
        continue;
      }
      if (KindOf(entry) == EntryKind::kDirectory) {
        // The recursion is called before "&& whole", so the subtree is still removed after an
        // earlier failure.
        whole = RemoveTreeAt(entry.c_str(), depth + 1) && whole;
      } else {
        // The unlink result is ignored. A file that stays makes the final rmdir fail, and that
        // failure shows in the result.
        RemoveFile(entry.c_str());  // a link goes itself, never what it names
      }
    }
    dir.Close();
  }
  // rmdir is always tried, even after skipped entries. It fails, and so does the result, when
  // anything is left.
  return RemoveDirectory(path) && whole;
}

}  // namespace

// access follows links, so a link whose target is gone counts as absent.
bool PathExists(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

bool IsRegularFile(const char* path) {
  CFileStat stat;
  return path != nullptr && stat.Stat(path) == 0 && stat.IsReg() != 0;
}

bool IsDirectoryPath(const char* path) {
  CFileStat stat;
  return path != nullptr && stat.Stat(path) == 0 && stat.IsDir() != 0;
}

bool MakeDirectory(const char* path, mode_t mode) {
  // MakeDir answers 1 on success and 0 otherwise, so the comparison turns that into a bool.
  return path != nullptr && MakeDir(path, mode) == 1;
}

bool MakeDirectories(const char* path, mode_t /*mode*/) {
  if (path == nullptr || path[0] == '\0') return false;
  const std::string whole = path;
  if (whole.size() > kMakeDirPathMax) return false;  // refused, never made under a cut path
  // An existing directory is accepted before any prefix is examined.
  if (IsDirectoryPath(path)) return true;
  // The search starts at index 1, so the leading '/' of an absolute path gives no empty prefix.
  // For example, "/a/b/" yields "/a" and then "/a/b".
  for (size_t slash = whole.find('/', 1); slash != std::string::npos;
       slash = whole.find('/', slash + 1)) {
    const std::string prefix = whole.substr(0, slash);
    // A prefix ending in ':' is skipped without a test.
    if (prefix.back() == ':' || IsDirectoryPath(prefix.c_str())) continue;
    if (!MakeDirectory(prefix.c_str(), kMadeDirMode)) return false;
  }
  // A path without a trailing '/' never has its last component made. "a/b" makes "a" and then
  // succeeds only if "a/b" already exists as a directory.
  return whole.back() == '/' || IsDirectoryPath(path);
}

bool PrepareFileDirectory(const char* path) {
  if (path == nullptr) return false;
  // An existing regular file needs no directory work.
  if (IsRegularFile(path)) return true;
  std::string dir;
  // dir keeps its trailing '/', so MakeDirectories makes its last component as well. For example,
  // "logs/app/x.log" gives "logs/app/".
  SplitFilePath(path, &dir, nullptr, nullptr);
  if (dir.empty()) return true;  // a bare name lives in the current directory
  if (MakeDirectories(dir.c_str(), kMadeDirMode)) return true;
  DebugTrace("failed to directory(%s)\n", dir.c_str());
  return false;
}

bool TouchFile(const char* path, int /*unused*/) {
  if (!PrepareFileDirectory(path)) return false;
  // "a" appends, so an existing file keeps its contents. "b" asks for binary mode, and "e" asks
  // for close-on-exec in the GNU C library.
  if (OpenStream(path, "abe")) return true;
  DebugTrace("%s file open failed\n", path);
  return false;
}

bool RemoveFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool RemoveDirectory(const char* path) { return path != nullptr && rmdir(path) == 0; }

bool RemoveTree(const char* path) { return path != nullptr && RemoveTreeAt(path, 0); }

bool CopyOneFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  switch (CopyFileBlocks(source, destination, nullptr)) {
    case FileCopyResult::kCopied:
      return true;
    case FileCopyResult::kSourceOpenFailed:
      DebugTrace("Source Path File Open Error: %s\n", source);
      return false;
    case FileCopyResult::kDestOpenFailed:
      DebugTrace("Dest Path File Open Error: %s\n", destination);
      return false;
    // A failure after both opens returns false with no trace.
    case FileCopyResult::kFailed:
      break;
  }
  return false;
}

bool CopyTree(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  return TransferTree(source, destination, 0, false);
}

bool MoveOneFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  // Any rename failure, not only a change of file system, falls back to copying.
  if (rename(source, destination) == 0) return true;
  // The source is removed only after a complete copy. A failed unlink still leaves the copy at
  // destination.
  return CopyOneFile(source, destination) && RemoveFile(source);
}

bool MoveTree(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  return TransferTree(source, destination, 0, true);
}

bool SplitFilePath(const char* path, std::string* dir, std::string* name, std::string* extension) {
  // A null path is handled as the empty text: every output comes back empty and the result is
  // false.
  const std::string text = path != nullptr ? path : "";
  const size_t slash = text.rfind('/');
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // Only the last '.' counts. "dir/a.tar.gz" gives dir "dir/", name "a.tar.gz" and extension "gz".
  // ".bashrc" gives the extension "bashrc".
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  if (dir != nullptr) *dir = slash == std::string::npos ? "" : text.substr(0, slash + 1);
  if (name != nullptr) *name = base;
  if (extension != nullptr) *extension = ext;
  return !ext.empty();
}
