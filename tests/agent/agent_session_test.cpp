// The real velmar-agent's monitor sessions against the manager peer: at most 10 at once while the
// manager leaves them hanging (after the login, or silent from the first byte), the
// first-configuration flag in the registrations and the first collection pass after it, and a
// stop that ends an idle monitor session at once.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agentrig.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;
using testutil::PeerProcess;

class AgentSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    ASSERT_GT(rig_.hostPort(), 0);
  }

  // Starts "peer.py manager" with a session plan (one JSON object per session, the last for
  // every later one); its port, or -1.
  int StartManager(const std::string& plan, const std::vector<std::string>& extra = {}) {
    const std::string planFile = rig_.scratchDir() + "/plan.json";
    Put(planFile, plan);
    std::vector<std::string> args{"manager", "--keyfile",        rig_.keyFile(), "--plan",
                                  planFile,  "--accept-timeout", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!manager_.Start(args)) return -1;
    return manager_.ReadPort();
  }

  // Command mode (no database), the peer as the first and only manager.
  void StartAgent(int managerPort) {
    rig_.WriteSettings({{"HOSTPORT", std::to_string(rig_.hostPort())},
                        {"COLLECT_TYPE", "1"},
                        {"MANAGERIP1", "127.0.0.1"},
                        {"MANAGERPORT1", std::to_string(managerPort)}});
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
  }

  AgentRig rig_;
  PeerProcess manager_;
};

// The monitor sessions the agent holds open to the manager, sampled every 20 ms while waiting
// for a condition on their number; the most seen at once go to *most.
bool SampleSessionsUntil(pid_t worker, int port, std::vector<std::string>* most, int millis,
                         const std::function<bool(int)>& done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    std::vector<std::string> open = ConnectionsTo(worker, port);
    const int count = static_cast<int>(open.size());
    if (open.size() > most->size()) *most = std::move(open);
    if (done(count)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Lines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the agent holds 10 sessions to port, then watches three more loops of the
// starter, counted in its log: no sample may ever show more than 10, and the starter logs that
// it ran with 10.
void ExpectTenAtMost(const AgentRig& rig, int port, std::vector<std::string>* most) {
  const pid_t worker = rig.worker();
  EXPECT_TRUE(SampleSessionsUntil(worker, port, most, kHangMs, [](int n) { return n == 10; }))
      << Lines(*most) << rig.Log("agent_webth.log");
  const std::string kLoop = "WEB:RUN:START:";
  const size_t loops = CountOf(rig.Log("agent_webth.log"), kLoop);
  EXPECT_TRUE(SampleSessionsUntil(worker, port, most, kHangMs, [&](int) {
    const std::string web = rig.Log("agent_webth.log");
    return CountOf(web, kLoop) >= loops + 3 && web.find(kLoop + "(10-10)") != std::string::npos;
  })) << rig.Log("agent_webth.log");
  EXPECT_LE(most->size(), 10u) << Lines(*most);
  const std::string web = rig.Log("agent_webth.log");
  EXPECT_EQ(web.find(kLoop + "(11-10)"), std::string::npos) << web;
}

// The first session sets a cycle of 1 second; every later one is accepted and then left without
// a request, so that it hangs until the agent's receive time-out (30 seconds). Sessions start
// about every 2 seconds: 10 hang at once, no eleventh starts, and when the oldest times out the
// next loop starts another. The count is taken on the agent's side (its descriptors), so no
// lag of the peer can blur it.
TEST_F(AgentSessions, AtMostTenMonitorSessionsHangAtOnce) {
  const int port = StartManager(
      R"([{"cycle": 1, "end": "5"}, {"cycle": 1, "end": "wait", "wait_timeout": 120}])",
      {"--count", "0"});
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgent(port));
  const pid_t worker = rig_.worker();

  // The peer's output is read on a thread of its own, so that its pipe never fills; it counts
  // the registrations, and those of another session type than monitor (1).
  std::atomic<bool> reading{true};
  std::atomic<int> registrations{0};
  std::atomic<int> otherTypes{0};
  std::thread reader([&] {
    std::string line;
    while (reading) {
      if (!manager_.ReadLine(&line, 200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      Json::Value event;
      std::istringstream in(line);
      if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr) ||
          event.get("event", "").asString() != "registration") {
        continue;
      }
      ++registrations;
      if (event["fields"]["SESSTYPE"].asInt() != 1) ++otherTypes;
    }
  });

  std::vector<std::string> most;
  ExpectTenAtMost(rig_, port, &most);
  EXPECT_TRUE(SampleSessionsUntil(worker, port, &most, kHangMs, [](int n) { return n < 10; }))
      << "no session ever timed out";
  EXPECT_TRUE(SampleSessionsUntil(worker, port, &most, kHangMs, [](int n) { return n == 10; }))
      << "no session started after one had ended";
  EXPECT_LE(most.size(), 10u) << Lines(most);

  // The stop ends all of them without waiting for their time-out: the youngest started a loop
  // of the starter (a few seconds) before the stop, so its time-out lies at least 25 seconds
  // after the stop.
  const auto stopping = Clock::now();
  ASSERT_TRUE(rig_.Terminate());
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(worker, port).empty(); }, kHangMs));
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(20))
      << Lines(ConnectionsTo(worker, port));
  EXPECT_EQ(rig_.WaitWatchdog(kHangMs), 0) << rig_.ServiceLog();

  // The peer saw the first session and the 10 hanging ones at least (it may print the last
  // registrations after the agent has ended), every one a monitor session.
  EXPECT_TRUE(WaitUntil([&] { return registrations >= 11; }, kHangMs)) << registrations;
  reading = false;
  reader.join();
  EXPECT_EQ(otherTypes, 0);
}

// A manager that accepts connections and never sends a byte: the first session, at the peer,
// sets a cycle of 1 second and moves MANAGERPORT1 (configuration 10002, id 2) to a silent
// listener; every later session waits there for the handshake's answer. At most 10 wait at once.
TEST_F(AgentSessions, AtMostTenMonitorSessionsWaitForASilentManager) {
  std::optional<PeerProcess> silent(std::in_place);
  ASSERT_TRUE(silent->Start({"manager", "--keyfile", rig_.keyFile(), "--silent", "--count", "0",
                             "--accept-timeout", "120"}));
  const int silentPort = silent->ReadPort();
  ASSERT_GT(silentPort, 0);
  const std::string move = R"([{"cycle": 1, "end": "5", "script": [{"request": 10002, "then": [
      {"code": 1, "fields": [["int32", 2], ["string", "MANAGERPORT1"], ["string", ")" +
                           std::to_string(silentPort) + R"("]]}, {"code": 5}]}]}])";
  const int port = StartManager(move, {"--count", "1"});
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgent(port));
  EXPECT_EQ(manager_.Finish(kHangMs), 0);

  std::vector<std::string> most;
  ExpectTenAtMost(rig_, silentPort, &most);
  EXPECT_EQ(ConnectionsTo(rig_.worker(), port).size(), 0u);

  // Once the silent manager is gone, every waiting session fails at once (the youngest would
  // otherwise wait out most of its 30-second time-out), and the stop finds none.
  silent.reset();
  const auto gone = Clock::now();
  const pid_t worker = rig_.worker();
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(worker, silentPort).empty(); }, kHangMs));
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(20))
      << Lines(ConnectionsTo(worker, silentPort));
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();

  // The moved port was saved.
  Json::Value saved;
  std::istringstream in(rig_.SettingsText());
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &saved, nullptr));
  EXPECT_EQ(saved["MANAGERPORT1"]["value"].asString(), std::to_string(silentPort));
}

// The first-configuration flag travels in every registration until a session that logged in
// (reply 1) has ended its request loop, and only then does the collector run its first pass.
// The first session is accepted and kept in its loop (with keep-alive requests) until two more
// sessions have registered; those and the ones that follow are refused, and a refusal must not
// clear the flag; later sessions are accepted and ended at once.
TEST_F(AgentSessions, FirstConfigurationFlagUntilALoggedInSessionHasEnded) {
  // The peer's clock starts after this moment, so this plus a peer time is a lower bound of
  // that event's wall-clock time.
  const time_t peerStarted = time(nullptr);
  const std::string release = rig_.scratchDir() + "/release-first";
  const int port = StartManager(
      R"([{"cycle": 1, "script": [{"hold_until_file": ")" + release + R"(", "limit": 600}]},
          {"login_code": 2}, {"login_code": 2}, {"login_code": 2},
          {"login_code": 2}, {"login_code": 2}, {"login_code": 2},
          {"cycle": 1, "end": "5"}])",
      {"--count", "0"});
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgent(port));

  // The time (peer clock) at which the first session's end reached the wire, and the CONF
  // values of the registrations in session order. The first session is let go once two more
  // registrations have come.
  double firstEnd = -1;
  std::map<int, std::pair<double, int>> conf;  // session: (time, CONF)
  std::vector<Json::Value> events;
  const bool seen = ReadEventsUntil(
      manager_, events,
      [&](const std::vector<Json::Value>& all) {
        if (all.empty()) return false;
        const Json::Value& e = all.back();
        const std::string kind = e.get("event", "").asString();
        const int session = e.get("session", 0).asInt();
        if (kind == "registration") {
          conf[session] = {e["t"].asDouble(), e["fields"]["CONF"].asInt()};
          if (conf.size() == 3) Put(release, "");
        } else if (kind == "sent" && session == 1 && e["code"].asInt() == 5) {
          firstEnd = e["t"].asDouble();
        }
        int cleared = 0;
        for (const auto& [n, value] : conf) cleared += value.second == 0 ? 1 : 0;
        return firstEnd >= 0 && cleared >= 2;
      },
      kHangMs);
  ASSERT_TRUE(seen) << rig_.Log("agent_webth.log");

  ASSERT_EQ(conf.count(1), 1u);
  EXPECT_EQ(conf[1].second, 1);
  int askedWhileFirstServed = 0;
  bool cleared = false;
  for (const auto& [session, value] : conf) {
    const auto [t, flag] = value;
    SCOPED_TRACE("session " + std::to_string(session));
    if (t < firstEnd) {
      EXPECT_EQ(flag, 1) << "registration at " << t << " s, first session ended at " << firstEnd;
      askedWhileFirstServed += session != 1 ? 1 : 0;
    }
    if (flag == 0) {
      EXPECT_GT(t, firstEnd);
      cleared = true;
    } else {
      EXPECT_FALSE(cleared) << "the flag came back";
    }
  }
  EXPECT_GE(askedWhileFirstServed, 2) << rig_.Log("agent_webth.log");

  // The first collection pass comes after the first session's end was sent.
  time_t firstPass = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        firstPass = FirstLogTime(rig_.Log("agent_monitor.log"), "COLLCT:");
        return firstPass >= 0;
      },
      kHangMs))
      << rig_.Log("agent_monitor.log");
  EXPECT_GE(firstPass, peerStarted + static_cast<time_t>(firstEnd))
      << rig_.Log("agent_monitor.log");
  EXPECT_EQ(rig_.Stop(), 0) << rig_.ServiceLog();
}

// SIGTERM through the -stop option while a monitor session sits idle in its request loop (the
// manager would wait a minute): the session ends at once, before the agent's 30-second receive
// time-out, and the worker and the watchdog exit 0. That time-out starts once the agent has the
// login reply, which the manager sends after the registration: a close within 30 seconds of the
// registration (by the manager's clock) is the stop's.
TEST_F(AgentSessions, StopEndsAnIdleMonitorSessionAtOnce) {
  const int port = StartManager(R"([{"end": "wait", "wait_timeout": 60}])", {"--count", "1"});
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgent(port));
  const Json::Value registration = ReadEvent(manager_, "registration");
  Json::Value ack = ReadEvent(manager_, "login_ack");
  ASSERT_TRUE(ack.get("ok", false).asBool()) << ack.toStyledString();

  const Result stop = rig_.Command({"-stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.err.find("is stopped"), std::string::npos) << stop.err;
  Json::Value drain = ReadEvent(manager_, "drain");
  EXPECT_TRUE(drain.get("closed", false).asBool()) << drain.toStyledString();
  EXPECT_EQ(drain.get("received", "?").asString(), "") << "the agent sent more after the login";
  EXPECT_LT(drain["t"].asDouble() - registration["t"].asDouble(), 30.0)
      << drain.toStyledString() << registration.toStyledString();
  EXPECT_EQ(rig_.WaitWatchdog(kHangMs), 0) << rig_.ServiceLog();

  const std::string log = rig_.ServiceLog();
  EXPECT_NE(log.find("Agent stops: signal 15"), std::string::npos) << log;
  EXPECT_EQ(log.find("still open"), std::string::npos) << log;
}

}  // namespace
