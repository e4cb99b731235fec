// The real velmar-agent under its watchdog takes a new build of itself from the manager: a
// program that fails its trial is refused and the agent runs on; a copy whose version text was
// changed passes, the watchdog hands over to it, and it logs in with its own version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;

// The agent's registration sends its version as "%.4f" of one double constant (7.1). A copy of
// the program with that constant's bytes changed to 7.2 is a new build that differs only in its
// version text. Empty when the constant is not found exactly once.
std::string NewVersionBuild(const std::string& program, const std::string& out) {
  std::string image = Slurp(program);
  const double oldVersion = 7.1;
  const double newVersion = 7.2;
  const std::string from(reinterpret_cast<const char*>(&oldVersion), sizeof oldVersion);
  const std::string to(reinterpret_cast<const char*>(&newVersion), sizeof newVersion);
  const size_t at = image.find(from);
  if (at == std::string::npos || image.find(from, at + 1) != std::string::npos) return "";
  image.replace(at, from.size(), to);
  Put(out, image);
  chmod(out.c_str(), 0700);
  return out;
}

// The version texts of the registrations among events.
std::string Versions(const std::vector<Json::Value>& events) {
  std::string out;
  for (const Json::Value& e : events) {
    if (e.get("event", "").asString() == "registration") {
      out += e["fields"]["VER"].asString() + " ";
    }
  }
  return out;
}

// Reads the manager's events until a registration with the version text arrives.
bool WaitForVersion(testutil::PeerProcess& manager, std::vector<Json::Value>& events,
                    const std::string& version, int millis) {
  return ReadEventsUntil(
      manager, events,
      [&](const std::vector<Json::Value>& seen) {
        return Versions(seen).find(version) != std::string::npos;
      },
      millis);
}

// Kills every process whose current directory lies below dir: the service that the hand-off
// started has pids the rig does not know.
void KillProcessesIn(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
    if (!ec && cwd.starts_with(dir + "/")) kill(std::stoi(name), SIGKILL);
  }
}

// Kills the processes of the rig's scratch tree when the test ends, however it ends.
struct Reaper {
  const AgentRig& rig;
  ~Reaper() { KillProcessesIn(rig.scratchDir()); }
};

// Pushes file through a manager connection to the agent's port; the peer's upgrade event. The
// program goes in 1024-byte chunks, each answered: the peer reports every thousand of them, so
// that the wait for the next event bounds a stall, not the length of the whole push.
Json::Value Push(const AgentRig& rig, const std::string& file) {
  const std::string script = rig.scratchDir() + "/push.json";
  Put(script,
      "[{\"upgrade\": {\"file\": \"" + file + "\", \"version\": 7.2, \"progress\": 1000}}]");
  std::vector<std::string> args = rig.PeerConnectArgs();
  for (const char* extra : {"--script", script.c_str(), "--end", "5", "--timeout", "120"}) {
    args.push_back(extra);
  }
  testutil::PeerProcess peer;
  if (!peer.Start(args)) return Json::Value();
  Json::Value push = ReadEvent(peer, "upgrade");
  peer.Finish(kHangMs);
  return push;
}

TEST(UpgradeProcess, AFailedTrialIsRefusedThenANewBuildTakesOver) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
  AgentRig rig;
  const Reaper reaper{rig};
  const std::string next = NewVersionBuild(AGENT_PROGRAM, rig.scratchDir() + "/next");
  ASSERT_FALSE(next.empty()) << "the version constant 7.1 is not in the program exactly once";

  testutil::PeerProcess manager;
  ASSERT_TRUE(manager.Start(rig.PeerManagerArgs(120)));
  const int managerPort = manager.ReadPort();
  ASSERT_GT(managerPort, 0);
  rig.WriteSettings({{"HOSTPORT", std::to_string(rig.hostPort())},
                     {"COLLECT_TYPE", "1"},
                     {"MANAGERIP1", "127.0.0.1"},
                     {"MANAGERPORT1", std::to_string(managerPort)}});
  ASSERT_TRUE(rig.Start()) << rig.startResult().err;
  ASSERT_TRUE(rig.WaitListening()) << rig.ServiceLog();
  std::vector<Json::Value> events;
  ASSERT_TRUE(WaitForVersion(manager, events, "7.1000", kHangMs)) << rig.ServiceLog();
  const pid_t worker = rig.worker();
  const pid_t watchdog = rig.watchdog();
  const std::string installed = Slurp(rig.program());

  // A program that exits non-zero on its trial: refused at its last chunk, nothing handed over.
  const std::string failing = rig.scratchDir() + "/failing";
  Put(failing, Slurp("/bin/false"));
  const Json::Value refused = Push(rig, failing);
  ASSERT_FALSE(refused.isNull());
  ASSERT_FALSE(refused["replies"].empty());
  EXPECT_EQ(refused["replies"][refused["replies"].size() - 1].asInt(), 2);
  EXPECT_NE(rig.Log("agent_upgrade.log").find("[E] Upgrade failed : "), std::string::npos)
      << rig.Log("agent_upgrade.log");
  EXPECT_EQ(kill(worker, 0), 0);
  EXPECT_TRUE(rig.Listening());
  EXPECT_EQ(Slurp(rig.program()), installed);

  // The new build: every chunk accepted, the trial passes, the watchdog hands over.
  const Json::Value accepted = Push(rig, next);
  ASSERT_FALSE(accepted.isNull());
  EXPECT_EQ(accepted["open"].asInt(), 1);
  for (const Json::Value& reply : accepted["replies"]) ASSERT_EQ(reply.asInt(), 1);
  EXPECT_TRUE(accepted["ended"].asBool()) << accepted.toStyledString();
  // The old watchdog's process became the new program, which started the service and ended.
  EXPECT_EQ(rig.WaitWatchdog(kHangMs), 0) << rig.ServiceLog() << rig.Log("agent_upgrade.log");
  EXPECT_TRUE(WaitForVersion(manager, events, "7.2000", kHangMs)) << Versions(events);
  EXPECT_EQ(Slurp(rig.program()), Slurp(next));
  const std::string log = rig.ServiceLog();
  EXPECT_NE(log.find("Start upgrade\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DoUpgrade Started\n"), std::string::npos) << log;
  EXPECT_NE(rig.Log("agent_upgrade.log").find("[I] Svcapp->Upgrade Succes..\n"), std::string::npos);
  EXPECT_EQ(kill(watchdog, 0), -1);
}

}  // namespace
