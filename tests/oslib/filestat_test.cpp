// Tests of CFileStat and the mode text, time and directory helpers.
#include "filestat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "oslib/testdir.h"

namespace {

// LStat reports the link itself and Stat follows it to the five-byte target, on the same object,
// so the second call must replace what the first one set. Each getter is then compared with a
// direct stat() of the target; where the reference is cast to a 32-bit type, as for the inode,
// mtime and block size, the getter has to equal that narrowed value.
TEST(CFileStatTest, LinkSeenByLStatAndFollowedByStat) {
  TestDir dir;
  const std::string target = dir.Write("target", "12345");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  CFileStat st;
  EXPECT_EQ(st.LStat(link.c_str()), 0);
  EXPECT_EQ(st.IsLink(), 1);
  EXPECT_EQ(st.IsReg(), 0);
  EXPECT_EQ(st.Stat(link.c_str()), 0);
  EXPECT_EQ(st.IsLink(), 0);
  EXPECT_EQ(st.IsReg(), 1);
  EXPECT_EQ(st.IsFile(), 1);
  EXPECT_EQ(st.GetSize(), 5);

  struct stat ref {};
  ASSERT_EQ(stat(target.c_str(), &ref), 0);
  EXPECT_EQ(st.GetMode(), ref.st_mode);
  EXPECT_EQ(st.GetUid(), ref.st_uid);
  EXPECT_EQ(st.GetGid(), ref.st_gid);
  EXPECT_EQ(st.GetIno(), static_cast<uint32_t>(ref.st_ino));
  // The target has exactly one name, because a symbolic link does not add a hard link.
  EXPECT_EQ(st.GetNlink(), 1u);
  EXPECT_EQ(st.GetMtime(), static_cast<int32_t>(ref.st_mtime));
  EXPECT_EQ(st.GetBlksize(), static_cast<int32_t>(ref.st_blksize));
  EXPECT_EQ(st.GetBlocks(), ref.st_blocks);
}

// The descriptor form describes the file that was opened, even after its path was replaced, and
// names it by the whole device and inode numbers.
TEST(CFileStatTest, DescriptorFormDescribesTheOpenedFile) {
  TestDir dir;
  const std::string path = dir.Write("log", "0123456789");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat opened {};
  ASSERT_EQ(fstat(fd, &opened), 0);
  // Renaming the opened file away and writing a new file under the old name makes the path and the
  // descriptor refer to different inodes, which the comparison below depends on.
  ASSERT_EQ(rename(path.c_str(), (dir / "log.1").c_str()), 0);
  dir.Write("log", "new");

  CFileStat st;
  EXPECT_EQ(st.FStat(fd), 0);
  EXPECT_EQ(st.IsReg(), 1);
  EXPECT_EQ(st.GetSize(), 10);
  // Device and inode are compared at 64-bit width here, unlike GetIno above, which is compared
  // with a 32-bit cast.
  EXPECT_EQ(st.GetDev(), static_cast<uint64_t>(opened.st_dev));
  EXPECT_EQ(st.GetInode(), static_cast<uint64_t>(opened.st_ino));
  CFileStat replaced;
  ASSERT_EQ(replaced.Stat(path.c_str()), 0);
  EXPECT_NE(replaced.GetInode(), st.GetInode());
  close(fd);

  // A failed FStat returns -1 and resets the object, so the device, inode and type that were just
  // read come back as zero.
  EXPECT_EQ(st.FStat(-1), -1);
  EXPECT_EQ(st.GetDev(), 0u);
  EXPECT_EQ(st.GetInode(), 0u);
  EXPECT_EQ(st.IsReg(), 0);
}

// Stat on the directory first fills the object, so the checks after the failed Stat show that a
// failure clears earlier results: IsDir goes from 1 to 0, size and mode read 0, and the mode text
// is null rather than a string.
TEST(CFileStatTest, MissingPathAnswersZeroEverywhere) {
  TestDir dir;
  CFileStat st;
  ASSERT_EQ(st.Stat(dir.path().c_str()), 0);
  EXPECT_EQ(st.IsDir(), 1);
  EXPECT_EQ(st.Stat((dir / "missing").c_str()), -1);
  EXPECT_EQ(st.GetSize(), 0);
  EXPECT_EQ(st.GetMode(), 0u);
  EXPECT_EQ(st.IsDir(), 0);
  EXPECT_EQ(st.IsExec(), 0);
  EXPECT_EQ(st.GetModeString(), nullptr);
}

TEST(CFileStatTest, EmptyFileExistsWithSizeZero) {
  TestDir dir;
  const std::string empty = dir.Write("empty", "");
  CFileStat st;
  // A size of zero is still a successful Stat of a regular file.
  EXPECT_EQ(st.Stat(empty.c_str()), 0);
  EXPECT_EQ(st.GetSize(), 0);
  EXPECT_EQ(st.IsReg(), 1);
}

TEST(CFileStatTest, FileTypesAndModeBits) {
  TestDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CFileStat st;
  ASSERT_EQ(st.Stat(fifo.c_str()), 0);
  EXPECT_EQ(st.IsFifo(), 1);
  EXPECT_EQ(st.IsReg(), 0);
  // /dev/null is a character device, so the character-device test needs no device node of its own.
  ASSERT_EQ(st.Stat("/dev/null"), 0);
  EXPECT_EQ(st.IsChr(), 1);
  EXPECT_EQ(st.IsBlk(), 0);

  const std::string sock = dir / "sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf limits the copy to the size of sun_path, so the bound name is the test path only when
  // that path fits there.
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  // Binding a Unix-domain socket to a path creates a socket node at that path, which Stat then
  // classifies.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(st.Stat(sock.c_str()), 0);
  EXPECT_EQ(st.IsSock(), 1);
  close(fd);

  const std::string file = dir.Write("special", "x");
  // 07751 sets setuid, setgid and sticky on top of rwxr-x--x, yet the mode string shows plain 'x'
  // in the owner and other slots, so GetModeString leaves the special bits out of its text.
  ASSERT_EQ(chmod(file.c_str(), 07751), 0);
  ASSERT_EQ(st.Stat(file.c_str()), 0);
  EXPECT_EQ(st.IsSetUid(), 1);
  EXPECT_EQ(st.IsSetGid(), 1);
  EXPECT_EQ(st.IsSticky(), 1);
  EXPECT_EQ(st.IsExec(), 1);
  EXPECT_STREQ(st.GetModeString(), "rwxr-x--x");
  // 0640 removes every execute bit and every special bit, so both IsExec and IsSetUid drop to 0.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(st.Stat(file.c_str()), 0);
  EXPECT_EQ(st.IsExec(), 0);
  EXPECT_EQ(st.IsSetUid(), 0);
}

// With flag 1, a special bit replaces the matching execute slot with s or t when that execute bit
// is set and with S or T when it is not: 01001 gives "--------t" and 01000 gives "--------T". With
// flag 0 the special bits are ignored, so 04755 prints as "rwxr-xr-x". File-type bits such as the
// 0100000 in 0100644 never appear in the text.
TEST(FileModeTextTest, SpecialBitsOnlyWithTheFlag) {
  struct Case {
    uint32_t mode;
    int flags;
    const char* want;
  } cases[] = {
      {04755, 1, "rwsr-xr-x"}, {04755, 0, "rwxr-xr-x"},   {01000, 1, "--------T"},
      {01001, 1, "--------t"}, {02070, 1, "---rws---"},   {02000, 1, "-----S---"},
      {04000, 1, "--S------"}, {0100644, 0, "rw-r--r--"}, {0777, 1, "rwxrwxrwx"},
  };
  for (const Case& c : cases) {
    // Printing the mode in octal on failure makes the message match how the table is written.
    EXPECT_STREQ(FileModeText(c.mode, c.flags), c.want) << std::oct << c.mode;
  }
}

// Both argument types set the access time and the modification time to the given seconds and
// return 1; a path that does not exist returns 0.
TEST(FileSetTimeTest, SetsBothTimes) {
  TestDir dir;
  const std::string file = dir.Write("f", "x");
  EXPECT_EQ(FileSetTime(file.c_str(), int64_t{1000000000}), 1);
  CFileStat st;
  ASSERT_EQ(st.Stat(file.c_str()), 0);
  EXPECT_EQ(st.GetMtime(), 1000000000);
  EXPECT_EQ(st.GetAtime(), 1000000000);
  EXPECT_EQ(FileSetTime(file.c_str(), uint32_t{1234567890u}), 1);
  ASSERT_EQ(st.Stat(file.c_str()), 0);
  EXPECT_EQ(st.GetMtime(), 1234567890);
  EXPECT_EQ(FileSetTime((dir / "missing").c_str(), int64_t{1}), 0);
}

TEST(MakeDirTest, CreatesWithModeAndRefusesExisting) {
  TestDir dir;
  const std::string sub = dir / "sub";
  // Clearing the umask makes the created mode exactly the requested 0750; the old mask is restored
  // at once so that later tests create files as usual.
  const mode_t old = umask(0);
  EXPECT_EQ(MakeDir(sub.c_str(), 0750), 1);
  umask(old);
  CFileStat st;
  ASSERT_EQ(st.Stat(sub.c_str()), 0);
  EXPECT_EQ(st.IsDir(), 1);
  EXPECT_EQ(st.GetMode() & 0777, 0750u);
  // A second MakeDir on an existing directory returns 0 rather than 1.
  EXPECT_EQ(MakeDir(sub.c_str(), 0750), 0);
}

}  // namespace
