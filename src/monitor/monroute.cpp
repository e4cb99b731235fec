// monroute.cpp
//
// The dispatcher's side of the collector: requests 10002, 10005 and 10007 of a manager session
// go to the CMonMgr that plugged itself in.
#include <atomic>

#include "monmgr.h"
#include "session.h"
#include "sockth.h"

namespace {

constexpr int32_t kMsgConf = 10002;

std::atomic<CMonMgr*> g_pRouted{nullptr};

void ServeRequest(CSession& session, int32_t code) {
  CMonMgr* mgr = g_pRouted.load();
  if (mgr == nullptr) return;
  if (code == kMsgConf) {
    mgr->RecvConfig(&session);
  } else {
    mgr->SendMonitorData(&session, code);
  }
}

}  // namespace

void CMonMgr::PlugIntoDispatcher() {
  g_pRouted.store(this);
  SetCollectorHandler(ServeRequest);
}

void CMonMgr::Unplug() {
  CMonMgr* self = this;
  if (g_pRouted.compare_exchange_strong(self, nullptr)) SetCollectorHandler(nullptr);
}
