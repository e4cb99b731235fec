// A database process that was given a password of two words after "-p" runs beside the real
// agent: the statistics monitor measures it and logs its command line, and no file the agent
// wrote holds either word of the password.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>

#include "agent_collect/collectrig.h"

extern char** environ;

namespace collecttest {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A shell that waits, with "-p <password>" among its arguments and the database's name in its
// command line; it leads a process group of its own, which ends with it.
class PasswordHolder {
 public:
  PasswordHolder(const std::string& tag, const std::string& password) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sh",        "-c",   "sleep 600; :", tag.c_str(), "-p",
                          password.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
  }
  ~PasswordHolder() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PasswordHolder(const PasswordHolder&) = delete;
  PasswordHolder& operator=(const PasswordHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PasswordMasking : public CollectAgent {};

TEST_F(PasswordMasking, BothWordsOfADatabaseProcessPasswordStayOutOfEveryFile) {
  std::mt19937 random(std::random_device{}());
  const std::string tag = "altibase-masking-" + std::to_string(random());
  const std::string first = "Top" + std::to_string(random());
  const std::string second = "Secret9x" + std::to_string(random());
  PasswordHolder holder(tag, first + " " + second);
  ASSERT_GT(holder.pid(), 0);

  StartManager({});
  StartAgent(kDbMode);
  // The monitor's line for the process (the command line lower-cased, at the default level).
  const std::string line = Lower(tag) + " -p ****] ";
  ASSERT_TRUE(WaitUntil(
      [&] { return rig_.Log("cpumem.log").find(Lower(tag)) != std::string::npos; }, 120000))
      << rig_.Log("cpumem.log");
  EXPECT_NE(rig_.Log("cpumem.log").find(line), std::string::npos) << rig_.Log("cpumem.log");
  ASSERT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();

  for (const auto& [path, content] : rig_.WrittenFiles()) {
    const std::string text = Lower(content);
    EXPECT_EQ(text.find(Lower(first)), std::string::npos) << "first word in " << path;
    EXPECT_EQ(text.find(Lower(second)), std::string::npos) << "second word in " << path;
  }
  ExpectNoSecrets(rig_.WrittenFiles(), Secrets(rig_.keyFile(), getenv("VELMAR_STANDIN_PASSWORD")));
}

}  // namespace
}  // namespace collecttest
