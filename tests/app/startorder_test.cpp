// The worker's start order, through the real CMainApp::Run: the self-abnormal thread's instance
// exists before any worker thread starts, so that what a thread reports from its very first step
// reaches it. The collector's gate is open and its clock fixed, so its first pass runs at once;
// Run is held right after the collector's start until that pass has ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "abnormalth.h"
#include "health/selfhealth_fixture.h"
#include "testutil/hextext.h"
#include "testutil/linkvalues.h"
#include "vini.h"

namespace {

// Gives the application the settings store that the service frame would open from the key file.
struct StoreAccess : CMainApp {
  static void Open(CMainApp* app) {
    const std::string settings = app->*(&StoreAccess::m_szProfileFile);
    const std::string legacy = app->*(&StoreAccess::m_szLegacyProfileFile);
    (app->*(&StoreAccess::m_pIni)) = std::make_unique<CVini>(
        settings, legacy, app->GetKeyFile().SettingsKey(), app->GetKeyFile().SettingsIv());
    SetProfileStore(app->GetProfile());
  }
};

std::string Hex(size_t bytes) {
  const std::string text = testutil::RandomText(bytes);
  return testutil::HexOf(text.data(), text.size());
}

// A TCP port that nothing listens on right now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

class StartOrder : public selfhealth::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string key = Program() + ".key";
    std::ofstream(key) << "SETTINGS_KEY=" << Hex(32) << "\nSETTINGS_IV=" << Hex(16)
                       << "\nLINK_KEY=" << Hex(32) << "\nLINK_HELLO=hello"
                       << "\nLINK_BANNER=" << testutil::RandomText(17)
                       << "\nLINK_VERSION=" << testutil::RandomText(15)
                       << "\nMANAGER_ID=manager\nMANAGER_PASSWORD=" << testutil::RandomText(12)
                       << "\nDBPASS_KEY=" << Hex(8) << "\nDBPASS_DEFAULT_KEY=" << Hex(8) << "\n";
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ASSERT_TRUE(app_->GetKeyFile().Load(key.c_str())) << app_->GetKeyFile().Error();
    StoreAccess::Open(app_);
    CVini& store = *app_->GetProfile();
    const int port = FreePort();
    ASSERT_GT(port, 0);
    store.SetInt("HOSTPORT", port, nullptr);
    store.SetInt("COLLECT_TYPE", 1, nullptr);  // command mode: no database is opened
    store.SetInt("WRITE_COMMAND_SQLFILE", 0, nullptr);
  }
  void TearDown() override {
    SetProfileStore(nullptr);
    AppTest::TearDown();
  }
};

TEST_F(StartOrder, TheFirstPassReportsToTheSelfAbnormalThread) {
  CMonMgr& collector = app_->GetMonMgr();
  collector.SetFirstConfSource([] { return 0; });
  collector.Clock().SetNow([] { return 1000000u; });
  collector.Clock().SetSleep([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });

  bool passEnded = false;
  bool instance = false;
  size_t reported = 0;
  app_->m_fnCollectorStarted = [&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (collector.GetPassCount() < 1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    passEnded = collector.GetPassCount() >= 1;
    CAbnormalTh* abnormal = GetAbnormalTh();
    instance = abnormal != nullptr;
    if (abnormal != nullptr) reported = abnormal->CollectCount();
    app_->OnSignal(SIGTERM);
  };
  app_->Run(0, 0, nullptr);

  ASSERT_TRUE(passEnded);
  EXPECT_TRUE(instance) << "the collector's first pass ran before the instance existed";
  // The whole pass and each of the nine monitors it collected (all but the user queries) were
  // timed.
  EXPECT_EQ(reported, 10u);
  EXPECT_EQ(GetAbnormalTh(), nullptr);  // freed after the joins
}

}  // namespace
