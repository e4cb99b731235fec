// Tests of the path tests and the file, directory and tree operations, on real trees in a
// scratch directory.
#include "fileops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "debugtrace.h"
#include "oslib/testdir.h"

namespace {

namespace fs = std::filesystem;

// Every entry below root, by its path relative to root: "dir", "link:<target>" or the file's
// content. Links are listed, never followed.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  // The error_code form never throws: a missing root sets ec, so the map comes back empty, which
  // the tests rely on for a destination that was never made.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Tested before is_directory, which would follow the link; the iterator itself does not enter
    // linked directories.
    if (it->is_symlink()) {
      tree[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "dir";
    } else {
      tree[rel] = TestDir::Read(it->path().string());
    }
  }
  return tree;
}

// symlink_status looks at the link itself, so a dangling link counts too.
bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Runs fn with the -debug trace on; what it wrote to standard error.
template <typename Fn>
std::string TraceOf(Fn fn) {
  // The flag is global; it is cleared before the capture ends so code after fn does not trace.
  g_bDebugTrace = true;
  ::testing::internal::CaptureStderr();
  fn();
  g_bDebugTrace = false;
  return ::testing::internal::GetCapturedStderr();
}

// A tree with nested directories, an empty one, files of one and several copy pieces and an
// empty file.
void FillTree(const TestDir& dir, const std::string& top) {
  // a.log at the top, b.txt of 2500 bytes one level down, and an empty c two levels down.
  dir.Write(top + "/a.log", "first");
  dir.Write(top + "/sub/b.txt", std::string(2500, 'b'));
  dir.Write(top + "/sub/deeper/c", "");
  // Write makes only the parents of files, so the empty directory is made here.
  fs::create_directories(dir / (top + "/sub/empty"));
}

class FileOps : public ::testing::Test {
 protected:
  // Every test works under dir_, so a scratch directory that could not be made ends the test here.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Turns a relative name into its path under the scratch directory.
  std::string P(const std::string& rel) const { return dir_ / rel; }
  TestDir dir_;
};

TEST_F(FileOps, PathTestsFollowLinksAsStatDoes) {
  dir_.Write("file", "x");
  fs::create_directories(P("dir"));
  fs::create_symlink(P("file"), P("to-file"));
  fs::create_symlink(P("dir"), P("to-dir"));
  fs::create_symlink(P("missing"), P("dangling"));
  struct Case {
    const char* name;
    bool exists, regular, directory;
  };
  // Links answer as their targets; a dangling link answers as nothing, like a missing path.
  for (const Case& c :
       {Case{"file", true, true, false}, Case{"dir", true, false, true},
        Case{"to-file", true, true, false}, Case{"to-dir", true, false, true},
        Case{"dangling", false, false, false}, Case{"missing", false, false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathExists(P(c.name).c_str()), c.exists);
    EXPECT_EQ(IsRegularFile(P(c.name).c_str()), c.regular);
    EXPECT_EQ(IsDirectoryPath(P(c.name).c_str()), c.directory);
  }
  EXPECT_FALSE(PathExists(nullptr));
}

TEST_F(FileOps, MakeDirectoryAndRemoveSingleEntries) {
  EXPECT_TRUE(MakeDirectory(P("one").c_str(), 0700));
  EXPECT_EQ(fs::status(P("one")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(MakeDirectory(P("one").c_str(), 0700)) << "exists already";
  // Only the last part is made, so a missing parent fails.
  EXPECT_FALSE(MakeDirectory(P("no/parent").c_str(), 0700));

  dir_.Write("one/f", "x");
  // Each remove works on its own kind only: removing the directory while it holds f fails, and so
  // does removing the file a second time.
  EXPECT_FALSE(RemoveDirectory(P("one").c_str())) << "not empty";
  EXPECT_FALSE(RemoveFile(P("one").c_str())) << "a directory";
  EXPECT_TRUE(RemoveFile(P("one/f").c_str()));
  EXPECT_FALSE(RemoveFile(P("one/f").c_str()));
  EXPECT_TRUE(RemoveDirectory(P("one").c_str()));
  EXPECT_FALSE(PathExists(P("one").c_str()));
}

TEST_F(FileOps, MakeDirectoriesMakesThePrefixesAndTheLastOnlyWithASlash) {
  dir_.Write("plain", "x");
  struct Case {
    const char* path;
    bool result;
    const char* made;     // a directory that exists afterwards ("" for none)
    const char* notMade;  // a path that does not exist afterwards ("" for none)
  };
  // The cases run in order: "a/b" passes only because the first case made it. Without a trailing
  // slash the last part is not made, and the result is false unless that path already is a
  // directory.
  for (const Case& c : {
           Case{"a/b/c/", true, "a/b/c", ""}, Case{"d/e/f", false, "d/e", "d/e/f"},
           Case{"a/b", true, "a/b", ""},            // a directory already
           Case{"plain/x/", false, "", "plain/x"},  // a file where a directory is expected
           Case{"g:/h/", false, "", "g:"},          // a prefix ending with ':' is never made
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MakeDirectories(P(c.path).c_str(), 0700), c.result);
    if (*c.made != '\0') {
      EXPECT_TRUE(fs::is_directory(P(c.made)));
    }
    if (*c.notMade != '\0') {
      EXPECT_FALSE(fs::exists(P(c.notMade)));
    }
  }
  // An empty or null path makes nothing and fails.
  EXPECT_FALSE(MakeDirectories("", 0700));
  EXPECT_FALSE(MakeDirectories(nullptr, 0700));
}

// A path over 511 characters is refused whole: cut, it would name another directory.
TEST_F(FileOps, MakeDirectoriesRefusesAPathItWouldHaveToCut) {
  // The path is filled with "d/" parts, cut to one below the limit and ended with a slash, so it
  // is exactly kMakeDirPathMax long and its last part is made too.
  std::string base = P("long") + "/";
  std::string path = base;
  while (path.size() < kMakeDirPathMax - 1) path += "d/";
  path.resize(kMakeDirPathMax - 1);
  path += "/";
  ASSERT_EQ(path.size(), kMakeDirPathMax);
  EXPECT_TRUE(MakeDirectories(path.c_str(), 0700));
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove_all(P("long"));

  // One more character in the first part puts the path one over the limit; as "long" was removed,
  // its absence afterwards shows the length is checked before anything is made.
  path.insert(base.size(), "x");
  ASSERT_EQ(path.size(), kMakeDirPathMax + 1);
  EXPECT_FALSE(MakeDirectories(path.c_str(), 0700));
  EXPECT_FALSE(fs::exists(P("long"))) << "nothing is made for a refused path";
}

TEST_F(FileOps, PrepareAndTouchMakeTheDirectoryAndTheFile) {
  // The missing directory chain is made before the empty file.
  EXPECT_TRUE(TouchFile(P("logs/old/agent.log").c_str(), 0));
  EXPECT_TRUE(fs::is_regular_file(P("logs/old/agent.log")));
  EXPECT_EQ(fs::file_size(P("logs/old/agent.log")), 0u);
  dir_.Write("kept.log", "content");
  EXPECT_TRUE(PrepareFileDirectory(P("kept.log").c_str()));
  EXPECT_TRUE(TouchFile(P("kept.log").c_str(), 7));
  EXPECT_EQ(TestDir::Read(P("kept.log")), "content") << "appending keeps what is there";
  // Only the directory part is made; the file itself is not created.
  EXPECT_TRUE(PrepareFileDirectory(P("new/place/file").c_str()));
  EXPECT_TRUE(fs::is_directory(P("new/place")));
  EXPECT_FALSE(fs::exists(P("new/place/file")));

  // A path below a regular file fails while its directory is being made, and the trace names that
  // directory with its trailing slash.
  const std::string underFile = P("kept.log/sub/x");
  std::string trace = TraceOf([&] { EXPECT_FALSE(TouchFile(underFile.c_str(), 0)); });
  EXPECT_NE(trace.find("failed to directory(" + P("kept.log/sub/") + ")\n"), std::string::npos)
      << trace;
  // The directory exists, but a name ending in a slash cannot be opened as a file.
  trace = TraceOf([&] { EXPECT_FALSE(TouchFile(P("logs/old/").c_str(), 0)); });
  EXPECT_NE(trace.find(P("logs/old/") + " file open failed\n"), std::string::npos) << trace;
}

TEST_F(FileOps, CopyOneFileCopiesAndNamesTheFileThatDidNotOpen) {
  // An empty file and files of 1024 and 2500 bytes; the dst of the round before is written over.
  for (size_t size : {size_t{0}, size_t{1024}, size_t{2500}}) {
    const std::string bytes(size, 'z');
    dir_.Write("src", bytes);
    EXPECT_TRUE(CopyOneFile(P("src").c_str(), P("dst").c_str())) << size;
    EXPECT_EQ(TestDir::Read(P("dst")), bytes);
  }
  // Each failure names which of the two files did not open.
  std::string trace =
      TraceOf([&] { EXPECT_FALSE(CopyOneFile(P("missing").c_str(), P("dst").c_str())); });
  EXPECT_NE(trace.find("Source Path File Open Error: " + P("missing") + "\n"), std::string::npos)
      << trace;
  trace = TraceOf([&] { EXPECT_FALSE(CopyOneFile(P("src").c_str(), P("no/dir/dst").c_str())); });
  EXPECT_NE(trace.find("Dest Path File Open Error: " + P("no/dir/dst") + "\n"), std::string::npos)
      << trace;
}

TEST_F(FileOps, CopyTreeCopiesNestedAndEmptyDirectories) {
  FillTree(dir_, "src");
  const auto before = TreeOf(P("src"));
  // The source tree stays as it was, and copying over an earlier copy gives the same tree again.
  EXPECT_TRUE(CopyTree(P("src").c_str(), P("out/copy").c_str()));
  EXPECT_EQ(TreeOf(P("out/copy")), before);
  EXPECT_EQ(TreeOf(P("src")), before);
  EXPECT_TRUE(CopyTree(P("src").c_str(), P("out/copy").c_str())) << "over an earlier copy";
  EXPECT_EQ(TreeOf(P("out/copy")), before);

  // An empty source still makes the destination directory.
  fs::create_directories(P("void"));
  EXPECT_TRUE(CopyTree(P("void").c_str(), P("void-copy").c_str()));
  EXPECT_TRUE(fs::is_directory(P("void-copy")));
}

TEST_F(FileOps, CopyTreeFailures) {
  FillTree(dir_, "src");
  dir_.Write("plain", "x");
  EXPECT_FALSE(CopyTree(P("missing").c_str(), P("dst1").c_str()));
  // A file at the destination, or a path below one, fails without changing the file.
  EXPECT_FALSE(CopyTree(P("src").c_str(), P("plain").c_str())) << "a file at the destination";
  EXPECT_FALSE(CopyTree(P("src").c_str(), P("plain/below").c_str())) << "cannot be created";
  EXPECT_EQ(TestDir::Read(P("plain")), "x");
  // A file where the copy needs a directory.
  dir_.Write("dst2/sub", "in the way");
  EXPECT_FALSE(CopyTree(P("src").c_str(), P("dst2").c_str()));
  // The file in the way keeps its content.
  EXPECT_EQ(TestDir::Read(P("dst2/sub")), "in the way");
  EXPECT_FALSE(CopyTree(P("plain").c_str(), P("dst3").c_str())) << "the source is a file";
}

// A copy that could not be written whole is a failure, not a copy.
TEST_F(FileOps, CopyOneFileFailsWhenTheWriteFails) {
  // Every write to /dev/full fails for lack of space, so the copy cannot finish.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  dir_.Write("src", std::string(4096, 'z'));
  EXPECT_FALSE(CopyOneFile(P("src").c_str(), "/dev/full"));
}

// A named pipe in a tree is refused, not opened: opening it would wait for a writer for ever.
TEST_F(FileOps, CopyTreeRefusesANamedPipe) {
  FillTree(dir_, "src");
  const std::string pipe = P("src/pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The copy runs on its own thread, so a copy stuck opening the pipe shows as a failure after 10
  // seconds instead of holding the test.
  auto copy =
      std::async(std::launch::async, [&] { return CopyTree(P("src").c_str(), P("copy").c_str()); });
  if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy opened the pipe and waits on it";
    // A writer that comes and goes gives the waiting reader its end of file.
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Opened non-blocking, the write end opens only while a reader has the pipe open; otherwise fd
    // is negative and there is nothing to close.
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(copy.get());
  // The pipe is not copied at all, not even as an empty file.
  EXPECT_FALSE(fs::exists(P("copy/pipe")));
}

TEST_F(FileOps, RemoveTreeRemovesEverythingBelow) {
  FillTree(dir_, "tree");
  EXPECT_TRUE(RemoveTree(P("tree").c_str()));
  EXPECT_FALSE(fs::exists(P("tree")));
  // A second removal finds nothing and fails.
  EXPECT_FALSE(RemoveTree(P("tree").c_str())) << "missing";
  dir_.Write("plain", "x");
  EXPECT_FALSE(RemoveTree(P("plain").c_str())) << "a file is not a tree";
  EXPECT_TRUE(fs::exists(P("plain")));
}

TEST_F(FileOps, MoveOneFileAndMoveTreeOnOneFileSystem) {
  dir_.Write("one", "moved");
  // The file is gone from the old name and its content is under the new one.
  EXPECT_TRUE(MoveOneFile(P("one").c_str(), P("two").c_str()));
  EXPECT_FALSE(fs::exists(P("one")));
  EXPECT_EQ(TestDir::Read(P("two")), "moved");
  EXPECT_FALSE(MoveOneFile(P("one").c_str(), P("three").c_str())) << "missing source";

  FillTree(dir_, "src");
  const auto before = TreeOf(P("src"));
  // The parent out does not exist yet and the move makes it; the tree arrives whole and the source
  // is gone.
  EXPECT_TRUE(MoveTree(P("src").c_str(), P("out/moved").c_str()));
  EXPECT_EQ(TreeOf(P("out/moved")), before);
  EXPECT_FALSE(fs::exists(P("src")));
  EXPECT_FALSE(MoveTree(P("src").c_str(), P("again").c_str())) << "missing source";
}

// A tree holding links: to a directory outside it, to a file outside it, and one that names
// nothing. The walks treat each link as an entry of its own.
class FileOpsLinks : public FileOps {
 protected:
  void SetUp() override {
    FileOps::SetUp();
    dir_.Write("outside/keep.txt", "keep");
    dir_.Write("tree/own.txt", "own");
    // The two links out of the tree have absolute targets and the dangling one a relative target;
    // outside_ keeps the outside tree to compare against after each walk.
    fs::create_symlink(P("outside"), P("tree/out-dir"));
    fs::create_symlink(P("outside/keep.txt"), P("tree/out-file"));
    fs::create_symlink("nowhere", P("tree/dangling"));
    outside_ = TreeOf(P("outside"));
  }
  void ExpectOutsideUntouched() { EXPECT_EQ(TreeOf(P("outside")), outside_); }
  void ExpectLinksAt(const std::string& root) {
    // The copied links keep their target text, so the two absolute ones still name the entries
    // outside.
    EXPECT_EQ(TreeOf(root),
              (std::map<std::string, std::string>{{"own.txt", "own"},
                                                  {"out-dir", "link:" + P("outside")},
                                                  {"out-file", "link:" + P("outside/keep.txt")},
                                                  {"dangling", "link:nowhere"}}));
  }
  std::map<std::string, std::string> outside_;
};

TEST_F(FileOpsLinks, RemoveTreeRemovesTheLinksNotWhatTheyName) {
  EXPECT_TRUE(RemoveTree(P("tree").c_str()));
  // symlink_status, so even a link left in the place of tree would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
  ExpectOutsideUntouched();
}

TEST_F(FileOpsLinks, ALinkGivenAsTheTreeIsNotEntered) {
  fs::create_symlink(P("outside"), P("top-link"));
  // Given a link as the tree itself, each walk refuses and never follows it into outside.
  EXPECT_FALSE(RemoveTree(P("top-link").c_str()));
  EXPECT_FALSE(CopyTree(P("top-link").c_str(), P("copy").c_str()));
  EXPECT_FALSE(MoveTree(P("top-link").c_str(), P("moved").c_str()));
  ExpectOutsideUntouched();
}

TEST_F(FileOpsLinks, CopyTreeMakesTheLinksAsLinks) {
  EXPECT_TRUE(CopyTree(P("tree").c_str(), P("copy").c_str()));
  ExpectLinksAt(P("copy"));
  ExpectLinksAt(P("tree"));
  // out-dir arrives as a link, not as a copy of the directory it names.
  EXPECT_TRUE(IsLink(P("copy/out-dir")));
  ExpectOutsideUntouched();
}

TEST_F(FileOpsLinks, MoveTreeMovesTheLinksAsLinks) {
  EXPECT_TRUE(MoveTree(P("tree").c_str(), P("moved").c_str()));
  ExpectLinksAt(P("moved"));
  EXPECT_FALSE(fs::exists(P("tree")));
  ExpectOutsideUntouched();
}

// A directory holding an entry whose path is longer than the walks take, and beside it a file
// named like that path cut to the limit: a walk that cut paths would act on the other file.
class FileOpsLongPath : public FileOps {
 protected:
  void SetUp() override {
    FileOps::SetUp();
    const std::string src = P("s");
    // There must be room for a name after src and its slash.
    ASSERT_LT(src.size() + 2, kEntryPathMax);
    // src, a slash and the long name make kEntryPathMax + 6 characters, and the cut name makes
    // that path exactly kEntryPathMax; if the limit were 100 and src 40 characters, the names
    // would have 65 and 59 characters.
    const size_t nameLength = kEntryPathMax + 6 - src.size() - 1;  // 6 over the limit
    // NAME_MAX bounds a single file name, so the long name must still be one that can be created.
    ASSERT_LE(nameLength, size_t{NAME_MAX});
    longName_ = std::string(nameLength, 'L');
    cutName_ = longName_.substr(0, kEntryPathMax - src.size() - 1);
    dir_.Write("s/" + longName_, "long entry");
    dir_.Write("s/" + cutName_, "other file");
  }
  std::string longName_;
  std::string cutName_;
};

TEST_F(FileOpsLongPath, CopyTreeNeverCopiesUnderACutPath) {
  // Whatever reached d must be a source file under its own name with its own content, so the long
  // entry never lands under the cut name.
  EXPECT_FALSE(CopyTree(P("s").c_str(), P("d").c_str()));
  const auto source = TreeOf(P("s"));
  for (const auto& [name, content] : TreeOf(P("d"))) {
    ASSERT_TRUE(source.count(name)) << "a file the source does not have: " << name;
    EXPECT_EQ(content, source.at(name)) << name;
  }
}

TEST_F(FileOpsLongPath, RemoveTreeLeavesTheLongEntryAndFails) {
  // The walk removes what fits and fails on the long entry, which stays with its content.
  EXPECT_FALSE(RemoveTree(P("s").c_str()));
  EXPECT_EQ(TestDir::Read(P("s/" + longName_)), "long entry");
  EXPECT_FALSE(fs::exists(P("s/" + cutName_))) << "what fits is still removed";
}

TEST_F(FileOpsLongPath, MoveTreeNeverMovesUnderACutPath) {
  // The move fails and keeps the long entry in the source; the only file that may have moved is
  // the cut-name one, with its own content.
  EXPECT_FALSE(MoveTree(P("s").c_str(), P("d").c_str()));
  EXPECT_EQ(TestDir::Read(P("s/" + longName_)), "long entry");
  const auto moved = TreeOf(P("d"));
  for (const auto& [name, content] : moved) {
    EXPECT_EQ(name, cutName_);
    EXPECT_EQ(content, "other file");
  }
}

// A chain of directories levels deep below "top", with a file at the bottom.
std::string MakeChain(const TestDir& dir, int levels) {
  // levels directories named d below top, with the leaf file at the bottom; the path returned is
  // top's.
  std::string rel = "top";
  for (int i = 0; i < levels; ++i) rel += "/d";
  dir.Write(rel + "/leaf", "bottom");
  return dir / "top";
}

TEST_F(FileOps, TheWalksEnterAtMost64Levels) {
  // Exactly kFileTreeMaxDepth levels pass and one more fails, for each of the three walks.
  for (int levels : {kFileTreeMaxDepth, kFileTreeMaxDepth + 1}) {
    SCOPED_TRACE(levels);
    const bool fits = levels <= kFileTreeMaxDepth;
    const std::string top = MakeChain(dir_, levels);
    EXPECT_EQ(CopyTree(top.c_str(), P("copy").c_str()), fits);
    EXPECT_EQ(MoveTree(top.c_str(), P("moved").c_str()), fits);
    if (!fits) {
      EXPECT_TRUE(fs::exists(top)) << "a move that failed keeps its source";
    }
    // After a move that worked only moved is left, and after one that failed the source is;
    // removing it has the same outcome as the other walks.
    const std::string rest = fits ? P("moved") : top;
    EXPECT_EQ(RemoveTree(rest.c_str()), fits);
    EXPECT_EQ(fs::exists(rest), !fits);
    // std::filesystem clears whatever depth the walks refused, so the next round starts empty.
    fs::remove_all(P("copy"));
    fs::remove_all(P("moved"));
    fs::remove_all(top);
  }
}

// The moves between file systems: the source tree lies in the scratch directory, the
// destination on a tmpfs mounted in a private mount namespace of a child process, which reports
// what it found as text ("ok" or what went wrong).
TEST_F(FileOps, MovesAcrossFileSystemsCopyAndRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  dir_.Write("single", "one file");
  FillTree(dir_, "tree");
  fs::create_symlink(P("single"), P("tree/link"));
  const auto tree = TreeOf(P("tree"));
  fs::create_directories(P("mnt"));
  int pipeFds[2];
  // The child reports through this pipe; its text decides the test.
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // report never returns: _exit ends the child at its first message without running the test
    // framework's exit handling in the forked copy.
    auto report = [&](const std::string& text) {
      (void)!write(pipeFds[1], text.data(), text.size());
      _exit(0);
    };
    // A mount namespace of the child's own, made private so the tmpfs does not reach the parent's
    // mounts, with an 8 MiB tmpfs on mnt.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", P("mnt").c_str(), "tmpfs", 0, "size=8m") != 0) {
      report("skip");
    }
    struct stat a {
    }, b{};
    // Differing st_dev confirms the two paths are on different file systems; otherwise the moves
    // would not cross one, and the test is skipped.
    if (stat(P("single").c_str(), &a) != 0 || stat(P("mnt").c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      report("skip");
    }
    if (!MoveOneFile(P("single").c_str(), P("mnt/single").c_str())) report("MoveOneFile failed");
    if (TestDir::Read(P("mnt/single")) != "one file") report("MoveOneFile lost the content");
    if (fs::exists(P("single"))) report("MoveOneFile kept the source");
    if (!MoveTree(P("tree").c_str(), P("mnt/tree").c_str())) report("MoveTree failed");
    if (TreeOf(P("mnt/tree")) != tree) report("MoveTree changed the tree");
    if (!IsLink(P("mnt/tree/link"))) report("MoveTree did not keep the link");
    if (fs::exists(P("tree"))) report("MoveTree kept the source");
    report("ok");
  }
  // The parent closes its write end so read returns 0 once the child has exited.
  close(pipeFds[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (text == "skip") GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
  EXPECT_EQ(text, "ok");
  // The scratch directory is shared, so the removal of the sources shows here too, while the tmpfs
  // ends with the child's namespace.
  EXPECT_FALSE(fs::exists(P("tree"))) << "the source is gone for the parent too";
  EXPECT_FALSE(fs::exists(P("single")));
}

TEST(SplitFilePath, DirectoryNameAndExtension) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* extension;
  };
  // The directory keeps its trailing slash, a dot in the directory is no extension, the extension
  // is what follows the last dot of the name, and the result is true only when there is one.
  for (const Case& c :
       {Case{"./logs.old/readme", "./logs.old/", "readme", ""},
        Case{"./a/agent_sess.log", "./a/", "agent_sess.log", "log"}, Case{"core", "", "core", ""},
        Case{"dir/", "dir/", "", ""}, Case{"x.tar.gz", "", "x.tar.gz", "gz"}}) {
    std::string dir, name, extension;
    EXPECT_EQ(SplitFilePath(c.path, &dir, &name, &extension), *c.extension != '\0') << c.path;
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(extension, c.extension);
  }
  EXPECT_TRUE(SplitFilePath("a/b.c", nullptr, nullptr, nullptr)) << "outputs may be null";
}

}  // namespace
