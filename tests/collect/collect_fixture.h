// Fixture of the collection tests: the application object with the stand-in database's login,
// a scratch work directory with the command-mode files and a log directory, the isql stand-in
// first on PATH, and the manager peer answering as the manager over a plain TCP connection.
#ifndef VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_
#define VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "altistat.h"
#include "cmdmode.h"
#include "mainapp.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"
#include "vlog.h"

// "kind," n times, for the peer's decode lists.
inline std::string Repeat(const std::string& kind, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += kind + ",";
  return text;
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.ok());
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ASSERT_TRUE(StandinIsqlFirstOnPath());
    const std::string files = std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode";
    for (const char* name :
         {"velmar_sess.sql", "velmar_ver.sql", "velmar_sysstat.sql", "velmar_sesscnt.sql",
          "velmar_sesscnt_active.sql", "velmar_uptime.sql"}) {
      ASSERT_TRUE(dir_.WriteFile(std::string(kCmdModeSqlDir) + name, ReadText(files + "/" + name)));
    }
    ASSERT_TRUE(dir_.WriteFile("logs/.keep", ""));
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((dir_.path() + "/logs/").c_str());
    g_pszArgv0 = "velmar-test";
    app_ = CMainApp::GetInstance();
    app_->SetServiceInfo("test", dir_.path().c_str());
    AgentInfo& info = app_->GetAgentInfo();
    velstrncpy(info.m_szDbHost, getenv("VELMAR_STANDIN_DSN"), sizeof(info.m_szDbHost));
    velstrncpy(info.m_szDbUser, getenv("VELMAR_STANDIN_USER"), sizeof(info.m_szDbUser));
    velstrncpy(info.m_szDbPass, getenv("VELMAR_STANDIN_PASSWORD"), sizeof(info.m_szDbPass));
    velstrncpy(info.m_szDbTns, "tns", sizeof(info.m_szDbTns));
    info.SetManagerVersion(6.2f);
    app_->m_nAct = 1;
    app_->m_bCollectEnable = 1;
    app_->m_nMaxSess = 10;
    app_->m_nCollectTime = 1700000000;
    StatHistory().Reset();
  }
  void TearDown() override {
    StatHistory().Reset();
    if (app_ != nullptr) CMainApp::DestroyInstance();
    DestroyLogger();
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Log(const std::string& name) const { return ReadText(dir_ / ("logs/" + name)); }

  // The peer connects as the manager and runs script (a JSON list of steps); every request it
  // sends is given to answer, until a code that answer does not take (or the end).
  void Serve(const std::string& script, const std::function<bool(InetSocket&, int code)>& answer) {
    ASSERT_TRUE(dir_.WriteFile("script.json", script));
    int port = 0;
    testutil::Fd listener = testutil::Listen(AF_INET, 1, &port);
    ASSERT_GE(listener.get(), 0);
    peer_ = std::make_unique<testutil::PeerProcess>();
    ASSERT_TRUE(peer_->Start({"client", "--plain", "--host", "127.0.0.1", "--port",
                              std::to_string(port), "--script", dir_ / "script.json"}));
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    InetSocket agent(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    agent.SetTimeout(20);
    int code = 0;
    while (agent.RecvHeader(&code) > 0 && answer(agent, code)) {
    }
    EXPECT_EQ(peer_->Finish(), 0);
  }

  // The codes of each reply, in order.
  std::vector<std::vector<int>> ReplyCodes() const {
    std::vector<std::vector<int>> replies;
    for (const Json::Value& reply : peer_->Events("reply")) {
      replies.emplace_back();
      for (const Json::Value& code : reply["codes"]) replies.back().push_back(code.asInt());
    }
    return replies;
  }
  // The decoded fields of every record frame.
  std::vector<Json::Value> Records() const {
    std::vector<Json::Value> records;
    for (const Json::Value& frame : peer_->Events("frame")) {
      if (frame["code"].asInt() == 1) records.push_back(frame["fields"]);
    }
    return records;
  }

  ScratchDir dir_;
  std::string old_path_;
  CMainApp* app_ = nullptr;
  std::unique_ptr<testutil::PeerProcess> peer_;
};

#endif  // VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_
