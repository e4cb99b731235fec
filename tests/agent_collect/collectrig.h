// collectrig.h
//
// The real velmar-agent collecting from the stand-in database, in database mode (ODBC) or in
// command mode (the isql stand-in first on PATH), with the manager peer as its manager. The
// manager answers every monitor session with short cycles and ends it at once; the tests fetch
// data as a manager that connects to the agent's port ("peer.py connect"), so they choose when
// a fetch happens. Collection passes are counted from the "COLLCT:9 END" log lines of the last
// monitor a pass collects. Every test has copies of the stand-in's tables of its own, which the
// agent's connections read in both modes, so a test changes rows without disturbing another.
#ifndef VELMAR_TESTS_AGENT_COLLECT_COLLECTRIG_H_
#define VELMAR_TESTS_AGENT_COLLECT_COLLECTRIG_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"
#include "standin/standin.h"
#include "testutil/peerproc.h"

namespace collecttest {

using namespace agenttest;
using testutil::PeerProcess;

enum Mode { kDbMode = 0, kCommandMode = 1 };

inline std::string ModeName(const ::testing::TestParamInfo<int>& info) {
  return info.param == kDbMode ? "Db" : "Command";
}

// "kind," n times, for the peer's decode lists.
inline std::string Repeat(const std::string& kind, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += kind + ",";
  return text;
}

// Wire order of a statistics record: 33 counters, CPU, memory, six task states, hit ratio,
// collection time; "rest" shows that nothing follows.
inline const std::string kStatDecode =
    Repeat("int64", 33) + "float,float," + Repeat("int32", 6) + "float,int32,rest";
// Wire order of a session row.
inline const std::string kSessDecode =
    "int32,string,string,int32,string,int32,string,int64,int32,rest";

// Sets statistics of the test's copy of v$sysstat by name.
inline std::string SetStatSql(const std::map<std::string, long long>& values) {
  std::string sql;
  for (const auto& [name, value] : values) {
    sql +=
        "UPDATE v$sysstat SET value = " + std::to_string(value) + " WHERE name = '" + name + "';";
  }
  return sql;
}

// A JSON event stream read from a peer as it runs.
class EventStream {
 public:
  explicit EventStream(PeerProcess& peer) : peer_(peer) {}

  // Reads what the peer has written, waiting up to waitMs for the first line.
  void Pump(int waitMs = 0) {
    std::string line;
    while (peer_.ReadLine(&line, waitMs)) {
      waitMs = 0;
      Json::Value event;
      std::istringstream in(line);
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) {
        events_.push_back(event);
      }
    }
  }

  // Waits until an event (from index from on) satisfies pred; its index, or -1.
  int WaitFor(const std::function<bool(const Json::Value&)>& pred, int millis, size_t from = 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) return static_cast<int>(i);
      }
      if (Clock::now() >= deadline) return -1;
      Pump(100);
    }
  }

  const std::vector<Json::Value>& events() const { return events_; }

 private:
  PeerProcess& peer_;
  std::vector<Json::Value> events_;
};

// Events of a finished peer run of one kind.
inline std::vector<Json::Value> OfKind(const std::vector<Json::Value>& events,
                                       const std::string& kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : events) {
    if (e.get("event", "").asString() == kind) out.push_back(e);
  }
  return out;
}

// The codes of every reply, in order.
inline std::vector<std::vector<int>> ReplyCodes(const std::vector<Json::Value>& events) {
  std::vector<std::vector<int>> replies;
  for (const Json::Value& reply : OfKind(events, "reply")) {
    replies.emplace_back();
    for (const Json::Value& code : reply["codes"]) replies.back().push_back(code.asInt());
  }
  return replies;
}

// The decoded fields of every record (code 1) of the answers to requests (the answer to the
// credentials is a code 1 frame too, never decoded).
inline std::vector<Json::Value> Records(const std::vector<Json::Value>& events) {
  std::vector<Json::Value> records;
  for (const Json::Value& frame : OfKind(events, "frame")) {
    if (frame["code"].asInt() == 1 && frame.isMember("fields")) records.push_back(frame["fields"]);
  }
  return records;
}

inline long long IntField(const Json::Value& record, int index) {
  return record[index][1].asInt64();
}

// A settings value from the deciphered settings file; "" when absent.
inline std::string SettingValue(const std::string& json, const std::string& name) {
  Json::Value root;
  std::istringstream in(json);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return "";
  return root.get(name, Json::Value()).get("value", "").asString();
}

inline int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class CollectAgent : public ::testing::Test {
 protected:
  static constexpr const char* kDbId = "777";

  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(rows_.Create());
    char tmpl[] = "/tmp/agentcollect.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    ASSERT_GT(rig_.hostPort(), 0);
  }

  void TearDown() override {
    if (rig_.worker() > 0) {
      EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
    }
    // The daemon's standard error is /dev/null: sanitizer reports go to files of their own.
    if (!tmp_.empty()) {
      EXPECT_EQ(SanitizerReports(tmp_), "");
    }
    managerEvents_.reset();
    manager_.reset();
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
  }

  // Starts the manager peer: every session logs in with a cycle of 1 second, manager version
  // 6.2 and act 1 unless options say otherwise, and ends at once. port 0: a free one.
  void StartManager(const std::vector<std::string>& options, int port = 0) {
    manager_ = std::make_unique<PeerProcess>();
    std::vector<std::string> args{"manager",
                                  "--keyfile",
                                  rig_.keyFile(),
                                  "--port",
                                  std::to_string(port),
                                  "--count",
                                  "0",
                                  "--accept-timeout",
                                  "600",
                                  "--myid",
                                  kDbId,
                                  "--cycle",
                                  "1",
                                  "--mgr-version",
                                  "6.2",
                                  "--act",
                                  "1"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(manager_->Start(args));
    const int got = manager_->ReadPort();
    ASSERT_GT(got, 0);
    if (port != 0) {
      ASSERT_EQ(got, port);
    }
    managerPort_ = got;
    managerEvents_ = std::make_unique<EventStream>(*manager_);
  }

  // Ends the manager peer (the agent's sessions then fail until another one listens).
  void StopManager() {
    managerEvents_.reset();
    manager_.reset();
  }

  // Writes the settings (the stand-in's login, this manager, the mode) and starts the agent.
  // The self-watch's CPU limit is raised out of the way: a sanitizer build on a loaded machine
  // can pass the default 50% and be restarted, and a restart saves the settings again and
  // begins the passes anew.
  void StartAgent(int mode, const std::map<std::string, std::string>& extra = {},
                  const std::vector<std::string>& env = {}) {
    mode_ = mode;
    std::map<std::string, std::string> settings{{"HOSTPORT", std::to_string(rig_.hostPort())},
                                                {"MANAGERIP1", "127.0.0.1"},
                                                {"MANAGERPORT1", std::to_string(managerPort_)},
                                                {"COLLECT_TYPE", std::to_string(mode)},
                                                {"AGENT_CPU_LIMIT", "1000"},
                                                {"DBHOST", getenv("VELMAR_STANDIN_DSN")},
                                                {"DBUSER", getenv("VELMAR_STANDIN_USER")},
                                                {"DBPASS", getenv("VELMAR_STANDIN_PASSWORD")},
                                                {"DBPASS_TYPE", "1"},
                                                {"DBTNS", "velmar"},
                                                {"DBID", kDbId}};
    for (const auto& [name, value] : extra) settings[name] = value;
    rig_.WriteSettings(settings);
    std::vector<std::string> entries{
        "PATH=" + std::string(getenv("VELMAR_STANDIN_ISQL_DIR")) + ":/usr/bin:/bin",
        "ODBCINI=" + std::string(getenv("ODBCINI")),
        "ODBCSYSINI=" + std::string(getenv("ODBCSYSINI")),
        rows_.EnvEntry(),
        "ASAN_OPTIONS=detect_leaks=0:log_path=" + tmp_ + "/sanitizer",
        "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + tmp_ + "/sanitizer"};
    entries.insert(entries.end(), env.begin(), env.end());
    for (const std::string& entry : entries) rig_.SetEnv(entry);
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
    ASSERT_TRUE(rig_.WaitListening()) << rig_.ServiceLog();
  }

  // Completed collection passes so far.
  int PassCount() const { return CountOf(rig_.Log("agent_monitor.log"), "COLLCT:9 END\n"); }

  // Waits (reading the manager's events meanwhile) until count passes have completed.
  bool WaitPasses(int count, int millis = 120000) {
    return WaitUntil(
        [&] {
          if (managerEvents_) managerEvents_->Pump();
          return PassCount() >= count;
        },
        millis);
  }

  // One session of a manager that connects to the agent's port and runs script (a JSON list
  // of steps), then ends with 5; its events.
  std::vector<Json::Value> Connect(const std::string& script,
                                   const std::vector<std::string>& extra = {}) {
    const std::string path = tmp_ + "/script" + std::to_string(++scripts_) + ".json";
    Put(path, script);
    PeerProcess peer;
    std::vector<std::string> args = rig_.PeerConnectArgs();
    args.insert(args.end(), {"--script", path, "--timeout", "30"});
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(peer.Start(args));
    EXPECT_EQ(peer.Finish(90000), 0);
    if (managerEvents_) managerEvents_->Pump();
    return peer.events;
  }

  // Fetches the statistics history once: its records, decoded.
  std::vector<Json::Value> FetchStats() {
    auto events = Connect(R"([{"request":10005,"sub":17001,"decode":")" + kStatDecode + "\"}]");
    const auto replies = ReplyCodes(events);
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
      EXPECT_EQ(replies[0].back(), 5);
      for (size_t i = 0; i + 1 < replies[0].size(); ++i) EXPECT_EQ(replies[0][i], 1);
    }
    return Records(events);
  }

  StandinOwnRows rows_;  // outlives the agent
  AgentRig rig_;
  std::string tmp_;
  int mode_ = kDbMode;
  std::unique_ptr<PeerProcess> manager_;
  std::unique_ptr<EventStream> managerEvents_;
  int managerPort_ = 0;
  int scripts_ = 0;
};

}  // namespace collecttest

#endif  // VELMAR_TESTS_AGENT_COLLECT_COLLECTRIG_H_
