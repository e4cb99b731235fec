// selfdiagmgr.cpp
//
// The self-diagnosis items: the 10030 receiver, the two checks and the posting of status
// changes.
#include "selfdiagmgr.h"

#include <array>
#include <cstring>
#include <utility>

#include "agentinfo.h"
#include "inetsock.h"
#include "linklog.h"
#include "monhost.h"
#include "msgcode.h"
#include "msgtbl.h"
#include "velstrncpy.h"

namespace {

constexpr char kAlertLog[] = "agent_alert.log";
constexpr char kCheckTag[] = "SelfDiagCheckByItem";
// The tablespace name taken from an entry's text is at most 127 bytes.
constexpr size_t kNameSize = 128;

// Every manager whose Init got no identity shares this one default, built on first use; its Ip and
// DbTns read the monitor host.
const SelfDiagIdentity& DefaultIdentity() {
  static const SelfDiagIdentity identity;
  return identity;
}

}  // namespace

// Without a monitor host both texts are empty, so the alarm texts then name no address or DBTNS.
std::string SelfDiagIdentity::Ip() const {
  CMonitorHost* host = MonitorHost();
  return host != nullptr ? host->GetAgentInfo().GetIp() : std::string();
}

std::string SelfDiagIdentity::DbTns() const {
  CMonitorHost* host = MonitorHost();
  return host != nullptr ? std::string(host->GetAgentInfo().GetDbTns()) : std::string();
}

// The global receiver is cleared only while it still points here, so destroying one manager never
// unhooks another that registered later.
CSelfDiagMgr::~CSelfDiagMgr() {
  if (GetSelfDiagReceiver() == this) SetSelfDiagReceiver(nullptr);
}

int CSelfDiagMgr::Init(SelfDiagSink* events, const CAlertMsgTab* msgTab,
                       const SelfDiagIdentity* identity) {
  m_pEvents = events;
  m_pMsgTab = msgTab;
  m_pIdentity = identity;
  SetSelfDiagReceiver(this);
  return 0;
}

const SelfDiagIdentity& CSelfDiagMgr::Identity() const {
  return m_pIdentity != nullptr ? *m_pIdentity : DefaultIdentity();
}

// ---- the item list ----

void CSelfDiagMgr::Recvselfdiag(InetSocket& sock) {
  // The list is built outside the mutex and then swapped in whole, so a check never sees a
  // half-read list; a failed header read or any code other than kReplyOk ends it.
  std::map<int32_t, sSelfDiag> items;
  int code = 0;
  while (sock.RecvHeader(&code) > 0 && code == kReplyOk) {
    sSelfDiag r{};
    GetSelfDiag(sock, r);
    items[r.mytype] = r;
    LogSelfDiagItem(kSelfDiagRecv, r);
  }
  // The size is read before the move hands the map over.
  const int size = static_cast<int>(items.size());
  ReplaceItems(std::move(items));
  LINK_LOG(kAlertLog, VLOG_INFO, "Recvselfdiag", "InstNo:%d, SIZE: %d\n", m_nInstNo, size);
}

void CSelfDiagMgr::ReplaceItems(std::map<int32_t, sSelfDiag>&& items) {
  CMutextGuard lock(m_mutSelf);
  // The old items, with any alarm status they held, are dropped.
  m_mapSelf = std::move(items);
}

size_t CSelfDiagMgr::GetItemCount() {
  CMutextGuard lock(m_mutSelf);
  return m_mapSelf.size();
}

int CSelfDiagMgr::GetSelfDiagItem(sSelfDiag& r) {
  CMutextGuard lock(m_mutSelf);
  auto found = m_mapSelf.find(r.mytype);
  if (found == m_mapSelf.end()) return 0;
  r = found->second;
  return 1;
}

// ---- the checks ----

void CSelfDiagMgr::Post(const sSelfDiag& r) {
  // Without an event queue the status change is still stored in the item, but no event is queued.
  if (m_pEvents != nullptr) m_pEvents->AddSelfDiag(r);
}

void CSelfDiagMgr::FillAlarmText(sSelfDiag& r, int32_t item, float value) const {
  // Without a message table the format is empty, so mymsg ends up empty while szStr1 and szStr2
  // are still filled.
  const std::string format = m_pMsgTab != nullptr ? m_pMsgTab->GetMsg(item) : "";
  const std::string ip = Identity().Ip();
  std::string text;
  if (item == kSelfDiagItemTbs) {
    char name[kNameSize];
    // The name is copied out first because r.mymsg is overwritten with the filled text at the end.
    velstrncpy(name, r.mymsg, sizeof name);
    const std::array<TemplateArg, 3> args{std::string_view(ip), std::string_view(name),
                                          static_cast<double>(value)};
    text = FillTemplate(format, args);
    velstrncpy(r.szStr2, name, sizeof r.szStr2);
    r.fCurVal = value;
  } else {
    const std::string tns = Identity().DbTns();
    const std::array<TemplateArg, 2> args{std::string_view(ip), std::string_view(tns)};
    text = FillTemplate(format, args);
    velstrncpy(r.szStr2, tns.c_str(), sizeof r.szStr2);
  }
  velstrncpy(r.mymsg, text.c_str(), sizeof r.mymsg);
  velstrncpy(r.szStr1, ip.c_str(), sizeof r.szStr1);
}

// Example with thresh 90 and status 0: value 95 sets status to severe, posts with nin 1 and nUp 1,
// and returns 1. A second 95 changes nothing. A value of 80 then sets status to 0 and posts the
// end.
int CSelfDiagMgr::SelfDiagCheckByItem(float value, const sSelfDiag& r) {
  LINK_LOG(kSelfDiagLog, VLOG_TRACE, kCheckTag, "start fCurValue[%.2f]\n",
           static_cast<double>(value));
  LogSelfDiagItem(kSelfDiagCheck, r);
  // Post runs while this mutex is held, which is why the event queue's lock comes after it in the
  // lock order.
  CMutextGuard lock(m_mutSelf);
  auto found = m_mapSelf.find(r.mytype);
  if (found == m_mapSelf.end()) return 0;
  sSelfDiag& s = found->second;
  LogSelfDiagItem(kSelfDiagCheck, s);
  int started = 0;
  // Strictly above: a value equal to the threshold is no alarm here, unlike in the list form.
  if (static_cast<double>(value) > s.thresh) {
    if (s.status == 0) {
      FillAlarmText(s, r.alertitem, value);
      s.status = s.severe;
      s.nin = 1;
      s.nUp = 1;
      Post(s);
      started = 1;
    }
    LogSelfDiagItem(kSelfDiagCheckEnd, s);
  } else if (s.status > 0) {
    s.status = 0;
    // A copy is posted so the stored item keeps the nin and nUp of its start event.
    sSelfDiag end = s;
    end.nUp = 1;
    end.nin = 0;
    Post(end);
  }
  return started;
}

// Works on a copy of the item. The walk runs unlocked, and the stored status changes only through
// PostSelfDiagChange after the loop.
int CSelfDiagMgr::SelfDiagCheckByItem(std::vector<sSelfDiag>& entries, int32_t mytype) {
  sSelfDiag s{};
  s.mytype = mytype;
  if (GetSelfDiagItem(s) == 0) return 0;
  LINK_LOG(kSelfDiagLog, VLOG_TRACE, kCheckTag, "start mytype[%d]\n", mytype);
  LogSelfDiagItem(kSelfDiagCheck, s);
  int first = 1;
  bool anyHit = false;
  bool lastHit = false;
  for (sSelfDiag& e : entries) {
    // A hit is posted only while the item's status is 0. The first posted entry has nUp 1 and
    // later ones have 0.
    lastHit = s.thresh <= static_cast<double>(e.fValue);
    LogSelfDiagItem(kSelfDiagCheck, e);
    if (s.status == 0) {
      if (lastHit) {
        FillAlarmText(e, e.alertitem, e.fValue);
        e.mytypeid = s.mytypeid;
        velstrncpy(e.myip, s.myip, sizeof e.myip);
        velstrncpy(e.myname, s.myname, sizeof e.myname);
        e.myact = s.myact;
        e.status = s.severe;
        e.nin = 1;
        e.nUp = first;
        first = 0;
        Post(e);
      }
      LogSelfDiagItem(kSelfDiagCheckEnd, e);
    }
    anyHit = anyHit || lastHit;
  }
  // Example: status 0, thresh 90, entries 50, 95 and 97. Two entries are posted, severe is stored
  // without another event, and 1 is returned because the last entry hit.
  if (!anyHit && s.status > 0) {
    s.status = 0;
    PostSelfDiagChange(s);
  } else if (anyHit && s.status == 0) {
    s.status = s.severe;
    PostSelfDiagChange(s);
  }
  return lastHit ? 1 : 0;
}

// A stored status of 0 or below is only replaced, with no event. Example: stored 2 and r.status 0
// store 0, post the end and return 1; a matching status returns 0.
int CSelfDiagMgr::PostSelfDiagChange(sSelfDiag r) {
  CMutextGuard lock(m_mutSelf);
  auto found = m_mapSelf.find(r.mytype);
  if (found == m_mapSelf.end()) return 0;
  sSelfDiag& s = found->second;
  if (s.status <= 0) {
    s.status = r.status;
    return 0;
  }
  if (r.status == s.status) return 0;
  r.nUp = 1;
  r.nin = 0;
  s.status = r.status;
  Post(r);
  return 1;
}
