// The alert road end to end: the real velmar-agent collecting from the stand-in database in DB
// mode, the manager peer sending alert definitions on monitor sessions and pulling the events on
// the event sessions the agent opens.
//
// Each test gives the agent copies of the stand-in's tables of its own (StandinOwnRows), so that
// changing the session count touches no table another test reads.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agentrig.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;
using testutil::PeerProcess;
using Event = Json::Value;

constexpr int kDefinitionId = 9101;
// Alert events the agent's queue holds at most.
constexpr size_t CEventMgrCap() { return 10000; }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << text;
  return value;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

bool IsEventRecord(const Event& e) { return e.isMember("record") && e["record"].isMember("MYID"); }

class AgentAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.ok());
    ASSERT_GT(rig_.hostPort(), 0);
    ASSERT_TRUE(rows_.Create());
    rig_.SetEnv(rows_.EnvEntry());
    rig_.SetEnv(std::string("ODBCINI=") + getenv("ODBCINI"));
    rig_.SetEnv(std::string("ODBCSYSINI=") + getenv("ODBCSYSINI"));
  }

  void TearDown() override { rig_.Kill(); }

  // Adds (count > 0) or removes the extra executing sessions of the test's v$session.
  int SetExtraSessions(int count) {
    std::string sql = "DELETE FROM v$session WHERE id >= 9000";
    for (int i = 0; i < count; ++i) {
      sql += "; INSERT INTO v$session VALUES (" + std::to_string(9000 + i) +
             ", 'extra', 1, 'APPUSER', 0, 'SERVICE', 0, 'EXECUTING', 1)";
    }
    return StandinSql(sql);
  }

  // The manager: a session plan per type (plan.json), collection every 2 seconds, the most
  // recent manager version (recoveries as full events).
  void StartManager(const Json::Value& plan, const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(dir_.WriteFile("plan.json", JsonText(plan)));
    std::vector<std::string> args = rig_.PeerManagerArgs(120);
    args.insert(args.end(), {"--cycle", "2", "--mgr-version", "7.0", "--timeout", "30", "--plan",
                             dir_ / "plan.json"});
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(manager_.Start(args));
    managerPort_ = manager_.ReadPort();
    ASSERT_GT(managerPort_, 0);
  }

  // DB mode against the stand-in, the English message texts.
  // The self-watch's CPU limit is raised out of the way: a sanitizer build that evaluates ten
  // thousand definitions a pass on a loaded machine can pass the default 50% and be restarted.
  void StartAgent(int logLevel) {
    rig_.WriteSettings({{"HOSTPORT", std::to_string(rig_.hostPort())},
                        {"AGENT_CPU_LIMIT", "1000"},
                        {"COLLECT_TYPE", "0"},
                        {"DBHOST", getenv("VELMAR_STANDIN_DSN")},
                        {"DBUSER", getenv("VELMAR_STANDIN_USER")},
                        {"DBPASS", getenv("VELMAR_STANDIN_PASSWORD")},
                        {"DBPASS_TYPE", "1"},
                        {"DBTNS", "tns"},
                        {"LOCALE", "EN"},
                        {"LOG_LEVEL", std::to_string(logLevel)},
                        {"MANAGERIP1", "127.0.0.1"},
                        {"MANAGERPORT1", std::to_string(managerPort_)}});
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  }

  // Reads the manager's events (each kept in seen_) until done() holds; false after millis.
  bool Pump(int millis, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::string line;
      if (!manager_.ReadLine(&line, 100)) continue;
      seen_.push_back(ParseJson(line));
      const Event& e = seen_.back();
      if (e["event"] == "registration" && e["fields"]["SESSTYPE"] == 2) {
        eventSessions_.push_back(e["session"].asInt());
      }
    }
    return true;
  }

  // The first event read from now on that matches; null after millis.
  Event Await(const std::function<bool(const Event&)>& match, int millis) {
    size_t next = seen_.size();
    Event found;
    Pump(millis, [&] {
      for (; next < seen_.size() && found.isNull(); ++next) {
        if (match(seen_[next])) found = seen_[next];
      }
      return !found.isNull();
    });
    return found;
  }

  // The key-file refusal of the log-file watch, end to end (see its tests below).
  void KeyFileIsNeverWatched();

  // Session numbers of the event sessions (registration type 2) seen so far, in order.
  const std::vector<int>& EventSessions() const { return eventSessions_; }

  // The decoded event records of a session, in order.
  std::vector<Json::Value> Records(int session) const {
    std::vector<Json::Value> records;
    for (const Event& e : seen_) {
      if (e["session"] == session && IsEventRecord(e)) {
        EXPECT_EQ(e["problems"].size(), 0u) << e.toStyledString();
        records.push_back(e["record"]);
      }
    }
    return records;
  }

  // Starts the manager with plan, whose first entry sends count session-count definitions
  // (ids 1 to count, names "<prefix><id>") that the stand-in's 3 sessions cross at the first
  // pass, and the agent.
  void StartWithDefinitions(Json::Value plan, int count, const std::string& prefix,
                            const std::vector<std::string>& managerArgs = {}) {
    Json::Value& list = plan[0]["script"][0]["list"];
    list = Json::Value(Json::arrayValue);
    for (int id = 1; id <= count; ++id) {
      Json::Value d;
      d["myid"] = id;
      d["item"] = 103;
      d["name"] = prefix + std::to_string(id);
      d["severe"] = 1;
      d["thr"] = 1.0;
      list.append(d);
    }
    StartManager(plan, managerArgs);
    StartAgent(4);
  }

  // The first step of an event session that waits for AwaitQueuedBeforeThePull (with
  // keep-alive requests while it waits long), so that it pulls only what a whole pass queued.
  Json::Value HeldPull() const {
    Json::Value step;
    step["hold_until_file"] = pullGate_;
    step["every"] = 20;
    step["limit"] = 600;
    return step;
  }

  // Waits for the first event session and then for the agent's line of queued, and lets the
  // session's HeldPull go on. A pass over thousands of definitions takes minutes on a loaded
  // machine: the bounds only catch a hang.
  void AwaitQueuedBeforeThePull(const std::string& queued) {
    ASSERT_FALSE(
        Await([this](const Event&) { return !EventSessions().empty(); }, 3 * kHangMs).isNull())
        << Summary() << rig_.ServiceLog();
    ASSERT_TRUE(Pump(3 * kHangMs, [&] { return LogHas("agent_event.log", queued); }))
        << rig_.Log("agent_event.log");
    Put(pullGate_, "");
  }

  // One line per event seen (records and bodies left out), for failure messages.
  std::string Summary() const {
    std::string text;
    for (Event e : seen_) {
      if (IsEventRecord(e) || e["event"] == "sent") continue;
      e.removeMember("body");
      e.removeMember("fields");
      text += JsonText(e).substr(0, 300) + "\n";
    }
    return text;
  }

  bool LogHas(const std::string& file, const std::string& text) const {
    return rig_.Log(file).find(text) != std::string::npos;
  }

  StandinOwnRows rows_;  // outlives the agent
  ScratchDir dir_;
  AgentRig rig_;
  const std::string pullGate_ = rig_.scratchDir() + "/pull";
  PeerProcess manager_;
  int managerPort_ = -1;
  std::vector<Event> seen_;
  std::vector<int> eventSessions_;
};

// The fields of an event record that the definition and the value decide.
void ExpectEvent(const Json::Value& r, int alert, const std::string& value, const std::string& msg,
                 int recover, const std::string& text, const std::string& recval) {
  EXPECT_EQ(r["MYID"].asInt64(), kDefinitionId);
  EXPECT_EQ(r["ID"].asUInt(), 103u);
  EXPECT_EQ(r["EVENT"].asString(), "session count");
  EXPECT_EQ(r["msg"].asString(), msg);
  EXPECT_EQ(r["severe"].asUInt(), 3u);
  EXPECT_EQ(r["alert"].asUInt(), static_cast<unsigned>(alert));
  EXPECT_EQ(r["thr"].asDouble(), 5.0);
  EXPECT_EQ(r["value"].asString(), value);
  EXPECT_EQ(r["text"].asString(), text);
  EXPECT_EQ(r["myrecval"].asString(), recval);
  EXPECT_EQ(r["nRecover"].asInt(), recover);
  EXPECT_EQ(r["compare"].asUInt(), 0u);
  EXPECT_EQ(r["usecompare"].asInt(), 1);
  EXPECT_EQ(r["valtype"].asInt(), 1);
  EXPECT_EQ(r["fResVal"].asDouble(), std::stod(value));
  EXPECT_EQ(r["fThrVal"].asDouble(), 5.0);
  EXPECT_EQ(r["fSubVal"].asDouble(), 0.0);
  EXPECT_EQ(r["fSubThrVal"].asDouble(), 0.0);
  EXPECT_EQ(r["szResVal"].asString(), "");
  EXPECT_EQ(r["szThreshVal"].asString(), "");
  EXPECT_EQ(r["szSubVal"].asString(), "");
}

// A session-count definition (all sessions >= 5) against the stand-in's 3 sessions: nothing
// until the count reaches 6; then one alert event, fetched on an event session opened within
// about 5 seconds of its queuing; back at 3, one recovery event. With the manager's
// self-diagnosis switch off, the self-diagnosis pull finds nothing.
TEST_F(AgentAlerts, SessionCountRaisesAndRecoversOnEventSessions) {
  StartManager(ParseJson(R"([
      {"sesstype": 1, "script": [
        {"request": 10003, "list": [{"myid": 9101, "item": 103, "name": "session count",
                                     "severe": 3, "thr": 5.0, "compare": 0, "num1": 0}]},
        {"request": 10030, "list": [{"myname": "db", "mytype": 3, "severe": 2, "thresh": 0,
                                     "alertitem": 3}]}]},
      {"sesstype": 1},
      {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"},
                                 {"request": 10004, "sub": 10, "records": "selfdiag"}]}])"),
               {"--self", "0"});
  StartAgent(6);

  // Passes below the threshold raise nothing.
  ASSERT_TRUE(Pump(kHangMs, [&] { return LogHas("alertcheck.log", "session total[3]"); }))
      << rig_.ServiceLog();
  Pump(5000, [] { return false; });  // two more passes
  EXPECT_TRUE(EventSessions().empty());

  ASSERT_EQ(SetExtraSessions(3), 0);
  ASSERT_TRUE(Pump(kHangMs, [&] { return LogHas("agent_event.log", "MYID:9101 EVENT:session"); }))
      << rig_.Log("alertcheck.log");
  Event opened = Await(
      [](const Event& e) { return e["event"] == "registration" && e["fields"]["SESSTYPE"] == 2; },
      kHangMs);
  ASSERT_FALSE(opened.isNull());
  // The event thread's wait (3 seconds) and pause (1 second) between looks, by the agent's own
  // time stamps (whole seconds): from the queuing to the event session's registration.
  const time_t queued = FirstLogTime(rig_.Log("agent_event.log"), "MYID:9101 EVENT:session");
  const time_t registered = FirstLogTime(rig_.Log("agent_sess.log"), "SESSTYPE:2");
  ASSERT_GE(queued, 0);
  ASSERT_GE(registered, 0) << rig_.Log("agent_sess.log");
  EXPECT_LE(registered - queued, 6) << rig_.Log("agent_sess.log");
  const int first = opened["session"].asInt();
  ASSERT_FALSE(
      Await([&](const Event& e) { return e["session"] == first && e["event"] == "drain"; }, kHangMs)
          .isNull());
  auto records = Records(first);
  ASSERT_EQ(records.size(), 1u);
  ExpectEvent(records[0], 3, "6.00", "Result: 6.00 Thresh: 5.00 High", 0, "", "");
  std::vector<std::vector<int>> replies;
  for (const Event& e : seen_) {
    if (e["session"] != first || e["event"] != "reply") continue;
    replies.emplace_back();
    for (const Json::Value& code : e["codes"]) replies.back().push_back(code.asInt());
  }
  EXPECT_EQ(replies, (std::vector<std::vector<int>>{{1, 5}, {5}}));

  ASSERT_EQ(SetExtraSessions(0), 0);
  Event recovery = Await(
      [](const Event& e) { return IsEventRecord(e) && e["record"]["nRecover"] == 1; }, kHangMs);
  ASSERT_FALSE(recovery.isNull()) << rig_.Log("agent_event.log");
  ExpectEvent(recovery["record"], 0, "3.00", "clear", 1, "Result: 3.00 Thresh: 5.00 High", "3.00");

  // Every event session: exactly the two events, and never a self-diagnosis record.
  size_t alerts = 0;
  for (int session : EventSessions()) alerts += Records(session).size();
  EXPECT_EQ(alerts, 2u);
  for (const Event& e : seen_) {
    EXPECT_FALSE(e.isMember("record") && e["record"].isMember("myname")) << e.toStyledString();
  }
  EXPECT_EQ(rig_.Log("agent_event.log").find("AddSelfDiag"), std::string::npos);
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// The manager reads the first event record of a long answer and drops the link. The agent
// wrote as many records as the link buffers took before the drop: those are gone with the
// link. The write that failed, and every record after it, stay queued in order, and the next
// event session delivers them: a run of consecutive definitions up to the last one, none twice,
// nothing lost at the cap.
TEST_F(AgentAlerts, EventsTheAgentCouldNotSendComeOnTheNextEventSession) {
  // Records of about 512 bytes each, 2 MB in all. The manager's narrow link lets the agent have
  // little over 100 KB in flight to a session that reads nothing (loopback's own buffers would
  // take the whole pass), so the agent is still writing when the link drops.
  constexpr int kCount = 4000;
  Json::Value plan = ParseJson(R"([
      {"sesstype": 1, "script": [{"request": 10003}]},
      {"sesstype": 1},
      {"sesstype": 2, "script": [{"hold": "HeldPull"},
                                 {"request": 10004, "sub": 1, "reply": 1, "records": "event"},
                                 {"close": true}]},
      {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"}]}])");
  plan[2]["script"][0] = HeldPull();
  StartWithDefinitions(plan, kCount, "definition " + std::string(230, 'n') + " ",
                       {"--narrow-link"});

  auto pulled = [&](size_t n) {
    return [this, n](const Event& e) {
      const auto& sessions = EventSessions();
      return e["event"] == "reply" && e["request"] == 10004 && sessions.size() >= n &&
             e["session"] == sessions[n - 1];
    };
  };
  // The whole pass is queued before the first event session asks for it.
  AwaitQueuedBeforeThePull("MYID:" + std::to_string(kCount) + " EVENT:");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(Await(pulled(1), kHangMs).isNull()) << Summary() << rig_.ServiceLog();
  ASSERT_FALSE(Await(pulled(2), kHangMs).isNull()) << Summary();
  Pump(6000, [] { return false; });  // a third session would come within about 5 seconds
  const std::vector<int> sessions = EventSessions();
  ASSERT_EQ(sessions.size(), 2u);

  auto first = Records(sessions[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["MYID"].asInt64(), 1);
  auto again = Records(sessions[1]);
  ASSERT_FALSE(again.empty());
  const int64_t from = again.front()["MYID"].asInt64();
  EXPECT_GT(from, 1);
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i]["MYID"].asInt64(), from + static_cast<int64_t>(i));
  }
  EXPECT_EQ(again.back()["MYID"].asInt64(), kCount);
  EXPECT_FALSE(LogHas("agent_event.log", "LOSS"));
  std::cout << "[          ] written into the dropped link and lost: " << from - 2
            << ", delivered again: " << again.size() << "\n";
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// One pass raises 10001 alerts while the queue holds at most 10000: the 10001st is dropped with
// exactly one LOSS line, later passes add nothing, and the manager's pull gets the first 10000
// in order.
TEST_F(AgentAlerts, TheEventBeyondTheCapIsLostWithOneLine) {
  constexpr int kCount = 10001;
  Json::Value plan = ParseJson(R"([
      {"sesstype": 1, "script": [{"request": 10003}]},
      {"sesstype": 1},
      {"sesstype": 2, "script": [{"hold": "HeldPull"},
                                 {"request": 10004, "sub": 1, "records": "event"}]}])");
  plan[2]["script"][0] = HeldPull();
  StartWithDefinitions(plan, kCount, "d");
  AwaitQueuedBeforeThePull("LOSS MYID:");
  if (HasFatalFailure()) return;
  const int session = EventSessions().front();
  // The wait is only a bound on a hang: 10000 records sent by a sanitized agent and deciphered
  // one by one by the Python peer can take over a minute on a machine loaded with other tests.
  ASSERT_FALSE(Await(
                   [&](const Event& e) {
                     return e["event"] == "reply" && e["request"] == 10004 &&
                            e["session"] == session;
                   },
                   180000)
                   .isNull())
      << Summary();

  const auto records = Records(session);
  ASSERT_EQ(records.size(), CEventMgrCap());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i]["MYID"].asInt64(), static_cast<int64_t>(i + 1));
  }
  Pump(5000, [] { return false; });  // two more passes
  const std::string log = rig_.Log("agent_event.log");
  size_t losses = 0;
  for (size_t at = log.find("LOSS "); at != std::string::npos; at = log.find("LOSS ", at + 1)) {
    ++losses;
  }
  EXPECT_EQ(losses, 1u);
  EXPECT_NE(log.find("LOSS MYID:10001 EVENT:d10001 ID:103 TIME:"), std::string::npos);
  EXPECT_NE(log.find(" alert:1 size:10000\n"), std::string::npos);
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// The log-file watch across a restart: the first process starts at the end of the watched file
// and keeps that offset in "alert_filelog.out"; the lines written while no agent runs are read by
// the next process from there, and the matching one reaches the manager as an alert event.
TEST_F(AgentAlerts, LogFileWatchResumesAtTheSavedOffsetAfterARestart) {
  const std::string log = rig_.scratchDir() + "/watched.log";
  const std::string before = "db ERROR written before the watch\n";
  Put(log, before);
  Json::Value plan = ParseJson(R"([
      {"sesstype": 1, "script": [{"request": 10003, "list": [
        {"myid": 9105, "item": 5, "name": "db log", "severe": 2, "str2": "ERROR;;FATAL"}]}]},
      {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"}]}])");
  plan[0]["script"][0]["list"][0]["str1"] = log;
  StartManager(plan);
  StartAgent(4);

  const std::string entry = "9105 = " + log + "|" + std::to_string(before.size()) + "|\n";
  ASSERT_TRUE(Pump(kHangMs, [&] { return LogHas("alert_filelog.out", entry); }))
      << rig_.Log("watchfilelog.log");
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
  for (const Event& e : seen_) EXPECT_FALSE(IsEventRecord(e)) << e.toStyledString();

  Put(log, before + "an ordinary line\ndb FATAL while no agent ran\nanother ordinary line\n");
  ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  Event alert = Await([](const Event& e) { return IsEventRecord(e); }, kHangMs);
  ASSERT_FALSE(alert.isNull()) << rig_.Log("watchfilelog.log");
  const Json::Value& r = alert["record"];
  EXPECT_EQ(r["MYID"].asInt64(), 9105);
  EXPECT_EQ(r["ID"].asUInt(), 5u);
  EXPECT_EQ(r["alert"].asUInt(), 2u);
  EXPECT_EQ(r["nRecover"].asInt(), 0);
  EXPECT_EQ(r["szResVal"].asString(), "db FATAL while no agent ran");
  EXPECT_EQ(r["szThreshVal"].asString(), "ERROR;;FATAL");
  EXPECT_EQ(r["szSubVal"].asString(), log);
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
  const std::string size = std::to_string(Slurp(log).size());
  EXPECT_NE(rig_.Log("alert_filelog.out").find("9105 = " + log + "|" + size + "|\n"),
            std::string::npos);
}

// The agent's own key file is never watched, whatever path a definition names it by: its absolute
// path, a symbolic link to it, a path through "..". Every scan refuses it with a level-2 line and
// keeps no offset for it in "alert_filelog.out"; a line with the search text appended to the key
// file never reaches the manager, while the same text in an ordinary watched file does.
TEST_F(AgentAlerts, LogFileWatchRefusesTheAgentsKeyFile) { KeyFileIsNeverWatched(); }

// The same with VELMAR_PROGRAM_PATH given relative to the directory the agent starts in: the
// work directory it enters is still the one the key file is checked against.
TEST_F(AgentAlerts, LogFileWatchRefusesTheKeyFileUnderARelativeProgramPath) {
  rig_.SetEnv("VELMAR_PROGRAM_PATH=bin/../base");  // runs start in the scratch tree's root
  KeyFileIsNeverWatched();
}

void AgentAlerts::KeyFileIsNeverWatched() {
  const std::string key = rig_.keyFile();
  const std::string link = rig_.scratchDir() + "/key.log";
  ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
  const std::string work = rig_.work();
  const std::string dotted =
      work + "/../" + fs::path(work).filename().string() + "/" + fs::path(key).filename().string();
  const std::string control = rig_.scratchDir() + "/watched.log";
  Put(control, "start\n");
  const std::vector<std::pair<int, std::string>> keyPaths{
      {9301, key}, {9302, link}, {9303, dotted}};

  Json::Value plan = ParseJson(R"([
      {"sesstype": 1, "script": [{"request": 10003, "list": []}]},
      {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"}]}])");
  auto define = [&](int myid, const std::string& path) {
    Json::Value d;
    d["myid"] = myid;
    d["item"] = 5;
    d["name"] = "watch " + std::to_string(myid);
    d["severe"] = 2;
    d["str1"] = path;
    d["str2"] = "PANIC";
    plan[0]["script"][0]["list"].append(d);
  };
  for (const auto& [myid, path] : keyPaths) define(myid, path);
  define(9304, control);  // scanned last in every pass
  StartManager(plan);
  StartAgent(4);

  auto refusedWithoutState = [&] {
    for (const auto& [myid, path] : keyPaths) {
      EXPECT_TRUE(
          LogHas("watchfilelog.log", "|E| WATCH WATCH:LOG:FAIL:FILE:KEYFILE:" + path + "\n"))
          << path << "\n"
          << rig_.Log("watchfilelog.log");
      EXPECT_FALSE(LogHas("alert_filelog.out", std::to_string(myid) + " = "))
          << rig_.Log("alert_filelog.out");
    }
  };
  ASSERT_TRUE(Pump(kHangMs, [&] {
    return LogHas("alert_filelog.out", "9304 = " + control + "|6|");
  })) << rig_.Log("watchfilelog.log");
  refusedWithoutState();

  const std::string secretLine = "# PANIC: this line of the key file must stay on this host";
  std::ofstream(key, std::ios::binary | std::ios::app) << secretLine << "\n";
  std::ofstream(control, std::ios::binary | std::ios::app) << "PANIC in the watched file\n";
  Event alert = Await([](const Event& e) { return IsEventRecord(e); }, kHangMs);
  ASSERT_FALSE(alert.isNull()) << rig_.Log("watchfilelog.log");
  EXPECT_EQ(alert["record"]["MYID"].asInt64(), 9304);
  EXPECT_EQ(alert["record"]["szResVal"].asString(), "PANIC in the watched file");
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();

  refusedWithoutState();
  for (const Event& e : seen_) {
    if (IsEventRecord(e)) {
      EXPECT_EQ(e["record"]["MYID"].asInt64(), 9304) << JsonText(e);
    }
    EXPECT_EQ(JsonText(e).find("this line of the key file"), std::string::npos) << JsonText(e);
  }
}

// A user query end to end: the manager sends a response-time definition (item 7, at 500 ms or
// more, every second) whose query takes 0.6 seconds; the agent's query thread runs it on its
// own connection, the alert comes on an event session and the response time on a later monitor
// session's request 10007.
TEST_F(AgentAlerts, UserQueryResponseTimeRaisesAndReachesTheManager) {
  const std::string plan =
      R"json([{"sesstype": 1, "script": [{"request": 10003, "list": [
                {"myid": 9201, "item": 7, "name": "slow query", "severe": 2, "thr": 500.0,
                 "compare": 0, "cycle": 0, "str1": "SELECT 1 FROM pg_sleep(0.6)"}]}]},
              {"sesstype": 1, "script": [{"request": 10007, "records": "query"}]},
              {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"}]}])json";
  StartManager(ParseJson(plan));
  StartAgent(4);
  const auto isQuery = [](const Event& e) {
    return e.isMember("record") && e["record"]["alertid"] == 9201;
  };
  const auto isAlert = [](const Event& e) {
    return IsEventRecord(e) && e["record"]["MYID"] == 9201;
  };
  const auto seen = [this](const std::function<bool(const Event&)>& match) {
    for (const Event& e : seen_) {
      if (match(e)) return true;
    }
    return false;
  };
  ASSERT_TRUE(Pump(90000, [&] { return seen(isQuery) && seen(isAlert); }))
      << Summary() << rig_.Log("alertquerycheck.log");
  for (const Event& e : seen_) {
    if (isQuery(e)) {
      EXPECT_TRUE(e["problems"].empty());
      EXPECT_GE(e["record"]["value"].asDouble(), 600.0);
    }
    if (isAlert(e)) {
      EXPECT_EQ(e["record"]["ID"].asUInt(), 7u);
      EXPECT_EQ(e["record"]["nRecover"].asInt(), 0);
      EXPECT_GE(e["record"]["fResVal"].asDouble(), 600.0);
    }
  }
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

}  // namespace
