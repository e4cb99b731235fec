// filestat.h
//
// CFileStat holds the status of one file system object together with a flag that says
// whether the last query succeeded. Every accessor answers 0 (false, or no text) while the
// flag is clear, so a caller can query a path once and read the figures without testing
// each result.
//
// Beside the class: the permission text of a mode, setting a file's times, making a
// directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

class CFileStat {
 public:
  CFileStat();

  // stat (following links) and lstat (describing a link itself). The system call's
  // result: 0 on success, -1 on failure; the valid flag is set exactly on success.
  int Stat(const char* path);
  int LStat(const char* path);
  // fstat of an open descriptor: the status of exactly the object that was opened, so that a
  // path replaced between a check and the open cannot mislead the caller.
  int FStat(int fd);

  uint32_t GetMode() const;
  uint32_t GetUid() const;
  uint32_t GetGid() const;
  int64_t GetSize() const;
  int32_t GetAtime() const;  // low halves of the times, seconds since the epoch
  int32_t GetMtime() const;
  int32_t GetCtime() const;
  uint32_t GetIno() const;  // low half of the inode number
  // The whole device and inode numbers: together they name one file of the system.
  uint64_t GetDev() const;
  uint64_t GetInode() const;
  uint32_t GetNlink() const;
  int32_t GetBlksize() const;
  int64_t GetBlocks() const;  // 512-byte blocks

  int IsDir() const;
  int IsReg() const;
  int IsFile() const;  // the same test as IsReg
  int IsLink() const;  // meaningful after LStat
  int IsChr() const;
  int IsBlk() const;
  int IsFifo() const;
  int IsSock() const;
  int IsSetUid() const;
  int IsSetGid() const;
  int IsSticky() const;
  int IsExec() const;  // any of the three execute bits

  // The nine-character permission text of the mode (FileModeText, special bits off), or
  // nullptr while not valid. Shares FileModeText's buffer.
  const char* GetModeString() const;

 private:
  int IsType(unsigned type) const;
  int HasBit(unsigned bit) const;

  struct stat m_st;
  int32_t valid;
};

// The permission text of the low 16 bits of a mode: user, group and others, each as read,
// write, execute. With bit 0 of flags set, the execute positions show the set-user-id,
// set-group-id and sticky bits as s/S, s/S and t/T. The text lives in one buffer of the
// library that the next call overwrites; not for two threads at once.
const char* FileModeText(uint32_t mode, int flags);

// Sets the access and modification times of path to t (utime); 1 on success, else 0.
int FileSetTime(const char* path, int64_t t);
int FileSetTime(const char* path, uint32_t t);

// mkdir with the given mode; 1 on success, else 0.
int MakeDir(const char* path, mode_t mode);
