// altidf.h
//
// CAltiDf is the datafile monitor (key 5 of the monitor set, request 10005 sub-code 17006): one
// row per datafile of the database with its tablespace, sizes, autoextend switch, I/O count and
// state, in the database's order. It evaluates no alert items.
#ifndef VELMAR_MONITOR_ALTIDF_H_
#define VELMAR_MONITOR_ALTIDF_H_

#include <cstdint>

#include "altiobject.h"

struct sAltiDf {
  uint32_t spaceId;      // 1 tablespace id
  char name[256];        // 2 the datafile's path, at most 255 bytes
  int64_t nextSize;      // 3 autoextend step
  int64_t maxSize;       // 4 maximum size
  int64_t initSize;      // 5 initial size
  int64_t currSize;      // 6 current size
  int32_t autoExtend;    // 7 autoextend switch
  int32_t ioCount;       // 8 I/O count
  int32_t state;         // 9 state
  uint32_t collectTime;  // 10 collection time of the pass
};

class CAltiDf : public CAltiListObject<sAltiDf> {
 public:
  static constexpr const char* kDatafileQuery =
      "SELECT spaceid, name, nextsize, maxsize, initsize, currsize, autoextend, iocount, state "
      "FROM v$datafiles ";

  CAltiDf();
  ~CAltiDf() override;

  // Copies of the snapshot rows, in list order.
  template <typename F>
  void ForEachSnapshotRow(F&& f) {
    CLinkList<sAltiDf>& list = SnapshotList();
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) f(*list.GetNext(pos));
  }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiDf& row) override;
  void PrintRow(const char* file, const sAltiDf& row) override;
};

#endif  // VELMAR_MONITOR_ALTIDF_H_
