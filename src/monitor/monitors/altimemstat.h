// altimemstat.h
//
// CAltiMemStat is the memory statistics monitor (key 1 of the monitor set, request 10005
// sub-code 17002): one row per memory module of the database server with its allocated size,
// allocation count and maximum total size, and a usage figure: the module's allocated size in
// percent of the sum of the maximum total sizes of all modules. When that sum is 0 or could not
// be read, every usage is 0. It evaluates no alert items.
#ifndef VELMAR_MONITOR_ALTIMEMSTAT_H_
#define VELMAR_MONITOR_ALTIMEMSTAT_H_

#include <cstdint>

#include "altiobject.h"

struct sAltiMemStat {
  char name[64];         // 1 module name, at most 63 bytes
  int64_t allocSize;     // 2 allocated bytes
  int64_t allocCount;    // 3 allocation count
  int64_t maxTotalSize;  // 4 maximum total bytes
  float usage;           // 5 allocated size in percent of the sum of all maximum total sizes
  uint32_t collectTime;  // 6 collection time of the pass
};

class CAltiMemStat : public CAltiListObject<sAltiMemStat> {
 public:
  static constexpr const char* kSumQuery = "SELECT SUM(max_total_size) FROM v$memstat ";
  static constexpr const char* kModuleQuery =
      "SELECT name, alloc_size, alloc_count, max_total_size FROM v$memstat ";

  CAltiMemStat();
  ~CAltiMemStat() override;

  // allocSize in percent of sum, in single precision; 0 when sum is 0.
  static float Usage(int64_t allocSize, double sum);

  template <typename F>
  void ForEachSnapshotRow(F&& f) {
    CLinkList<sAltiMemStat>& list = SnapshotList();
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) f(*list.GetNext(pos));
  }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiMemStat& row) override;
  void PrintRow(const char* file, const sAltiMemStat& row) override;

 private:
  // Stamps row with its usage and the pass's time and appends it to the current list.
  void AddRow(sAltiMemStat& row, double sum);
};

#endif  // VELMAR_MONITOR_ALTIMEMSTAT_H_
