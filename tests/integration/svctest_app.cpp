// A small service built on the service frame, for the whole-process tests. Its workers follow a
// script: line k of "svctest.script" in the work directory is the action of the k-th worker
// (counted from 0 by the lines of "svctest.workers", to which every worker first appends
// "<pid> <ppid> <sid> <version>\n"):
//
//   exit0     return from Run (the service ends)
//   exit255   exit with status 255
//   crash     touch an inaccessible page (a real SIGSEGV)
//   restart   write RESTART to the dog file and wait to be killed
//   restart-exit  write RESTART to the dog file and exit with status 255 at once
//   upgrade   wait for "<program dir>/<name>.upgrade", stage it and wait for the stop flag
//   wait      wait for the stop flag (also the action past the end of the script)
//
// The build's version text (SVCTEST_VERSION) tells two builds apart; -v prints it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rcscript.h"
#include "svcapp.h"

#ifndef SVCTEST_VERSION
#define SVCTEST_VERSION "1"
#endif

namespace {

void SleepMillis(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

class CTestApp : public CSvcApp {
 public:
  explicit CTestApp(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    std::string work = std::string("/var/") + (slash != nullptr ? slash + 1 : argv0);
    SetServiceInfo("Velmar Service Frame Test", work.c_str());
    const char* delay = getenv("SVCTEST_RESTART_DELAY");
    SetRestartDelay(delay != nullptr ? atoi(delay) : 1);
  }

  const OptionEntry* FindOption(const char* text) override {
    static const OptionEntry kOptions[] = {
        {"-install", &CSvcApp::Install},
        {"-start", &CSvcApp::Start},
        {"-start-nosvc", &CSvcApp::StartNoSvc},
        {"-run", &CSvcApp::RunOption},
        {"-debug", &CSvcApp::Debug},
        {"-stop", &CSvcApp::Stop},
        {"-kill", &CSvcApp::Kill},
        {"-uninstall", &CSvcApp::Uninstall},
        {"-upgrade", &CSvcApp::DoUpgrade},
        {"-show", &CSvcApp::Show},
        {"-weini", &CSvcApp::WriteProfileOption},
        {"-reini", &CSvcApp::PrintProfile},
        {"-h", &CSvcApp::Usage},
        {"-v", &CSvcApp::Version},
        {"", nullptr},
    };
    for (const OptionEntry* e = kOptions; e->handler != nullptr; ++e) {
      if (strncmp(e->name, text, sizeof e->name) == 0) return e;
    }
    return nullptr;
  }

  void Usage(int, int, char**) override {
    printf("%s: service frame test program\n", m_szProgramName);
  }
  void Version(int, int, char**) override {
    printf("%s version %s\n", m_szProgramName, SVCTEST_VERSION);
  }

  void Run(int, int, char**) override {
    const std::string action = NextAction();
    if (action == "exit0") return;
    if (action == "exit255") exit(255);
    if (action == "crash") Crash();
    if (action == "restart") {
      WriteWatchdogFile("RESTART");
      for (;;) SleepMillis(20);
    }
    if (action == "restart-exit") {
      WriteWatchdogFile("RESTART");
      exit(255);
    }
    if (action == "upgrade") {
      std::string upgrade = std::string(m_szProgramDir) + "/" + m_szUpgradeFile;
      while (IsRunning() && access(upgrade.c_str(), F_OK) != 0) SleepMillis(20);
      PrepareUpgrade(nullptr);
    }
    while (IsRunning()) {
      HandleSignalRequests();
      SleepMillis(20);
    }
  }

 protected:
  // Installs below $SVCTEST_INSTALL_ROOT when set, so that tests never touch the machine's /etc.
  CRcScript* CreateInstaller(const char* commandDir, const char* runUser,
                             const char* envPath) override {
    const char* root = getenv("SVCTEST_INSTALL_ROOT");
    return CreateRcScript(m_szProgramFile, commandDir, m_szDescription, runUser, envPath,
                          root != nullptr ? root : "");
  }

 private:
  std::string NextAction() {
    std::vector<std::string> workers;
    {
      std::ifstream in("svctest.workers");
      for (std::string line; std::getline(in, line);) workers.push_back(line);
    }
    std::ofstream("svctest.workers", std::ios::app)
        << getpid() << " " << getppid() << " " << getsid(0) << " " << SVCTEST_VERSION << "\n";
    std::ifstream script("svctest.script");
    std::string action = "wait";
    for (size_t i = 0; i <= workers.size() && std::getline(script, action); ++i) {
    }
    if (!script) action = "wait";
    return action;
  }

  [[noreturn]] static void Crash() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
    abort();
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto* app = new CTestApp(argv[0]);
  app->Main(argc, argv);
  delete app;
  return 0;
}
