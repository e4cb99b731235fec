// dataset.h
//
// CDataSet keeps the recent values of one figure with their times (seconds since the epoch)
// in a ring of 60 slots and answers queries over a time window. One slot always stays free,
// so the ring holds at most 59 pairs; a push into a full ring drops the oldest pair.
//
// The queries take the same arguments (p1, p2, p3, now) and each uses some of them; a window
// start below 0 counts as 0, and the pairs are walked from the newest to the oldest. Some
// queries exist only for some value types (float, 32-bit and 64-bit integers are used).
//
// DataSetTest is the library's self-test of the rings and of CRegExp.
//
// No lock: an object is used by one thread at a time.
#ifndef VELMAR_OSLIB_DATASET_H_
#define VELMAR_OSLIB_DATASET_H_

#include <algorithm>
#include <concepts>
#include <cstdint>

#include "vlog.h"

template <typename T>
class CDataSet {
 public:
  static constexpr int kSlots = 60;

  void Clear() { *this = CDataSet(); }

  void Push(T value, int64_t time) {
    m_values[m_nHead] = value;
    m_times[m_nHead] = time;
    m_nHead = Next(m_nHead);
    if (m_nHead == m_nTail) m_nTail = Next(m_nHead);
  }

  // The newest value when it is no older than p1 seconds (p1 above 0) or than p3 * 1.5
  // seconds; else 0.
  T GetLast(int32_t p1, int32_t /*p2*/, int32_t p3, int64_t now) const
      requires(!std::same_as<T, int32_t>) {
    if (Empty()) return T{};
    const int64_t newest = m_times[Prev(m_nHead)];
    if (p1 > 0 && newest >= WindowStart(now, p1)) return m_values[Prev(m_nHead)];
    if (newest >= WindowStart(now, static_cast<int64_t>(p3 * 1.5))) return m_values[Prev(m_nHead)];
    return T{};
  }

  // The average of the values of the last p1 seconds (truncated for integer types); with log
  // set each counted pair is written to "dataset.log".
  T GetAvg(int32_t p1, int32_t /*p2*/, int32_t /*p3*/, int64_t now, int log) const {
    const int64_t start = WindowStart(now, p1);
    double sum = 0;
    int count = 0;
    for (int i = m_nHead; i != m_nTail;) {
      i = Prev(i);
      if (m_times[i] < start) continue;
      sum += static_cast<double>(m_values[i]);
      ++count;
      if (log && GetLogger() != nullptr) {
        GetLogger()->LogLevel("dataset.log", 4, "[AVG]", "Now[%u] tN[%u] Sum[%.2f]\n",
                              static_cast<unsigned>(now), static_cast<unsigned>(m_times[i]), sum);
      }
    }
    return count == 0 ? T{} : static_cast<T>(sum / count);
  }

  // The newest minus the oldest value of the last p2 + p3 seconds.
  T GetDelta(int32_t /*p1*/, int32_t p2, int32_t p3, int64_t now) const
      requires(!std::same_as<T, int32_t>) {
    T newest{}, oldest{};
    return DeltaWindow(p2, p3, now, &newest, &oldest) ? newest - oldest : T{};
  }

  // The percent change from the oldest to the newest value of the last p2 + p3 seconds.
  T GetRate(int32_t /*p1*/, int32_t p2, int32_t p3,
            int64_t now) const requires std::same_as<T, float> {
    T newest{}, oldest{};
    if (!DeltaWindow(p2, p3, now, &newest, &oldest) || !(oldest > 0)) return T{};
    return (newest - oldest) * 100 / oldest;
  }

  // The sum of the values with times from now - p3 up to, not including, now.
  T GetSum(int32_t /*p1*/, int32_t /*p2*/, int32_t p3,
           int64_t now) const requires std::same_as<T, float> {
    const int64_t start = WindowStart(now, p3);
    double sum = 0;
    for (int i = m_nHead; i != m_nTail;) {
      i = Prev(i);
      if (m_times[i] >= start && m_times[i] < now) sum += m_values[i];
    }
    return static_cast<T>(sum);
  }

  // The sum of the values the ring holds; reset 1 then empties it.
  T SumAll(int reset) requires std::same_as<T, float> {
    double sum = 0;
    for (int i = m_nTail; i != m_nHead; i = Next(i)) sum += m_values[i];
    if (reset == 1) Clear();
    return static_cast<T>(sum);
  }

  // 0 GetAvg (no log), 1 GetDelta, 2 GetLast, 3 GetRate, 4 GetSum, 5 SumAll with reset.
  T Query(int type, int32_t p1, int32_t p2, int32_t p3,
          int64_t now) requires std::same_as<T, float> {
    switch (type) {
      case 0:
        return GetAvg(p1, p2, p3, now, 0);
      case 1:
        return GetDelta(p1, p2, p3, now);
      case 2:
        return GetLast(p1, p2, p3, now);
      case 3:
        return GetRate(p1, p2, p3, now);
      case 4:
        return GetSum(p1, p2, p3, now);
      case 5:
        return SumAll(1);
      default:
        return T{};
    }
  }

 private:
  static int Next(int i) { return (i + 1) % kSlots; }
  static int Prev(int i) { return (i + kSlots - 1) % kSlots; }
  static int64_t WindowStart(int64_t now, int64_t seconds) {
    return std::max<int64_t>(0, now - seconds);
  }
  bool Empty() const { return m_nHead == m_nTail; }

  // The newest and the oldest value with times at or after now - p2 - p3; false when that
  // start is not above 0 or no pair lies in the window.
  bool DeltaWindow(int32_t p2, int32_t p3, int64_t now, T* newest, T* oldest) const {
    const int64_t start = now - p2 - p3;
    if (start <= 0) return false;
    bool found = false;
    for (int i = m_nHead; i != m_nTail;) {
      i = Prev(i);
      if (m_times[i] < start) continue;
      if (!found) *newest = m_values[i];
      *oldest = m_values[i];
      found = true;
    }
    return found;
  }

  T m_values[kSlots]{};
  int64_t m_times[kSlots]{};
  int32_t m_nHead = 0;
  int32_t m_nTail = 0;
};

// Runs the self-test of the rings and of CRegExp, printing each check; 1 when every check
// passed.
int DataSetTest();

#endif  // VELMAR_OSLIB_DATASET_H_
