// The application side of a collection run against the stand-in database, shared by the
// collection tests and the collection benchmark: the application object with the stand-in's
// login, a scratch work directory with the command-mode files and a log directory, and the
// isql stand-in first on PATH. The stand-in's environment (LoadStandinEnv or the run script's
// exports) must be in place before Start.
//
//   ScratchDir dir;
//   CollectApp setup;
//   const std::string failed = setup.Start(dir);  // "" once everything is in place
//   ... setup.app() ...
//   setup.Stop();                                 // also done by the destructor
#ifndef VELMAR_TESTS_COLLECT_COLLECT_APP_H_
#define VELMAR_TESTS_COLLECT_COLLECT_APP_H_

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "altistat.h"
#include "cmdmode.h"
#include "mainapp.h"
#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "velstrncpy.h"
#include "vlog.h"

#ifndef VELMAR_SOURCE_DIR
#error "collect_app.h needs the compile definition VELMAR_SOURCE_DIR"
#endif

class CollectApp {
 public:
  CollectApp() = default;
  ~CollectApp() { Stop(); }
  CollectApp(const CollectApp&) = delete;
  CollectApp& operator=(const CollectApp&) = delete;

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Prepares dir as the work directory and the application object for collection in DB mode
  // (act 1, collection on, manager version 6.2, MAXSESS 10). Returns "" or what failed.
  std::string Start(const ScratchDir& dir) {
    if (!dir.ok()) return "no scratch directory";
    started_ = true;
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    if (!StandinIsqlFirstOnPath()) return "no isql stand-in directory in the environment";
    const std::string files = std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode";
    for (const char* name :
         {"velmar_sess.sql", "velmar_ver.sql", "velmar_sysstat.sql", "velmar_sesscnt.sql",
          "velmar_sesscnt_active.sql", "velmar_uptime.sql"}) {
      if (!dir.WriteFile(std::string(kCmdModeSqlDir) + name, ReadText(files + "/" + name))) {
        return std::string("cannot write ") + name;
      }
    }
    if (!dir.WriteFile("logs/.keep", "")) return "cannot create the log directory";
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((dir.path() + "/logs/").c_str());
    g_pszArgv0 = "velmar-test";
    app_ = CMainApp::GetInstance();
    app_->SetServiceInfo("test", dir.path().c_str());
    AgentInfo& info = app_->GetAgentInfo();
    velstrncpy(info.m_szDbHost, Env("VELMAR_STANDIN_DSN"), sizeof(info.m_szDbHost));
    velstrncpy(info.m_szDbUser, Env("VELMAR_STANDIN_USER"), sizeof(info.m_szDbUser));
    velstrncpy(info.m_szDbPass, Env("VELMAR_STANDIN_PASSWORD"), sizeof(info.m_szDbPass));
    velstrncpy(info.m_szDbTns, "tns", sizeof(info.m_szDbTns));
    info.SetManagerVersion(6.2f);
    app_->m_nAct = 1;
    app_->m_bCollectEnable = 1;
    app_->m_nMaxSess = 10;
    app_->m_nCollectTime = 1700000000;
    StatHistory().Reset();
    return "";
  }

  // Undoes Start; harmless when it has not run.
  void Stop() {
    if (!started_) return;
    started_ = false;
    StatHistory().Reset();
    if (app_ != nullptr) CMainApp::DestroyInstance();
    app_ = nullptr;
    DestroyLogger();
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  CMainApp* app() const { return app_; }

 private:
  static const char* Env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  }

  bool started_ = false;
  std::string old_path_;
  CMainApp* app_ = nullptr;
};

#endif  // VELMAR_TESTS_COLLECT_COLLECT_APP_H_
