// Tests of the data-set rings: windows, sums, averages and the wrap of the ring, checked
// against the pairs the test itself keeps.
#include "dataset.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <string>
#include <utility>

#include "oslib/logcapture.h"

namespace {

// A fixed now keeps every window and expectation the same from run to run.
constexpr int64_t kNow = 1700000000;

// The pairs a ring must hold: the last 59 pushed.
class Reference {
 public:
  // Holds 59 pairs, as many as the ring keeps, dropping the oldest first.
  void Push(float value, int64_t time) {
    m_pairs.emplace_back(value, time);
    if (m_pairs.size() > 59) m_pairs.pop_front();
  }
  double Sum() const {
    double sum = 0;
    for (const auto& [value, time] : m_pairs) sum += value;
    return sum;
  }
  // Counts times in [from, before): a pair at exactly before is left out.
  double SumBetween(int64_t from, int64_t before) const {
    double sum = 0;
    for (const auto& [value, time] : m_pairs) sum += (time >= from && time < before) ? value : 0;
    return sum;
  }
  double AvgFrom(int64_t from) const {
    double sum = 0;
    int count = 0;
    for (const auto& [value, time] : m_pairs) {
      if (time < from) continue;
      sum += value;
      ++count;
    }
    // With no pair in the window the average is 0, as the ring gives.
    return count ? sum / count : 0;
  }

 private:
  std::deque<std::pair<float, int64_t>> m_pairs;
};

TEST(CDataSetTest, SumsAndAveragesOverWrappedRing) {
  // 0, 1, 59, 60, 61 and 150 pushes: empty, single, full, first drop, wrapped, wrapped twice.
  for (int pushes : {0, 1, 59, 60, 61, 150}) {
    CDataSet<float> ring;
    Reference ref;
    for (int i = 0; i < pushes; ++i) {
      const float value = static_cast<float>(i + 1);
      // The last pair lands on kNow and each earlier one 10 seconds before it: with 3 pushes the
      // times are kNow - 20, kNow - 10 and kNow.
      const int64_t time = kNow - 10 * (pushes - 1 - i);
      ring.Push(value, time);
      ref.Push(value, time);
    }
    SCOPED_TRACE(pushes);
    // A 300-second window takes in a pair exactly 300 seconds old, so up to 31 pairs count.
    EXPECT_FLOAT_EQ(ring.GetAvg(300, 0, 0, kNow, 0), ref.AvgFrom(kNow - 300));
    EXPECT_FLOAT_EQ(ring.GetAvg(100000, 0, 0, kNow, 0), ref.AvgFrom(0));
    // The sum window ends before now: the pair at kNow itself is not added.
    EXPECT_FLOAT_EQ(ring.GetSum(0, 0, 120, kNow), ref.SumBetween(kNow - 120, kNow));
    // Query 4 sums; a now one past kNow brings the last pair in.
    EXPECT_FLOAT_EQ(ring.Query(4, 0, 0, 100000, kNow + 1), ref.SumBetween(0, kNow + 1));
    // SumAll adds the pairs the ring still holds, never a dropped one.
    EXPECT_FLOAT_EQ(ring.SumAll(0), ref.Sum());
    // With 1 the sum is taken first and the ring emptied after, hence the same value.
    EXPECT_FLOAT_EQ(ring.SumAll(1), ref.Sum());
    EXPECT_EQ(ring.SumAll(0), 0);  // reset emptied it
  }
}

TEST(CDataSetTest, SixtyPushesKeepTheLastFiftyNine) {
  CDataSet<int64_t> ring;
  // Times run from kNow - 59 to kNow, one a second, so every pair lies inside the 1000-second
  // windows.
  for (int i = 1; i <= 60; ++i) ring.Push(i, kNow - 60 + i);
  // Values 2 to 60 remain; their average is 31.
  EXPECT_EQ(ring.GetAvg(1000, 0, 0, kNow, 0), 31);
  // The delta is the newest minus the oldest value in the window: 60 - 2.
  EXPECT_EQ(ring.GetDelta(0, 1000, 0, kNow), 58);
  EXPECT_EQ(ring.GetLast(10, 0, 0, kNow), 60);
}

TEST(CDataSetTest, LastValueWindows) {
  struct {
    int64_t age;
    int p1;
    int p3;
    float want;
  } cases[] = {
      {50, 60, 30, 7},   // within p1
      {100, 60, 30, 0},  // older than 60 and than 45 seconds
      {40, 0, 30, 7},    // p1 0: within 45 seconds
      {120, 0, 100, 7},  // p1 0: within 150 seconds
      {151, 0, 100, 0},
  };
  // With p1 0 the window is one and a half times p3: 30 gives 45 and 100 gives 150, so an age of
  // 151 falls out.
  for (const auto& c : cases) {
    CDataSet<float> ring;
    EXPECT_EQ(ring.GetLast(c.p1, 0, c.p3, kNow), 0);  // empty
    ring.Push(7, kNow - c.age);
    EXPECT_EQ(ring.GetLast(c.p1, 0, c.p3, kNow), c.want) << c.age;
    // Query 2 answers as GetLast does.
    EXPECT_EQ(ring.Query(2, c.p1, 0, c.p3, kNow), c.want);
  }
}

TEST(CDataSetTest, DeltaAndRate) {
  CDataSet<float> ring;
  ring.Push(10, kNow - 80);
  ring.Push(20, kNow - 50);
  ring.Push(40, kNow - 10);
  // All three pairs are in the window: 40 - 10 = 30. The rate is the delta as a percentage of the
  // oldest value, 30 * 100 / 10 = 300, and for the last two pairs 20 * 100 / 20 = 100.
  EXPECT_EQ(ring.GetDelta(60, 60, 30, kNow), 30);
  EXPECT_EQ(ring.Query(1, 60, 60, 30, kNow), 30);
  EXPECT_EQ(ring.GetRate(60, 60, 30, kNow), 300);  // (40 - 10) * 100 / 10
  EXPECT_EQ(ring.Query(3, 60, 60, 30, kNow), 300);
  EXPECT_EQ(ring.GetDelta(0, 40, 20, kNow), 20);  // only the last two pairs
  EXPECT_EQ(ring.GetRate(0, 40, 20, kNow), 100);
  EXPECT_EQ(ring.GetDelta(60, 60, 30, 89), 0);    // window start not above 0
  EXPECT_EQ(ring.Query(9, 60, 60, 30, kNow), 0);  // unknown query

  CDataSet<float> fromZero;
  fromZero.Push(0, kNow - 20);
  fromZero.Push(5, kNow - 10);
  EXPECT_EQ(fromZero.GetRate(0, 60, 0, kNow), 0);  // oldest value not above 0
}

TEST(CDataSetTest, IntegerAverageTruncates) {
  CDataSet<int32_t> ring;
  ring.Push(1, kNow - 20);
  ring.Push(2, kNow - 10);
  // (1 + 2) / 2 gives 1 in integer arithmetic, and a cleared ring averages 0.
  EXPECT_EQ(ring.GetAvg(60, 0, 0, kNow, 0), 1);
  ring.Clear();
  EXPECT_EQ(ring.GetAvg(60, 0, 0, kNow, 0), 0);
}

TEST(CDataSetTest, AverageLogWritesEachCountedPair) {
  LogCapture logs;
  CDataSet<float> ring;
  ring.Push(1, 1000);
  ring.Push(3, 1030);
  // The log walks from the newest pair back with the running sum, 3 at 1030 and then 4 at 1000,
  // and 4 / 2 = 2.
  EXPECT_EQ(ring.GetAvg(60, 0, 0, 1040, 1), 2);
  const std::string log = logs.File("dataset.log");
  EXPECT_NE(log.find("|I| [AVG] Now[1040] tN[1030] Sum[3.00]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|I| [AVG] Now[1040] tN[1000] Sum[4.00]\n"), std::string::npos) << log;
}

TEST(DataSetTestTest, SelfTestPassesAndPrintsItsCases) {
  testing::internal::CaptureStdout();
  // The self-test prints its own cases: no "[FAIL" marker may appear, and some known lines must.
  EXPECT_EQ(DataSetTest(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("HJSON: dval.GetAvg ["), std::string::npos);
  EXPECT_NE(out.find("dataset template test: [OK]"), std::string::npos);
  EXPECT_NE(out.find("CRegExp Test12: pat [/var/log/[a-z]+] str [see /var/log/syslog now] "
                     "[Search] start=5 end=19 [OK]\n"),
            std::string::npos);
  EXPECT_NE(out.find("CRegExp Exp44: "), std::string::npos);
  EXPECT_NE(out.find("DataSetTest [OK]\n"), std::string::npos);
}

}  // namespace
