// altits.h
//
// CAltiTs is the tablespace monitor (key 3 of the monitor set): one row per tablespace with its
// page counts, its state bits and type as texts, and its usage in percent, which a second query
// per tablespace computes by type: memory tablespaces (types 0, 1, 2 and 8) by their used pages
// against their own maximum size, or against the database's MEM_MAX_DB_SIZE when the maximum
// is the "no limit" value; disk tablespaces by their allocated pages against the summed maximum
// size of their datafiles (the current size for a datafile without maximum); the undo
// tablespace (type 7) by the extents of the undo and transaction segments against that sum.
// In command mode each usage query is written to its file with the tablespace's numbers and
// run on its own; a file that cannot be written or run gives usage 0 for that tablespace.
//
// Alerts: each row is evaluated against the item-106 definitions that cover it (num2 0 or more:
// the tablespace id; negative: the name in str2). A tablespace that no definition covers goes,
// while the manager's self-diagnosis switch is on, to the tablespace self-diagnosis (type 5).
// After the rows, a definition that covered no row of the pass is evaluated with the clear flag,
// so an alert raised for a tablespace that was dropped or renamed recovers.
#ifndef VELMAR_MONITOR_ALTITS_H_
#define VELMAR_MONITOR_ALTITS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "alertmgr.h"
#include "altiobject.h"
#include "selfdiag.h"

class CSelfDiagMgr;

struct sAltiTs {
  uint32_t id;             // 1 tablespace id
  char name[64];           // 2
  uint32_t state;          // 3 state bits
  uint32_t datafileCount;  // 4
  int64_t totalPages;      // 5
  uint32_t extentPages;    // 6
  int64_t allocPages;      // 7
  uint32_t pageSize;       // 8
  uint32_t nextFileId;     // 9
  int32_t type;            // 10 0 to 8
  float usage;             // 11 percent, 0 to 100
  char stateText[128];     // 12
  char typeText[64];       // 13
  uint32_t collectTime;    // 14 collection time of the pass
};

// Usage of a disk tablespace (any type but 0, 1, 2 and 8) in percent, 0 to 100; db is null in
// command mode.
float CollectTsUsageSize(CABMgr* db, uint32_t id, int32_t type);
// Usage of a memory tablespace in percent, 0 to 100; db is null in command mode.
float CollectMemTsSize(CABMgr* db, uint32_t id);
// Usage from the datafiles' current sizes against their largest maximum, 0 to 100 (a facility
// that the monitor does not use).
float CollectTsSize(CABMgr* db, uint32_t id);

class CAltiTs : public CAltiListObject<sAltiTs> {
 public:
  static constexpr const char* kTsQuery =
      "SELECT id, name, state, datafile_count, total_page_count, extent_page_count, "
      "allocated_page_count, page_size, next_file_id, type FROM v$tablespaces ";
  static constexpr int32_t kSelfDiagType = 5;
  static constexpr size_t kMaxSelfDiag = 10000;

  CAltiTs();
  ~CAltiTs() override;

  void Clear() override;
  void CheckAlert(int flag) override;

  // Append the texts of the state bits (without the final ", ") and of the type.
  static void StateToText(std::string& text, uint32_t state);
  static void TypeToText(std::string& text, int32_t type);
  // True when the type's usage is that of a memory tablespace.
  static bool IsMemoryType(int32_t type);

  // CheckAlert with the given alert manager (none: no definitions) and self-diagnosis items.
  void CheckAlertWith(CAlertMgr* alerts, CSelfDiagMgr& selfDiag);
  // Evaluates the copies that cover row; covered[i] is set for each copy i that does. A row
  // that no copy covers goes to the self-diagnosis list. The last evaluation's result, 0 when
  // none ran.
  int CheckEachAlert(CAlertMgr* alerts, const sAltiTs& row, std::vector<sAlert>& copies,
                     std::vector<bool>& covered);
  // Appends one self-diagnosis entry while the switch is on and fewer than 10000 are gathered.
  void AddSelfDiagItem(const char* name, int32_t item, int32_t type, float usage);
  // The table line of one row (to standard error on the console, else at level 4 with the tag
  // "TS"); public as a facility of its own.
  void PrintRow(const char* file, const sAltiTs& row) override;

  int CurrentIndex() const { return m_nIndex; }
  std::vector<sAltiTs> SnapshotRows();
  size_t SelfDiagCount() const { return m_selfDiag.size(); }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiTs& row) override;

 private:
  // Fills the texts and the collection time of a fetched row.
  static void FinishRow(sAltiTs& row);
  // Sets each row's usage by its type and appends the rows to the current list.
  void AddWithUsage(std::vector<sAltiTs>& rows, CABMgr* db);

  std::vector<sSelfDiag> m_selfDiag;
};

#endif  // VELMAR_MONITOR_ALTITS_H_
