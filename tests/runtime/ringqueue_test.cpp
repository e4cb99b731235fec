/*
 * Tests CRingQueue<Stat>, a ring with a fixed slot count that holds at most one record fewer than
 * its slots, drops the oldest record when full and counts each drop. Records are taken out oldest
 * first, either by Pop, which returns a pointer into the slot, or by PopCopy, which copies into
 * the caller's record. MakeStat stamps each record with a check value tied to its seq and
 * producer, so a torn copy is caught. PopAll drains a ring into a list of seqs, and Range builds
 * the list the tests expect. The tests cover fill and drop counts, empty pops, Reset, Alloc and
 * Free, and concurrent use.
 */
#include "ringqueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Stat {
  int seq;
  int producer;
  long check;  // seq * 7 + producer: a torn copy shows up as a mismatch
};

// The check value is computed in long: seq 3 from producer 5 gives 3*7+5 = 26.
Stat MakeStat(int seq, int producer = 0) { return Stat{seq, producer, seq * 7L + producer}; }

std::vector<int> PopAll(CRingQueue<Stat>& ring) {
  std::vector<int> seqs;
  // Pop returns null once the ring is empty, so the loop leaves Count at 0. Each pointer is read
  // before the next Pop call.
  for (const Stat* s = ring.Pop(); s != nullptr; s = ring.Pop()) seqs.push_back(s->seq);
  return seqs;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// held is both the value the last Push returns and the final Count; first_kept is the seq of the
// oldest record still in the ring.
struct FillCase {
  int capacity;
  int pushes;
  int held;
  int drops;
  int first_kept;
};

class RingFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(RingFill, HoldsOneRecordLessThanItsSlotsAndDropsTheOldest) {
  const FillCase& c = GetParam();
  CRingQueue<Stat> ring(c.capacity);
  int last_result = 0;
  // Push returns the record count after the push, so only the value from the final push is
  // checked.
  for (int i = 1; i <= c.pushes; ++i) last_result = ring.Push(MakeStat(i));
  EXPECT_EQ(last_result, c.held);
  EXPECT_EQ(ring.Count(), c.held);
  EXPECT_EQ(ring.Drops(), c.drops);
  // The records that survive are the newest held ones, still in push order, from first_kept
  // through pushes.
  EXPECT_EQ(PopAll(ring), Range(c.first_kept, c.pushes));
  EXPECT_EQ(ring.Count(), 0);
}

// Worked rows: 30 pushes into 24 slots keep 23 records, drop 30-23 = 7, and keep seqs 8..30. In 24
// slots the 24th push already drops seq 1. One slot holds nothing, so all 3 pushes drop and
// Range(4, 3) is empty.
INSTANTIATE_TEST_SUITE_P(Cases, RingFill,
                         ::testing::Values(FillCase{24, 23, 23, 0, 1}, FillCase{24, 24, 23, 1, 2},
                                           FillCase{24, 30, 23, 7, 8}, FillCase{4, 2, 2, 0, 1},
                                           FillCase{1, 3, 0, 3, 4}),
                         [](const auto& info) {
                           // Case names such as slots24_pushes30 must be unique, so two rows must
                           // not share both capacity and pushes.
                           return "slots" + std::to_string(info.param.capacity) + "_pushes" +
                                  std::to_string(info.param.pushes);
                         });

TEST(RingQueue, PopOnAnEmptyRingChangesNothing) {
  CRingQueue<Stat> ring(24);
  ring.Push(MakeStat(1));
  ASSERT_NE(ring.Pop(), nullptr);
  EXPECT_EQ(ring.Pop(), nullptr);
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_EQ(ring.Drops(), 0);
  Stat out{};
  EXPECT_FALSE(ring.PopCopy(&out));
}

TEST(RingQueue, ResetEmptiesTheRingAndStartsAgainAtSlotZero) {
  CRingQueue<Stat> ring(24);
  ring.Push(MakeStat(1));
  // Keeps the address of the first slot so it can be compared after Reset.
  const Stat* slot0 = ring.Pop();
  // These 39 pushes into 24 slots wrap the write position and force drops, so Reset has state to
  // clear.
  for (int i = 2; i <= 40; ++i) ring.Push(MakeStat(i));
  ASSERT_GT(ring.Drops(), 0);
  ring.Reset();
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_EQ(ring.Drops(), 0);
  EXPECT_EQ(ring.Pop(), nullptr);
  ring.Push(MakeStat(99));
  const Stat* next = ring.Pop();
  // After Reset the first push lands in the same slot as the very first push.
  EXPECT_EQ(next, slot0);
  EXPECT_EQ(next->seq, 99);
}

TEST(RingQueue, WithoutSlotsItTakesNothing) {
  // A default-constructed ring has no slots: Push reports 0 records and Pop has nothing to return.
  CRingQueue<Stat> ring;
  EXPECT_EQ(ring.Push(MakeStat(1)), 0);
  EXPECT_EQ(ring.Pop(), nullptr);
  EXPECT_EQ(ring.Alloc(0, nullptr), 0);
  // A zero or negative slot count allocates nothing, so the next Push still returns 0.
  EXPECT_EQ(ring.Alloc(-3, nullptr), 0);
  EXPECT_EQ(ring.Push(MakeStat(1)), 0);
  EXPECT_EQ(ring.Alloc(256, "a name longer than thirty-one characters"), 256);
  // The name keeps only its first 31 characters.
  EXPECT_STREQ(ring.Name(), "a name longer than thirty-one c");
  EXPECT_EQ(ring.Push(MakeStat(1)), 1);
  // After Free the ring acts as it did before any Alloc.
  ring.Free();
  EXPECT_EQ(ring.Push(MakeStat(2)), 0);
  EXPECT_EQ(ring.Pop(), nullptr);
}

TEST(RingQueue, PopCopyGivesTheOldestRecord) {
  CRingQueue<Stat> ring(3);
  // Three slots hold two records, so pushes 1..4 drop seqs 1 and 2, and the oldest record left is
  // 3.
  for (int i = 1; i <= 4; ++i) ring.Push(MakeStat(i, 5));
  Stat out{};
  ASSERT_TRUE(ring.PopCopy(&out));
  EXPECT_EQ(out.seq, 3);
  EXPECT_EQ(out.producer, 5);
  EXPECT_EQ(ring.Count(), 1);
}

// Producers push numbered records while consumers copy them out and a reader polls the count.
// Every record must arrive whole, in push order per producer, and pushed = popped + held +
// dropped at the end. Run under ThreadSanitizer to check the locking.
TEST(RingQueue, ConcurrentPushAndPopCopyLoseNothingUncounted) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 20000;
  // 60000 pushes pass through 23 usable slots, so most are dropped while the consumers run.
  CRingQueue<Stat> ring(24);
  std::atomic<int> producers_left{kProducers};
  std::atomic<long> popped{0};
  std::atomic<bool> bad{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) ring.Push(MakeStat(i, p));
      --producers_left;
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::array<int, kProducers> last{};
      Stat s{};
      // A failed PopCopy simply retries. The loop ends only when no producer is left and the ring
      // is empty.
      while (producers_left > 0 || ring.Count() > 0) {
        if (!ring.PopCopy(&s)) continue;
        ++popped;
        // Each consumer keeps its own last seq per producer, because the two consumers split the
        // records and order can only be checked within one consumer's stream.
        if (s.producer < 0 || s.producer >= kProducers || s.check != s.seq * 7L + s.producer ||
            s.seq <= last[s.producer]) {
          bad = true;
        } else {
          last[s.producer] = s.seq;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (producers_left > 0) {
      const int n = ring.Count();
      // While producers run, Count must stay between 0 and 23, the capacity less one.
      if (n < 0 || n > 23) bad = true;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(bad);
  EXPECT_EQ(ring.Count(), 0);
  // Count is 0 here, so every pushed record is either popped or counted as dropped.
  EXPECT_EQ(popped + ring.Drops(), kProducers * kPerProducer);
}

}  // namespace
