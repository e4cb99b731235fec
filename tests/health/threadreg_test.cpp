// Tests of the thread registry and the monitor-name map.
#include "threadreg.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The second Register for id 4 carries another instance and name, yet Get still returns instance 0
// and "monmgr", and the busy mark set between the two calls survives, so registering a known id
// leaves its entry as it was. The 40-character name comes back as its first 31 characters.
TEST(ThreadRegistry, RegisterKeepsTheFirstEntryAndCutsTheName) {
  CThreadRegistry reg;
  reg.Register(0, 4, "monmgr");
  reg.MarkBusy(4, 100);
  reg.Register(1, 4, "other");  // already registered: unchanged
  reg.Register(2, 11, std::string(40, 'n').c_str());

  sThreadInfo info;
  ASSERT_TRUE(reg.Get(4, &info));
  EXPECT_EQ(info.id, 4);
  EXPECT_EQ(info.instance, 0);
  EXPECT_STREQ(info.name, "monmgr");
  EXPECT_EQ(info.busySince, 100);
  ASSERT_TRUE(reg.Get(11, &info));
  EXPECT_EQ(info.instance, 2);
  EXPECT_EQ(std::string(info.name), std::string(31, 'n'));
  EXPECT_EQ(reg.Size(), 2u);
}

// A new entry starts with active 0 and both times 0. Each MarkBusy overwrites busySince (1000,
// then 1031) instead of keeping the first mark. MarkIdle clears active and sets idleSince to 1040
// but leaves busySince at 1031.
TEST(ThreadRegistry, BusyAndIdleMarks) {
  CThreadRegistry reg;
  reg.Register(0, 3, "webth");
  sThreadInfo info;
  ASSERT_TRUE(reg.Get(3, &info));
  EXPECT_EQ(info.active, 0);
  EXPECT_EQ(info.busySince, 0);
  EXPECT_EQ(info.idleSince, 0);

  reg.MarkBusy(3, 1000);
  reg.MarkBusy(3, 1031);
  ASSERT_TRUE(reg.Get(3, &info));
  EXPECT_EQ(info.active, 1);
  EXPECT_EQ(info.busySince, 1031);

  reg.MarkIdle(3, 1040);
  ASSERT_TRUE(reg.Get(3, &info));
  EXPECT_EQ(info.active, 0);
  EXPECT_EQ(info.busySince, 1031);
  EXPECT_EQ(info.idleSince, 1040);

  reg.MarkBusy(99, 5);  // unknown ids change nothing and add nothing
  reg.MarkIdle(99, 5);
  EXPECT_FALSE(reg.Get(99, &info));
  EXPECT_EQ(reg.Size(), 1u);

  // Clear empties the registry, so an id registered before it is no longer found.
  reg.Clear();
  EXPECT_FALSE(reg.Get(3, &info));
}

// Six loops mark themselves while a reader copies entries (run under ThreadSanitizer too).
TEST(ThreadRegistry, ConcurrentMarksAndReads) {
  CThreadRegistry reg;
  for (int32_t id = 0; id < 6; ++id) reg.Register(0, id, "loop");
  std::vector<std::thread> threads;
  for (int32_t id = 0; id < 6; ++id) {
    threads.emplace_back([&reg, id] {
      // Each loop's last mark is t = 2000, so after the joins every entry must hold exactly 2000;
      // a write lost or torn while the reader copies entries would show up in the check below.
      for (int64_t t = 1; t <= 2000; ++t) reg.MarkBusy(id, t);
    });
  }
  threads.emplace_back([&reg] {
    sThreadInfo info;
    for (int i = 0; i < 2000; ++i) reg.Get(i % 6, &info);
  });
  // Every thread is joined before the entries are checked, so the final values are the last
  // writes.
  for (auto& t : threads) t.join();
  for (int32_t id = 0; id < 6; ++id) {
    sThreadInfo info;
    ASSERT_TRUE(reg.Get(id, &info));
    EXPECT_EQ(info.busySince, 2000);
  }
}

// The name map keeps the same rules as the registry: the first name given for an id stays, a name
// is cut to 31 characters, an unknown id gives an empty string, and kMonitorIdAll is stored and
// counted in Size like any other id.
TEST(MonitorNames, FirstNameStaysAndLongNamesAreCut) {
  CMonitorNames names;
  names.Register(2, "Session_Infomation");
  names.Register(2, "Other");
  names.Register(kMonitorIdAll, std::string(50, 'm').c_str());
  EXPECT_EQ(names.Get(2), "Session_Infomation");
  EXPECT_EQ(names.Get(kMonitorIdAll), std::string(31, 'm'));
  EXPECT_EQ(names.Get(3), "");
  EXPECT_EQ(names.Size(), 2u);
  names.Clear();
  EXPECT_EQ(names.Get(2), "");
}

}  // namespace
