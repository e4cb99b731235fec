// Tests of the agent application object: the option table, the instance, the text and file
// helpers, and the registry it fills at construction.
#include "mainapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"

namespace {

// Fixture that sets the program name before taking the singleton and destroys the singleton
// afterwards. Each test therefore gets an instance built from the same program path, and no
// instance is left over for the next test.
class MainAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before GetInstance because the instance takes its work directory from this path when it
    // is created; an instance that already existed would keep its old value.
    g_pszArgv0 = "/opt/agent/agent.bin";
    app_ = CMainApp::GetInstance();
  }
  void TearDown() override {
    CMainApp::DestroyInstance();
    // Cleared only after the instance is gone, so nothing built later can pick up this test's
    // program path.
    g_pszArgv0 = nullptr;
  }
  CMainApp* app_ = nullptr;
};

// GetInstance, GetApp and the service-frame pointer g_pSvcApp must all name the same object.
// DestroyInstance clears what GetApp returns and may be called again when nothing is left.
TEST_F(MainAppTest, OneInstanceReachedThroughGetApp) {
  ASSERT_NE(app_, nullptr);
  EXPECT_EQ(CMainApp::GetInstance(), app_);
  EXPECT_EQ(GetApp(), app_);
  EXPECT_EQ(g_pSvcApp, app_);
  CMainApp::DestroyInstance();
  EXPECT_EQ(GetApp(), nullptr);
  CMainApp::DestroyInstance();  // a second call finds nothing to delete
  EXPECT_EQ(GetApp(), nullptr);
}

TEST_F(MainAppTest, WorkDirectoryAndDescriptionFromTheProgramName) {
  // Worked example: from "/opt/agent/agent.bin" only the last component is kept, so the work
  // directory is "/var/" followed by "agent.bin".
  EXPECT_STREQ(app_->GetWorkDir(), "/var/agent.bin");
  EXPECT_STREQ(app_->GetDescription(), "Velmar DBMS Altibase Agent");
  CMainApp::DestroyInstance();
  // The program name is changed only after the old instance is destroyed, because a new name takes
  // effect only when an instance is created. A name without any slash, "velmar-agent", gives
  // "/var/velmar-agent".
  g_pszArgv0 = "velmar-agent";
  EXPECT_STREQ(CMainApp::GetInstance()->GetWorkDir(), "/var/velmar-agent");
}

// Values right after construction. The collect time is checked only for being positive, and the
// interface name field must stay exactly 16 bytes.
TEST_F(MainAppTest, InitialValues) {
  EXPECT_EQ(app_->m_nAct.load(), 1);
  EXPECT_EQ(app_->m_nGap.load(), 0);
  EXPECT_EQ(app_->m_bCollectEnable.load(), 0);
  EXPECT_GT(app_->m_nCollectTime.load(), 0);
  EXPECT_EQ(app_->m_nThreadHangTime, 600);
  EXPECT_EQ(app_->m_nWriteCmdSql, 1);
  EXPECT_EQ(sizeof app_->m_szIfName, 16u);
  EXPECT_EQ(app_->GetSessionCount(), 0);
  EXPECT_TRUE(app_->IsRunning());
}

TEST_F(MainAppTest, SignalOnlySetsTheStopFlag) {
  // Signal 15 only clears the running flag; the instance stays in place.
  app_->OnSignal(15);
  EXPECT_FALSE(app_->IsRunning());
}

// Every option of the agent reaches its handler; texts that differ in any way reach nothing.
TEST_F(MainAppTest, OptionTableLookup) {
  // The expected table in the agent's own order. The walk below compares position by position, so
  // adding or moving an option in the agent's table must be mirrored here.
  const struct {
    const char* option;
    OptionEntry::Handler handler;
  } kCases[] = {
      {"-install", &CSvcApp::Install},
      {"-start", &CSvcApp::Start},
      {"-start-nosvc", &CSvcApp::StartNoSvc},
      {"-run", &CSvcApp::RunOption},
      {"-debug", &CSvcApp::Debug},
      {"-stop", &CSvcApp::Stop},
      {"-kill", &CSvcApp::Kill},
      {"-uninstall", &CSvcApp::Uninstall},
      {"-upgrade", &CSvcApp::DoUpgrade},
      {"-show", &CSvcApp::Show},
      {"-weini", &CSvcApp::WriteProfileOption},
      {"-reini", &CSvcApp::PrintProfile},
      {"-h", &CSvcApp::Usage},
      {"-v", &CSvcApp::Version},
      {"-a", static_cast<OptionEntry::Handler>(&CMainApp::SetAuthInfo)},
      {"-c", static_cast<OptionEntry::Handler>(&CMainApp::PromptDbConnection)},
      {"-tdd", static_cast<OptionEntry::Handler>(&CMainApp::TestModeOption)},
      {"-cmd", static_cast<OptionEntry::Handler>(&CMainApp::CollectTestOption)},
  };
  std::vector<std::string> order;
  // The table ends at the first row whose handler is null; that row's name is not collected.
  for (const OptionEntry* e = app_->GetOptionTable(); e->handler != nullptr; ++e) {
    order.push_back(e->name);
  }
  ASSERT_EQ(order.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].option);
    EXPECT_EQ(order[i], kCases[i].option);
    const OptionEntry* entry = app_->FindOption(kCases[i].option);
    ASSERT_NE(entry, nullptr);
    // Handlers are CSvcApp member pointers, which is why the CMainApp entries above are cast to
    // that type before they are compared.
    EXPECT_TRUE(entry->handler == kCases[i].handler);
  }
  // Near misses: a missing dash, a prefix, an extra character, another case, empty text, a lone
  // dash, another sign and a trailing space. None may match, so the lookup is exact and
  // case-sensitive.
  for (const char* text : {"stop", "-sto", "-stopp", "-STOP", "", "-", "/stop", "-start "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(app_->FindOption(text), nullptr);
  }
  EXPECT_EQ(app_->FindOption(nullptr), nullptr);
}

// Names fill all 32 bytes of the record: a longer option whose first 32 characters match is
// that entry. An empty name never matches, and the table ends at the row without a handler.
TEST(OptionTable, ComparesTheFirst32Characters) {
  const std::string full32(32, 'x');
  // Rows: row 0 has a handler but an empty name, row 1 has a full 32-byte name, row 2 is the end
  // row without a handler, and row 3 lies past the end.
  OptionEntry table[4] = {};
  table[0].handler = &CSvcApp::Stop;  // empty name, skipped
  // Exactly 32 bytes are copied, so the name field holds no terminating zero.
  memcpy(table[1].name, full32.data(), 32);
  table[1].handler = &CSvcApp::Show;
  memcpy(table[3].name, "-late", 6);  // after the end row
  table[3].handler = &CSvcApp::Kill;

  // Worked example: only the first 32 characters are compared, so 32 x's followed by
  // "-anything-after" still match row 1.
  const OptionEntry* found = CMainApp::FindOptionIn(table, (full32 + "-anything-after").c_str());
  ASSERT_EQ(found, &table[1]);
  EXPECT_EQ(CMainApp::FindOptionIn(table, full32.c_str()), &table[1]);
  // 31 x's differ at the 32nd byte and therefore miss.
  EXPECT_EQ(CMainApp::FindOptionIn(table, std::string(31, 'x').c_str()), nullptr);
  EXPECT_EQ(CMainApp::FindOptionIn(table, ""), nullptr);
  // Rows after the end row are never reached, even when they have a handler.
  EXPECT_EQ(CMainApp::FindOptionIn(table, "-late"), nullptr);
}

TEST(TrimHelpers, Table) {
  const struct {
    const char* text;
    const char* left;
    const char* right;
    const char* both;
  } kCases[] = {
      {"abc", "abc", "abc", "abc"},
      {"  abc  ", "abc  ", "  abc", "abc"},
      {"\t\n\v\f\r a b \t\n\v\f\r", "a b \t\n\v\f\r", "\t\n\v\f\r a b", "a b"},
      {"", "", "", ""},
      {" \t\n ", "", "", ""},
      {"x", "x", "x", "x"},
      {"\xa1\xa1 ", "\xa1\xa1 ", "\xa1\xa1", "\xa1\xa1"},  // bytes above 127 are not space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Each function gets its own writable copy, because the trimming works on the buffer itself.
    std::string l = c.text, r = c.text, b = c.text;
    EXPECT_STREQ(CMainApp::LTrim(l.data()), c.left);
    char* rr = CMainApp::RTrim(r.data());
    // RTrim must return the start of the very buffer it was given, having cut the trailing
    // whitespace there.
    EXPECT_EQ(rr, r.data());  // in place
    EXPECT_STREQ(rr, c.right);
    EXPECT_STREQ(CMainApp::Trim(b.data()), c.both);
  }
}

// FileExists is true only when the status can be read and shows a nonzero size. Empty files,
// missing paths and null all give false.
TEST(FileExists, NeedsAReadableStatusAndASize) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("full.sql", "select 1;\n"));
  ASSERT_TRUE(dir.WriteFile("empty.sql", ""));
  ASSERT_EQ(symlink("missing-target", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink((dir / "empty.sql").c_str(), (dir / "to-empty").c_str()), 0);

  EXPECT_TRUE(CMainApp::FileExists((dir / "full.sql").c_str()));
  EXPECT_FALSE(CMainApp::FileExists((dir / "empty.sql").c_str()));
  EXPECT_FALSE(CMainApp::FileExists((dir / "nothing.sql").c_str()));
  EXPECT_FALSE(CMainApp::FileExists(nullptr));
  // The final link is not followed: a link's own size is the length of its target text.
  EXPECT_TRUE(CMainApp::FileExists((dir / "dangling").c_str()));
  // This is true although the target is empty, because the link itself, whose target text is not
  // empty, is what gets measured.
  EXPECT_TRUE(CMainApp::FileExists((dir / "to-empty").c_str()));
}

// The constructor fills thread slots 4, 5, 8, 3, 9 and 7, each idle with no busy time, and leaves
// id 6 unregistered.
TEST_F(MainAppTest, ConstructorRegistersTheWorkerLoopsAndMonitorNames) {
  const struct {
    int32_t id;
    const char* name;
  } kThreads[] = {{4, "monmgr"}, {5, "querymonmgr"}, {8, "eventth"},
                  {3, "webth"},  {9, "watchmgr"},    {7, "watchfilelogth"}};
  for (const auto& t : kThreads) {
    sThreadInfo info;
    ASSERT_TRUE(app_->GetThreadInfo(t.id, &info)) << t.id;
    EXPECT_STREQ(info.name, t.name);
    EXPECT_EQ(info.active, 0);
    EXPECT_EQ(info.busySince, 0);
  }
  sThreadInfo none;
  EXPECT_FALSE(app_->GetThreadInfo(6, &none));

  const char* kNames[] = {"System_Statistics",
                          "Memory_Statistics",
                          "Session_Infomation",
                          "Tablespace",
                          "Memory_Tablespace",
                          "Datafile",
                          "Lock",
                          "Parameter",
                          "Query",
                          "Replication"};
  // Monitor ids 0 to 9 map to these names in order, and 31000 maps to the name for all monitors.
  // Any other id, such as 10, gives an empty string.
  for (int32_t id = 0; id < 10; ++id) EXPECT_EQ(app_->GetMonitorName(id), kNames[id]);
  EXPECT_EQ(app_->GetMonitorName(31000), "MONITOR ALL");
  EXPECT_EQ(app_->GetMonitorName(10), "");
}

TEST_F(MainAppTest, MarkThreadBusyStampsTheEntry) {
  const int64_t before = time(nullptr);
  // MarkThreadBusy sets active to 1 and stamps busySince in seconds. That stamp must therefore
  // fall between the clock readings taken before and after the call.
  app_->MarkThreadBusy(kThreadIdWebTh);
  sThreadInfo info;
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdWebTh, &info));
  EXPECT_EQ(info.active, 1);
  EXPECT_GE(info.busySince, before);
  EXPECT_LE(info.busySince, time(nullptr));
}

}  // namespace
