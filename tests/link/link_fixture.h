// A fixture for tests of the manager link against the manager peer (tests/peer/peer.py, an
// independent Python implementation of the manager): random link values in a key file, the link
// cipher prepared, a logger writing into a scratch directory, and a test environment that
// describes the agent.
#ifndef VELMAR_TESTS_SRC_LINK_FIXTURE_H_
#define VELMAR_TESTS_SRC_LINK_FIXTURE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_linkenv.h"
#include "runtime/scratch_dir.h"
#include "tcpssl.h"
#include "testutil/linkvalues.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"
#include "vlog.h"

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
    ASSERT_TRUE(logDir.ok());
    ASSERT_FALSE(keys.path().empty());
    ASSERT_EQ(InitCipherKeys(v.KeyBytes(), 32, v.banner.c_str()), 1);
    VLogger* logger = CreateLogger("agent", "agent.log");
    logger->SetLogDir((logDir.path() + "/").c_str());
    logger->SetLevel(VLOG_TRACE);
    env.hello = v.hello;
    env.version = v.version;
    env.managerId = "mgr-" + testutil::RandomText(8);
    env.managerPassword = testutil::RandomText(20);
    AgentInfo& a = env.agent;
    a.SetHostName("dbhost");
    a.SetIp("10.1.2.3");
    a.SetMac("00:11:22:33:44:55");
    a.SetOsText("test os");
    a.SetCycle(30);
    velstrncpy(a.m_szUserId, "admin", sizeof a.m_szUserId);
    a.m_nHostPort = 5061;
  }
  void TearDown() override {
    DestroyLogger();
    FreeCipherKeys();
  }

  // The text of a log file of the run.
  std::string Log(const char* name) {
    std::ifstream in(logDir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts "peer.py manager" with the options; its port, or -1.
  int StartManager(testutil::PeerProcess& peer, std::vector<std::string> options) {
    std::vector<std::string> args{"manager", "--keyfile",        keys.path(), "--timeout",
                                  "10",      "--accept-timeout", "10"};
    args.insert(args.end(), options.begin(), options.end());
    return peer.Start(args) ? peer.ReadPort() : -1;
  }

  // Starts "peer.py connect" to 127.0.0.1:port with the environment's credentials.
  bool StartConnect(testutil::PeerProcess& peer, int port, std::vector<std::string> options) {
    std::vector<std::string> args{
        "connect",     "--keyfile",          keys.path(),        "--host", "127.0.0.1",
        "--port",      std::to_string(port), "--timeout",        "10",     "--manager-id",
        env.managerId, "--manager-password", env.managerPassword};
    args.insert(args.end(), options.begin(), options.end());
    return peer.Start(args);
  }

  // A script file in the key file's directory.
  std::string Script(const std::string& name, const std::string& json) {
    const std::string path = logDir / name;
    std::ofstream(path) << json;
    return path;
  }

  testutil::LinkValues v;
  testutil::KeyFileDir keys{v};
  ScratchDir logDir;
  FakeLinkEnv env;
};

// A free TCP port on 127.0.0.1 that nothing listens on.
inline int RefusedPort() {
  int port = 0;
  testutil::Fd l = testutil::Listen(AF_INET, 1, &port);
  return port;
}

// Reads the peer's events (keeping them for Finish) until one of the kind whose "code" is code
// arrives (any code when code is -1); false when the output ends first.
inline bool ReadUntilEvent(testutil::PeerProcess& peer, const std::string& kind, int code = -1) {
  std::string line;
  while (peer.ReadLine(&line)) {
    Json::Value event;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &event, &errors)) continue;
    peer.events.push_back(event);
    if (event.get("event", "").asString() == kind &&
        (code == -1 || event.get("code", -1).asInt() == code)) {
      return true;
    }
  }
  return false;
}

// Polls cond every 10 ms for at most ms milliseconds; its last value.
template <typename Cond>
bool WaitFor(Cond cond, int ms = 10000) {
  for (int waited = 0; !cond() && waited < ms; waited += 10) usleep(10000);
  return cond();
}

#endif  // VELMAR_TESTS_SRC_LINK_FIXTURE_H_
