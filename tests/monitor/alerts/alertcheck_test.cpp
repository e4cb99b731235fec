// The alert evaluation with a set clock: time windows, comparisons by value type, the
// count/duration rule, raising, holding and clearing with the events of both manager versions,
// and the most-severe-only rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alertmgr.h"
#include "alerttest.h"
#include "monitor/test_host.h"

using alerttest::MakeAlert;
using alerttest::Stored;

namespace {

// A quiet NaN used as a value or a threshold: the tested compare codes 0, 1, 3 and 4 all answer 0
// when either side is NaN, while code 7 answers 1 even with NaN on both sides.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each test gets a manager wired to a recording sink and a fake environment, so sent events land
// in sink_ and the clock, top-alert switch and manager version come from env_.
class AlertCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_.Init(&sink_, &env_);
    mgr_.GetMsgTab()->LoadSet(false);
    // A midweek noon default: tests that set no time of their own evaluate at weekday 3, 12:00,
    // and the window rows override it per case.
    env_.SetLocal(3, 12, 0);
  }

  // Evaluates an int value for the stored definition myid (occur as the caller sets it).
  int CheckInt(int64_t myid, int32_t value, int clear = 0, int32_t occur = 0) {
    // The copy carries only myid and occur; threshold, count and alert state come from the stored
    // definition found by myid, which is why an unstored myid yields 0 with no event.
    auto copy = MakeAlert(myid, 0);
    // occur 0 leaves the raise to the normal path; kOccurNow makes the check raise at once, even
    // with the most-severe-only switch on.
    copy->occur = occur;
    // The value goes in by address as kValueInt with no sub-value; in these tests the result is 1
    // on a raise, a clear or a first watch hit, and 0 while held or below the count.
    return mgr_.AlertCheckByItem(copy.get(), kValueInt, &value, nullptr, clear, 0);
  }

  // Supplies the local time, now, the top-alert switch and the manager version that the evaluation
  // reads.
  alerttest::FakeEnv env_;
  // Keeps every sent event in order, so At(0) is the first raise and later indexes are clears or
  // re-raises.
  alerttest::RecordingSink sink_;
  CAlertMgr mgr_;
};

// ---- time window ----

struct WindowCase {
  const char* name;
  // Bits 0 to 6 select weekdays by wday (bit 2 admits wday 2); bit 7 set closes the window even
  // with every day bit set. All zero, hours included, means always open.
  uint32_t altopt;
  // Hours of the window, the end hour inclusive through minute 59; a start above the end wraps
  // past midnight, so 22 to 2 admits 23:30 and 02:59 but not 03:00 or 21:59.
  int32_t start, end;
  int wday, hour, minute;
  int expected;
};

// Lets gtest print a failing row by its name rather than as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class AlertWindow : public AlertCheck, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(AlertWindow, IsAlertTime) {
  const WindowCase& c = GetParam();
  env_.SetLocal(c.wday, c.hour, c.minute);
  EXPECT_EQ(mgr_.IsAlertTime(c.altopt, c.start, c.end), c.expected);
}

// The name lambda makes each row's name its test name, so every name must be unique and usable as
// an identifier.
INSTANTIATE_TEST_SUITE_P(
    Rows, AlertWindow,
    ::testing::Values(WindowCase{"all_zero", 0, 0, 0, 0, 13, 0, 1},
                      WindowCase{"all_zero_sunday_night", 0, 0, 0, 0, 23, 59, 1},
                      WindowCase{"bit7_whole_day", 0x80, 0, 23, 2, 12, 0, 0},
                      WindowCase{"bit7_with_every_day", 0xff, 0, 23, 2, 12, 0, 0},
                      WindowCase{"weekday_bit_clear", 0x7f & ~(1u << 2), 0, 23, 2, 12, 0, 0},
                      WindowCase{"weekday_bit_set", 1u << 2, 0, 23, 2, 12, 0, 1},
                      WindowCase{"window_without_days", 0, 9, 18, 2, 12, 0, 0},
                      WindowCase{"hour_zero_only_in", 0x7f, 0, 0, 4, 0, 30, 1},
                      WindowCase{"hour_zero_only_out", 0x7f, 0, 0, 4, 1, 0, 0},
                      WindowCase{"day_start", 0x7f, 9, 18, 1, 9, 0, 1},
                      WindowCase{"day_end_inclusive", 0x7f, 9, 18, 1, 18, 59, 1},
                      WindowCase{"day_after", 0x7f, 9, 18, 1, 19, 0, 0},
                      WindowCase{"day_before", 0x7f, 9, 18, 1, 8, 59, 0},
                      WindowCase{"night_2330", 0x7f, 22, 2, 5, 23, 30, 1},
                      WindowCase{"night_0259", 0x7f, 22, 2, 6, 2, 59, 1},
                      WindowCase{"night_0300", 0x7f, 22, 2, 6, 3, 0, 0},
                      WindowCase{"night_2159", 0x7f, 22, 2, 5, 21, 59, 0},
                      WindowCase{"night_2200", 0x7f, 22, 2, 5, 22, 0, 1}),
    [](const auto& info) { return info.param.name; });

// A raised definition whose window closes is cleared.
TEST_F(AlertCheck, LeavingTheWindowClearsARaisedAlert) {
  auto d = MakeAlert(1, kAlertSessions, 10.0f);
  d->altopt = 0x7f;
  d->starthour = 22;
  d->endhour = 2;
  alerttest::Store(mgr_, {d.get()});
  // Weekday 5 at 23:30 lies inside the 22-to-2 window, so 50 against 10 raises.
  env_.SetLocal(5, 23, 30);
  EXPECT_EQ(CheckInt(1, 50), 1);
  // Next day at 03:00 is one hour past the inclusive end hour 2: the window is closed.
  env_.SetLocal(6, 3, 0);
  // The value is still 50, yet the check answers 1 and sends a clear because the window closed.
  EXPECT_EQ(CheckInt(1, 50), 1);
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_STREQ(sink_.At(1).msg, "clear");
  // Nothing raised is left, so a second check outside the window sends no event.
  EXPECT_EQ(CheckInt(1, 50), 0);
  EXPECT_EQ(sink_.Count(), 2u);
}

// ---- comparisons ----

struct NumberCase {
  int compare;
  float value, thresh;
  int expected;
};

// Codes 0 and 3 pass at or above the threshold, 1 and 4 at or below: 80 against 80 passes all
// four, 79.99 fails 0 and 3, and 80.01 fails 1 and 4. Code 7 passes even -1e30.
TEST(AlertCompare, Numbers) {
  const NumberCase cases[] = {
      {0, 80.0f, 80.0f, 1},  {0, 79.99f, 80.0f, 0}, {3, 80.0f, 80.0f, 1}, {3, 79.99f, 80.0f, 0},
      {1, 80.0f, 80.0f, 1},  {1, 80.01f, 80.0f, 0}, {4, 80.0f, 80.0f, 1}, {4, 80.01f, 80.0f, 0},
      {7, -1e30f, 80.0f, 1}, {2, 0.0f, 80.0f, 1},   {0, kNaN, 80.0f, 0},  {1, kNaN, 80.0f, 0},
      {3, kNaN, 80.0f, 0},   {4, kNaN, 80.0f, 0},   {0, 80.0f, kNaN, 0},  {4, 80.0f, kNaN, 0},
      {7, kNaN, kNaN, 1},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(CAlertMgr::CompareNumber(c.compare, c.value, c.thresh), c.expected)
        << "code " << c.compare << " value " << c.value << " thresh " << c.thresh;
  }
}

struct TextCase {
  int compare;
  const char* value;
  const char* thresh;
  int expected;
};

// Code 0 passes on differing texts and 1 on equal ones, but an empty value never equals and an
// empty threshold never differs; code 2 passes with both empty, and code 5 fails on an empty
// value.
TEST(AlertCompare, Texts) {
  const TextCase cases[] = {
      {0, "a", "b", 1}, {0, "a", "a", 0}, {1, "a", "a", 1}, {1, "a", "ab", 0},
      {1, "", "", 0},   {1, "", "a", 0},  {0, "a", "", 0},  {2, "", "", 1},
      {2, "a", "b", 1}, {5, "a", "b", 1}, {5, "", "b", 0},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(CAlertMgr::CompareString(c.compare, c.value, c.thresh), c.expected)
        << "code " << c.compare << " [" << c.value << "] [" << c.thresh << "]";
  }
}

struct ThreshCase {
  const char* name;
  uint32_t item;
  float thr;
  uint32_t compare;
  // Selects which of f, i, d and text is handed over; any other type, such as 9, gets the int
  // pointer and is expected to fail.
  int valueType;
  // value of that type
  float f;
  int32_t i;
  double d;
  const char* text;
  int expected;
  // For item 6 this picks the text mode: -1 and 5 fail, a NaN mode fires like mode 0 on differing
  // texts, mode 1 needs equal texts, and mode 3 reads leading numbers, so " 12.5 rows" meets 12.5
  // and "0x10" falls short of 1.
  float num1 = 0.0f;
  const char* str = "";
};

void PrintTo(const ThreshCase& c, std::ostream* os) { *os << c.name; }

class AlertThresh : public AlertCheck, public ::testing::WithParamInterface<ThreshCase> {};

TEST_P(AlertThresh, CheckThreshByValType) {
  const ThreshCase& c = GetParam();
  auto d = MakeAlert(1, c.item, c.thr, c.compare);
  d->num1 = c.num1;
  // The same text goes into both str1 and str2, since the text items compare against different
  // ones of the two.
  snprintf(d->str1, sizeof d->str1, "%s", c.str);
  snprintf(d->str2, sizeof d->str2, "%s", c.str);
  const void* value = c.valueType == kValueFloat    ? static_cast<const void*>(&c.f)
                      : c.valueType == kValueDouble ? static_cast<const void*>(&c.d)
                      : c.valueType == kValueText   ? static_cast<const void*>(c.text)
                                                    : static_cast<const void*>(&c.i);
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), c.valueType, value, nullptr), c.expected);
}

// For int values the threshold is cut to a whole number, so 80 meets 80.9, a NaN threshold acts as
// 0, and 1e20 with code 1 still passes 5. The database-down item fires on 1 whatever thr says and
// not on 0, and the log watch needs a non-empty result even under code 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, AlertThresh,
    ::testing::Values(
        ThreshCase{"float_at", 7, 80.0f, 0, kValueFloat, 80.0f, 0, 0, "", 1},
        ThreshCase{"float_below", 7, 80.0f, 0, kValueFloat, 79.99f, 0, 0, "", 0},
        ThreshCase{"float_nan", 7, 80.0f, 1, kValueFloat, kNaN, 0, 0, "", 0},
        ThreshCase{"int_thresh_cut", 110, 80.9f, 0, kValueInt, 0, 80, 0, "", 1},
        ThreshCase{"int_below", 110, 80.0f, 0, kValueInt, 0, 79, 0, "", 0},
        ThreshCase{"int_nan_thresh_is_zero", 110, kNaN, 0, kValueInt, 0, 0, 0, "", 1},
        ThreshCase{"int_huge_thresh", 110, 1e20f, 1, kValueInt, 0, 5, 0, "", 1},
        ThreshCase{"double_at", 7, 2.5f, 1, kValueDouble, 0, 0, 2.5, "", 1},
        ThreshCase{"double_above", 7, 2.5f, 1, kValueDouble, 0, 0, 2.6, "", 0},
        ThreshCase{"double_nan", 7, 2.5f, 0, kValueDouble, 0, 0, std::nan(""), "", 0},
        ThreshCase{"db_down", kAlertDbDown, 99.0f, 0, kValueInt, 0, 1, 0, "", 1},
        ThreshCase{"db_up", kAlertDbDown, -5.0f, 1, kValueInt, 0, 0, 0, "", 0},
        ThreshCase{"port_down", kAlertPortDown, 0.0f, 7, kValueInt, 0, 2, 0, "", 1},
        ThreshCase{"unknown_type", 103, 0.0f, 7, 9, 0, 0, 0, "", 0},
        ThreshCase{"text_differs", 8, 0, 0, kValueText, 0, 0, 0, "up", 1, 0, "down"},
        ThreshCase{"text_equal", 8, 0, 1, kValueText, 0, 0, 0, "down", 1, 0, "down"},
        ThreshCase{"text_empty_value", 8, 0, 1, kValueText, 0, 0, 0, "", 0, 0, ""},
        ThreshCase{"text_always", 8, 0, 2, kValueText, 0, 0, 0, "", 1, 0, ""},
        ThreshCase{"log_found", kAlertLogText, 0, 0, kValueText, 0, 0, 0, "ERROR 1", 1},
        ThreshCase{"log_nothing", kAlertLogText, 0, 2, kValueText, 0, 0, 0, "", 0},
        ThreshCase{"query_mode_below_0", 6, 0, 0, kValueText, 0, 0, 0, "x", 0, -1, "y"},
        ThreshCase{"query_mode_above_4", 6, 0, 0, kValueText, 0, 0, 0, "x", 0, 5, "y"},
        ThreshCase{"query_mode_nan", 6, 0, 0, kValueText, 0, 0, 0, "x", 1, kNaN, "y"},
        ThreshCase{"query_differs", 6, 0, 1, kValueText, 0, 0, 0, "x", 1, 0, "y"},
        ThreshCase{"query_equal", 6, 0, 0, kValueText, 0, 0, 0, "5", 1, 1, "5"},
        ThreshCase{"query_equal_miss", 6, 0, 0, kValueText, 0, 0, 0, "5", 0, 1, "6"},
        ThreshCase{"query_always", 6, 0, 0, kValueText, 0, 0, 0, "", 1, 2, ""},
        ThreshCase{"query_at_or_above", 6, 0, 0, kValueText, 0, 0, 0, " 12.5 rows", 1, 3, "12.5"},
        ThreshCase{"query_not_above", 6, 0, 0, kValueText, 0, 0, 0, "12.4", 0, 3, "+12.5"},
        ThreshCase{"query_not_a_number", 6, 0, 0, kValueText, 0, 0, 0, "abc", 1, 4, "0"},
        ThreshCase{"query_hex_is_not_read", 6, 0, 0, kValueText, 0, 0, 0, "0x10", 0, 3, "1"},
        ThreshCase{"query_huge", 6, 0, 0, kValueText, 0, 0, 0, "1e400", 1, 3, "1e30"}),
    [](const auto& info) { return info.param.name; });

// Item 106: the usage against thr; with num1 above 0 a sub-value against num1 decides, with
// num4 as its compare code when num3 is set. Without a sub-value the usage alone decides.
TEST_F(AlertCheck, TablespaceSubValue) {
  auto d = MakeAlert(1, kAlertTablespace, 80.0f, 0);
  const float high = 90.0f;
  const float low = 70.0f;
  const float subSmall = 5.0f;
  const float subLarge = 500.0f;
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, nullptr), 1);
  // num1 is still 0, so the sub-value is ignored and usage 70 below 80 alone fails.
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &low, &subLarge), 0);
  // With num1 at 100 a passed sub-value must reach 100 for the check to pass: 500 does, 5 does
  // not.
  d->num1 = 100.0f;
  // No sub-value pointer: usage alone decides, 90 against 80 passes.
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, nullptr), 1);
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, &subLarge), 1);
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, &subSmall), 0);
  // Once num3 is set, num4 becomes the compare code for the sub-value; code 1 turns the rule
  // round, so 5 passes and 500 fails.
  d->num3 = 1.0f;
  d->num4 = 1.0f;  // sub-value at or below num1
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, &subSmall), 1);
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &high, &subLarge), 0);
  // The usage must still pass: 70 below 80 fails whatever the sub-value.
  EXPECT_EQ(mgr_.CheckThreshByValType(d.get(), kValueFloat, &low, &subSmall), 0);
}

// ---- count and duration ----

struct CountCase {
  const char* name;
  uint32_t count, dur;
  // Joins the two rules: 0 means either one suffices, 1 means both are needed; fractions are cut,
  // so 1.9 acts as 1 and 0.9 as 0.
  float num5;
  std::vector<uint32_t> times;  // seconds after the start, one check each
  std::vector<int> met;
  uint32_t hitcountAfter;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class AlertCountDuration : public AlertCheck, public ::testing::WithParamInterface<CountCase> {};

TEST_P(AlertCountDuration, Rule) {
  const CountCase& c = GetParam();
  auto d = MakeAlert(1, kAlertSessions);
  d->count = c.count;
  d->dur = c.dur;
  d->num5 = c.num5;
  std::vector<int> met;
  for (uint32_t t : c.times) {
    // Each check runs at its own clock time, so duration counts from the first hit's time, which
    // firsthit keeps.
    env_.now = 1700000000 + t;
    met.push_back(mgr_.CheckCountDuration(d.get()));
  }
  EXPECT_EQ(met, c.met);
  EXPECT_EQ(d->hitcount, c.hitcountAfter);
  EXPECT_EQ(d->firsthit, 1700000000u + c.times.front());
  EXPECT_EQ(d->lasthit, 1700000000u + c.times.back());
}

// With dur 60 the rule is met 60 seconds after the first hit, not at 59. Joined with both, a count
// of 3 met at 2 s still waits for 60 s, and 100 s passing still waits for the third hit at 101.
// With neither rule every check meets it.
INSTANTIATE_TEST_SUITE_P(
    Rows, AlertCountDuration,
    ::testing::Values(
        CountCase{"count_only", 3, 0, 0, {0, 1, 2, 3, 4}, {0, 0, 1, 1, 1}, 4},
        CountCase{"count_only_and_form", 3, 0, 1, {0, 1, 2}, {0, 0, 1}, 4},
        CountCase{"duration_only", 0, 60, 0, {0, 30, 59, 60, 90}, {0, 0, 0, 1, 1}, 1},
        CountCase{"duration_only_and_form", 0, 60, 1, {0, 61}, {0, 1}, 1},
        CountCase{"both_and_count_first", 3, 60, 1, {0, 1, 2, 59, 60}, {0, 0, 0, 0, 1}, 4},
        CountCase{"both_and_time_first", 3, 60, 1, {0, 100, 101}, {0, 0, 1}, 4},
        CountCase{"both_or_by_count", 3, 60, 0, {0, 1, 2}, {0, 0, 1}, 4},
        CountCase{"both_or_by_time", 3, 60, 0, {0, 60}, {0, 1}, 2},
        CountCase{"both_and_form_from_fraction", 3, 60, 1.9f, {0, 1, 2}, {0, 0, 0}, 3},
        CountCase{"both_or_form_from_fraction", 3, 60, 0.9f, {0, 1, 2}, {0, 0, 1}, 4},
        CountCase{"neither", 0, 0, 0, {0, 5}, {1, 1}, 1}),
    [](const auto& info) { return info.param.name; });

// ---- raise, hold, clear ----

TEST_F(AlertCheck, CountRaisesOnTheThirdHitAndHolds) {
  auto d = MakeAlert(1, kAlertSessions, 10.0f);
  d->count = 3;
  alerttest::Store(mgr_, {d.get()});
  EXPECT_EQ(CheckInt(1, 12), 0);
  EXPECT_EQ(CheckInt(1, 12), 0);
  EXPECT_EQ(sink_.Count(), 0u);
  // The third hit meets the count of 3 and raises the single event.
  EXPECT_EQ(CheckInt(1, 12), 1);
  EXPECT_EQ(sink_.Count(), 1u);
  // Further hits while raised answer 0 and send nothing; after six hits the stored hitcount reads
  // 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckInt(1, 12), 0);
  EXPECT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 1)->hitcount, 4u);
  // A miss resets the count: three new hits are needed after a recovery.
  EXPECT_EQ(CheckInt(1, 1), 1);
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 1)->hitcount, 0u);
  EXPECT_EQ(CheckInt(1, 12), 0);
}

// Items 3 and 4 answer 1 while their count is not yet met, without an event.
TEST_F(AlertCheck, WatchItemsReportTheFirstHitsWithoutEvent) {
  auto d = MakeAlert(1, kAlertDbDown);
  d->count = 2;
  d->num1 = 1.0f;
  alerttest::Store(mgr_, {d.get()});
  // The first of two needed hits answers 1 yet sends nothing, unlike the session item, which
  // answers 0 before its count.
  EXPECT_EQ(CheckInt(1, 1, 0, kOccurNow), 1);
  EXPECT_EQ(sink_.Count(), 0u);
  EXPECT_EQ(CheckInt(1, 1, 0, kOccurNow), 1);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_STREQ(sink_.At(0).msg, "DBMS connection fail ");
  EXPECT_EQ(sink_.At(0).usecompare, 0);
  EXPECT_EQ(sink_.At(0).valtype, 0);
  EXPECT_EQ(sink_.At(0).fThrVal, 1.0f);
  // Held after the raise, like any other item.
  EXPECT_EQ(CheckInt(1, 1, 0, kOccurNow), 0);
  // Recovery of item 3 (version 6.22): "clear", no text, the value in myrecval.
  EXPECT_EQ(CheckInt(1, 0, 0, kOccurNow), 1);
  ASSERT_EQ(sink_.Count(), 2u);
  const sEvent e = sink_.At(1);
  EXPECT_STREQ(e.msg, "clear");
  EXPECT_STREQ(e.text, "");
  EXPECT_STREQ(e.myrecval, "0.00");
  EXPECT_EQ(e.nRecover, 1);
}

class AlertRecovery : public AlertCheck, public ::testing::WithParamInterface<float> {};

// Raise, hold and clear of a session-count definition under both manager versions.
TEST_P(AlertRecovery, RaiseHoldClear) {
  // The parameter is the manager version that the clear event's content depends on.
  env_.version = GetParam();
  auto d = MakeAlert(7, kAlertSessions, 10.0f, 0, 3);
  alerttest::Store(mgr_, {d.get()});

  EXPECT_EQ(CheckInt(7, 12), 1);
  ASSERT_EQ(sink_.Count(), 1u);
  const sEvent raised = sink_.At(0);
  EXPECT_EQ(raised.MYID, 7);
  EXPECT_EQ(raised.ID, kAlertSessions);
  EXPECT_STREQ(raised.EVENT, "def-7");
  // Values print with two decimals, and compare code 0 is shown as High.
  EXPECT_STREQ(raised.msg, "Result: 12.00 Thresh: 10.00 High");
  // Both the severity and the alert level equal the severity 3 given to MakeAlert.
  EXPECT_EQ(raised.severe, 3u);
  EXPECT_EQ(raised.alert, 3u);
  EXPECT_EQ(raised.thr, 10.0f);
  EXPECT_STREQ(raised.value, "12.00");
  EXPECT_STREQ(raised.text, "");
  EXPECT_STREQ(raised.myrecval, "");
  EXPECT_EQ(raised.nRecover, 0);
  EXPECT_EQ(raised.compare, 0u);
  EXPECT_EQ(raised.usecompare, 1);
  EXPECT_EQ(raised.valtype, 1);
  EXPECT_EQ(raised.fResVal, 12.0f);
  EXPECT_EQ(raised.fThrVal, 10.0f);
  EXPECT_EQ(raised.TIME, 0);
  // The raise is recorded on the stored definition, which is what makes the next check a hold.
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 7)->alert, 3u);

  EXPECT_EQ(CheckInt(7, 15), 0);  // held: no second event
  EXPECT_EQ(sink_.Count(), 1u);

  EXPECT_EQ(CheckInt(7, 5), 1);
  ASSERT_EQ(sink_.Count(), 2u);
  const sEvent cleared = sink_.At(1);
  EXPECT_STREQ(cleared.msg, "clear");
  EXPECT_EQ(cleared.alert, 0u);
  // From 6.22 on the clear carries the recovery value and result text; below it the clear goes out
  // with empty texts and zero values.
  if (GetParam() >= 6.22f) {
    EXPECT_STREQ(cleared.text, "Result: 5.00 Thresh: 10.00 High");
    EXPECT_STREQ(cleared.myrecval, "5.00");
    EXPECT_STREQ(cleared.value, "5.00");
    EXPECT_EQ(cleared.nRecover, 1);
    EXPECT_EQ(cleared.usecompare, 1);
    EXPECT_EQ(cleared.fResVal, 5.0f);
    EXPECT_EQ(cleared.fThrVal, 10.0f);
  } else {
    EXPECT_STREQ(cleared.text, "");
    EXPECT_STREQ(cleared.myrecval, "");
    EXPECT_STREQ(cleared.value, "0.00");
    EXPECT_EQ(cleared.nRecover, 0);
    EXPECT_EQ(cleared.usecompare, 0);
    EXPECT_EQ(cleared.fResVal, 0.0f);
    EXPECT_EQ(cleared.fThrVal, 0.0f);
  }
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 7)->alert, 0u);

  EXPECT_EQ(CheckInt(7, 5), 0);   // nothing more to clear
  EXPECT_EQ(CheckInt(7, 12), 1);  // and it can raise again
  EXPECT_EQ(sink_.Count(), 3u);
}

INSTANTIATE_TEST_SUITE_P(ManagerVersions, AlertRecovery, ::testing::Values(6.21f, 6.22f, 7.0f),
                         [](const auto& info) {
                           // lround rather than a cast: 6.22f times 100 is slightly below 622, and
                           // truncation would name it v621, the same as 6.21.
                           return "v" + std::to_string(std::lround(info.param * 100));
                         });

// The caller's clear flag ends a raised alert; without one raised it only resets the count.
TEST_F(AlertCheck, ClearFlag) {
  auto d = MakeAlert(3, kAlertLockCount, 2.0f);
  d->count = 2;
  alerttest::Store(mgr_, {d.get()});
  EXPECT_EQ(CheckInt(3, 5), 0);
  EXPECT_EQ(Stored(mgr_, kAlertLockCount, 3)->hitcount, 1u);
  // With nothing raised the clear flag only resets the count, so the hit before it no longer
  // counts.
  EXPECT_EQ(CheckInt(3, 5, 1), 0);
  EXPECT_EQ(Stored(mgr_, kAlertLockCount, 3)->hitcount, 0u);
  EXPECT_EQ(CheckInt(3, 5), 0);
  EXPECT_EQ(CheckInt(3, 5), 1);
  // The clear flag ends the raised alert even though 5 is still over the threshold of 2, sending a
  // recovery event.
  EXPECT_EQ(CheckInt(3, 5, 1), 1);
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_STREQ(sink_.At(1).msg, "clear");
  EXPECT_EQ(sink_.At(1).nRecover, 1);
}

// A non-zero alertstate from the manager counts as raised.
TEST_F(AlertCheck, AlertStateCountsAsRaised) {
  auto d = MakeAlert(4, kAlertSessions, 10.0f);
  // A non-zero alertstate makes the definition count as raised, so a hit is a hold with no event.
  d->alertstate = 1;
  alerttest::Store(mgr_, {d.get()});
  EXPECT_EQ(CheckInt(4, 12), 0);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AlertCheck, RemovedDefinitionIsSkipped) {
  auto d = MakeAlert(1, kAlertSessions, 10.0f);
  alerttest::Store(mgr_, {d.get()});
  // Storing an empty set removes definition 1, and its check then does nothing.
  alerttest::Store(mgr_, {});
  EXPECT_EQ(CheckInt(1, 12), 0);
  EXPECT_EQ(sink_.Count(), 0u);
}

// Text items: the user query compares with str2 and the log-file watch carries the search texts
// as sub-value; both events carry their texts.
TEST_F(AlertCheck, TextEvents) {
  auto query = MakeAlert(6, kAlertQueryValue);
  // num1 1 is the equal mode, compared against str2.
  query->num1 = 1.0f;
  snprintf(query->str2, sizeof query->str2, "5");
  auto logFile = MakeAlert(5, kAlertLogText);
  snprintf(logFile->str1, sizeof logFile->str1, "/data/db.log");
  snprintf(logFile->str2, sizeof logFile->str2, "ERROR;FATAL");
  alerttest::Store(mgr_, {query.get(), logFile.get()});

  auto copy = MakeAlert(6, 0);
  copy->occur = kOccurNow;
  EXPECT_EQ(mgr_.AlertCheckByItem(copy.get(), kValueText, "5", nullptr, 0, 0), 1);
  // The same copy is pointed at the log-file definition, with the search texts passed as the
  // sub-value.
  copy->myid = 5;
  EXPECT_EQ(mgr_.AlertCheckByItem(copy.get(), kValueText, "ERROR 42", logFile->str2, 0, 0), 1);
  ASSERT_EQ(sink_.Count(), 2u);
  const sEvent q = sink_.At(0);
  EXPECT_STREQ(q.msg, "Result: 5 Thresh: 5 Equal");
  // Text items have no numeric result: the value field stays at 0.00.
  EXPECT_STREQ(q.value, "0.00");
  EXPECT_EQ(q.compare, 1u);
  EXPECT_EQ(q.usecompare, 2);
  EXPECT_EQ(q.valtype, 2);
  EXPECT_STREQ(q.szResVal, "5");
  EXPECT_STREQ(q.szThreshVal, "5");
  EXPECT_STREQ(q.szSubVal, "");
  const sEvent l = sink_.At(1);
  // The log message lists the search texts and the file path in parentheses after the matched
  // line.
  EXPECT_STREQ(l.msg, "Result:ERROR 42 Thresh: (ERROR;FATAL:/data/db.log) ");
  EXPECT_EQ(l.usecompare, 0);
  EXPECT_EQ(l.valtype, 2);
  EXPECT_STREQ(l.szResVal, "ERROR 42");
  EXPECT_STREQ(l.szThreshVal, "ERROR;FATAL");
  EXPECT_STREQ(l.szSubVal, "/data/db.log");

  // A scan without a match clears the log-file alert with a recovery event.
  EXPECT_EQ(mgr_.AlertCheckByItem(copy.get(), kValueText, "", logFile->str2, 0, 0), 1);
  ASSERT_EQ(sink_.Count(), 3u);
  EXPECT_STREQ(sink_.At(2).msg, "clear");
  EXPECT_STREQ(sink_.At(2).text, "Result: Thresh: (ERROR;FATAL:/data/db.log) ");
  EXPECT_EQ(sink_.At(2).nRecover, 1);
}

// A value text with conversions reaches the event unchanged.
TEST_F(AlertCheck, ValueTextIsNeverAFormat) {
  auto query = MakeAlert(6, kAlertQueryValue);
  query->num1 = 2.0f;
  // The doubled percent signs leave the threshold text as %n%s.
  snprintf(query->str2, sizeof query->str2, "%%n%%s");
  alerttest::Store(mgr_, {query.get()});
  auto copy = MakeAlert(6, 0);
  copy->occur = kOccurNow;
  EXPECT_EQ(mgr_.AlertCheckByItem(copy.get(), kValueText, "%s%s%n", nullptr, 0, 0), 1);
  ASSERT_EQ(sink_.Count(), 1u);
  // Both the value and the threshold appear verbatim, with no conversion applied to them.
  EXPECT_STREQ(sink_.At(0).msg, "Result: %s%s%n Thresh: %n%s No Case");
}

// The lock-time item carries the transaction id as an int sub-value.
TEST_F(AlertCheck, LockTimeWithSubValue) {
  auto d = MakeAlert(117, kAlertLockTime, 5.0f);
  d->num1 = 2.0f;
  alerttest::Store(mgr_, {d.get()});
  auto copy = MakeAlert(117, 0);
  copy->fvalue = 7.5f;
  // The transaction id is passed with sub-value type kValueInt and arrives as the float fSubVal,
  // with num1 as its threshold.
  copy->nsubvalue = 4242;
  EXPECT_EQ(
      mgr_.AlertCheckByItem(copy.get(), kValueFloat, &copy->fvalue, &copy->nsubvalue, 0, kValueInt),
      1);
  ASSERT_EQ(sink_.Count(), 1u);
  const sEvent e = sink_.At(0);
  // This item uses its own wording, Value and Thresold, rather than the Result and Thresh form.
  EXPECT_STREQ(e.msg, "Value: 7.50, Thresold: 5.00 High");
  EXPECT_STREQ(e.value, "7.50");
  EXPECT_EQ(e.fResVal, 7.5f);
  EXPECT_EQ(e.fThrVal, 5.0f);
  EXPECT_EQ(e.fSubVal, 4242.0f);
  EXPECT_EQ(e.fSubThrVal, 2.0f);
}

// ---- most severe only ----

class AlertTop : public AlertCheck {
 protected:
  void SetUp() override {
    AlertCheck::SetUp();
    // All three share threshold 10 but differ in severity: 2, then 3 and 3, so the second is the
    // first of the most severe.
    a_ = MakeAlert(1, kAlertSessions, 10.0f, 0, 2);
    b_ = MakeAlert(2, kAlertSessions, 10.0f, 0, 3);
    c_ = MakeAlert(3, kAlertSessions, 10.0f, 0, 3);
    alerttest::Store(mgr_, {a_.get(), b_.get(), c_.get()});
  }

  // One pass of the session monitor: every copy evaluated with 12 sessions, the most severe
  // fired copy kept and raised after the pass. The results of the evaluations.
  std::vector<int> Pass(CTopAlert& top) {
    std::vector<sAlert> copies;
    // Copies of the stored definitions, so a raise through RaiseKept changes only these copies.
    mgr_.GetAlertItems(kAlertSessions, copies);
    std::vector<int> results;
    for (sAlert& copy : copies) {
      // occur 0 leaves raising to the top-alert step rather than to the check itself.
      copy.occur = 0;
      copy.nvalue = 12;
      results.push_back(mgr_.AlertCheckByItem(&copy, kValueInt, &copy.nvalue, nullptr, 0, 0));
      top.Offer(copy);
    }
    top.RaiseKept(mgr_, env_.top, kValueInt, false);
    return results;
  }

  std::unique_ptr<sAlert> a_, b_, c_;
};

// Each evaluation answers 1, but with the switch on only definition 2, the first of severity 3, is
// raised; definition 3 of equal severity is not kept.
TEST_F(AlertTop, OnlyTheFirstMostSevereIsRaised) {
  env_.top = 1;
  CTopAlert top;
  EXPECT_EQ(Pass(top), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(top.Top().myid, 2);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 2);
  EXPECT_EQ(sink_.At(0).alert, 3u);
  EXPECT_STREQ(sink_.At(0).msg, "Result: 12.00 Thresh: 10.00 High");
  // The raise changed only the monitor's copy: the next pass raises it again.
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 2)->alert, 0u);
  CTopAlert next;
  Pass(next);
  EXPECT_EQ(sink_.Count(), 2u);
}

// With the switch off each check raises its own definition, nothing is kept for the top step, and
// the second pass only holds.
TEST_F(AlertTop, SwitchOffRaisesEveryDefinitionAtOnce) {
  CTopAlert top;
  EXPECT_EQ(Pass(top), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(top.Top().myid, 0);
  EXPECT_EQ(sink_.Count(), 3u);
  EXPECT_EQ(Pass(top), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(sink_.Count(), 3u);
}

// A copy marked to raise at once is raised under the switch too.
TEST_F(AlertTop, RaiseAtOnceIgnoresTheSwitch) {
  env_.top = 1;
  // kOccurNow raises at once despite the switch, and the stored definition records severity 2.
  EXPECT_EQ(CheckInt(1, 12, 0, kOccurNow), 1);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 1);
  EXPECT_EQ(Stored(mgr_, kAlertSessions, 1)->alert, 2u);
}

TEST(AlertTopPick, KeepsTheFirstOfTheHighestSeverity) {
  CTopAlert top;
  auto low = MakeAlert(1, kAlertSessions, 0, 0, 2);
  auto high = MakeAlert(2, kAlertSessions, 0, 0, 3);
  auto same = MakeAlert(3, kAlertSessions, 0, 0, 3);
  auto notFired = MakeAlert(4, kAlertSessions, 0, 0, 9);
  for (sAlert* a : {low.get(), high.get(), same.get()}) a->occur = kOccurTop;
  // Offer answers true whenever the copy becomes the kept one: first the low one, then the higher
  // severity.
  EXPECT_TRUE(top.Offer(*low));
  EXPECT_TRUE(top.Offer(*high));
  // Equal severity does not replace the first kept copy.
  EXPECT_FALSE(top.Offer(*same));
  // Severity 9 is not kept, since this copy's occur is not kOccurTop.
  EXPECT_FALSE(top.Offer(*notFired));
  EXPECT_EQ(top.Top().myid, 2);
}

}  // namespace

namespace {

// Without an environment of its own the evaluation reads the monitor host's login values.
TEST(AlertEnvDefaults, ReadTheMonitorHost) {
  const AlertEnv env;
  SetMonitorHost(nullptr);
  // With no host set, the defaults are switch 0 and version 0.
  EXPECT_EQ(env.TopAlert(), 0);
  EXPECT_EQ(env.ManagerVersion(), 0.0f);
  TestMonitorHost host;
  SetMonitorHost(&host);
  // The values are set after the host is registered and still read, so the environment queries the
  // host on each call.
  host.m_nTopAlert = 1;
  host.GetAgentInfo().SetManagerVersion(6.22f);
  EXPECT_EQ(env.TopAlert(), 1);
  EXPECT_EQ(env.ManagerVersion(), 6.22f);
  // Unregisters the local host before it goes out of scope, so no later test sees it.
  SetMonitorHost(nullptr);
  // Now follows the real clock, within one second.
  EXPECT_LE(std::abs(env.Now() - static_cast<int64_t>(time(nullptr))), 1);
}

}  // namespace
