// The real velmar-agent under its watchdog: start in a scratch work directory, stop with
// SIGTERM, the key file checks at start, and no secret in any file the agent wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;

constexpr char kDbPass[] = "Db-Secret-7f3a9c";

std::map<std::string, std::string> CommandModeSettings(int hostPort) {
  return {{"HOSTPORT", std::to_string(hostPort)},
          {"COLLECT_TYPE", "1"},
          {"DBPASS", kDbPass},
          {"DBPASS_TYPE", "1"},
          {"MANAGERIP1", "127.0.0.1"},
          {"MANAGERPORT1", "1"}};
}

// An idle authenticated manager session sees the end of the connection at SIGTERM: within the
// manager's 20-second wait, which ends before the agent's 30-second receive time-out could close
// it; the worker exits 0 and the watchdog ends with it.
TEST(AgentProcess, RunsUnderTheWatchdogAndStopsOnSigterm) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
  AgentRig rig;
  ASSERT_GT(rig.hostPort(), 0);
  rig.WriteSettings(CommandModeSettings(rig.hostPort()));
  ASSERT_TRUE(rig.Start()) << rig.startResult().err;
  ASSERT_TRUE(rig.WaitListening()) << rig.ServiceLog();
  const pid_t worker = rig.worker();

  testutil::PeerProcess manager;
  ASSERT_TRUE(
      manager.Start({"connect", "--keyfile", rig.keyFile(), "--host", "127.0.0.1", "--port",
                     std::to_string(rig.hostPort()), "--end", "wait", "--wait-timeout", "20"}));
  Json::Value auth = ReadEvent(manager, "auth");
  ASSERT_EQ(auth.get("code", -1).asInt(), 1) << auth.toStyledString();

  ASSERT_EQ(kill(worker, SIGTERM), 0);
  Json::Value drain = ReadEvent(manager, "drain");
  EXPECT_TRUE(drain.get("closed", false).asBool()) << drain.toStyledString();

  EXPECT_EQ(rig.WaitWatchdog(kHangMs), 0) << rig.ServiceLog();
  EXPECT_TRUE(WaitUntil([&] { return kill(worker, 0) != 0; }, kHangMs));

  const std::string log = rig.ServiceLog();
  EXPECT_NE(log.find("Agent stops: signal 15"), std::string::npos) << log;
  EXPECT_NE(log.find("Child " + std::to_string(worker) + " normally terminated. (exit 0)"),
            std::string::npos)
      << log;

  // Command mode writes its 21 query files.
  int sqlFiles = 0;
  for (const auto& entry : fs::directory_iterator(rig.work() + "/cmdmode_sql")) {
    sqlFiles += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(sqlFiles, 21);

  auto files = rig.WrittenFiles();
  EXPECT_EQ(files.count(rig.work() + "/vagent.ini"), 0u) << "the legacy settings stay in clear";
  files["standard output of the start"] = rig.startResult().out;
  files["standard error of the start"] = Slurp(rig.startResult().errPath);
  ExpectNoSecrets(files, Secrets(rig.keyFile(), kDbPass));
}

// The core-file limit is in force before anything reads a secret: when the program opens its key
// file (here one it then refuses), the limit is already 1 KiB, though it started without one.
TEST(AgentProcess, CoreFilesAreLimitedBeforeTheKeyFileIsRead) {
  AgentRig rig;
  ASSERT_EQ(chmod(rig.keyFile().c_str(), 0644), 0);
  const std::string probe = rig.scratchDir() + "/keyopen.txt";
  rig.SetEnv("LD_PRELOAD=" VELMAR_KEYOPEN_PROBE);
  rig.SetEnv("VELMAR_KEYOPEN_PROBE=" + probe);
  rig.SetEnv("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  const rlimit none{0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
  const Result result = rig.Command({});
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string seen = Slurp(probe);
  EXPECT_TRUE(seen.starts_with("core 1024 ")) << "at the key file's opening: " << seen;
}

// Once the worker runs, the watchdog holds no key file value (each worker reads the file
// itself), and the worker no longer holds the password cipher's keys, which only the loading of
// the settings needs. Both processes' memory is searched.
TEST(AgentProcess, WatchdogHoldsNoKeyFileValueAndTheWorkerNoPasswordKey) {
  AgentRig rig;
  ASSERT_GT(rig.hostPort(), 0);
  rig.WriteSettings(CommandModeSettings(rig.hostPort()));
  ASSERT_TRUE(rig.Start()) << rig.startResult().err;
  ASSERT_TRUE(rig.WaitListening()) << rig.ServiceLog();

  std::vector<std::pair<std::string, std::string>> keyValues;
  for (const auto& secret : Secrets(rig.keyFile(), kDbPass)) {
    if (secret.first != "DBPASS") keyValues.push_back(secret);
  }
  std::set<std::string> inWatchdog;
  ASSERT_TRUE(SecretsInMemory(rig.watchdog(), keyValues, &inWatchdog));
  EXPECT_TRUE(inWatchdog.empty()) << "the watchdog holds " << testing::PrintToString(inWatchdog);

  const auto keyValue = ReadKeyFile(rig.keyFile());
  std::set<std::string> inWorker;
  ASSERT_TRUE(SecretsInMemory(rig.worker(),
                              {{"DBPASS_KEY", keyValue.at("DBPASS_KEY")},
                               {"DBPASS_DEFAULT_KEY", keyValue.at("DBPASS_DEFAULT_KEY")},
                               {"MANAGER_PASSWORD", keyValue.at("MANAGER_PASSWORD")}},
                              &inWorker));
  // The manager credentials serve every session: the search does see what the worker holds.
  EXPECT_EQ(inWorker, std::set<std::string>{"MANAGER_PASSWORD"});
  EXPECT_EQ(rig.Stop(), 0) << rig.ServiceLog();
}

// A monitor session that is still open at the stop is waited for: the worker ends with 0 once
// it is over, without leaving sessions behind.
TEST(AgentProcess, WaitsForAnOpenMonitorSessionAtTheStop) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
  AgentRig rig;
  testutil::PeerProcess manager;
  ASSERT_TRUE(manager.Start({"manager", "--keyfile", rig.keyFile(), "--count", "1", "--end", "wait",
                             "--wait-timeout", "3", "--accept-timeout", "120"}));
  const int managerPort = manager.ReadPort();
  ASSERT_GT(managerPort, 0);
  auto settings = CommandModeSettings(rig.hostPort());
  settings["MANAGERPORT1"] = std::to_string(managerPort);
  rig.WriteSettings(settings);
  ASSERT_TRUE(rig.Start()) << rig.startResult().err;
  Json::Value ack = ReadEvent(manager, "login_ack");
  ASSERT_TRUE(ack.get("ok", false).asBool()) << ack.toStyledString();

  ASSERT_EQ(kill(rig.worker(), SIGTERM), 0);
  EXPECT_FALSE(ReadEvent(manager, "session_end").isNull());
  EXPECT_EQ(rig.WaitWatchdog(kHangMs), 0) << rig.ServiceLog();
  const std::string log = rig.ServiceLog();
  EXPECT_NE(log.find("Agent stops: signal 15"), std::string::npos) << log;
  EXPECT_EQ(log.find("still open"), std::string::npos) << log;
}

// A key file that is missing, readable by others or a link stops the start with a message.
TEST(AgentProcess, RefusesToStartWithoutASafeKeyFile) {
  const struct {
    const char* name;
    void (*spoil)(const std::string& keyFile);
  } kCases[] = {
      {"missing", [](const std::string& k) { unlink(k.c_str()); }},
      {"group and others may read", [](const std::string& k) { chmod(k.c_str(), 0644); }},
      {"a symbolic link",
       [](const std::string& k) {
         rename(k.c_str(), (k + ".real").c_str());
         symlink((k + ".real").c_str(), k.c_str());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.WriteSettings(CommandModeSettings(rig.hostPort()));
    c.spoil(rig.keyFile());
    Result r = rig.Command({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".key"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bailing out"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(rig.work() + "/vagent.pid"));
    EXPECT_FALSE(fs::exists(rig.work() + "/vagent.eini"));
  }
}

}  // namespace
