// The setting handlers that no option names (LOCALIP, HOSTPORT, LOCALE), run on the
// application with a real settings store; what they saved is read back from the settings file
// by a second store.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/selfhealth_fixture.h"
#include "vini.h"

namespace {

// Gives the application the settings store that the service frame would open from the key file.
struct StoreAccess : CMainApp {
  static void Open(CMainApp* app, const uint8_t* key, const uint8_t* iv) {
    const std::string settings = app->*(&StoreAccess::m_szProfileFile);
    const std::string legacy = app->*(&StoreAccess::m_szLegacyProfileFile);
    (app->*(&StoreAccess::m_pIni)) = std::make_unique<CVini>(settings, legacy, key, iv);
    SetProfileStore(app->GetProfile());
  }
};

using Handler = void (CMainApp::*)(int, int, char**);

class SettingOptions : public selfhealth::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    RAND_bytes(key_, sizeof key_);
    RAND_bytes(iv_, sizeof iv_);
    StoreAccess::Open(app_, key_, iv_);
    CVini& store = *app_->GetProfile();
    store.Set("LOCALIP", "10.0.0.9", nullptr);
    store.SetInt("HOSTPORT", 5061, nullptr);
    store.Set("LOCALE", "KO", nullptr);
    ASSERT_TRUE(store.SaveProfile());
  }
  void TearDown() override {
    SetProfileStore(nullptr);
    AppTest::TearDown();
  }

  // Runs the handler as the option table would: argv[1] is the option, the rest its values.
  // Returns what it printed.
  std::string Call(Handler handler, std::vector<std::string> values) {
    std::vector<std::string> args = {"agent", "-option"};
    args.insert(args.end(), values.begin(), values.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    CMainApp& app = *app_;
    ::testing::internal::CaptureStdout();
    (app.*handler)(1, static_cast<int>(args.size()), argv.data());
    return ::testing::internal::GetCapturedStdout();
  }

  // The value stored in the settings file, read by a store of its own.
  std::optional<std::string> Saved(const char* name) {
    CVini reader(app_->GetProfile()->SettingsPath(), app_->GetProfile()->LegacyPath(), key_, iv_);
    if (!reader.Load()) return std::nullopt;
    std::string value;
    if (!reader.GetString(name, value)) return std::nullopt;
    return value;
  }

  bool PrintedUsage(const std::string& out) const {
    return out.find(std::string(app_->GetProgramName()) + " - Velmar 7.0/8.0 DBMS Agent 64bit\n") ==
           0;
  }

  uint8_t key_[32];
  uint8_t iv_[16];
};

TEST_F(SettingOptions, LocalIpTakesExactlyOneValueCutTo31Characters) {
  EXPECT_EQ(Call(&CMainApp::SetLocalIpOption, {"192.0.2.44"}), "");
  EXPECT_EQ(Saved("LOCALIP"), "192.0.2.44");
  EXPECT_STREQ(app_->GetAgentInfo().GetLocalIp(), "192.0.2.44");

  const std::string longValue = "fd00:1111:2222:3333:4444:5555:6666:7777";
  Call(&CMainApp::SetLocalIpOption, {longValue});
  EXPECT_EQ(Saved("LOCALIP"), longValue.substr(0, 31));

  EXPECT_TRUE(PrintedUsage(Call(&CMainApp::SetLocalIpOption, {"192.0.2.1", "192.0.2.2"})));
  EXPECT_EQ(Saved("LOCALIP"), longValue.substr(0, 31)) << "two values change nothing";

  // No value: only reads the stored one.
  app_->GetProfile()->Set("LOCALIP", "198.51.100.7", nullptr);
  EXPECT_EQ(Call(&CMainApp::SetLocalIpOption, {}), "");
  EXPECT_STREQ(app_->GetAgentInfo().GetLocalIp(), "198.51.100.7");
  EXPECT_EQ(Saved("LOCALIP"), longValue.substr(0, 31)) << "a read saves nothing";
}

TEST_F(SettingOptions, HostPortStoresTheInteger) {
  struct Case {
    const char* value;
    std::string stored;
  };
  for (const Case& c : {Case{"6000", "6000"}, Case{"7001x", "7001"}, Case{"port", "0"}}) {
    EXPECT_EQ(Call(&CMainApp::SetHostPortOption, {c.value}), "") << c.value;
    EXPECT_EQ(Saved("HOSTPORT"), c.stored) << c.value;
  }
  EXPECT_TRUE(PrintedUsage(Call(&CMainApp::SetHostPortOption, {})));
  EXPECT_EQ(Saved("HOSTPORT"), "0");
}

TEST_F(SettingOptions, LocaleMapsItsNamesAndRefusesOthers) {
  struct Case {
    const char* value;
    const char* stored;  // null: the usage is printed and the stored value stays
  };
  std::string expected = "KO";
  for (const Case& c :
       {Case{"en", "EN"}, Case{"KR", "KO"}, Case{"us", "EN"}, Case{"ko", "KO"}, Case{"Us", "EN"},
        Case{"JP", nullptr}, Case{"-EN", nullptr}, Case{"ENGLISH", nullptr}, Case{"", nullptr}}) {
    SCOPED_TRACE(c.value);
    const std::string out = Call(&CMainApp::SetLocaleOption, {c.value});
    if (c.stored != nullptr) {
      expected = c.stored;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(PrintedUsage(out)) << out;
    }
    EXPECT_EQ(Saved("LOCALE"), expected);
  }
  EXPECT_TRUE(PrintedUsage(Call(&CMainApp::SetLocaleOption, {})));
}

}  // namespace
