// healthrig.h
//
// What the whole-process self-health tests share: the real velmar-agent under its watchdog
// (AgentRig), the manager peer as its manager pulling the self-abnormal events (request 10033
// sub-code 30001) in every monitor session, an isql of the test's own first on PATH that holds or
// slows the runs of one command-mode file and passes every other run to the stand-in's isql, and
// the message templates converted by iconv as the reference for the event texts.
#ifndef VELMAR_TESTS_AGENT_HEALTH_HEALTHRIG_H_
#define VELMAR_TESTS_AGENT_HEALTH_HEALTHRIG_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agentrig.h"
#include "standin/standin.h"
#include "testutil/iconvtext.h"
#include "testutil/peerproc.h"

namespace healthtest {

using namespace agenttest;

constexpr int64_t kManagerDbId = 4242;
// How long a self-abnormal record may take to reach the manager: it goes with the first monitor
// session after it was made, and that can be 30 seconds away: the cycle of the restart tests, or
// the default cycle the agent sleeps after its first session when that session's login (which
// brings a test's short cycle) is late on a loaded machine. The first session itself may pull
// before a new worker has read its restart reason, since the two threads start together.
constexpr int kRecordMillis = kHangMs;
constexpr char kLocalIp[] = "192.0.2.91";

// One self-abnormal record as the peer decoded it (texts as their bytes).
struct AbnormalRecord {
  int64_t dbid = 0;
  int64_t time = 0;
  int64_t type = 0;
  std::string ip, host, message, detail, item;
  int32_t delay = 0;
  int32_t cycle = 0;
};

// The bytes of a decoded string field: ["string", text] or ["string_hex", hex].
inline std::string FieldText(const Json::Value& field) {
  const std::string kind = field[0].asString();
  return kind == "string_hex" ? HexToBytes(field[1].asString()) : field[1].asString();
}

// The message template of a type (12101 to 12106) in a language ("en", or "ko" as EUC-KR
// bytes), from the templates fixture through iconv; empty when it cannot be read.
inline std::string Template(int64_t type, const std::string& lang) {
  static const std::string table = testutil::IconvFile(
      std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/abnormal_texts.tsv", "UTF-8", "EUC-KR");
  std::istringstream in(table);
  const std::string key = std::to_string(type) + "\t" + lang + "\t";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

// A template filled by glibc's snprintf.
template <typename... Args>
std::string Fill(const std::string& format, Args... args) {
  char text[1024];
  snprintf(text, sizeof text, format.c_str(), args...);
  return text;
}

inline std::string HostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// PATH for the agent: the stand-in's isql first, then the system's directories.
inline std::string StandinPathEntry() {
  const char* standin = getenv("VELMAR_STANDIN_ISQL_DIR");
  return "PATH=" + std::string(standin != nullptr ? standin : "") + ":/usr/bin:/bin";
}

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agenthealth.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An "isql" for one test. A run of the chosen command-mode file first writes its pid to
// "started", then waits while the file "hold" exists, at most the given number of seconds; then,
// like every other run, it becomes the stand-in's isql with the same arguments.
class IsqlWrapper {
 public:
  IsqlWrapper(const std::string& sqlFile, int holdSeconds) {
    const std::string wait = "n=0; while [ -e \"$dir/hold\" ] && [ $n -lt " +
                             std::to_string(holdSeconds * 10) +
                             " ]; do sleep 0.1; n=$((n+1)); done";
    const char* standin = getenv("VELMAR_STANDIN_ISQL_DIR");
    std::string script = "#!/bin/sh\n";
    script += "dir='" + dir_.path() + "'\n";
    script += "case \" $* \" in\n";
    script += "  */" + sqlFile + "\\ *)\n";
    script += "    echo $$ > \"$dir/started.new\"; mv \"$dir/started.new\" \"$dir/started\"\n";
    script += "    " + wait + "\n";
    script += "    ;;\n";
    script += "esac\n";
    script += "exec '" + std::string(standin != nullptr ? standin : "") + "/isql' \"$@\"\n";
    Put(dir_.path() + "/isql", script, 0755);
  }

  void Hold() const { Put(dir_.path() + "/hold", ""); }
  void Release() const { unlink((dir_.path() + "/hold").c_str()); }
  bool Started() const { return fs::exists(dir_.path() + "/started"); }
  // The pid of the latest held run, 0 before one started.
  pid_t StartedPid() const {
    return static_cast<pid_t>(atoi(Slurp(dir_.path() + "/started").c_str()));
  }
  // PATH for the agent: this isql first, then the stand-in's and the system's directories.
  std::string PathEntry() const {
    return "PATH=" + dir_.path() + ":" + StandinPathEntry().substr(5);
  }

 private:
  TempDir dir_;
};

class HealthTest : public ::testing::Test {
 protected:
  ~HealthTest() override { StopReading(); }

  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_GT(rig_.hostPort(), 0);
  }

  // The manager: every monitor session logs in with these values, pulls the self-abnormal
  // events and ends with 5; sessions are accepted until two minutes pass without one.
  // Extra options (such as a --plan) follow.
  void StartManager(int lang, int cycle, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = rig_.PeerManagerArgs(120);
    args.insert(
        args.end(),
        {"--myid", std::to_string(kManagerDbId), "--cycle", std::to_string(cycle), "--lang",
         std::to_string(lang), "--requests", "10033:30001", "--decode",
         "int64,uint32,int64,string,string,string,string,string,int32,int32", "--end", "5"});
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(manager_.Start(args));
    managerPort_ = manager_.ReadPort();
    ASSERT_GT(managerPort_, 0);
    reader_ = std::thread([this] { ReadManager(); });
  }

  // Settings of an agent that collects from the stand-in (command mode unless extra says
  // otherwise) and reports to the manager.
  void Configure(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> settings{{"HOSTPORT", std::to_string(rig_.hostPort())},
                                                {"COLLECT_TYPE", "1"},
                                                {"MANAGERIP1", "127.0.0.1"},
                                                {"MANAGERPORT1", std::to_string(managerPort_)},
                                                {"LOCALIP", kLocalIp},
                                                {"DBTNS", "healthdb"},
                                                {"DBHOST", getenv("VELMAR_STANDIN_DSN")},
                                                {"DBUSER", getenv("VELMAR_STANDIN_USER")},
                                                {"DBPASS", getenv("VELMAR_STANDIN_PASSWORD")},
                                                {"DBPASS_TYPE", "1"}};
    for (const auto& [name, value] : extra) settings[name] = value;
    rig_.WriteSettings(settings);
  }

  void StartAgent() { ASSERT_TRUE(rig_.Start()) << rig_.startResult().err; }

  // Waits until a self-abnormal record of the type (and, when item is given, naming that item)
  // has arrived; false when none came within millis.
  bool WaitRecord(int64_t type, int millis, AbnormalRecord* out, const char* item = nullptr) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(millis), [&] {
      for (const AbnormalRecord& r : records_) {
        if (r.type != type || (item != nullptr && r.item != item)) continue;
        *out = r;
        return true;
      }
      return false;
    });
  }

  // The agent's identity in a record: the manager's DBID, LOCALIP, the host name.
  static void ExpectIdentity(const AbnormalRecord& r) {
    EXPECT_EQ(r.dbid, kManagerDbId);
    EXPECT_EQ(r.ip, kLocalIp);
    EXPECT_EQ(r.host, HostName());
  }

  // A record made from the previous worker's restart reason: no detail, delay or cycle, and a
  // time stamp of the new worker's start (the manager's clock is this host's), which comes after
  // the end that the abnormal-exit file records (endedAt): the watchdog starts the next worker
  // 30 seconds after the end.
  static void ExpectRestartRecord(const AbnormalRecord& r, int64_t endedAt) {
    ExpectIdentity(r);
    EXPECT_EQ(r.detail, "");
    EXPECT_EQ(r.delay, 0);
    EXPECT_EQ(r.cycle, 0);
    EXPECT_GT(r.time, endedAt);
    EXPECT_LE(r.time, static_cast<int64_t>(time(nullptr)) + 2);
  }

  // Stops the current worker; the watchdog must end with it.
  void StopAgent() { EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog(); }

  std::string Records() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const AbnormalRecord& r : records_) {
      text += std::to_string(r.type) + " [" + r.item + "] " + r.message + "\n";
    }
    return text;
  }

  AgentRig rig_;
  testutil::PeerProcess manager_;
  int managerPort_ = -1;

 private:
  // Reads the manager's events for as long as the test runs (so that the peer never blocks on a
  // full pipe) and keeps every self-abnormal record.
  void ReadManager() {
    std::string line;
    while (!stop_) {
      if (!manager_.ReadLine(&line, 200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      Json::Value event;
      std::istringstream in(line);
      if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) continue;
      if (event.get("event", "").asString() != "frame" || event["code"].asInt() != 1 ||
          event["fields"].size() != 10) {
        continue;
      }
      std::lock_guard lock(mutex_);
      records_.push_back(Decode(event["fields"]));
      arrived_.notify_all();
    }
  }

  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  static AbnormalRecord Decode(const Json::Value& f) {
    AbnormalRecord r;
    r.dbid = f[0][1].asInt64();
    r.time = f[1][1].asInt64();
    r.type = f[2][1].asInt64();
    r.ip = FieldText(f[3]);
    r.host = FieldText(f[4]);
    r.message = FieldText(f[5]);
    r.detail = FieldText(f[6]);
    r.item = FieldText(f[7]);
    r.delay = f[8][1].asInt();
    r.cycle = f[9][1].asInt();
    return r;
  }

  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<AbnormalRecord> records_;  // guarded by mutex_
};

}  // namespace healthtest

#endif  // VELMAR_TESTS_AGENT_HEALTH_HEALTHRIG_H_
