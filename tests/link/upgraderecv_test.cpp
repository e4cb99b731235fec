// The self-upgrade receiver against the manager peer's chunk sender: the staged file, the trial
// run, the hand-off, and the transfers it refuses.
#include "upgraderecv.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "link_fixture.h"
#include "sockth.h"
#include "testutil/bounded.h"
#include "testutil/hextext.h"

namespace {

using testutil::PeerProcess;
using testutil::Sha256Hex;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Kills every child of this process whose first argument is path: the trial runs of the staged
// file, which the receiver starts with their path as given.
void KillChildrenRunning(const std::string& path) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::string argv0;
    std::getline(std::ifstream(dir + "/cmdline", std::ios::binary), argv0, '\0');
    if (argv0 != path) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::strtol(line.c_str() + 5, nullptr, 10) == getpid()) {
          kill(static_cast<pid_t>(pid), SIGKILL);
        }
        break;
      }
    }
  }
  closedir(proc);
}

std::string Codes(const Json::Value& list) {
  std::string out;
  for (const Json::Value& v : list) out += (out.empty() ? "" : ",") + std::to_string(v.asInt());
  return out;
}

class UpgradeRecv : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (IsSkipped()) return;
    staged = logDir / "vagent.upgrade";
    receiver = std::make_unique<CUpgradeRecv>(CUpgradeRecv::Host{staged, [this](const char*) {
                                                                   ++handOffs;
                                                                   return 1;
                                                                 }});
    // A trial that passes ends by itself: the limit only catches a hang, also on a loaded
    // machine. The test of the limit sets its own.
    receiver->SetTrialLimit(std::chrono::milliseconds(120000));
    SetUpgradeReceiver(receiver.get());
  }
  void TearDown() override {
    SetUpgradeReceiver(nullptr);
    LinkFixture::TearDown();
  }

  // One monitor session whose manager runs the upgrade step (JSON object) given.
  Json::Value Push(const std::string& upgradeStep) {
    PeerProcess peer;
    const std::string script = Script("push.json", "[{\"upgrade\": " + upgradeStep + "}]");
    const int port = StartManager(peer, {"--count", "1", "--script", script, "--end", "5"});
    EXPECT_GT(port, 0);
    Serve(port);
    EXPECT_EQ(peer.Finish(30000), 0);
    const std::vector<Json::Value> pushes = peer.Events("upgrade");
    return pushes.size() == 1 ? pushes[0] : Json::Value();
  }

  // Logs in to the manager at port and serves its requests until it ends the session.
  void Serve(int port) {
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
    CSession session(env);
    ASSERT_TRUE(LoginToManager(session, kSessMonitor, 0, 0));
    SockProto(session);
    session.CloseLink();
  }

  std::string Program(const std::string& name, const std::string& content, mode_t mode = 0700) {
    const std::string path = logDir / name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string staged;
  std::unique_ptr<CUpgradeRecv> receiver;
  std::atomic<int> handOffs{0};
};

TEST_F(UpgradeRecv, AnElfProgramInChunksIsStagedTriedAndHandedOver) {
  const std::string program = Slurp("/bin/true");  // an ELF program that exits 0 for -v
  ASSERT_GT(program.size(), 2048u);
  const std::string source = Program("next", program);
  const Json::Value push = Push("{\"file\": \"" + source + "\", \"version\": 7.9}");
  EXPECT_EQ(push["open"].asInt(), 1);
  const size_t chunks = (program.size() + 1023) / 1024;
  EXPECT_EQ(push["replies"].size(), chunks);
  EXPECT_EQ(Codes(push["replies"]).find('2'), std::string::npos) << Codes(push["replies"]);
  EXPECT_EQ(Slurp(staged), program);
  struct stat st {};
  ASSERT_EQ(lstat(staged.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(handOffs.load(), 1);
  const std::string log = Log("agent_upgrade.log");
  EXPECT_NE(log.find("[I] UPGRADE:SHA256:" + Sha256Hex(program)), std::string::npos) << log;
  EXPECT_NE(log.find("OK FILE:OPEN::VER:7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("OK Upgrade:" + staged + " ChkCm:" + staged + " -v\n"), std::string::npos);
  EXPECT_NE(log.find("[I] UPGRADE:END:RECV:FILE:VER:(7):SIZE(" + std::to_string(program.size())),
            std::string::npos);
  EXPECT_NE(log.find("[I] Svcapp->Upgrade Succes..\n"), std::string::npos);
}

// A program that writes more than a pipe holds on its trial passes: its output is read to the end.
TEST_F(UpgradeRecv, ATrialThatWritesALotPasses) {
  setenv("TRIAL_CHILD", "chatty", 1);
  const std::string source = Program("next", Slurp(VELMAR_TRIAL_CHILD));
  const Json::Value push = Push("{\"file\": \"" + source + "\"}");
  unsetenv("TRIAL_CHILD");
  EXPECT_EQ(Codes(push["replies"]).find('2'), std::string::npos) << Log("agent_upgrade.log");
  EXPECT_EQ(handOffs.load(), 1);
}

// A file that fails its trial is refused at its last chunk and never handed over.
TEST_F(UpgradeRecv, AFileThatFailsItsTrialIsRefused) {
  struct Case {
    const char* what;
    std::string content;
    const char* logged;
  };
  const Case cases[] = {
      {"is not an ELF file", "#!/bin/sh\nexit 0\n", "is not an ELF program"},
      {"exits non-zero", Slurp("/bin/false"), "ended with 1"},
      {"hangs", Slurp(VELMAR_TRIAL_CHILD), "did not end"},
  };
  receiver->SetTrialLimit(std::chrono::milliseconds(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = Program("next", c.content);
    // The session waits on the trial: only the trial's limit ends one that hangs. Past the
    // bound the trial is killed, so that the session can end.
    Json::Value push;
    testutil::ReturnsWithin(
        std::string("the upgrade session of a file that ") + c.what,
        [&] { push = Push("{\"file\": \"" + source + "\"}"); },
        [this] { KillChildrenRunning(staged); });
    const std::string replies = Codes(push["replies"]);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), '2') << replies;
    EXPECT_EQ(replies.find('2'), replies.size() - 1) << replies;
    const std::string log = Log("agent_upgrade.log");
    EXPECT_NE(log.find(std::string("[E] Upgrade failed : ")), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("[E] Recv Error Upgrade file.. \n"), std::string::npos);
  }
  EXPECT_EQ(handOffs.load(), 0);
}

// Chunk streams the receiver refuses: the reply codes, then the line logged.
TEST_F(UpgradeRecv, RefusedChunkStreams) {
  struct Case {
    const char* what;
    std::string fields;  // the upgrade step's fields besides the file
    const char* replies;
    const char* logged;
  };
  const Case cases[] = {
      {"the total changes", R"("totals": [2500, 3000])", "1,2",
       "UPGRADE:ERROR:FILE:TOTAL:3000:2500"},
      {"a total of 0", R"("total": 0)", "2", "UPGRADE:ERROR:FILE:TOTAL:0:0"},
      {"a total over the cap", R"("total": 268435457)", "2",
       "UPGRADE:ERROR:FILE:TOTAL:268435457:268435457"},
      {"a sequence gap", R"("sequences": [1, 3])", "1,2", "[E] UPGRADE:ERROR:SEQ:STREAM:3:2\n"},
      {"a length of 0", R"("lengths": [0])", "2", "[E] UPGRADE:FAIL:WRITE:FILE\n"},
      {"a length of 1025", R"("lengths": [1025])", "2", "[E] UPGRADE:FAIL:WRITE:FILE\n"},
      {"more than the total", R"("total": 1000)", "2",
       "[E] UPGRADE:ERROR:FILE:RECV:1024:TOTAL:1000\n"},
  };
  const std::string source = Program("next", std::string(2500, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json::Value push = Push("{\"file\": \"" + source + "\", " + c.fields + "}");
    EXPECT_EQ(push["open"].asInt(), 1);
    EXPECT_EQ(Codes(push["replies"]), c.replies);
    const std::string log = Log("agent_upgrade.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  EXPECT_EQ(handOffs.load(), 0);
}

// A link planted at the staging name is replaced, never written through.
TEST_F(UpgradeRecv, APlantedLinkAtTheStagingNameIsReplaced) {
  const std::string program = Slurp("/bin/true");
  const std::string source = Program("next", program);
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string victim = Program(hard ? "victim-hard" : "victim-soft", "keep me", 0600);
    unlink(staged.c_str());
    ASSERT_EQ(hard ? link(victim.c_str(), staged.c_str()) : symlink(victim.c_str(), staged.c_str()),
              0);
    const Json::Value push = Push("{\"file\": \"" + source + "\"}");
    EXPECT_EQ(push["open"].asInt(), 1);
    EXPECT_EQ(Slurp(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Slurp(staged), program);
  }
  EXPECT_EQ(handOffs.load(), 2);
}

// A second 10008 while a transfer runs is refused at its open step; the first one completes.
TEST_F(UpgradeRecv, OneTransferAtATime) {
  const std::string source = Program("next", Slurp("/bin/true"));
  const std::string go = logDir / "go";
  PeerProcess peer;
  const std::string plan =
      Script("plan.json",
             R"([{"script": [{"upgrade": {"file": ")" + source + R"(", "pause_after_file": ")" +
                 go + R"("}}]}, {"script": [{"upgrade": {"file": ")" + source + R"("}}]}])");
  const int port = StartManager(peer, {"--count", "2", "--plan", plan, "--end", "5"});
  ASSERT_GT(port, 0);
  std::thread first([&] { Serve(port); });
  ASSERT_TRUE(ReadUntilEvent(peer, "upgrade_paused"));
  EXPECT_TRUE(receiver->Busy());
  Serve(port);  // the second session, while the first holds the transfer
  std::ofstream(go) << "";
  first.join();
  EXPECT_EQ(peer.Finish(30000), 0);
  const std::vector<Json::Value> pushes = peer.Events("upgrade");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0]["open"].asInt(), 2);  // the second session's push ends first
  EXPECT_EQ(pushes[1]["open"].asInt(), 1);
  EXPECT_EQ(Codes(pushes[1]["replies"]).find('2'), std::string::npos);
  EXPECT_EQ(handOffs.load(), 1);
  EXPECT_FALSE(receiver->Busy());
  EXPECT_EQ(Slurp(staged), Slurp(source));
}

}  // namespace
