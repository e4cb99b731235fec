// The fixture of the command-mode monitor tests: a monitor host of the test's own (app_, in place
// of the application) whose work directory is a FakeIsqlDir (a fake isql first on PATH),
// collecting in command mode with a fixed collection time. A fixture derives from CmdModeAppTest,
// passes its fake isql script when it needs another than the one that prints the SQL file, and
// sets up its monitors after CmdModeAppTest::SetUp.
#ifndef VELMAR_TESTS_MONITOR_CMDMODE_APP_H_
#define VELMAR_TESTS_MONITOR_CMDMODE_APP_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "monitor/fake_isql.h"
#include "monitor/test_host.h"

class CmdModeAppTest : public ::testing::Test {
 protected:
  explicit CmdModeAppTest(const std::string& isql = kCatIsql) : dir_(isql) {}

  void SetUp() override {
    ASSERT_TRUE(dir_.ready());
    app_ = std::make_unique<TestMonitorHost>(dir_.path());
    app_->m_nCollectType = 1;
    app_->m_nCollectTime = 1700000000;
    SetMonitorHost(app_.get());
  }
  void TearDown() override {
    SetMonitorHost(nullptr);
    app_.reset();
  }

  std::unique_ptr<TestMonitorHost> app_;
  FakeIsqlDir dir_;
};

#endif  // VELMAR_TESTS_MONITOR_CMDMODE_APP_H_
