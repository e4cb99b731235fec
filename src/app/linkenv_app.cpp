// The link environment over the application object.
#include "agentconfig.h"
#include "linkenv.h"
#include "mainapp.h"

namespace {

// Every member looks up the application through GetApp() on each call rather than keeping a
// pointer. Only IsRunning tolerates a null application; every other member requires it to exist.
class AppLinkEnvImpl final : public CLinkEnv {
 public:
  AgentInfo& Agent() override { return GetApp()->GetAgentInfo(); }
  void DetectHostIdentity() override { LoadHostIdentity(GetApp()->GetAgentInfo()); }
  // Returns a copy built from the application's name buffer rather than a reference into it.
  std::string IfName() override { return GetApp()->m_szIfName; }
  const std::string& LinkHello() override { return GetApp()->GetLinkHello(); }
  const std::string& LinkVersion() override { return GetApp()->GetLinkVersion(); }
  const std::string& ManagerId() override { return GetApp()->GetManagerId(); }
  const std::string& ManagerPassword() override { return GetApp()->GetManagerPassword(); }

  void SetGap(int32_t seconds) override { GetApp()->m_nGap = seconds; }
  void SetAct(int32_t act) override { GetApp()->m_nAct = act; }
  void SetLang(int32_t lang) override { GetApp()->m_nLang = lang; }
  void SetSelf(int32_t self) override { GetApp()->m_nSelf = self; }
  void SetTopAlert(int32_t top) override { GetApp()->m_nTopAlert = top; }
  int32_t Gap() override { return GetApp()->m_nGap.load(); }
  int32_t SelfDiagOn() override { return GetApp()->m_nSelf.load(); }

  CAlertMgr* GetAlertMgr() override { return GetApp()->GetAlertMgr(); }

  bool IsRunning() override {
    const CMainApp* app = GetApp();
    return app != nullptr && app->IsRunning();
  }

  void MarkThreadBusy(int32_t id) override { GetApp()->MarkThreadBusy(id); }
  bool SessionBegin() override { return GetApp()->SessionBegin(); }
  void SessionEnd() override { GetApp()->SessionEnd(); }
};

}  // namespace

// A function-local static, built on the first call; every call returns the same object, which the
// application compares against when it clears the link host.
CLinkEnv& AppLinkEnv() {
  static AppLinkEnvImpl env;
  return env;
}
