// The log-file upload against the manager peer's upload conversation: what is listed and
// offered, what is sent, and how the upload thread ends.
#include "getlogfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "link_fixture.h"
#include "monitor/cwd_scratch.h"
#include "sockth.h"
#include "testutil/hextext.h"

namespace {

using testutil::PeerProcess;
using testutil::Sha256Hex;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class LogUpload : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(work.entered());
    SetLogUploadHiddenFile("vagent.key");
  }
  void TearDown() override {
    if (!IsSkipped()) {
      env.running = false;
      CloseLogUploadSessions();
      WaitFor([] { return !LogUploadRunning(); }, 40000);
    }
    LinkFixture::TearDown();
  }

  void Put(const std::string& name, const std::string& content, time_t mtime = 0) {
    const std::string path = work / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (mtime != 0) {
      timeval times[2] = {{mtime, 0}, {mtime, 0}};
      utimes(path.c_str(), times);
    }
  }

  // A manager whose monitor session sends 51010 (myid 77, the switch given) and whose upload
  // sessions run the upload script (a JSON list of steps) and end as given.
  int StartUploadManager(PeerProcess& peer, const std::string& uploadScript,
                         const std::string& end = "close", int logyn = 1, int sessions = 2) {
    const std::string plan = Script(
        "plan.json", R"([{"sesstype": 1, "script": [{"request": 51010, "fields": [["int64", 77], )"
                     R"(["int32", )" +
                         std::to_string(logyn) + R"(]]}]}, {"sesstype": 50, "end": ")" + end +
                         R"(", "script": )" + uploadScript + "}]");
    const int port =
        StartManager(peer, {"--count", std::to_string(sessions), "--plan", plan, "--end", "5"});
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
    return port;
  }

  // The monitor session that switches the upload on.
  void SwitchOn() {
    CSession session(env);
    ASSERT_TRUE(LoginToManager(session, kSessMonitor, 0, 0));
    SockProto(session);
    session.CloseLink();
  }

  // Offers by name.
  static std::map<std::string, Json::Value> ByName(const std::vector<Json::Value>& events) {
    std::map<std::string, Json::Value> out;
    for (const Json::Value& e : events) out[e["name"].asString()] = e;
    return out;
  }

  CwdScratch work;
};

TEST_F(LogUpload, TheListHoldsTheRegularFilesOfTheTreeAndNothingElse) {
  Put("agent.log", Pattern(100, 'a'));
  Put("sub/deeper/b.trc", Pattern(5000, 'b'));
  Put("empty.log", "");
  Put("core.1", Pattern(300, 'c'), 1000000);
  Put("core.3", Pattern(700, 'e'), 3000000);
  Put("core.2", Pattern(500, 'd'), 2000000);
  Put("vagent.key", "LINK_KEY=secret\n");
  Put("sub/vagent.key", Pattern(10, 'k'));  // only the work directory's own key file is hidden
  std::string deep;
  for (int i = 0; i <= kLogScanMaxDepth; ++i) deep += "d/";
  Put(deep + "deep.log", "too deep");         // below the depth cap
  Put("l/" + std::string(251, 'n'), "fits");  // "./l/" and 251 characters: 255, over the cap
  Put("l/" + std::string(250, 'n'), "last that fits");  // 254 characters
  ASSERT_EQ(symlink("agent.log", (work / "link.log").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (work / "linkdir").c_str()), 0);
  ASSERT_EQ(mkfifo((work / "fifo.log").c_str(), 0600), 0);
  {  // a sparse file over 2 GiB
    const int fd = open((work / "big.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
  }
  PeerProcess peer;
  const int port = StartUploadManager(
      peer, R"([{"log_list": true}, {"log_files": {"answers": {"big.log": "skip"}}}])");
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(WaitFor([this] { return env.sessionsBegun.load() == 1 && !LogUploadRunning(); }));
  EXPECT_EQ(env.liveSessions.load(), 0);
  peer.Finish(10000);

  const std::vector<Json::Value> lists = peer.Events("log_list");
  ASSERT_EQ(lists.size(), 1u);
  // agent.log, b.trc, core.3, big.log, sub/vagent.key and the 254-character path
  EXPECT_EQ(lists[0]["count"].asInt(), 6);
  EXPECT_EQ(lists[0]["total"].asInt(), 2147483647);
  EXPECT_EQ(LogFileSummaryNow().total, 100 + 5000 + 700 + 10 + 14 + (3LL << 30));

  std::map<std::string, Json::Value> offers = ByName(peer.Events("log_offer"));
  std::multiset<std::string> names;
  for (const Json::Value& offer : peer.Events("log_offer")) names.insert(offer["path"].asString());
  EXPECT_EQ(names, (std::multiset<std::string>{"./agent.log", "./sub/deeper/b.trc", "./empty.log",
                                               "./core.3", "./big.log", "./sub/vagent.key",
                                               "./l/" + std::string(250, 'n')}));
  EXPECT_EQ(offers["agent.log"]["size"].asInt(), 100);
  EXPECT_EQ(offers["agent.log"]["extension"].asString(), "log");
  EXPECT_EQ(offers["agent.log"]["id"].asInt64(), 77);
  EXPECT_EQ(offers["core.3"]["extension"].asString(), "3");
  EXPECT_EQ(offers["big.log"]["size"].asInt(), 2147483647);
  EXPECT_EQ(offers["empty.log"]["size"].asInt(), 0);

  std::map<std::string, Json::Value> files = ByName(peer.Events("log_file"));
  EXPECT_EQ(files.count("big.log"), 0u);  // skipped
  EXPECT_EQ(files["agent.log"]["sha256"].asString(), Sha256Hex(Pattern(100, 'a')));
  EXPECT_EQ(files["b.trc"]["sha256"].asString(), Sha256Hex(Pattern(5000, 'b')));
  EXPECT_EQ(files["b.trc"]["subs"].size(), 2u);
  EXPECT_EQ(files["b.trc"]["subs"][1].asInt(), 5000 - 4096);
  EXPECT_TRUE(files["b.trc"]["padding_zero"].asBool());
  EXPECT_EQ(files["b.trc"]["body_len"].asInt(), 4096);
  EXPECT_EQ(files["empty.log"]["frames"].asInt(), 0);
  EXPECT_EQ(files["empty.log"]["end"].asInt(), kReplyLogFileEnd);
  const std::vector<Json::Value> ends = peer.Events("log_files");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["end"].asInt(), kReplyEnd);

  const std::string log = Log("logfileinfo.log");
  EXPECT_NE(log.find("[EXCLUDE FILE] core.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXCLUDE FILE] core.2\n"), std::string::npos);
  EXPECT_NE(log.find("[ADDED FILTERED FILE] core.3\n"), std::string::npos);
  EXPECT_NE(log.find("[LOGFILE] End Send File Count [6]\n"), std::string::npos);
}

TEST_F(LogUpload, SkipAndCancel) {
  Put("one.log", Pattern(10, 'a'));
  Put("two.log", Pattern(20, 'b'));
  Put("three.log", Pattern(30, 'c'));
  PeerProcess peer;
  const int port = StartUploadManager(peer, R"([{"log_list": true},
                {"log_files": {"answers": {"one.log": "skip", "two.log": "cancel"}}}])");
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(WaitFor([] { return !LogUploadRunning(); }));
  peer.Finish(10000);
  const std::vector<Json::Value> offers = peer.Events("log_offer");
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers.back()["name"].asString(), "two.log");  // nothing is offered after a cancel
  for (const Json::Value& file : peer.Events("log_file")) {
    EXPECT_EQ(file["name"].asString(), "three.log");  // the only one taken
  }
  const std::vector<Json::Value> ends = peer.Events("log_files");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["end"].asInt(), kReplyEnd);
}

// A log that grows while it is sent is sent up to its listed size.
TEST_F(LogUpload, AGrowingLogIsSentUpToItsListedSize) {
  const std::string first = Pattern(10000, 'g');
  Put("grow.log", first);
  const std::string go = work / "go";
  PeerProcess peer;
  const int port = StartUploadManager(
      peer, R"([{"log_list": true}, {"log_files": {"hold_file": {"name": "grow.log",
                "after_frames": 1, "until_file": ")" +
                go + R"("}}}])");
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(ReadUntilEvent(peer, "log_held"));
  std::ofstream(work / "grow.log", std::ios::app) << Pattern(5000, 'z');
  std::ofstream(go) << "";
  ASSERT_TRUE(WaitFor([] { return !LogUploadRunning(); }));
  peer.Finish(10000);
  std::map<std::string, Json::Value> files = ByName(peer.Events("log_file"));
  EXPECT_EQ(files["grow.log"]["bytes"].asInt(), 10000);
  EXPECT_EQ(files["grow.log"]["sha256"].asString(), Sha256Hex(first));
}

// A listed file that is no longer the file listed when its turn comes (replaced by a link or
// by another file) is not opened; its offer is followed by the end of the file alone.
TEST_F(LogUpload, AFileReplacedAfterTheListIsNotOpened) {
  Put("a.log", Pattern(50, 'a'));
  Put("b.log", Pattern(60, 'b'));
  Put("vagent.key", "LINK_KEY=secret\n");
  const std::string go = work / "go";
  PeerProcess peer;
  const int port = StartUploadManager(
      peer, R"([{"log_list": true}, {"hold_until_file": ")" + go + R"("}, {"log_files": {}}])");
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(ReadUntilEvent(peer, "log_list"));
  ASSERT_EQ(unlink((work / "a.log").c_str()), 0);
  ASSERT_EQ(symlink("vagent.key", (work / "a.log").c_str()), 0);
  Put("b.new", Pattern(60, 'x'));
  ASSERT_EQ(rename((work / "b.new").c_str(), (work / "b.log").c_str()), 0);
  std::ofstream(go) << "";
  ASSERT_TRUE(WaitFor([] { return !LogUploadRunning(); }));
  peer.Finish(10000);
  std::map<std::string, Json::Value> files = ByName(peer.Events("log_file"));
  for (const char* name : {"a.log", "b.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files[name]["frames"].asInt(), 0);
    EXPECT_EQ(files[name]["end"].asInt(), kReplyLogFileEnd);
  }
  const std::string log = Log("logfileinfo.log");
  EXPECT_NE(log.find("|E| GETLOG [LOGFILE] SEND FILE: cannot open (./a.log)\n"), std::string::npos)
      << log;
}

// The stop step shuts the upload session down: the thread ends at once, not at the end of a
// receive time-out, while the manager holds its answer.
TEST_F(LogUpload, TheStopEndsAnUploadThatWaitsForTheManager) {
  Put("held.log", Pattern(9000, 'h'));
  const std::string go = work / "go";
  PeerProcess peer;
  const int port = StartUploadManager(
      peer, R"([{"log_list": true}, {"log_files": {"hold_file": {"name": "held.log",
                "after_frames": 1, "until_file": ")" +
                go + R"("}}}])");
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(ReadUntilEvent(peer, "log_held"));
  env.running = false;
  CloseLogUploadSessions();
  // The agent's receive time-out is 30 seconds; the shut-down socket ends the wait long before.
  EXPECT_TRUE(WaitFor([] { return !LogUploadRunning(); }, 10000));
  std::ofstream(go) << "";
  peer.Finish(5000);
  EXPECT_EQ(env.liveSessions.load(), 0);
}

// 51040 ends a session with a request to come back: at most five sessions in all.
TEST_F(LogUpload, TheManagerAsksBackFiveTimesAtMost) {
  PeerProcess peer;
  const int port = StartUploadManager(peer, R"([{"code": 51040}])", "wait", 1, 6);
  ASSERT_GT(port, 0);
  SwitchOn();
  ASSERT_TRUE(WaitFor([] { return !LogUploadRunning(); }, 30000));
  peer.Finish(10000);
  int uploads = 0;
  for (const Json::Value& r : peer.Events("registration")) {
    if (r["fields"]["SESSTYPE"].asInt() == kSessLogUpload) ++uploads;
  }
  EXPECT_EQ(uploads, 5);
  const std::string log = Log("logfileinfo.log");
  EXPECT_NE(log.find("[LOGFILE] Session: End of transfer. Try count[5]\n"), std::string::npos)
      << log;
}

// With the switch off, 51010 is answered and no upload starts.
TEST_F(LogUpload, SwitchOffStartsNoUpload) {
  PeerProcess peer;
  const int port = StartUploadManager(peer, R"([{"log_list": true}])", "close", 0, 1);
  ASSERT_GT(port, 0);
  SwitchOn();
  EXPECT_FALSE(LogUploadRunning());
  EXPECT_EQ(env.sessionsBegun.load(), 0);
  peer.Finish(10000);
  const std::vector<Json::Value> replies = peer.Events("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["codes"][0].asInt(), 1);
}

}  // namespace
