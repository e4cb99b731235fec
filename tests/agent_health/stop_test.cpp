// A stop of the real velmar-agent in command mode while its collection pass waits on an isql run
// that would last far beyond the test (the run's own limit is 300 seconds).
#include <signal.h>

#include <fstream>
#include <string>

#include "agent_health/healthrig.h"

namespace {

using namespace healthtest;

// True when the process is gone or only a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// -stop while the session monitor's isql is held: the worker kills the child and ends, and the
// watchdog with it. Without the kill the worker would wait for the held run, and the watchdog
// would not end within the minute.
TEST_F(HealthTest, StopKillsAHeldIsqlRun) {
  IsqlWrapper isql("velmar_sess.sql", 900);
  isql.Hold();
  StartManager(1, 3);
  Configure({});
  rig_.SetEnv(isql.PathEntry());
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return isql.StartedPid() > 0; }, kRecordMillis))
      << rig_.Log("Gathering.log");
  const pid_t child = isql.StartedPid();
  ASSERT_FALSE(Ended(child));

  const Result stop = rig_.Command({"-stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  ASSERT_EQ(rig_.WaitWatchdog(kHangMs), 0) << rig_.ServiceLog();
  EXPECT_TRUE(Ended(child));
  const std::string log = rig_.Log("Gathering.log");
  EXPECT_NE(log.find("SESS isql killed, the agent is stopping path["), std::string::npos) << log;
  EXPECT_EQ(log.find("error popen timeout"), std::string::npos) << log;
}

}  // namespace
