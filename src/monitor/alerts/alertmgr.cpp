// alertmgr.cpp
//
// The definition store: construction, the 10003 receiver with its merge of runtime state, and
// the copy-out and write-back operations of the checking threads. The evaluation is in
// alertcheck.cpp.
#include "alertmgr.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "alertlog.h"
#include "inetsock.h"

namespace {

constexpr char kAlertLog[] = "agent_alert.log";
constexpr char kRecvTag[] = "RecvAlertItem";

template <size_t N>
void GetText(InetSocket& sock, char (&field)[N]) {
  sock.GetString(field, static_cast<int>(N));
}

// Reads the fields of one definition in wire order.
void ReadAlertItem(InetSocket& sock, sAlert& a) {
  sock.GetInt64(a.myid);
  sock.GetInt(a.item);
  GetText(sock, a.name);
  sock.GetInt(a.severe);
  sock.GetInt(a.alert);
  sock.GetInt(a.alertstate);
  sock.GetInt(a.cycle);
  sock.GetFloat(a.thr);
  sock.GetInt(a.compare);
  GetText(sock, a.str1);
  GetText(sock, a.str2);
  GetText(sock, a.str3);
  sock.GetFloat(a.num1);
  sock.GetFloat(a.num2);
  sock.GetFloat(a.num3);
  GetText(sock, a.str4);
  GetText(sock, a.str5);
  GetText(sock, a.str6);
  sock.GetFloat(a.num4);
  sock.GetFloat(a.num5);
  sock.GetFloat(a.num6);
  sock.GetInt(a.starthour);
  sock.GetInt(a.endhour);
  sock.GetInt(a.altopt);
  sock.GetInt(a.count);
  sock.GetInt(a.dur);
  GetText(sock, a.str7);
  GetText(sock, a.str8);
}

void LogReceived(int instNo, const sAlert& a) {
  AlertLogLine(
      kAlertLog, VLOG_INFO, kRecvTag,
      "ALERT\tInstNo:%d, MYID[%lld] ITEM[%u][%s] ALERT[%u] SEVERE[%u] THR[%.2f] Count[%u] "
      "Dur[%u] cycle[%u]compare[%u] NUM[%.2f][%.2f][%.2f][%.2f] STR1[%s] STR2[%s] STR7[%s] "
      "altopt[%u] ",
      instNo, static_cast<long long>(a.myid), a.item, a.name, a.alert, a.severe, a.thr, a.count,
      a.dur, a.cycle, a.compare, a.num1, a.num2, a.num3, a.num4, a.str1, a.str2, a.str7, a.altopt);
}

// A definition that stays in the list keeps the runtime state of its stored record; its read
// offset only while it still watches the same file.
void CarryRuntimeState(const sAlert& stored, sAlert& a) {
  a.readoffset = strcmp(stored.str1, a.str1) == 0 ? stored.readoffset : -1;
  a.checktime = stored.checktime;
  a.lastcheck = stored.lastcheck;
  a.hitcount = stored.hitcount;
  a.firsthit = stored.firsthit;
  a.lasthit = 0;
}

}  // namespace

CAlertMgr::CAlertMgr() = default;

CAlertMgr::~CAlertMgr() { Clear(); }

int CAlertMgr::Init(AlertEventSink* events, const AlertEnv* env) {
  m_pEventMgr = events;
  m_pEnv = env;
  m_pMsgTab = std::make_unique<CAlertMsgTab>();
  m_pMsgTab->Load();
  return 0;
}

void CAlertMgr::Clear() {
  m_mapAlert.clear();
  m_pMsgTab.reset();
}

void CAlertMgr::RecvAlertItem(InetSocket& sock) {
  std::vector<sAlert> received;
  int code = 0;
  while (sock.RecvHeader(&code) > 0 && code == 1) {
    sAlert& a = received.emplace_back();
    ReadAlertItem(sock, a);
    LogReceived(m_nInstNo, a);
  }
  ReplaceAlertItems(std::move(received));
}

void CAlertMgr::ReplaceAlertItems(std::vector<sAlert>&& received) {
  std::map<int64_t, sAlert> fresh;
  size_t held = 0;
  {
    CMutextGuard lock(m_mutAlert);
    if (!lock.Locked()) return;
    for (sAlert& a : received) {
      if ((a.altopt & kAlertOptOff) != 0 || fresh.contains(a.myid)) continue;
      auto stored = m_mapAlert.find(a.myid);
      if (stored != m_mapAlert.end()) CarryRuntimeState(stored->second, a);
      fresh.emplace(a.myid, a);
    }
    m_mapAlert.swap(fresh);
    held = m_mapAlert.size();
  }
  // The replaced records are freed here, outside the lock.
  ALERT_LOG(kAlertLog, VLOG_TRACE, kRecvTag, "InstNo:%d, ALERTLIST SIZE: %d\n", m_nInstNo,
            static_cast<int>(held));
}

int CAlertMgr::GetAlertItems(int item, std::vector<sAlert>& out, float filter) {
  CMutextGuard lock(m_mutAlert);
  if (lock.Locked()) {
    for (const auto& [myid, a] : m_mapAlert) {
      if (static_cast<int64_t>(a.item) == item && (filter <= 0.0f || a.num3 == filter)) {
        out.push_back(a);
      }
    }
  }
  return static_cast<int>(out.size());
}

int CAlertMgr::UpdateAlertItem(const sAlert& copy) {
  CMutextGuard lock(m_mutAlert);
  if (!lock.Locked()) return 0;
  auto stored = m_mapAlert.find(copy.myid);
  if (stored == m_mapAlert.end()) return 0;
  // A read offset belongs to the file it was reached in: a refresh since the copy was taken may
  // have given the definition another file, which then keeps the position the refresh set.
  if (strcmp(stored->second.str1, copy.str1) == 0) stored->second.readoffset = copy.readoffset;
  stored->second.checktime = copy.checktime;
  stored->second.lastcheck = copy.lastcheck;
  return 1;
}

size_t CAlertMgr::GetAlertCount() {
  CMutextGuard lock(m_mutAlert);
  return m_mapAlert.size();
}
