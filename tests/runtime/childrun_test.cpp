// The child runner with a program given by path: exit status, captured output, the time limit.
// (What the child inherits is tested through the isql runner, which starts its tool here.)
#include "childrun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "scratch_dir.h"
#include "testutil/bounded.h"

namespace {

using std::chrono::milliseconds;

TEST(ChildRun, ExactPathRunsThatFileAndGivesItsStatusAndOutput) {
  ScratchDir dir;
  ASSERT_TRUE(dir.WriteFile("prog", "#!/bin/sh\necho \"first $1\"\necho second\nexit 3\n", 0700));
  CChildRun child;
  ASSERT_EQ(child.Start({dir / "prog", "-v"}, CChildRun::kExactPath, milliseconds(20000)), 1);
  std::string line;
  ASSERT_EQ(child.ReadLine(&line), 1);
  EXPECT_EQ(line, "first -v");
  ASSERT_EQ(child.ReadLine(&line), 1);  // all of it: a closed pipe would end the child early
  EXPECT_EQ(line, "second");
  EXPECT_EQ(child.ReadLine(&line), 0);
  const int status = child.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(child.TimedOut());
}

TEST(ChildRun, ExactPathDoesNotSearchThePath) {
  CChildRun child;
  EXPECT_EQ(child.Start({"sh", "-c", "exit 0"}, CChildRun::kExactPath, milliseconds(20000)), 0);
  EXPECT_EQ(child.Finish(), -1);
  EXPECT_EQ(child.Start({}, CChildRun::kSearchPath, milliseconds(20000)), 0);
}

TEST(ChildRun, AChildThatHangsIsKilledAtTheLimit) {
  ScratchDir dir;
  ASSERT_TRUE(dir.WriteFile("hang", "#!/bin/sh\nexec sleep 60\n", 0700));
  CChildRun child;
  ASSERT_EQ(child.Start({dir / "hang"}, CChildRun::kExactPath, milliseconds(200)), 1);
  std::string line;
  EXPECT_EQ(child.ReadLine(&line), -1);
  const int status = child.Finish();
  EXPECT_TRUE(child.TimedOut());
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ChildRun, FeedInputWritesTheChildsInputAndReleaseHandsItOver) {
  ScratchDir dir;
  const std::string out = dir / "fed";
  CChildRun child;
  ASSERT_EQ(child.Start({"/bin/sh", "-c", "cat > " + out + "; exit 5"}, CChildRun::kExactPath,
                        milliseconds(20000), CChildRun::kFeedInput),
            1);
  int fd = -1;
  const pid_t pid = child.Release(&fd);
  ASSERT_GT(pid, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child.GetPid(), -1);
  EXPECT_EQ(child.Finish(), -1);  // released: the object neither closes nor waits
  ASSERT_EQ(write(fd, "fed\n", 4), 4);
  close(fd);
  // The child reads to the end of its input, which comes only once every write end is closed:
  // a copy kept open anywhere (in the object, in the child) keeps it waiting.
  int status = 0;
  pid_t reaped = -1;
  testutil::ReturnsWithin(
      "waitpid on the child after its input was closed", [&] { reaped = waitpid(pid, &status, 0); },
      [&] { kill(pid, SIGKILL); });
  ASSERT_EQ(reaped, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  std::string line;
  CChildRun reader;
  ASSERT_EQ(reader.Start({"/bin/cat", out}, CChildRun::kExactPath, milliseconds(20000)), 1);
  ASSERT_EQ(reader.ReadLine(&line), 1);
  EXPECT_EQ(line, "fed");
  EXPECT_EQ(child.Release(&fd), -1);
  EXPECT_EQ(fd, -1);
}

}  // namespace
