// The application of the command-mode monitor tests: a CMainApp whose work directory is a
// FakeIsqlDir (a fake isql first on PATH), collecting in command mode with a fixed collection
// time. A fixture derives from CmdModeAppTest, passes its fake isql script when it needs another
// than the one that prints the SQL file, and sets up its monitors after CmdModeAppTest::SetUp.
#ifndef VELMAR_TESTS_MONITOR_CMDMODE_APP_H_
#define VELMAR_TESTS_MONITOR_CMDMODE_APP_H_

#include <gtest/gtest.h>

#include <string>

#include "mainapp.h"
#include "monitor/fake_isql.h"

class CmdModeAppTest : public ::testing::Test {
 protected:
  explicit CmdModeAppTest(const std::string& isql = kCatIsql) : dir_(isql) {}

  void SetUp() override {
    g_pszArgv0 = "velmar-test";
    app_ = CMainApp::GetInstance();
    ASSERT_TRUE(dir_.ready());
    app_->SetServiceInfo("test", dir_.path().c_str());
    app_->m_nCollectType = 1;
    app_->m_nCollectTime = 1700000000;
  }
  void TearDown() override { CMainApp::DestroyInstance(); }

  CMainApp* app_ = nullptr;
  FakeIsqlDir dir_;
};

#endif  // VELMAR_TESTS_MONITOR_CMDMODE_APP_H_
