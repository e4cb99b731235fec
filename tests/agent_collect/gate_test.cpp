// The first-configuration gate of the real agent: until a monitor session that asked for the
// first configuration has logged in and ended, no collection pass runs: in command mode isql
// runs no collection file (the isql stand-in records every run), in database mode no ODBC
// statement runs (the driver manager's own trace records every call). Refused logins leave the
// gate closed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

class FirstConfGate : public CollectAgent, public ::testing::WithParamInterface<int> {
 protected:
  // What the database side has seen of the agent so far: the isql runs it recorded, or the
  // ODBC calls of the driver manager's trace that prepare or run a statement.
  std::string DatabaseActivity() const {
    std::string calls;
    if (GetParam() == kCommandMode) {
      // The file each run was given (the arguments also hold the password); the database watch,
      // which is no collection pass, runs a check file of its own.
      std::istringstream runs(Slurp(record_));
      for (std::string line; std::getline(runs, line);) {
        Json::Value run;
        std::istringstream in(line);
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &run, nullptr)) continue;
        const Json::Value& argv = run["argv"];
        for (Json::ArrayIndex i = 0; i + 1 < argv.size(); ++i) {
          const std::string file = argv[i + 1].asString();
          if (argv[i].asString() == "-f" && !file.ends_with("/velmar_dbchk.sql")) {
            calls += "isql -f " + file + "\n";
          }
        }
      }
      return calls;
    }
    std::istringstream trace(Slurp(trace_));
    for (std::string line; std::getline(trace, line);) {
      if (line.find("SQLPrepare") != std::string::npos ||
          line.find("SQLExecDirect") != std::string::npos ||
          line.find("SQLExecute") != std::string::npos) {
        calls += line + "\n";
      }
    }
    return calls;
  }

  // The stand-in's odbcinst.ini with the driver manager's trace on, in a directory of its own.
  std::string TracingSysIni() const {
    const std::string dir = tmp_ + "/odbc";
    fs::create_directories(dir);
    const std::string drivers = Slurp(std::string(getenv("ODBCSYSINI")) + "/odbcinst.ini");
    Put(dir + "/odbcinst.ini", "[ODBC]\nTrace = Yes\nTraceFile = " + trace_ + "\n\n" + drivers,
        0644);
    return dir;
  }

  std::string record_;
  std::string trace_;
};

TEST_P(FirstConfGate, NoPassBeforeTheFirstConfigurationSessionHasEnded) {
  record_ = tmp_ + "/isql.jsonl";
  trace_ = tmp_ + "/odbc.trace";
  // Session 1 is accepted and stays open: it waits, fetches both monitors, and then holds the
  // session (with a request every 10 seconds, below the agent's receive time-out) until the
  // test has looked; one more request follows before its end. Every later session is refused;
  // refused sessions begin and end while session 1 is open, and leave the gate closed.
  const std::string release = tmp_ + "/release";
  const std::string plan = tmp_ + "/plan.json";
  const std::string script = R"([{"sleep": 6},
      {"request": 10005, "sub": 17001},
      {"request": 10005, "sub": 17003},
      {"hold_until_file": ")" +
                             release + R"("},
      {"request": 10005, "sub": 17001}])";
  Put(plan, R"([{"login_code": 1, "script": )" + script + R"(}, {"login_code": 2}])");
  StartManager({"--plan", plan, "--wait-timeout", "30"});
  std::vector<std::string> env{"VELMAR_ISQL_RECORD=" + record_};
  if (GetParam() == kDbMode) env.push_back("ODBCSYSINI=" + TracingSysIni());
  StartAgent(GetParam(), {{"LOG_LEVEL", "6"}}, env);
  EventStream& events = *managerEvents_;

  const auto replyOf = [](int session, int sub) {
    return [session, sub](const Json::Value& e) {
      return e["event"].asString() == "reply" && e["session"].asInt() == session &&
             e["sub"].asInt() == sub;
    };
  };
  // A refused session has ended (the agent closed it)...
  ASSERT_GE(events.WaitFor(
                [](const Json::Value& e) {
                  return e["event"].asString() == "drain" && e["session"].asInt() >= 2 &&
                         e["closed"].asBool();
                },
                90000),
            0);
  // ... and session 1 has fetched.
  const int inside = events.WaitFor(replyOf(1, 17003), 90000);
  ASSERT_GE(inside, 0) << "session 1 never fetched";
  // The collector thread starts after the session thread and says so while it waits at the
  // gate; session 1 is held open until the release file exists.
  ASSERT_TRUE(rig_.WaitLog("agent_monitor.log", "WebConfig check.... config:1  sleep 1\n"))
      << rig_.Log("agent_monitor.log");
  // The manager has seen no end of session 1 yet.
  const std::string before = DatabaseActivity();
  const std::string monitorLog = rig_.Log("agent_monitor.log");
  events.Pump();
  EXPECT_LT(events.WaitFor(
                [](const Json::Value& e) {
                  const std::string kind = e["event"].asString();
                  return e["session"].asInt() == 1 && (kind == "closed" || kind == "error");
                },
                0),
            0)
      << "session 1 ended before the test looked";

  EXPECT_EQ(before, "") << "the database was used before the first configuration";
  EXPECT_EQ(monitorLog.find("COLLCT:"), std::string::npos) << monitorLog;
  std::vector<std::vector<int>> session1;
  for (const Json::Value& e : events.events()) {
    if (e["event"].asString() == "reply" && e["session"].asInt() == 1) {
      session1.emplace_back();
      for (const Json::Value& c : e["codes"]) session1.back().push_back(c.asInt());
    }
  }
  // Nothing collected yet: the history and the session snapshot are empty.
  ASSERT_GE(session1.size(), 2u);
  EXPECT_EQ(session1[0], std::vector<int>{5});
  EXPECT_EQ(session1[1], std::vector<int>{5});

  // Once session 1 has ended, collection starts.
  Put(release, "");
  ASSERT_TRUE(WaitPasses(1)) << rig_.Log("agent_monitor.log");
  EXPECT_NE(DatabaseActivity(), "");

  // Every session that began before the end of session 1 asked for the first configuration; a
  // later one no longer asks.
  ASSERT_GE(events.WaitFor(
                [](const Json::Value& e) {
                  return e["event"].asString() == "registration" && e["fields"]["CONF"] == 0;
                },
                90000),
            0);
  for (const Json::Value& e : events.events()) {
    if (e["event"].asString() != "registration") continue;
    EXPECT_EQ(e["session"].asInt(), 1);  // the first one
    EXPECT_EQ(e["fields"]["CONF"].asInt(), 1);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstConfGate, ::testing::Values(kDbMode, kCommandMode), ModeName);

}  // namespace
}  // namespace collecttest
