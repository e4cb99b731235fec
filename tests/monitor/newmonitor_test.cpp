// The monitor of each key, as the collector's set and the console's collection test create it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "altidf.h"
#include "altilock.h"
#include "altimemstat.h"
#include "altimemts.h"
#include "altiparam.h"
#include "altiquery.h"
#include "altirep.h"
#include "altisess.h"
#include "altistat.h"
#include "altits.h"
#include "monmgr.h"

namespace {

// True when the monitor's dynamic type is T or derives from T; a null pointer gives false.
template <typename T>
bool Is(const CAltiObject* monitor) {
  return dynamic_cast<const T*>(monitor) != nullptr;
}

TEST(NewMonitor, OneMonitorOfTheKeysClass) {
  // Entry k names the class NewMonitor(k) must return, so this order is the key order.
  const std::function<bool(const CAltiObject*)> expected[] = {
      Is<CAltiStat>, Is<CAltiMemStat>, Is<CAltiSess>,  Is<CAltiTs>,    Is<CAltiMemTs>,
      Is<CAltiDf>,   Is<CAltiLock>,    Is<CAltiParam>, Is<CAltiQuery>, Is<CAltiRep>};
  // Compilation fails if the number of keys changes without this table.
  static_assert(std::size(expected) == CAltiDBM::kMonitorCount);
  for (unsigned key = 0; key < CAltiDBM::kMonitorCount; ++key) {
    std::unique_ptr<CAltiObject> monitor(CAltiDBM::NewMonitor(key));
    ASSERT_NE(monitor, nullptr) << key;
    EXPECT_TRUE(expected[key](monitor.get())) << key;
  }
  // The first key past the last gives no monitor.
  EXPECT_EQ(CAltiDBM::NewMonitor(CAltiDBM::kMonitorCount), nullptr);
}

}  // namespace
