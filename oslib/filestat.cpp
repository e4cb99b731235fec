// filestat.cpp
#include "filestat.h"

#include <utime.h>

#include <cstdio>
#include <cstring>

namespace {

// IsType masks st_mode with this value and compares the result with a whole type value. The type
// bits are an enumeration, not independent flags.
constexpr unsigned kTypeMask = 0xF000;

// Nine permission characters plus the NUL. Every call of FileModeText rewrites this one buffer.
char g_szModeText[10];

char ExecChar(uint32_t mode, unsigned execBit, unsigned specialBit, bool showSpecial,
              char specialSet) {
  const bool exec = (mode & execBit) != 0;
  if (showSpecial && (mode & specialBit) != 0) {
    // An execute position with its special bit shows specialSet when the execute bit is also set.
    // Without the execute bit it shows the capital letter, so 's' becomes 'S'.
    return exec ? specialSet : static_cast<char>(specialSet - 'a' + 'A');
  }
  return exec ? 'x' : '-';
}

}  // namespace

// The status starts zeroed and invalid, so every accessor answers 0 until a query succeeds.
CFileStat::CFileStat() : valid(0) { std::memset(&m_st, 0, sizeof(m_st)); }

int CFileStat::Stat(const char* path) {
  const int rc = ::stat(path, &m_st);
  // A failed query clears valid, which also hides the figures of an earlier successful query.
  valid = rc == 0 ? 1 : 0;
  return rc;
}

int CFileStat::LStat(const char* path) {
  const int rc = ::lstat(path, &m_st);
  valid = rc == 0 ? 1 : 0;
  return rc;
}

int CFileStat::FStat(int fd) {
  const int rc = ::fstat(fd, &m_st);
  valid = rc == 0 ? 1 : 0;
  return rc;
}

uint32_t CFileStat::GetMode() const { return valid ? m_st.st_mode : 0; }
uint32_t CFileStat::GetUid() const { return valid ? m_st.st_uid : 0; }
uint32_t CFileStat::GetGid() const { return valid ? m_st.st_gid : 0; }
int64_t CFileStat::GetSize() const { return valid ? m_st.st_size : 0; }
// The times are cut to 32 bits, so seconds beyond the int32_t range do not come back whole.
int32_t CFileStat::GetAtime() const { return valid ? static_cast<int32_t>(m_st.st_atime) : 0; }
int32_t CFileStat::GetMtime() const { return valid ? static_cast<int32_t>(m_st.st_mtime) : 0; }
int32_t CFileStat::GetCtime() const { return valid ? static_cast<int32_t>(m_st.st_ctime) : 0; }
uint32_t CFileStat::GetIno() const { return valid ? static_cast<uint32_t>(m_st.st_ino) : 0; }
uint64_t CFileStat::GetDev() const { return valid ? m_st.st_dev : 0; }
uint64_t CFileStat::GetInode() const { return valid ? m_st.st_ino : 0; }
uint32_t CFileStat::GetNlink() const { return valid ? static_cast<uint32_t>(m_st.st_nlink) : 0; }
int32_t CFileStat::GetBlksize() const { return valid ? static_cast<int32_t>(m_st.st_blksize) : 0; }
int64_t CFileStat::GetBlocks() const { return valid ? m_st.st_blocks : 0; }

// Without a successful query, every type test answers 0, even for a mask result of 0.
int CFileStat::IsType(unsigned type) const {
  return valid && (m_st.st_mode & kTypeMask) == type ? 1 : 0;
}

int CFileStat::HasBit(unsigned bit) const { return valid && (m_st.st_mode & bit) != 0 ? 1 : 0; }

int CFileStat::IsDir() const { return IsType(0x4000); }
int CFileStat::IsReg() const { return IsType(0x8000); }
int CFileStat::IsFile() const { return IsType(0x8000); }
int CFileStat::IsLink() const { return IsType(0xA000); }
int CFileStat::IsChr() const { return IsType(0x2000); }
int CFileStat::IsBlk() const { return IsType(0x6000); }
int CFileStat::IsFifo() const { return IsType(0x1000); }
int CFileStat::IsSock() const { return IsType(0xC000); }
int CFileStat::IsSetUid() const { return HasBit(0x800); }
int CFileStat::IsSetGid() const { return HasBit(0x400); }
int CFileStat::IsSticky() const { return HasBit(0x200); }
int CFileStat::IsExec() const { return HasBit(0x40 | 0x8 | 0x1); }

const char* CFileStat::GetModeString() const {
  return valid ? FileModeText(m_st.st_mode, 0) : nullptr;
}

const char* FileModeText(uint32_t mode, int flags) {
  const bool special = (flags & 1) != 0;
  mode &= 0xFFFF;
  // Mode 0754 gives "rwxr-xr--". With flags 1, mode 04755 gives "rwsr-xr-x", and 04655 gives
  // "rwSr-xr-x".
  std::snprintf(g_szModeText, sizeof(g_szModeText), "%c%c%c%c%c%c%c%c%c", (mode & 0400) ? 'r' : '-',
                (mode & 0200) ? 'w' : '-', ExecChar(mode, 0100, 0x800, special, 's'),
                (mode & 040) ? 'r' : '-', (mode & 020) ? 'w' : '-',
                ExecChar(mode, 010, 0x400, special, 's'), (mode & 04) ? 'r' : '-',
                (mode & 02) ? 'w' : '-', ExecChar(mode, 01, 0x200, special, 't'));
  return g_szModeText;
}

int FileSetTime(const char* path, int64_t t) {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(t);
  times.modtime = static_cast<time_t>(t);
  // The access and modification times are both set to the same t.
  return ::utime(path, &times) == 0 ? 1 : 0;
}

// Widening from uint32_t keeps values above INT32_MAX positive.
int FileSetTime(const char* path, uint32_t t) { return FileSetTime(path, static_cast<int64_t>(t)); }

int MakeDir(const char* path, mode_t mode) { return ::mkdir(path, mode) == 0 ? 1 : 0; }
