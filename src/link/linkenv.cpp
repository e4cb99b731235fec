// linkenv.cpp
//
// The environment the application sets for the link, and the defaults of CLinkEnv.
#include "linkenv.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include <atomic>

#include "vini.h"

namespace {

// The environment while no application has set one: nothing runs and nothing is kept.
class CDetachedLinkEnv final : public CLinkEnv {
 public:
  // Stands in until SetLinkHost is called: setters drop their values, getters give 0, empty text
  // or null, and Agent hands out one default AgentInfo that callers may still change.
  AgentInfo& Agent() override { return m_agent; }
  void DetectHostIdentity() override {}
  std::string IfName() override { return {}; }
  const std::string& LinkHello() override { return m_empty; }
  const std::string& LinkVersion() override { return m_empty; }
  const std::string& ManagerId() override { return m_empty; }
  const std::string& ManagerPassword() override { return m_empty; }
  void SetGap(int32_t) override {}
  void SetAct(int32_t) override {}
  void SetLang(int32_t) override {}
  void SetSelf(int32_t) override {}
  void SetTopAlert(int32_t) override {}
  int32_t Gap() override { return 0; }
  int32_t SelfDiagOn() override { return 0; }
  CAlertMgr* GetAlertMgr() override { return nullptr; }
  bool IsRunning() override { return false; }
  void MarkThreadBusy(int32_t) override {}
  // false refuses every session, so a link run without an environment drops each connection it
  // gets.
  bool SessionBegin() override { return false; }
  void SessionEnd() override {}

 private:
  AgentInfo m_agent;
  const std::string m_empty;
};

// Atomic so one thread can set or clear the environment while others read it.
std::atomic<CLinkEnv*> g_pHost{nullptr};

}  // namespace

void SetLinkHost(CLinkEnv* env) { g_pHost.store(env); }

CLinkEnv& LinkHost() {
  if (CLinkEnv* env = g_pHost.load()) return *env;
  // Built on first use only, once, even when several threads get here together.
  static CDetachedLinkEnv detached;
  return detached;
}

bool CLinkEnv::PersistDbId(int64_t id) {
  CVini* store = GetProfileStore();
  if (store == nullptr) return false;
  char text[32];
  // The id in decimal, e.g. -1 as "-1"; the result is false without a store or when SaveSetting
  // fails.
  snprintf(text, sizeof text, "%" PRId64, id);
  return store->SaveSetting("DBID", text, "");
}

std::string CLinkEnv::ReadDbIdSetting() {
  char text[32] = "";
  GetProfileString("DBID", text, sizeof text);
  return text;
}

void CLinkEnv::Sleep(int seconds) {
  // Zero or a negative count waits not at all.
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}
