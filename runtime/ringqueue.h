// ringqueue.h
//
// CRingQueue is a fixed ring of plain records guarded by a mutex. A ring of N slots holds at
// most N - 1 records: one slot always stays free, and the ring is empty when the read index
// equals the write index. A push into a full ring drops the oldest record and counts the drop.
//
// Two ways out of the ring:
//   - Pop returns the slot itself. It stays intact only until later pushes reach it, so a
//     reader on another thread than the pushers must use PopCopy instead.
//   - PopCopy copies the oldest record out while the lock is held.
//
// Push, Pop, PopCopy, Count and Reset take the ring's mutex. Init and Alloc set the ring up and
// must not overlap with its use.
#ifndef VELMAR_MONITOR_RINGQUEUE_H_
#define VELMAR_MONITOR_RINGQUEUE_H_

#include <memory>
#include <new>
#include <type_traits>

#include "thread.h"
#include "velstrncpy.h"

template <typename T>
class CRingQueue {
  static_assert(std::is_trivially_copyable_v<T>, "ring slots hold plain records");

 public:
  explicit CRingQueue(int capacity = 0) { Init(capacity); }
  ~CRingQueue() = default;

  CRingQueue(const CRingQueue&) = delete;
  CRingQueue& operator=(const CRingQueue&) = delete;

  // Empties the ring, clears the name, zeroes the counts, drops the slot array and allocates a
  // new one of the given capacity (none for 0 or below).
  void Init(int capacity) {
    m_szName[0] = '\0';
    m_pSlots.reset();
    m_nCapacity = 0;
    m_nWrite = m_nRead = m_nCount = m_nDrop = 0;
    m_nMark[0] = m_nMark[1] = m_nMark[2] = -1;
    m_bNoLock = 0;
    Alloc(capacity, nullptr);
  }

  // Allocates capacity slots (replacing the old ones, which empties the ring) and copies at
  // most 31 characters of name when one is given. Returns the capacity, or 0 when it is 0 or
  // below or the allocation failed.
  int Alloc(int capacity, const char* name) {
    if (name != nullptr) velstrncpy(m_szName, name, sizeof(m_szName));
    if (capacity <= 0) return 0;
    std::unique_ptr<T[]> slots(new (std::nothrow) T[capacity]);
    if (slots == nullptr) return 0;
    m_pSlots = std::move(slots);
    m_nCapacity = capacity;
    m_nWrite = m_nRead = m_nCount = 0;
    return capacity;
  }

  // Frees the slot array; the ring then holds nothing and takes no pushes.
  void Free() {
    CMutextGuard guard(m_mutex);
    m_pSlots.reset();
    m_nCapacity = 0;
    m_nWrite = m_nRead = m_nCount = 0;
  }

  // Copies the record into the ring. Returns the held count, or 0 without a slot array.
  int Push(const T& record) {
    if (m_pSlots == nullptr) return 0;
    if (m_bNoLock) return PushLocked(record);
    CMutextGuard guard(m_mutex);
    return PushLocked(record);
  }

  // The oldest held record's slot, or nullptr when the ring is empty.
  T* Pop() {
    CMutextGuard guard(m_mutex);
    return PopLocked();
  }

  // Copies the oldest held record into out and removes it. False when the ring is empty.
  bool PopCopy(T* out) {
    CMutextGuard guard(m_mutex);
    const T* slot = PopLocked();
    if (slot == nullptr) return false;
    *out = *slot;
    return true;
  }

  int Count() {
    CMutextGuard guard(m_mutex);
    return m_nCount;
  }

  int Drops() {
    CMutextGuard guard(m_mutex);
    return m_nDrop;
  }

  // Empties the ring and zeroes the drop count; the next push goes to slot 0.
  void Reset() {
    CMutextGuard guard(m_mutex);
    m_nWrite = m_nRead = m_nCount = m_nDrop = 0;
  }

  int Capacity() const { return m_nCapacity; }
  const char* Name() const { return m_szName; }

 private:
  int PushLocked(const T& record) {
    if (m_pSlots == nullptr) return 0;
    m_pSlots[m_nWrite] = record;
    m_nWrite = (m_nWrite + 1) % m_nCapacity;
    if (m_nWrite == m_nRead) {
      m_nRead = (m_nRead + 1) % m_nCapacity;
      ++m_nDrop;
    } else {
      ++m_nCount;
    }
    return m_nCount;
  }

  T* PopLocked() {
    const int stop = m_nMark[2] < 0 ? m_nWrite : m_nMark[2];
    if (m_pSlots == nullptr || m_nRead == stop) {
      m_nMark[2] = -1;
      return nullptr;
    }
    T* slot = &m_pSlots[m_nRead];
    m_nRead = (m_nRead + 1) % m_nCapacity;
    --m_nCount;
    return slot;
  }

  char m_szName[32] = {};
  int m_nCapacity = 0;
  std::unique_ptr<T[]> m_pSlots;
  int m_nWrite = 0;
  int m_nRead = 0;
  // The third mark is the stop index of Pop (while negative, popping stops at the write index).
  int m_nMark[3] = {-1, -1, -1};
  int m_nCount = 0;
  int m_nDrop = 0;
  CMutext m_mutex;
  int m_bNoLock = 0;
};

#endif  // VELMAR_MONITOR_RINGQUEUE_H_
