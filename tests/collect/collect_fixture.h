// Fixture of the collection tests: the application set up by CollectApp (the stand-in
// database's login, a scratch work directory with the command-mode files and a log directory,
// the isql stand-in first on PATH), copies of the stand-in's tables of the test's own (the tests
// change rows between passes), and the manager peer answering as the manager over a plain TCP
// connection.
#ifndef VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_
#define VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "abmgr.h"
#include "altistat.h"
#include "cmdmodesql.h"
#include "collect/collect_app.h"
#include "mainapp.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/bounded.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

using testutil::Repeat;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(rows_.Create());
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(setup_.Start(dir_), "");
    app_ = setup_.app();
  }
  void TearDown() override {
    setup_.Stop();
    app_ = nullptr;
  }

  static std::string ReadText(const std::string& path) { return CollectApp::ReadText(path); }
  // Copies the stand-in's command-mode files of these names into the work directory; false when
  // one was not written.
  bool CopyCmdFiles(std::initializer_list<const char*> names) const {
    const std::string from = std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode/";
    for (const char* name : names) {
      if (!dir_.WriteFile(std::string(kCmdModeSqlDir) + name, ReadText(from + name))) return false;
    }
    return true;
  }
  std::string Log(const std::string& name) const { return ReadText(dir_ / ("logs/" + name)); }

  // Opens db with the application's connection settings; true once it is open. The open is
  // these tests' starting point, not their subject: a connect that a machine running the whole
  // suite keeps past the layer's 5-second login time-out is made again, until the hang bound.
  bool OpenDb(CABMgr& db) const {
    const AgentInfo& info = app_->GetAgentInfo();
    const auto end = std::chrono::steady_clock::now() + testutil::kHangBound;
    while (db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(), 0,
                   nullptr) != 1) {
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
  }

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
    const int accepted = testutil::AcceptPeer(listener.get());
    ASSERT_GE(accepted, 0) << "the peer did not connect";
    InetSocket agent(accepted);
    agent.SetTimeout(20);
    int code = 0;
    while (agent.RecvHeader(&code) > 0 && answer(agent, code)) {
    }
    EXPECT_EQ(peer_->Finish(), 0);
  }

  // The codes of each reply, in order.
  std::vector<std::vector<int>> ReplyCodes() const { return peer_->ReplyCodes(); }
  // The decoded fields of every record frame.
  std::vector<Json::Value> Records() const {
    std::vector<Json::Value> records;
    for (const Json::Value& frame : peer_->Events("frame")) {
      if (frame["code"].asInt() == 1) records.push_back(frame["fields"]);
    }
    return records;
  }

  StandinOwnRows rows_;  // outlives the application's connections
  ScratchDir dir_;
  CollectApp setup_;
  CMainApp* app_ = nullptr;
  std::unique_ptr<testutil::PeerProcess> peer_;
};

#endif  // VELMAR_TESTS_COLLECT_COLLECT_FIXTURE_H_
