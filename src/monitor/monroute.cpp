// monroute.cpp
//
// The dispatcher's side of the collector: requests 10002, 10005 and 10007 of a manager session
// go to the CMonMgr that plugged itself in.
#include <atomic>

#include "monmgr.h"
#include "msgcode.h"

namespace {

std::atomic<CMonMgr*> g_pRouted{nullptr};

}  // namespace

bool ServeCollectorRequest(InetSocket& session, int32_t code) {
  CMonMgr* mgr = g_pRouted.load();
  if (mgr == nullptr) return false;
  if (code == DBMSMSG_CONF) {
    mgr->RecvConfig(&session);
  } else {
    mgr->SendMonitorData(&session, code);
  }
  return true;
}

void CMonMgr::PlugIntoDispatcher() { g_pRouted.store(this); }

void CMonMgr::Unplug() {
  CMonMgr* self = this;
  g_pRouted.compare_exchange_strong(self, nullptr);
}
