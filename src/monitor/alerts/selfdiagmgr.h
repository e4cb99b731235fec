// selfdiagmgr.h
//
// CSelfDiagMgr keeps the self-diagnosis items the manager sends with request 10030, one per
// kind of check (mytype), and checks them with values other parts measure anyway: database
// reachability (mytype 3, from the database watch) and tablespace usage (mytype 5, from the
// tablespace monitor). Every change of an item's status is posted as a self-diagnosis event to
// the event queue (SelfDiagSink): once when an alarm starts and once when it ends.
//
// Event texts come from the alert message table (items 3 and 106) filled with the agent's
// address, DBTNS, the tablespace name and the value as arguments; texts from the manager are
// only ever copied, never used as a format.
//
// Lock order: the item mutex, then the event queue's lock, then the logger. The list form of
// the check does not hold the item mutex while it walks its entries.
#ifndef VELMAR_MONITOR_SELFDIAGMGR_H_
#define VELMAR_MONITOR_SELFDIAGMGR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "selfdiag.h"
#include "thread.h"

class CAlertMsgTab;

// The agent's identity as the event texts name it. The defaults read the monitor host's
// AgentInfo (empty texts without a host).
class SelfDiagIdentity {
 public:
  virtual ~SelfDiagIdentity() = default;
  virtual std::string Ip() const;
  virtual std::string DbTns() const;
};

class CSelfDiagMgr : public SelfDiagReceiver {
 public:
  CSelfDiagMgr() = default;
  ~CSelfDiagMgr() override;
  CSelfDiagMgr(const CSelfDiagMgr&) = delete;
  CSelfDiagMgr& operator=(const CSelfDiagMgr&) = delete;

  // Keeps the event queue, the loaded message table and the identity (nullptr: the defaults),
  // all of which must outlive this object, and makes it the receiver of request 10030.
  // Returns 0.
  int Init(SelfDiagSink* events, const CAlertMsgTab* msgTab,
           const SelfDiagIdentity* identity = nullptr);

  // Reads an item list (records of code 1 up to any other code) and replaces the items with
  // it; a later record of the same mytype replaces an earlier one. No reply.
  void Recvselfdiag(InetSocket& sock) override;
  // Replaces the items (the second half of Recvselfdiag).
  void ReplaceItems(std::map<int32_t, sSelfDiag>&& items);

  // Database form: checks the item of r.mytype with value (above the threshold: alarm).
  // 1 when an alarm started, else 0 (also without an item).
  int SelfDiagCheckByItem(float value, const sSelfDiag& r);
  // List form: checks the item of mytype against every entry (fValue at or above the
  // threshold: hit); entries that start an alarm are filled in and queued. Whether the last
  // entry hit; 0 without an item.
  int SelfDiagCheckByItem(std::vector<sSelfDiag>& entries, int32_t mytype);
  // Copies the item of r.mytype into r: 1, or 0 when there is none.
  int GetSelfDiagItem(sSelfDiag& r);
  // Stores r.status in the item of r.mytype; when the stored status was above 0 and r's
  // differs, posts r as the end of the alarm. 1 only when an event was posted.
  int PostSelfDiagChange(sSelfDiag r);

  size_t GetItemCount();

 private:
  // Fills r as an alarm event with the text of message item (3 or 106) and value: mymsg,
  // szStr1, szStr2 and, for 106, fCurVal.
  void FillAlarmText(sSelfDiag& r, int32_t item, float value) const;
  void Post(const sSelfDiag& r);
  const SelfDiagIdentity& Identity() const;

  CMutext m_mutSelf;  // guards m_mapSelf
  std::map<int32_t, sSelfDiag> m_mapSelf;
  SelfDiagSink* m_pEvents = nullptr;
  const CAlertMsgTab* m_pMsgTab = nullptr;
  const SelfDiagIdentity* m_pIdentity = nullptr;
  int32_t m_nInstNo = 0;
};

#endif  // VELMAR_MONITOR_SELFDIAGMGR_H_
