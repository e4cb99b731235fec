// The database and service-port watch end to end: the real velmar-agent, the manager peer sending
// item-3 and item-4 definitions (and the self-diagnosis items) and pulling the alert, recovery
// and self-diagnosis events on the event sessions the agent opens. Ports are real listeners of
// the test; the database is the stand-in reached through a forwarder the test cuts and restores.
//
// The watch starts checking 30 seconds after the agent's start, and a port that never answers
// costs three 15-second connect tries: these tests take a minute or two each.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/forwarder.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "testutil/silentport.h"

namespace {

using namespace agenttest;
using testutil::Fd;
using testutil::PeerProcess;
using Event = Json::Value;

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

// A listener on 127.0.0.1:port (0: one the kernel picks); the port goes to *port.
Fd ListenOn(int* port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*port));
  socklen_t len = sizeof a;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s.get(), 64) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fd();
  }
  *port = ntohs(a.sin_port);
  return s;
}

// True when the process is gone or only a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool IsAlertRecord(const Event& e) { return e.isMember("record") && e["record"].isMember("MYID"); }
bool IsSelfDiagRecord(const Event& e) {
  return e.isMember("record") && e["record"].isMember("myname");
}

class AgentWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.ok());
    ASSERT_GT(rig_.hostPort(), 0);
    rig_.SetEnv(std::string("ODBCSYSINI=") + getenv("ODBCSYSINI"));
    rig_.SetEnv(std::string("ODBCINI=") + getenv("ODBCINI"));
  }
  void TearDown() override { rig_.Kill(); }

  // The stand-in reached through a forwarder: the agent's data source (DB mode) and its isql
  // (command mode) both go through it.
  void UseForwarder() {
    road_ = std::make_unique<testutil::Forwarder>(atoi(getenv("VELMAR_STANDIN_PGPORT")));
    ASSERT_TRUE(road_->ok());
    const std::string port = std::to_string(road_->port());
    const std::string ini = std::regex_replace(
        Slurp(getenv("ODBCINI")), std::regex("\nPort=[0-9]+\n"), "\nPort=" + port + "\n");
    ASSERT_TRUE(dir_.WriteFile("odbc.ini", ini));
    rig_.SetEnv("ODBCINI=" + (dir_ / "odbc.ini"));
    rig_.SetEnv("VELMAR_STANDIN_PGPORT=" + port);
  }

  // The manager: the first monitor session sends the definitions (and self-diagnosis items),
  // every event session pulls alert and self-diagnosis events.
  void StartManager(const Json::Value& definitions, const Json::Value& selfItems, int self) {
    Json::Value plan = ParseJson(R"([
        {"sesstype": 1, "script": [{"request": 10003}, {"request": 10030}]},
        {"sesstype": 1},
        {"sesstype": 2, "script": [{"request": 10004, "sub": 1, "records": "event"},
                                   {"request": 10004, "sub": 10, "records": "selfdiag"}]}])");
    plan[0]["script"][0]["list"] = definitions;
    plan[0]["script"][1]["list"] = selfItems;
    ASSERT_TRUE(dir_.WriteFile("plan.json", JsonText(plan)));
    std::vector<std::string> args = rig_.PeerManagerArgs(240);
    args.insert(args.end(), {"--cycle", "5", "--mgr-version", "7.0", "--self", std::to_string(self),
                             "--timeout", "30", "--plan", dir_ / "plan.json"});
    ASSERT_TRUE(manager_.Start(args));
    managerPort_ = manager_.ReadPort();
    ASSERT_GT(managerPort_, 0);
  }

  // mode 0: DB mode, 1: command mode (the stand-in's isql first on PATH).
  void StartAgent(int mode, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> settings{{"HOSTPORT", std::to_string(rig_.hostPort())},
                                                {"AGENT_CPU_LIMIT", "1000"},
                                                {"COLLECT_TYPE", std::to_string(mode)},
                                                {"DBHOST", getenv("VELMAR_STANDIN_DSN")},
                                                {"DBUSER", getenv("VELMAR_STANDIN_USER")},
                                                {"DBPASS", getenv("VELMAR_STANDIN_PASSWORD")},
                                                {"DBPASS_TYPE", "1"},
                                                {"DBTNS", "watchdb"},
                                                {"LOCALE", "EN"},
                                                {"LOG_LEVEL", "4"},
                                                {"MANAGERIP1", "127.0.0.1"},
                                                {"MANAGERPORT1", std::to_string(managerPort_)}};
    for (const auto& [name, value] : extra) settings[name] = value;
    if (mode == 1) {
      const char* isqlDir = getenv("VELMAR_STANDIN_ISQL_DIR");
      rig_.SetEnv("PATH=" + std::string(isqlDir != nullptr ? isqlDir : "") + ":/usr/bin:/bin");
    }
    rig_.WriteSettings(settings);
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  }

  // Reads the manager's events until done() holds; false after millis.
  bool Pump(int millis, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::string line;
      if (manager_.ReadLine(&line, 100)) seen_.push_back(ParseJson(line));
    }
    return true;
  }

  // The first record seen (from the start) that matches and was not taken before; null after
  // millis.
  Json::Value AwaitRecord(const std::function<bool(const Event&)>& match, int millis) {
    Json::Value found;
    Pump(millis, [&] {
      for (size_t i = 0; i < seen_.size() && found.isNull(); ++i) {
        if (taken_.count(i) == 0 && match(seen_[i])) {
          taken_.insert(i);
          found = seen_[i]["record"];
        }
      }
      return !found.isNull();
    });
    return found;
  }

  Json::Value AwaitAlert(int64_t myid, int recover, int millis) {
    return AwaitRecord(
        [&](const Event& e) {
          return IsAlertRecord(e) && e["record"]["MYID"].asInt64() == myid &&
                 e["record"]["nRecover"].asInt() == recover;
        },
        millis);
  }

  // Alert records of a definition seen so far.
  size_t AlertCount(int64_t myid) const {
    size_t n = 0;
    for (const Event& e : seen_) n += IsAlertRecord(e) && e["record"]["MYID"] == myid ? 1 : 0;
    return n;
  }

  bool LogHas(const std::string& file, const std::string& text) const {
    return rig_.Log(file).find(text) != std::string::npos;
  }

  static Json::Value Definition(int64_t myid, int item, float port) {
    Json::Value d;
    d["myid"] = static_cast<Json::Int64>(myid);
    d["item"] = item;
    d["name"] = "watch " + std::to_string(myid);
    d["severe"] = 3;
    d["thr"] = 1.0;
    d["compare"] = 0;
    d["num1"] = port;
    return d;
  }

  ScratchDir dir_;
  AgentRig rig_;
  PeerProcess manager_;
  int managerPort_ = -1;
  std::unique_ptr<testutil::Forwarder> road_;
  std::vector<Event> seen_;
  std::set<size_t> taken_;
};

// A port that answers raises nothing; a refused port and a port that never answers raise an
// alert once their tries have failed; then the first stops answering and the other two answer:
// one alert and two recoveries.
TEST_F(AgentWatch, PortsRaiseAndRecoverOnEventSessions) {
  int upPort = 0;
  Fd up = ListenOn(&upPort);
  ASSERT_GE(up.get(), 0);
  int refusedPort = 0;
  { Fd gone = ListenOn(&refusedPort); }
  testutil::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  if (!silent.Silent()) GTEST_SKIP() << "the kernel answers despite the full backlog";

  Json::Value defs(Json::arrayValue);
  defs.append(Definition(401, 4, static_cast<float>(upPort)));
  defs.append(Definition(402, 4, static_cast<float>(refusedPort)));
  defs.append(Definition(403, 4, static_cast<float>(silent.port())));
  StartManager(defs, Json::Value(Json::arrayValue), 0);
  StartAgent(0, {{"CYCLE_WATCH", "1"}, {"CYCLE_DBCHECK", "3600"}});

  // The waits only catch a hang: the watch's first check comes 30 seconds after its start, and a
  // silent port holds a check up to its connect time-out, longer on a loaded machine.
  constexpr int kPortHangMs = 2 * kHangMs;
  Json::Value refused = AwaitAlert(402, 0, kPortHangMs);
  ASSERT_FALSE(refused.isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(refused["ID"].asUInt(), 4u);
  EXPECT_EQ(refused["fThrVal"].asDouble(), static_cast<double>(refusedPort));
  ASSERT_FALSE(AwaitAlert(403, 0, kPortHangMs).isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(AlertCount(401), 0u);
  EXPECT_TRUE(
      LogHas("agent_watch.log", "WATCH:SVC:DOWN:" + std::string(getenv("VELMAR_STANDIN_DSN")) +
                                    ":" + std::to_string(silent.port())));

  up.Reset();
  Fd back = ListenOn(&refusedPort);
  ASSERT_GE(back.get(), 0);
  silent.Answer();
  EXPECT_FALSE(AwaitAlert(402, 1, kPortHangMs).isNull()) << rig_.Log("agent_watch.log");
  EXPECT_FALSE(AwaitAlert(403, 1, kPortHangMs).isNull()) << rig_.Log("agent_watch.log");
  EXPECT_FALSE(AwaitAlert(401, 0, kPortHangMs).isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// The database cut on the road to it: one item-3 alert; restored: one recovery. In both modes.
class AgentWatchDb : public AgentWatch, public ::testing::WithParamInterface<int> {};

TEST_P(AgentWatchDb, CutRaisesRestoreRecovers) {
  UseForwarder();
  if (HasFatalFailure()) return;
  Json::Value defs(Json::arrayValue);
  defs.append(Definition(301, 3, 0.0f));
  StartManager(defs, Json::Value(Json::arrayValue), 0);
  StartAgent(GetParam(), {{"CYCLE_WATCH", "3600"}, {"CYCLE_DBCHECK", "1"}});
  ASSERT_TRUE(Pump(kHangMs, [&] { return LogHas("agent_watch.log", "IsDBMSDown res:1"); }))
      << rig_.Log("agent_watch.log") << rig_.ServiceLog();
  EXPECT_EQ(AlertCount(301), 0u);

  road_->Cut();
  Json::Value alert = AwaitAlert(301, 0, kHangMs);
  ASSERT_FALSE(alert.isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(alert["ID"].asUInt(), 3u);
  EXPECT_EQ(alert["EVENT"].asString(), "watch 301");

  ASSERT_TRUE(road_->Restore());
  ASSERT_FALSE(AwaitAlert(301, 1, kHangMs).isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(AlertCount(301), 2u);
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentWatchDb, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "DbMode" : "CommandMode";
                         });

// No item-3 definition and the manager's self-diagnosis switch on: the database check feeds
// the self-diagnosis item of mytype 3, one event when the alarm starts and one when it ends.
TEST_F(AgentWatch, SelfDiagnosisWithoutDefinition) {
  UseForwarder();
  if (HasFatalFailure()) return;
  Json::Value items = ParseJson(R"([{"myname": "database", "myact": 1, "mytype": 3,
                                     "mytypeid": 43, "severe": 2, "thresh": 0,
                                     "alertitem": 3}])");
  StartManager(Json::Value(Json::arrayValue), items, 1);
  StartAgent(0, {{"CYCLE_WATCH", "3600"}, {"CYCLE_DBCHECK", "1"}});
  ASSERT_TRUE(Pump(kHangMs, [&] { return LogHas("agent_watch.log", "IsDBMSDown res:1"); }))
      << rig_.Log("agent_watch.log") << rig_.ServiceLog();

  road_->Cut();
  const auto selfRecord = [](int nin) {
    return [nin](const Event& e) {
      return IsSelfDiagRecord(e) && e["record"]["mytype"] == 3 && e["record"]["nin"] == nin;
    };
  };
  Json::Value start = AwaitRecord(selfRecord(1), kHangMs);
  ASSERT_FALSE(start.isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(start["status"].asInt(), 2);
  EXPECT_EQ(start["szStr2"].asString(), "watchdb");
  EXPECT_EQ(start["myname"].asString(), "database");

  ASSERT_TRUE(road_->Restore());
  Json::Value end = AwaitRecord(selfRecord(0), kHangMs);
  ASSERT_FALSE(end.isNull()) << rig_.Log("agent_watch.log");
  EXPECT_EQ(end["status"].asInt(), 0);
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// A stop (SIGTERM to the worker) while the watch waits on a port that never answers (a
// 15-second connect try, then pauses): the connect is given up before its time-out could have
// ended it, and the agent ends without reporting the port down. The connect began after the
// last moment the worker was seen without it, so a connect that ran into its time-out would
// still be open 15 seconds after that moment.
TEST_F(AgentWatch, StopWhileAPortCheckWaits) {
  constexpr auto kConnectTimeout = std::chrono::seconds(15);  // the watch's connect try
  testutil::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  if (!silent.Silent()) GTEST_SKIP() << "the kernel answers despite the full backlog";
  Json::Value defs(Json::arrayValue);
  defs.append(Definition(501, 4, static_cast<float>(silent.port())));
  StartManager(defs, Json::Value(Json::arrayValue), 0);
  StartAgent(0, {{"CYCLE_WATCH", "1"}, {"CYCLE_DBCHECK", "3600"}});
  const pid_t worker = rig_.worker();
  auto notYet = Clock::now();
  ASSERT_TRUE(Pump(kHangMs, [&] {
    const auto now = Clock::now();
    if (!ConnectionsTo(worker, silent.port()).empty()) return true;
    notYet = now;
    return false;
  })) << rig_.ServiceLog();

  ASSERT_EQ(kill(worker, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return Ended(worker) || ConnectionsTo(worker, silent.port()).empty(); }, kHangMs));
  EXPECT_LT(Clock::now() - notYet, kConnectTimeout) << rig_.Log("agent_watch.log");
  ASSERT_EQ(rig_.WaitWatchdog(kHangMs), 0) << rig_.ServiceLog();
  EXPECT_TRUE(Ended(worker));
  const std::string log = rig_.Log("agent_watch.log");
  EXPECT_NE(log.find("WATCHMGR:THREAD:CLOSE"), std::string::npos) << log;
  EXPECT_EQ(log.find("WATCH:SVC:DOWN"), std::string::npos) << log;
  EXPECT_EQ(AlertCount(501), 0u);
}

}  // namespace
