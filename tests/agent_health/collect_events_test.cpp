// Self-abnormal events the real velmar-agent raises while it collects, pulled by the manager
// peer with request 10033: a collection pass longer than the cycle (12104 naming the slowest
// item), and a database that refuses the connection (12106 with the driver's text).
#include <regex>
#include <string>

#include "agent_health/healthrig.h"

namespace {

using namespace healthtest;

constexpr int kCycle = 3;
constexpr int kSlowSeconds = 6;

// The session monitor's isql takes at least 6 seconds with a cycle of 3: the pass is late, and the
// session item is the slowest of it, over the cycle by its own time minus the cycle.
TEST_F(HealthTest, PassLongerThanTheCycleReports12104NamingTheSlowestItem) {
  IsqlWrapper isql("velmar_sess.sql", kSlowSeconds);
  isql.Hold();
  StartManager(1, kCycle);
  Configure({});
  rig_.SetEnv(isql.PathEntry());
  StartAgent();

  // On a loaded machine an earlier pass may be late through another item as well; the record
  // that names the held item is the one to check.
  AbnormalRecord r;
  ASSERT_TRUE(WaitRecord(12104, kRecordMillis, &r, "Session_Infomation"))
      << Records() << rig_.Log("abnormalth.log");
  EXPECT_EQ(r.cycle, kCycle);
  EXPECT_GE(r.delay, kSlowSeconds - kCycle);
  EXPECT_LE(r.delay, kSlowSeconds - kCycle + 5);
  EXPECT_EQ(r.message, Fill(Template(12104, "en"), "Session_Infomation", r.delay, kCycle));
  EXPECT_EQ(r.detail, "");
  ExpectIdentity(r);
  const std::string log = rig_.Log("abnormalth.log");
  EXPECT_NE(log.find("CollectCheck ItemId[31000][Session_Infomation] Cycle[3000] over. TC["),
            std::string::npos)
      << log;
  isql.Release();
  StopAgent();
}

// DB mode with a password the database refuses: the pass's connection fails and the agent
// reports 12106 with DBTNS as the item and PostgreSQL's own refusal as the detail.
TEST_F(HealthTest, RefusedDatabaseConnectionReports12106) {
  StartManager(1, 2);
  const std::string password = "not-the-password-" + RandomHex(4);
  Configure({{"COLLECT_TYPE", "0"}, {"USE_CHECKDBVERSION", "0"}, {"DBPASS", password}});
  for (const char* name : {"ODBCINI", "ODBCSYSINI"}) {
    const char* value = getenv(name);
    ASSERT_NE(value, nullptr) << name;
    rig_.SetEnv(std::string(name) + "=" + value);
  }
  StartAgent();

  AbnormalRecord r;
  ASSERT_TRUE(WaitRecord(12106, kRecordMillis, &r))
      << Records() << rig_.Log("abnormalth.log") << rig_.Log("agent_webth.log");
  EXPECT_EQ(r.item, "healthdb");
  // The detail is the driver's line as the database log has it: "<text> (errno <native>)\n".
  std::smatch line;
  ASSERT_TRUE(std::regex_match(r.detail, line, std::regex(R"(([\s\S]*) \(errno [1-9][0-9]*\)\n)")))
      << r.detail;
  EXPECT_NE(line.str(1).find("password authentication failed"), std::string::npos) << r.detail;
  const std::string driver = r.detail.substr(0, r.detail.size() - 1);
  EXPECT_EQ(r.message, Fill(Template(12106, "en"), "healthdb", driver.c_str()));
  EXPECT_EQ(r.delay, 0);
  EXPECT_EQ(r.cycle, 0);
  ExpectIdentity(r);
  StopAgent();
  // The failed connection is logged with its connection string: masked, like every other file.
  const std::string dbLog = rig_.Log("vabmgr.log");
  EXPECT_NE(dbLog.find("Failed to connect to database err["), std::string::npos) << dbLog;
  EXPECT_NE(dbLog.find(";PWD=****;"), std::string::npos) << dbLog;
  ExpectNoSecrets(rig_.WrittenFiles(), Secrets(rig_.keyFile(), password));
}

}  // namespace
