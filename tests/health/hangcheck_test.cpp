// Tests of the thread-hang check over the application's registry, with the check's time given.
#include "hangcheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "health/selfhealth_fixture.h"

namespace {

using selfhealth::AppTest;

class HangCheckApp : public AppTest {};

struct HangCase {
  const char* name;
  int64_t late;  // check time minus the loop's last busy mark
  bool restart;
  const char* reason;  // text in the abnormal-exit file
  bool warning;        // the half-hang-time line
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class HangCheck : public AppTest, public ::testing::WithParamInterface<HangCase> {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->m_nThreadHangTime = 600;
  }
  int64_t MarkCollector() {
    app_->MarkThreadBusy(kThreadIdMonMgr);
    sThreadInfo info;
    EXPECT_TRUE(app_->GetThreadInfo(kThreadIdMonMgr, &info));
    return info.busySince;
  }
};

// One marked loop (the collector) among registered loops that never marked themselves.
TEST_P(HangCheck, OneMarkedLoop) {
  const HangCase& c = GetParam();
  const int64_t marked = MarkCollector();
  const int64_t now = marked + c.late;
  app_->CheckThreadHang(now);

  const std::string stat = Log("threadstat.log");
  EXPECT_EQ(CountOf(stat, "No processing"), c.restart ? 1 : 0) << stat;
  EXPECT_EQ(CountOf(stat, "ThreadW [    monmgr] id:4"), c.warning ? 1 : 0) << stat;
  EXPECT_EQ(CountOf(stat, "Thread hanguped.. Child process restart now..."), c.restart ? 1 : 0);
  if (c.restart) {
    EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u) << DogFile();
    int code = 0;
    long when = 0;
    char text[256] = "";
    ASSERT_EQ(sscanf(AbnFile().c_str(), "%d %ld %255[^\n]", &code, &when, text), 3);
    EXPECT_EQ(code, 12105);
    EXPECT_STREQ(text, c.reason);
    // Every entry counts as marked now, so the next check finds nothing.
    sThreadInfo info;
    ASSERT_TRUE(app_->GetThreadInfo(kThreadIdWebTh, &info));
    EXPECT_EQ(info.busySince, now);
  } else {
    EXPECT_EQ(DogFile(), "");
    EXPECT_EQ(AbnFile(), "");
  }

  // Each entry is logged with its busy-since and its distance from now.
  const std::string times = Log("thread_time.log");
  char line[128];
  snprintf(line, sizeof line, "|I| [D] name:[monmgr],time:[%ld],tdiff:[%ld] \n",
           static_cast<long>(marked), static_cast<long>(c.late));
  EXPECT_NE(times.find(line), std::string::npos) << times;
  snprintf(line, sizeof line, "name:[webth],time:[0],tdiff:[%ld] \n", static_cast<long>(now));
  EXPECT_NE(times.find(line), std::string::npos) << times;
}

INSTANTIATE_TEST_SUITE_P(Cases, HangCheck,
                         ::testing::Values(HangCase{"hung_601", 601, true, "monmgr", true},
                                           HangCase{"at_the_limit_600", 600, false, "", true},
                                           HangCase{"late_350", 350, false, "", true},
                                           HangCase{"half_300", 300, false, "", false},
                                           HangCase{"fresh_10", 10, false, "", false},
                                           HangCase{"clock_back_60", -60, true,
                                                    "Change Server Time", false},
                                           HangCase{"clock_back_59", -59, false, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hang line names the loop and its times; five seconds later nothing is found.
TEST_F(HangCheckApp, HangLineAndNoSecondRestart) {
  app_->m_nThreadHangTime = 600;
  app_->MarkThreadBusy(kThreadIdEventTh);
  sThreadInfo info;
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdEventTh, &info));
  const int64_t now = info.busySince + 601;
  app_->CheckThreadHang(now);
  char line[256];
  snprintf(line, sizeof line,
           "|I| [ StatMain ] Thread [eventth]\t id [8] stime [%u] etime [0] diff [601] chkcycle "
           "[600] No processing...\n",
           static_cast<unsigned>(info.busySince));
  EXPECT_NE(Log("threadstat.log").find(line), std::string::npos) << Log("threadstat.log");

  ASSERT_EQ(remove((Program() + ".dog").c_str()), 0);
  app_->CheckThreadHang(now + 5);
  EXPECT_EQ(DogFile(), "");
  EXPECT_EQ(CountOf(Log("threadstat.log"), "No processing"), 1);
}

// Two loops hung in one check: both lines, one restart, and the later entry is the reason.
TEST_F(HangCheckApp, TwoHungLoopsTheLastIsTheReason) {
  app_->m_nThreadHangTime = 100;
  app_->MarkThreadBusy(kThreadIdWebTh);
  app_->MarkThreadBusy(kThreadIdWatchMgr);
  sThreadInfo info;
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdWatchMgr, &info));
  app_->CheckThreadHang(info.busySince + 200);
  EXPECT_EQ(CountOf(Log("threadstat.log"), "No processing"), 2);
  EXPECT_NE(AbnFile().find(" watchmgr"), std::string::npos) << AbnFile();
  EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u);
}

// A loop marked idle is still checked once, then its times are cleared, so it is never found
// hung afterwards.
TEST_F(HangCheckApp, IdleLoopTimesAreCleared) {
  app_->MarkThreadBusy(kThreadIdQueryMonMgr);
  app_->MarkThreadIdle(kThreadIdQueryMonMgr);
  sThreadInfo info;
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdQueryMonMgr, &info));
  const int64_t marked = info.busySince;
  app_->CheckThreadHang(marked + 10);
  ASSERT_TRUE(app_->GetThreadInfo(kThreadIdQueryMonMgr, &info));
  EXPECT_EQ(info.busySince, 0);
  EXPECT_EQ(info.idleSince, 0);
  app_->CheckThreadHang(marked + 100000);
  EXPECT_EQ(DogFile(), "");
}

// The registered name goes into the record, and the line shows it; an unregistered id leaves
// the record as it was and prints nothing.
TEST_F(HangCheckApp, GetThreadNameCopiesTheRegisteredName) {
  sThreadName record;
  record.id = kThreadIdWatchFileLog;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(app_->GetThreadName(record));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Th Nm => pname:[watchfilelogth], name:[watchfilelogth] \n");
  EXPECT_STREQ(record.name, "watchfilelogth");

  sThreadName unknown;
  unknown.id = 6;
  strcpy(unknown.name, "before");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(app_->GetThreadName(unknown));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(unknown.name, "before");
}

}  // namespace
