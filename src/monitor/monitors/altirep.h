// altirep.h
//
// CAltiRep is the replication monitor (key 9 of the monitor set, request 10005 sub-code 17009):
// each replication sender with its status, sender and peer addresses and replication gap. It
// reports only status changes (altichange.h): the first pass without the state file
// "altirep.out" only records the statuses; a later pass that finds a replication's status
// different from the stored one of the same name sets the changed flag, and from then on every
// pass appends a copy of its rows (the change mark on the replications whose status changed)
// to the queue, until a request takes it. A changed address, port or gap alone, or a
// replication that is new or gone, marks nothing. No alert items.
//
// The queue holds at most kMaxQueued rows: a manager that never fetches makes the oldest rows
// go first, with one level-3 line per pass that drops.
//
// State line: "%s %s %s %d %s %d %lld %d\n" (name, status text, sender address and port, peer
// address and port, gap, change). The status text of a status number other than 0, 1 and 2 is
// empty; it is written as "-" and read back as empty, so the line keeps its fields.
#ifndef VELMAR_MONITOR_ALTIREP_H_
#define VELMAR_MONITOR_ALTIREP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "altichange.h"

struct sAltiRep {
  char name[64];         // 1 replication name
  char status[16];       // 2 "STOP", "RUN", "RETRY" or empty
  char senderIp[64];     // 3
  int32_t senderPort;    // 4
  char peerIp[64];       // 5
  int32_t peerPort;      // 6
  int64_t gap;           // 7 replication gap
  int32_t change;        // 8 1 when the status differs from the stored one
  uint32_t collectTime;  // 9
};

class CAltiRep : public CAltiChangeObject<sAltiRep> {
 public:
  static constexpr const char* kStateFile = "altirep.out";
  static constexpr int kMaxQueued = 10000;
  static constexpr const char* kRepQuery =
      "SELECT a.rep_name, a.status, a.sender_ip, a.sender_port, a.peer_ip, a.peer_port, "
      "b.rep_gap FROM v$repsender a, v$repgap b WHERE a.rep_name = b.rep_name ";

  CAltiRep();
  ~CAltiRep() override;

  // The queued rows once the flag is set, then the end frame; the number of rows sent.
  int Send(InetSocket* sock) override;

  // Appends the text of status (0 "STOP", 1 "RUN", 2 "RETRY") to text (size bytes); any other
  // number appends nothing.
  static void StateToText(char* text, size_t size, int status);

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  std::string FormatLine(const sAltiRep& row) override;
  bool ParseLine(const char* line, sAltiRep& row) override;
  void PutRow(InetSocket& sock, const sAltiRep& row) override;
  void PrintRow(bool console, const char* file, const sAltiRep& row) override;
  const char* ConsoleClosing() const override;

 protected:
  // Compares the statuses with the state file and queues (see the top of this file).
  void CompareAndQueue();
};

#endif  // VELMAR_MONITOR_ALTIREP_H_
