// altimemts.h
//
// The memory tablespace monitors.
//
// CAltiMemTs (key 4 of the monitor set, request 10005 sub-code 17005) lists the memory
// tablespaces with their autoextend settings, sizes and page counts. On every pass it first reads
// the database's table of status bits and their descriptions, then describes each tablespace's
// status as the descriptions of its set bits joined by ", ". The maximum-size column depends on
// the database version (AgentInfo, set by the pass before the monitors run): servers of version
// 5.1.1 report autoextend_maxsize; later ones a MAXSIZE, where 140737488322560 stands for "no
// limit of its own" and is replaced by the database's MEM_MAX_DB_SIZE. The version must hold
// 5.1.1 as whole components (15.1.1 and 5.1.10 are other versions).
//
// In command mode the main statement is written at run time as "velmar_memts.sql" with the
// chosen column, over "v$mem_tablespaces a, v$database b" (the column names those aliases).
//
// CAltiMemTsv4 is the monitor for servers that offer v$memtbl_info instead: fixed and variable
// memory per tablespace with their usage. No monitor set creates it.
#ifndef VELMAR_MONITOR_ALTIMEMTS_H_
#define VELMAR_MONITOR_ALTIMEMTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "altiobject.h"

struct sAltiMemTs {
  uint32_t spaceId;          // 1 tablespace id
  int32_t autoExtendMode;    // 2 autoextend mode
  int64_t autoExtendNext;    // 3 autoextend next size
  int64_t maxSize;           // 4 maximum size (the version's column)
  int64_t currentSize;       // 5 current size
  double dbFileSize;         // 6 database file size
  int64_t allocPageCount;    // 7 allocated pages
  int64_t freePageCount;     // 8 free pages
  int64_t restoreType;       // 9 restore type
  int64_t highLimitPage;     // 10 high limit page
  int64_t pageCountPerFile;  // 11 pages per file
  int64_t pageCountInDisk;   // 12 pages on disk
  int32_t status;            // 13 status bits
  char statusText[128];      // 14 descriptions of the set bits, joined by ", "
  uint32_t collectTime;      // 15 collection time of the pass
};

struct sAltiMemTsStatus {
  int32_t status;  // a status bit (or bits)
  char desc[128];  // its description
};

class CAltiMemTs : public CAltiListObject<sAltiMemTs> {
 public:
  static constexpr const char* kStatusQuery =
      "SELECT status, status_desc from v$mem_tablespace_status_desc ";
  // The main statement; %s is the maximum-size column.
  static constexpr const char* kMainQuery =
      "SELECT a.space_id, a.autoextend_mode, a.autoextend_nextsize, %s, a.current_size, "
      "a.dbfile_size, a.alloc_page_count, a.free_page_count, a.restore_type, a.high_limit_page, "
      "a.page_count_per_file, a.page_count_in_disk, a.space_status FROM v$mem_tablespaces a, "
      "v$database b ";
  static constexpr const char* kMaxSizeColumn511 = "a.autoextend_maxsize";
  static constexpr const char* kMaxSizeColumn =
      "DECODE(a.MAXSIZE, 140737488322560, b.MEM_MAX_DB_SIZE, a.MAXSIZE)";
  static constexpr const char* kCommandFile = "velmar_memts.sql";

  CAltiMemTs();
  ~CAltiMemTs() override;

  void Clear() override;

  // True when version holds "5.1.1" with a non-digit (or nothing) before it and '.' (or
  // nothing) after it.
  static bool IsVersion511(const char* version);
  // The maximum-size column for a database version text.
  static const char* MaxSizeColumn(const char* version);
  // The command-mode statement with the given maximum-size column.
  static std::string CommandText(const char* column);

  // Appends to text (at most 127 bytes in all) the descriptions of the status entries that share
  // a bit with status, in the order read, joined by ", ".
  void StateToText(char* text, int32_t status) const;
  void SetStatusEntries(std::vector<sAltiMemTsStatus> entries) { m_status = std::move(entries); }

  template <typename F>
  void ForEachSnapshotRow(F&& f) {
    CLinkList<sAltiMemTs>& list = SnapshotList();
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) f(*list.GetNext(pos));
  }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiMemTs& row) override;
  void PrintRow(const char* file, const sAltiMemTs& row) override;

 private:
  // Describes row's status, stamps the pass's time and appends it to the current list.
  void AddRow(sAltiMemTs& row);

  std::vector<sAltiMemTsStatus> m_status;  // the status table of the last collection
};

struct sAltiMemTsv4 {
  int32_t spaceId;       // 1 tablespace id
  char name[64];         // 2 tablespace name, at most 63 bytes
  int64_t fixedAlloc;    // 3 fixed memory allocated, KB
  int64_t fixedUsed;     // 4 fixed memory used, KB
  float fixedUsage;      // 5 used in percent of allocated
  int64_t varAlloc;      // 6 variable memory allocated, KB
  int64_t varUsed;       // 7 variable memory used, KB
  float varUsage;        // 8 used in percent of allocated
  int64_t tableCount;    // 9 memory tables
  uint32_t collectTime;  // 10 collection time of the pass
};

class CAltiMemTsv4 : public CAltiListObject<sAltiMemTsv4> {
 public:
  static constexpr const char* kQuery =
      "SELECT a.tablespace_id, b.name, SUM(a.fixed_alloc_mem) / 1024, SUM(a.fixed_used_mem) / "
      "1024, SUM(a.var_alloc_mem) / 1024, SUM(a.var_used_mem) / 1024, COUNT(*) FROM v$memtbl_info "
      "a, v$tablespaces b WHERE a.tablespace_id = b.id GROUP BY a.tablespace_id, b.name ";

  CAltiMemTsv4();
  ~CAltiMemTsv4() override;

  // used in percent of allocated; 0 when allocated is 0.
  static float Usage(int64_t used, int64_t allocated);

  template <typename F>
  void ForEachSnapshotRow(F&& f) {
    CLinkList<sAltiMemTsv4>& list = SnapshotList();
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) f(*list.GetNext(pos));
  }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiMemTsv4& row) override;
  void PrintRow(const char* file, const sAltiMemTsv4& row) override;

 private:
  void AddRow(sAltiMemTsv4& row);
};

#endif  // VELMAR_MONITOR_ALTIMEMTS_H_
