// selfdiag.h
//
// sSelfDiag is one self-diagnosis item as the manager sends it with request 10030, and also one
// self-diagnosis event as the agent sends it back on request 10004 sub-code 10: the same record
// in the same wire order both ways. The items are checked in the monitor library
// (selfdiagmgr.h); the events are queued by the event manager (evtth.h).
//
// Wire order (texts as a 32-bit length and the bytes): myname, myact, mytype, mytypeid, myopt,
// severe, thresh (double), alertitem, status, mymsg, myip, lastdt, nUp, nin, szStr1, szStr2,
// fCurVal. listid and fValue never travel; nUp comes before nin.
//
// Two seams connect the parts without a link-time cycle: SelfDiagSink is the event queue as the
// checks see it, SelfDiagReceiver is the item store as the request dispatcher sees it.
#ifndef VELMAR_SRC_SELFDIAG_H_
#define VELMAR_SRC_SELFDIAG_H_

#include <cstdint>

class InetSocket;

// Kinds of check (mytype) and message items (alertitem).
inline constexpr int32_t kSelfDiagDatabase = 3;    // mytype: database reachability
inline constexpr int32_t kSelfDiagTablespace = 5;  // mytype: tablespace usage
inline constexpr int32_t kSelfDiagItemDb = 3;      // alertitem of the database check
inline constexpr int32_t kSelfDiagItemTbs = 106;   // alertitem of the tablespace check

// File of the self-diagnosis item lines.
inline constexpr char kSelfDiagLog[] = "agent_self.log";

// One item or event. A new record is all zeros (sSelfDiag r{}); texts are terminated.
struct sSelfDiag {
  char myname[64];    // item name, from the manager
  int32_t myact;      // from the manager; carried into events
  int32_t mytype;     // kind of check; key of the item map
  int32_t mytypeid;   // from the manager; carried into events
  int32_t myopt;      // received and sent, not interpreted
  int32_t severe;     // status an item takes when its threshold is crossed
  double thresh;      // threshold
  int32_t alertitem;  // message item of the event text: 3 or 106
  int32_t status;     // 0 normal, otherwise the severe value of the alarm
  char mymsg[1024];   // event text; in a tablespace entry before posting: the tablespace name
  char myip[64];      // from the manager; carried into events
  uint32_t lastdt;    // time of queuing in the manager's clock, set by the queue
  int64_t listid;     // the agent's DBID; never sent
  int32_t nin;        // event: 1 the alarm starts, 0 it ends
  int32_t nUp;        // event: 1 first event of a check, 0 further ones
  float fValue;       // measured value of a tablespace entry; never sent
  char szStr1[64];    // alarm event: the agent's address
  char szStr2[64];    // alarm event: DBTNS or the tablespace name
  float fCurVal;      // alarm event of item 106: the measured value
};

// Appends the record's fields in wire order to the message being built on sock.
void PutSelfDiag(InetSocket& sock, const sSelfDiag& r);
// Reads one record in wire order from the message received on sock into an all-zero r; texts
// longer than their field are cut.
void GetSelfDiag(InetSocket& sock, sSelfDiag& r);

// Stages of LogSelfDiagItem.
inline constexpr int kSelfDiagRecv = 1;
inline constexpr int kSelfDiagCheck = 2;
inline constexpr int kSelfDiagSend = 3;
inline constexpr int kSelfDiagCheckEnd = 4;
// Writes the record's two lines to the self-diagnosis log, tagged by stage (1 "RECV", 2 "CHK",
// 3 "SEND", 4 "CHKEND"); any other stage writes nothing.
void LogSelfDiagItem(int stage, const sSelfDiag& r);

// The queue of self-diagnosis events, as the checks see it. The checks call it while they hold
// the item store's mutex: an implementation takes only its own queue lock and the logger's.
class SelfDiagSink {
 public:
  virtual ~SelfDiagSink() = default;
  // Queues a copy of r (with lastdt set) while the manager wants self-diagnosis events; 0.
  virtual int AddSelfDiag(const sSelfDiag& r) = 0;
};

// The item store, as the request dispatcher sees it.
class SelfDiagReceiver {
 public:
  virtual ~SelfDiagReceiver() = default;
  // Reads an item list from sock, positioned after the 10030 request header, and replaces the
  // items with it. No reply.
  virtual void Recvselfdiag(InetSocket& sock) = 0;
};

// The store that request 10030 goes to; nullptr (the default) makes the dispatcher read the list
// and drop it. Set it before sessions run and clear it before the store goes away.
void SetSelfDiagReceiver(SelfDiagReceiver* receiver);
SelfDiagReceiver* GetSelfDiagReceiver();

#endif  // VELMAR_SRC_SELFDIAG_H_
