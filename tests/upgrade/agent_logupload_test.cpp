// The real velmar-agent hands its work directory's files to the manager on a log-upload session,
// and a stop during the upload ends it at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/agentrig.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The regular files below dir (paths as "./..." relative to it) with their sizes. A file that
// goes away during the walk (the agent's side files are replaced through temporary files) is
// left out.
std::map<std::string, int64_t> RegularFiles(const std::string& dir) {
  std::map<std::string, int64_t> files;
  std::error_code ec;
  const fs::recursive_directory_iterator end;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->is_symlink(entryError) || !it->is_regular_file(entryError)) continue;
    const uintmax_t size = it->file_size(entryError);
    if (entryError) continue;
    files["./" + fs::relative(it->path(), dir).string()] = static_cast<int64_t>(size);
  }
  return files;
}

TEST(LogUploadProcess, TheManagerGetsTheWorkDirectoryAndAStopEndsTheUpload) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
  AgentRig rig;
  const std::string work = rig.work();
  Put(work + "/held.log", Pattern(9000, 'h'));
  ASSERT_EQ(symlink("vagent.key", (work + "/key.log").c_str()), 0);
  ASSERT_EQ(mkfifo((work + "/fifo.log").c_str(), 0600), 0);
  {  // a sparse file over 2 GiB
    const int fd = open((work + "/big.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
  }
  const std::string go = rig.scratchDir() + "/go";
  // The first monitor session stays open until the test has listed the work directory: the
  // first collection pass waits for its end, so that no pass rewrites the collect-item file
  // (emptied after every pass) while the first upload runs.
  const std::string collect = rig.scratchDir() + "/collect";
  const std::string plan = rig.scratchDir() + "/plan.json";
  Put(plan,
      R"([{"sesstype": 1, "script": [{"request": 51010, "fields": [["int64", 91], ["int32", 1]]},
                                     {"hold_until_file": ")" +
          collect + R"("}]},
                {"sesstype": 1, "script": []},
                {"sesstype": 50, "end": "wait", "script": [{"log_list": true},
                  {"log_files": {"answers": {"big.log": "skip"}}}, {"code": 51040}]},
                {"sesstype": 50, "end": "wait", "script": [{"log_list": true},
                  {"log_files": {"answers": {"big.log": "skip"},
                   "hold_file": {"name": "held.log", "after_frames": 1, "until_file": ")" +
          go + R"("}}}]}])");
  testutil::PeerProcess manager;
  std::vector<std::string> args = rig.PeerManagerArgs(120);
  for (const char* extra : {"--plan", plan.c_str(), "--cycle", "600", "--wait-timeout", "60"}) {
    args.push_back(extra);
  }
  ASSERT_TRUE(manager.Start(args));
  const int managerPort = manager.ReadPort();
  ASSERT_GT(managerPort, 0);
  rig.WriteSettings({{"HOSTPORT", std::to_string(rig.hostPort())},
                     {"COLLECT_TYPE", "1"},
                     {"MANAGERIP1", "127.0.0.1"},
                     {"MANAGERPORT1", std::to_string(managerPort)}});
  ASSERT_TRUE(rig.Start()) << rig.startResult().err;

  // The first upload session takes every file but the big one, then asks the agent back.
  std::vector<Json::Value> events;
  ASSERT_TRUE(ReadEventsUntil(
      manager, events,
      [](const std::vector<Json::Value>& seen) {
        return !seen.empty() && seen.back().get("event", "").asString() == "log_files";
      },
      kHangMs))
      << rig.ServiceLog();
  const std::map<std::string, int64_t> present = RegularFiles(work);
  Put(collect, "");
  std::map<std::string, Json::Value> offers;
  std::map<std::string, Json::Value> files;
  Json::Value list;
  for (const Json::Value& e : events) {
    const std::string kind = e.get("event", "").asString();
    if (kind == "log_offer") offers[e["path"].asString()] = e;
    if (kind == "log_file") files[e["path"].asString()] = e;
    if (kind == "log_list") list = e;
  }

  // The second one is held in the middle of a file while the agent stops.
  std::vector<Json::Value> second;
  ASSERT_TRUE(ReadEventsUntil(
      manager, second,
      [](const std::vector<Json::Value>& seen) {
        return !seen.empty() && seen.back().get("event", "").asString() == "log_held";
      },
      kHangMs))
      << rig.ServiceLog();

  // The stop while the manager holds its answer to a data frame. The agent's 30-second receive
  // time-out began when it sent that frame, before the manager held it: the sessions close well
  // before it.
  const pid_t worker = rig.worker();
  const auto stopped = Clock::now();
  ASSERT_TRUE(rig.Terminate());
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(worker, managerPort).empty(); }, kHangMs));
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(20));  // no receive time-out waited
  EXPECT_EQ(rig.WaitWatchdog(kHangMs), 0) << rig.ServiceLog();
  Put(go, "");
  // The held session sees the close once it answers; the manager waits for more sessions: it is
  // stopped after that event.
  ReadEventsUntil(
      manager, second,
      [](const std::vector<Json::Value>& seen) {
        return !seen.empty() && seen.back().get("reason", "").asString() == "closed during a file";
      },
      kHangMs);
  manager.Finish(3000);
  second.insert(second.end(), manager.events.begin(), manager.events.end());
  EXPECT_EQ(rig.ServiceLog().find("still open"), std::string::npos) << rig.ServiceLog();
  bool closed = false;
  for (const Json::Value& e : second) {
    closed |= e.get("event", "").asString() == "error" &&
              e.get("reason", "").asString() == "closed during a file";
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(list["total"].asInt(), 2147483647);
  EXPECT_EQ(offers["./big.log"]["size"].asInt(), 2147483647);
  EXPECT_EQ(offers.count("./key.log"), 0u);
  EXPECT_EQ(offers.count("./fifo.log"), 0u);
  EXPECT_EQ(offers.count("./vagent.key"), 0u);
  // Every offer is a regular file of the work directory, listed with its size then (without a
  // collection pass the agent's own files only grow), and the summary counts the offers of
  // non-empty files (there are no core files). The files that were there before the upload started
  // are all offered (the running agent may make more of its own logs meanwhile).
  int nonEmpty = 0;
  for (const auto& [path, offer] : offers) {
    SCOPED_TRACE(path);
    ASSERT_EQ(present.count(path), 1u);
    if (path != "./big.log") {
      EXPECT_LE(offer["size"].asInt64(), present.at(path));
    }
    EXPECT_EQ(offer["id"].asInt64(), 91);
    nonEmpty += offer["size"].asInt() > 0 ? 1 : 0;
  }
  EXPECT_EQ(list["count"].asInt(), nonEmpty);
  for (const char* path : {"./held.log", "./big.log", "./vagent.eini", "./vagent.pid",
                           "./vagent.log", "./cmdmode_sql/velmar_dbchk.sql"}) {
    EXPECT_EQ(offers.count(path), 1u) << path;
  }
  EXPECT_EQ(offers["./held.log"]["size"].asInt(), 9000);
  EXPECT_EQ(files["./held.log"]["bytes"].asInt(), 9000);
  EXPECT_EQ(files.count("./big.log"), 0u);
}

}  // namespace
