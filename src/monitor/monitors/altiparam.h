// altiparam.h
//
// CAltiParam is the parameter monitor (key 7 of the monitor set, request 10005 sub-code 17008):
// the database server's properties with their minimum, maximum and up to three values. It
// reports only what changed (altichange.h): a pass queues the whole property list when there is
// no state file "altiparam.out" yet, or when a property's values differ from the stored copy of
// the same name, with a change mark on those properties; while a list waits for a request, every
// pass replaces it with its own. A property that is new or gone marks nothing. No alert items.
//
// State line: "%d %s %s %s %s %s %s %d\n" (index, name, minimum, maximum, values 1 to 3,
// change); a value with a blank in it makes its line unreadable, so that property is not
// compared.
#ifndef VELMAR_MONITOR_ALTIPARAM_H_
#define VELMAR_MONITOR_ALTIPARAM_H_

#include <cstdint>
#include <string>

#include "altichange.h"

struct sAltiParam {
  int32_t index;         // 1 position in the collected list, from 1
  char name[256];        // 2
  char min[256];         // 3 "-" when none
  char max[256];         // 4
  char value1[256];      // 5
  char value2[256];      // 6
  char value3[256];      // 7
  int32_t change;        // 8 1 when fields 3 to 7 differ from the stored copy
  uint32_t collectTime;  // 9
};

class CAltiParam : public CAltiChangeObject<sAltiParam> {
 public:
  static constexpr const char* kStateFile = "altiparam.out";
  static constexpr const char* kParamQuery =
      "SELECT name, nvl(min, '-'), nvl(max, '-'), nvl(value1, '-'), nvl(value2, '-'), "
      "nvl(value3, '-') FROM v$property ";

  CAltiParam();
  ~CAltiParam() override;

  // The queued list once, then the end frame; returns 0.
  int Send(InetSocket* sock) override;

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  std::string FormatLine(const sAltiParam& row) override;
  bool ParseLine(const char* line, sAltiParam& row) override;
  void PutRow(InetSocket& sock, const sAltiParam& row) override;
  void PrintRow(bool console, const char* file, const sAltiParam& row) override;
  void OnSent(int count) override;

 protected:
  // Compares the collected list with the state file and queues it (see the top of this file).
  void CompareAndQueue();
};

#endif  // VELMAR_MONITOR_ALTIPARAM_H_
