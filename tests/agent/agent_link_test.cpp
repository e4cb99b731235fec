// The real velmar-agent with the manager peer as its managers: registration and login, the DBID
// the manager assigns kept across a restart, failover to the second manager, the authentication
// of managers that connect, the request loop, and the UDP probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <json/json.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"
#include "testutil/peerproc.h"

namespace {

using namespace agenttest;
using testutil::PeerProcess;

class AgentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "the manager peer needs python3-cryptography";
    ASSERT_GT(rig_.hostPort(), 0);
  }

  // Command mode (no database), the given managers and extra settings.
  void Configure(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> settings{{"HOSTPORT", std::to_string(rig_.hostPort())},
                                                {"COLLECT_TYPE", "1"}};
    for (const auto& [name, value] : extra) settings[name] = value;
    rig_.WriteSettings(settings);
  }

  void StartAgent() {
    ASSERT_TRUE(rig_.Start()) << rig_.startResult().err;
    ASSERT_TRUE(rig_.WaitListening()) << rig_.ServiceLog();
  }

  // "peer.py connect" to the agent's port with extra options; its events once it has ended.
  std::vector<Json::Value> Connect(const std::vector<std::string>& extra) {
    PeerProcess peer;
    std::vector<std::string> args = rig_.PeerConnectArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(peer.Start(args));
    peer.Finish(kHangMs);
    return peer.events;
  }

  AgentRig rig_;
};

std::vector<Json::Value> Of(const std::vector<Json::Value>& events, const std::string& kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : events) {
    if (e.get("event", "").asString() == kind) out.push_back(e);
  }
  return out;
}

std::vector<int> Codes(const Json::Value& list) {
  std::vector<int> codes;
  for (const Json::Value& c : list) codes.push_back(c.asInt());
  return codes;
}

// A settings value from the deciphered settings file; "" when absent.
std::string SettingValue(const std::string& json, const std::string& name) {
  Json::Value root;
  std::istringstream in(json);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return "";
  return root.get(name, Json::Value()).get("value", "").asString();
}

struct HostView {
  std::string ip = "127.0.0.1";   // the first IPv4 interface address
  std::vector<std::string> macs;  // hardware addresses of the IPv4 interfaces, in order
};

// What the host itself says: interface addresses (getifaddrs) and MACs (/sys/class/net).
HostView ReadHost() {
  HostView view;
  bool first = true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return view;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (a.s_addr == 0 || a.s_addr == htonl(INADDR_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    if (first) view.ip = text;
    first = false;
    std::string mac = Slurp(std::string("/sys/class/net/") + i->ifa_name + "/address");
    while (!mac.empty() && mac.back() == '\n') mac.pop_back();
    if (!mac.empty() && mac != "00:00:00:00:00:00") view.macs.push_back(mac);
  }
  freeifaddrs(list);
  return view;
}

std::string HostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// One monitor session: the registration describes the host and the settings, the login reply's
// values reach the agent, and the DBID the manager gives is saved and sent again after a
// restart (with LOCALIP now reported instead of the detected address).
TEST_F(AgentLink, RegistersLogsInAndKeepsTheAssignedDbId) {
  PeerProcess manager;
  ASSERT_TRUE(manager.Start({"manager",
                             "--keyfile",
                             rig_.keyFile(),
                             "--count",
                             "1",
                             "--myid",
                             "4242",
                             "--cycle",
                             "7",
                             "--gap",
                             "100",
                             "--act",
                             "2",
                             "--lang",
                             "1",
                             "--self",
                             "1",
                             "--top",
                             "1",
                             "--end",
                             "5",
                             "--accept-timeout",
                             "20"}));
  const int managerPort = manager.ReadPort();
  ASSERT_GT(managerPort, 0);
  Configure({{"MANAGERIP1", "127.0.0.1"},
             {"MANAGERPORT1", std::to_string(managerPort)},
             {"USERID", "tester"},
             {"DBTNS", "mydb"},
             {"DBTNSPORT", "20311"},
             {"DBPASS", "Db-Secret-51e2"},
             {"DBPASS_TYPE", "1"}});
  StartAgent();
  EXPECT_EQ(manager.Finish(kHangMs), 0);

  auto regs = manager.Events("registration");
  ASSERT_EQ(regs.size(), 1u);
  const Json::Value& f = regs[0]["fields"];
  EXPECT_EQ(regs[0]["problems"].size(), 0u) << regs[0].toStyledString();
  const HostView host = ReadHost();
  EXPECT_EQ(f["SESSTYPE"].asInt(), 1);
  EXPECT_EQ(f["DBID"].asInt64(), 0);
  EXPECT_EQ(f["CONF"].asInt(), 1);
  EXPECT_EQ(f["USERID"].asString(), "tester");
  EXPECT_EQ(f["HOST"].asString(), HostName());
  EXPECT_EQ(f["IP"].asString(), host.ip);
  if (host.macs.empty()) {
    EXPECT_EQ(f["MAC"].asString(), "");
  } else {
    EXPECT_EQ(f["MAC"].asString(), host.macs.front());
  }
  EXPECT_FALSE(f["OSNAME"].asString().empty());
  EXPECT_EQ(f["DBINST"].asString(), "mydb");
  EXPECT_EQ(f["PORT"].asInt(), rig_.hostPort());
  EXPECT_EQ(f["MGRIP1"].asString(), "127.0.0.1");
  EXPECT_EQ(f["MGRPORT1"].asInt(), managerPort);
  EXPECT_EQ(f["DBTNSPORT"].asInt(), 20311);
  auto acks = manager.Events("login_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0]["ok"].asBool());

  // The login values as the agent read them.
  const std::string sess = rig_.Log("agent_sess.log");
  EXPECT_NE(sess.find("cycle[7] myid[4242]"), std::string::npos) << sess;
  EXPECT_NE(sess.find("act[2] topalert[1] self[1]"), std::string::npos) << sess;
  EXPECT_TRUE(sess.find("Gap[100]") != std::string::npos ||
              sess.find("Gap[99]") != std::string::npos ||
              sess.find("Gap[101]") != std::string::npos)
      << sess;
  EXPECT_NE(sess.find("CHG:CYCLE:30->7"), std::string::npos) << sess;

  ASSERT_EQ(rig_.Stop(), 0);
  const std::string settings = rig_.SettingsText();
  ExpectNoSecrets(rig_.WrittenFiles(), Secrets(rig_.keyFile(), "Db-Secret-51e2"));
  EXPECT_EQ(SettingValue(settings, "DBID"), "4242");
  EXPECT_EQ(SettingValue(settings, "DBPASS_TYPE"), "0");
  EXPECT_NE(SettingValue(settings, "DBPASS"), "Db-Secret-51e2");
  EXPECT_FALSE(SettingValue(settings, "DBPASS").empty());

  ASSERT_EQ(rig_.Command({"-weini", "LOCALIP", "192.0.2.77"}).status, 0);
  PeerProcess again;
  ASSERT_TRUE(
      again.Start({"manager", "--keyfile", rig_.keyFile(), "--port", std::to_string(managerPort),
                   "--count", "1", "--end", "5", "--accept-timeout", "120"}));
  ASSERT_EQ(again.ReadPort(), managerPort);
  StartAgent();
  EXPECT_EQ(again.Finish(kHangMs), 0);
  regs = again.Events("registration");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["fields"]["DBID"].asInt64(), 4242);
  EXPECT_EQ(regs[0]["fields"]["IP"].asString(), "192.0.2.77");
  EXPECT_EQ(regs[0]["fields"]["CONF"].asInt(), 1);  // a new process asks again
  EXPECT_EQ(rig_.Stop(), 0);
}

// Manager 1 refuses: three tries about a second apart, then manager 2.
TEST_F(AgentLink, FailsOverToTheSecondManager) {
  PeerProcess manager;
  ASSERT_TRUE(manager.Start({"manager", "--keyfile", rig_.keyFile(), "--count", "1", "--end", "5",
                             "--accept-timeout", "120"}));
  const int managerPort = manager.ReadPort();
  ASSERT_GT(managerPort, 0);
  Configure({{"MANAGERIP1", "127.0.0.1"},
             {"MANAGERPORT1", std::to_string(FreePort())},
             {"MANAGERIP2", "127.0.0.1"},
             {"MANAGERPORT2", std::to_string(managerPort)}});
  const auto started = Clock::now();
  StartAgent();
  std::string line;
  ASSERT_TRUE(manager.ReadLine(&line, kHangMs));  // the accept
  const auto reached = Clock::now() - started;
  EXPECT_EQ(manager.Finish(kHangMs), 0);
  EXPECT_GE(reached, std::chrono::milliseconds(1800));

  const std::string sess = rig_.Log("agent_sess.log");
  // Seconds apart, not a cycle apart: by the agent's own time stamps, from its first try to the
  // second manager.
  const time_t firstTry = FirstLogTime(sess, "TRY0");
  const time_t second = FirstLogTime(sess, "SESS:CONN:SECOND:MGR");
  ASSERT_GE(firstTry, 0) << sess;
  ASSERT_GE(second, 0) << sess;
  EXPECT_LT(second - firstTry, 15) << sess;
  const size_t cant = sess.find("CANT:CONN:MGR:1:127.0.0.1");
  ASSERT_NE(cant, std::string::npos) << sess;
  const std::string before = sess.substr(0, cant);
  for (const char* attempt : {"TRY0", "TRY1", "TRY2"}) {
    EXPECT_NE(before.find(attempt), std::string::npos) << sess;
  }
  EXPECT_EQ(before.find("TRY3"), std::string::npos) << sess;
  EXPECT_NE(sess.find("SESS:CONN:SECOND:MGR:127.0.0.1:PORT:" + std::to_string(managerPort)),
            std::string::npos)
      << sess;
  EXPECT_EQ(rig_.Stop(), 0);
}

// The authentication of a connecting manager over real sockets: 127.0.0.1 is a configured
// manager, 127.0.0.2 is not.
TEST_F(AgentLink, AuthenticatesConnectingManagers) {
  Configure({{"MANAGERIP1", "127.0.0.1"}, {"MANAGERPORT1", std::to_string(FreePort())}});
  StartAgent();
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> replies;
  } kCases[] = {
      {"right credentials", {"--end", "5"}, {1}},
      {"wrong credentials", {"--wrong-credentials"}, {2}},
      {"not a manager's address", {"--source", "127.0.0.2"}, {30}},
      {"the old login code", {"--auth-code", "10000"}, {16, 30}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto auth = Of(Connect(c.options), "auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(Codes(auth[0]["replies"]), c.replies) << auth[0].toStyledString();
  }
  EXPECT_EQ(rig_.Stop(), 0);
}

// Requests without a handler are answered 16 and the loop goes on, as it does after the requests
// that read their own list; 5 ends the session without an answer; two sessions are served at the
// same time.
TEST_F(AgentLink, ServesRequestsUntilTheManagerEnds) {
  Configure({{"MANAGERIP1", "127.0.0.1"}, {"MANAGERPORT1", std::to_string(FreePort())}});
  StartAgent();

  // 10002, 10003 and 10030 take a list from the manager (here an empty one) and answer nothing.
  auto events = Connect({"--requests", "10002,12345,10003,10030,23456", "--end", "5"});
  auto replies = Of(events, "reply");
  ASSERT_EQ(replies.size(), 5u);
  const std::vector<int> kAnswers[] = {{}, {16}, {}, {}, {16}};
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(Codes(replies[i]["codes"]), kAnswers[i]) << replies[i].toStyledString();
  }
  auto drain = Of(events, "drain");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_EQ(drain[0]["received"].asString(), "");
  EXPECT_TRUE(drain[0]["closed"].asBool());

  // A second manager is served from start to end while the first one stays idle, held until
  // the second is over.
  const std::string go = rig_.scratchDir() + "/go";
  const std::string hold = rig_.scratchDir() + "/hold.json";
  Put(hold, R"([{"hold_until_file": ")" + go + R"(", "limit": 600}])");
  PeerProcess first;
  ASSERT_TRUE(first.Start({"connect", "--keyfile", rig_.keyFile(), "--host", "127.0.0.1", "--port",
                           std::to_string(rig_.hostPort()), "--requests", "34567", "--script", hold,
                           "--end", "5"}));
  Json::Value firstReply = ReadEvent(first, "reply");
  ASSERT_EQ(Codes(firstReply["codes"]), std::vector<int>{16}) << firstReply.toStyledString();
  events = Connect({"--requests", "34567", "--end", "5"});
  replies = Of(events, "reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Codes(replies[0]["codes"]), std::vector<int>{16});
  for (std::string line; first.ReadLine(&line, 0);) {
    for (const char* end : {"\"drain\"", "\"closed\"", "\"error\""}) {
      EXPECT_EQ(line.find(end), std::string::npos) << "the first session ended early: " << line;
    }
  }
  Put(go, "");
  EXPECT_EQ(first.Finish(kHangMs), 0);
  drain = first.Events("drain");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_TRUE(drain[0]["closed"].asBool());
  EXPECT_EQ(rig_.Stop(), 0);
}

// The UDP probe: answered only for a configured manager, with a valid probe of 48 bytes.
TEST_F(AgentLink, AnswersTheUdpProbeOfAManager) {
  std::mt19937 random(std::random_device{}());
  const std::string second =
      "127.0." + std::to_string(1 + random() % 250) + "." + std::to_string(2 + random() % 250);
  const int managerPort = FreePort();
  Configure({{"MANAGERIP1", "127.0.0.1"},
             {"MANAGERPORT1", std::to_string(managerPort)},
             {"MANAGERIP2", second},
             {"MANAGERPORT2", std::to_string(FreePort())}});
  StartAgent();

  const std::string port = std::to_string(rig_.hostPort());
  // The UDP port is opened by a thread of its own, apart from the TCP listener: a probe sent
  // before it would be lost.
  ASSERT_TRUE(rig_.WaitLog("agent_udp.log", "SOCKET OPEN [" + port + "]"))
      << rig_.Log("agent_udp.log");
  const std::string toManager = std::to_string(managerPort);
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool answered;
    int toPort;
  } kCases[] = {
      {"message 1 to the manager's port", {"--listen-port", toManager}, true, managerPort},
      {"message 200 to port 9999",
       {"--source", second, "--msg", "200", "--listen-port", "9999"},
       true,
       9999},
      {"bad checksum", {"--listen-port", toManager, "--bad-checksum"}, false, 0},
      {"bad magic", {"--listen-port", toManager, "--bad-magic"}, false, 0},
      {"49 bytes", {"--listen-port", toManager, "--length", "49"}, false, 0},
      {"64 bytes", {"--listen-port", toManager, "--length", "64"}, false, 0},
      {"not a manager", {"--source", "127.0.0.3", "--listen-port", toManager}, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerProcess probe;
    std::vector<std::string> args{"udp-probe",
                                  "--port",
                                  port,
                                  "--wait",
                                  c.answered ? "5" : "1",
                                  "--expect",
                                  c.answered ? "reply" : "none"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(probe.Start(args));
    EXPECT_EQ(probe.Finish(20000), 0);
    auto reply = probe.Events("reply");
    if (!c.answered) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["to_port"].asInt(), c.toPort);
    EXPECT_EQ(reply[0]["msg"].asInt(), 1);
    EXPECT_TRUE(reply[0]["checksum_ok"].asBool());
    EXPECT_TRUE(reply[0]["unchanged"].asBool());
  }
  EXPECT_EQ(rig_.Stop(), 0);
}

}  // namespace
