// svcapp.cpp
//
// The frame: program identity, work directory, key file and settings, log settings, signal
// handlers, option dispatch and the options that signal running processes or edit settings.
// The daemon operations are in svcdaemon.cpp, installation in svcinstall.cpp.
#include "svcapp.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "functime.h"
#include "keyfile.h"
#include "osdesc.h"
#include "procname.h"
#include "progpath.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

// Set by the constructor and cleared by the destructor; the static signal handlers reach the
// object only through it.
CSvcApp* g_pSvcApp = nullptr;

namespace {

constexpr const char* kLogLevelComment =
    "LOG_LEVEL:FATAL(1),ERROR(2),WARN(3),INFO(4),DEBUG(5),TRACE(6) DEFAULT:INFO";
constexpr const char* kLogDirComment = "new log directory";
constexpr const char* kLogSizeComment = "log size (unit: bytes)";
// Caps how many children one pass of ReapUnwaitedChildren may reap.
constexpr int kReapPerSignal = 100;

// Options that never touch the settings: they run without the key file.
bool IsSettingsFreeOption(const char* arg) {
  // Exact matches only: "-H" or "/h" are not settings-free and so still load the key file.
  for (const char* option : {"-h", "-v", "-install", "-uninstall", "-upgrade"}) {
    if (strcmp(arg, option) == 0) return true;
  }
  return false;
}

// True unless the command line holds options and every one of them is settings-free.
bool NeedsSettings(int argc, char** argv) {
  // Arguments that do not start with '-' or '/' are values of options and are skipped. Example:
  // "prog -v" gives false; plain "prog" gives true because starting the service needs settings;
  // "prog -v -stop" gives true.
  bool anyOption = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && argv[i][0] != '/') continue;
    if (!IsSettingsFreeOption(argv[i])) return true;
    anyOption = true;
  }
  return !anyOption;
}

void SetHandler(int signo, void (*handler)(int)) {
  // The handled signal is blocked while its own handler runs, and sa_flags 0 sets no SA_RESTART,
  // so a blocking call interrupted by one of these signals returns with EINTR.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, signo);
  action.sa_flags = 0;
  sigaction(signo, &action, nullptr);
}

// The base directory as an absolute path. A relative one is taken from the directory the program
// was started in: the program enters the work directory afterwards, and every path built on the
// work directory (the key file, the unit's environment) must go on naming the same file from
// there. The text is only prefixed, never cleaned up: a ".." after a symbolic link keeps the
// meaning it had for the kernel.
std::string AbsoluteBaseDir(const char* base) {
  // Empty and absolute texts are returned as they are; a relative "data" started from /opt/x
  // becomes "/opt/x/data".
  if (base[0] == '\0' || base[0] == '/') return base;
  // getcwd with a null buffer allocates the text, which free releases when the unique_ptr goes
  // away.
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), free);
  // A result that is missing or not absolute cannot serve as a prefix, so the program ends here.
  if (cwd == nullptr || cwd.get()[0] != '/') {
    fprintf(stderr, "cannot resolve VELMAR_PROGRAM_PATH '%s': %s, bailing out.\n", base,
            strerror(errno));
    exit(1);
  }
  std::string absolute(cwd.get());
  // Keeps a start from "/" from producing "//data".
  if (absolute.back() != '/') absolute += '/';
  return absolute + base;
}

}  // namespace

const char* GetBuildDate() { return "2021.11.29"; }

CSvcApp::CSvcApp() : m_pKeyFile(std::make_unique<CKeyFile>()) { g_pSvcApp = this; }

CSvcApp::~CSvcApp() {
  // The process-wide store is detached only when it is this object's, so the global never points
  // at the store deleted on the next line.
  if (GetProfileStore() == m_pIni.get()) SetProfileStore(nullptr);
  m_pIni.reset();
  DestroyLogger();
  if (g_pSvcApp == this) g_pSvcApp = nullptr;
}

const OptionEntry* CSvcApp::FindOption(const char*) { return nullptr; }

int CSvcApp::Main(int argc, char** argv) {
  InitFuncTime();
  // Every file and directory created from here on (work directory, side files, logs) gets no group
  // or other permissions.
  umask(077);
  // Runs before the -install and -uninstall checks because those need the program's name and path.
  InitPaths(argv[0]);
  // -install and -uninstall are recognized only as the first argument and skip the work directory
  // and the settings.
  if (argc > 1 && strcmp(argv[1], "-install") == 0) {
    Install(1, argc, argv);
    return 1;
  }
  if (argc > 1 && strcmp(argv[1], "-uninstall") == 0) {
    Uninstall(1, argc, argv);
    return 1;
  }
  ChangeWorkDir();
  // The key file is opened by a relative name, so it has to come after the work directory has been
  // entered.
  if (NeedsSettings(argc, argv)) {
    if (!OpenSettings()) exit(1);
    LoadProfile(true);
  }
  InitLog();
  // GetProfileInt returns false when the key is absent; the default then goes back into the
  // settings so that the stored file lists the key. m_nUseWatchdog is both the destination and the
  // default.
  if (!GetProfileInt("USE_WATCHDOG", m_nUseWatchdog, m_nUseWatchdog)) {
    WriteProfileInt("USE_WATCHDOG", m_nUseWatchdog);
  }
  char name[64];
  // When SVC_NAME is absent, the text left in name is written back under that key; when it is
  // present, it replaces the description.
  if (GetProfileString("SVC_NAME", name, sizeof name, m_szDescription)) {
    velstrncpy(m_szDescription, name, sizeof m_szDescription);
  } else {
    WriteProfileString("SVC_NAME", name);
  }
  OnInit(argc, argv);
  // No arguments at all starts the service.
  if (argc < 2) {
    Start(0, argc, argv);
    return 1;
  }
  bool matched = false;
  // Every option is dispatched in order, each handler getting its own index so that it can read
  // the values that follow it; unknown options are skipped, and Usage runs only when none matched.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && argv[i][0] != '/') continue;
    const OptionEntry* entry = FindOption(argv[i]);
    // The frame's FindOption returns nullptr, so nothing matches unless a derived class supplies a
    // table.
    if (entry == nullptr || entry->handler == nullptr) continue;
    (this->*(entry->handler))(i, argc, argv);
    matched = true;
  }
  if (matched) {
    OnOptionsDone(argc, argv);
  } else {
    Usage(0, argc, argv);
  }
  FreeFuncTime();
  return matched ? 1 : 0;
}

void CSvcApp::InitPaths(const char* argv0) {
  // The user id is kept for messages about failed stats and directory creation.
  m_nUid = static_cast<int>(getuid());
  InstallSignalHandlers();
  FindProgramDir(argv0, m_szProgramDir, sizeof m_szProgramDir);
  // Without VELMAR_PROGRAM_PATH m_szBaseDir stays empty and ChangeWorkDir keeps m_szWorkDir as it
  // is.
  if (const char* base = getenv("VELMAR_PROGRAM_PATH")) {
    velstrncpy(m_szBaseDir, AbsoluteBaseDir(base).c_str(), sizeof m_szBaseDir);
  }
  const char* slash = strrchr(argv0, '/');
  velstrncpy(m_szProgramFile, slash != nullptr ? slash + 1 : argv0, sizeof m_szProgramFile);
  velstrncpy(m_szProgramName, m_szProgramFile, sizeof m_szProgramName);
  // The name is cut at its last dot: "agent.bin" gives "agent" and then "agent.eini", "agent.pid"
  // and so on; a name without a dot is kept whole.
  if (char* dot = strrchr(m_szProgramName, '.')) *dot = '\0';

  const char* n = m_szProgramName;
  // These side-file names are relative and name files in the work directory once ChangeWorkDir has
  // entered it.
  SafeSnprintf(m_szProfileFile, sizeof m_szProfileFile, "%s.eini", n);
  SafeSnprintf(m_szLegacyProfileFile, sizeof m_szLegacyProfileFile, "%s.ini", n);
  SafeSnprintf(m_szSvcLogFile, sizeof m_szSvcLogFile, "%s.log", n);
  SafeSnprintf(m_szDogFile, sizeof m_szDogFile, "%s.dog", n);
  SafeSnprintf(m_szAbnFile, sizeof m_szAbnFile, "%s.abn", n);
  SafeSnprintf(m_szPidFile, sizeof m_szPidFile, "%s.pid", n);
  SafeSnprintf(m_szKeyFile, sizeof m_szKeyFile, "%s.key", n);
  SafeSnprintf(m_szUpgradeFile, sizeof m_szUpgradeFile, "%s.upgrade", n);
  SafeSnprintf(m_szNewFile, sizeof m_szNewFile, "%s.new", n);
  // The logger exists before the stat below, so that a failure can also be written to the service
  // log.
  CreateLogger(n, m_szSvcLogFile);

  SafeSnprintf(m_szProgramPath, sizeof m_szProgramPath, "%s/%s", m_szProgramDir, m_szProgramFile);
  struct stat st {};
  // A missing program file ends the process with status 0, like the other refusals at start.
  if (stat(m_szProgramPath, &st) != 0) {
    fprintf(stderr, "cannot stat('%s'), bailing out.\n", m_szProgramPath);
    SvcLog("SVCAPP: Cannot stat('%s') by user(uid:%d)\n", m_szProgramPath, m_nUid);
    exit(0);
  }
}

void CSvcApp::ChangeWorkDir() {
  if (m_szBaseDir[0] != '\0') {
    // Base "/opt/vel" and name "agent" give "/opt/vel/agent".
    const int length =
        snprintf(m_szWorkDir, sizeof m_szWorkDir, "%s/%s", m_szBaseDir, m_szProgramName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof m_szWorkDir) {
      // Cut short, the path would name another directory, which would be created and entered.
      fprintf(stderr,
              "VELMAR_PROGRAM_PATH is too long: the work directory '%s/%s' has more than %zu "
              "characters, bailing out.\n",
              m_szBaseDir, m_szProgramName, sizeof m_szWorkDir - 1);
      exit(1);
    }
  }
  struct stat st {};
  // Only ENOENT leads to creation; any other stat error falls through to the check below and ends
  // the process there.
  if (stat(m_szWorkDir, &st) != 0 && errno == ENOENT) {
    if (mkdir(m_szWorkDir, 0700) != 0) {
      fprintf(stderr, "%s: ", m_szWorkDir);
      perror("mkdir");
      exit(1);
    }
    fprintf(stderr, "user %d, %s: created\n", m_nUid, m_szWorkDir);
  }
  // Checked again after a possible mkdir, so that an existing non-directory or a failed creation
  // ends the process.
  if (stat(m_szWorkDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "'%s' is not a directory, bailing out.\n", m_szWorkDir);
    exit(1);
  }
  // From here on the relative side-file names resolve inside the work directory.
  if (chdir(m_szWorkDir) != 0) {
    fprintf(stderr, "cannot chdir('%s'), bailing out.\n", m_szWorkDir);
    perror(m_szWorkDir);
    exit(1);
  }
  fprintf(stderr, "VELMAR_PROGRAM_PATH=%s\n", m_szBaseDir);
  fprintf(stderr, "File Path: '%s'\nCurrent path: '%s'\n", m_szProgramDir, m_szWorkDir);
}

std::string CSvcApp::GetKeyFilePath() const { return std::string(m_szWorkDir) + "/" + m_szKeyFile; }

bool CSvcApp::OpenSettings() {
  if (!m_pKeyFile->Load(m_szKeyFile)) {
    fprintf(stderr, "%s, bailing out.\n", m_pKeyFile->Error().c_str());
    SvcLog("SVCAPP: %s\n", m_pKeyFile->Error().c_str());
    return false;
  }
  // The store is built before the key is wiped, because its constructor takes the settings key and
  // IV from the key file.
  m_pIni = std::make_unique<CVini>(m_szProfileFile, m_szLegacyProfileFile,
                                   m_pKeyFile->SettingsKey(), m_pKeyFile->SettingsIv());
  m_pKeyFile->WipeSettingsKey();  // the store keeps its own copy
  // GetProfileInt and the other profile calls go through this process-wide store.
  SetProfileStore(m_pIni.get());
  return true;
}

void CSvcApp::ReleaseSecrets() {
  // The global is detached before the store is deleted, so that no profile call can reach a
  // destroyed store.
  SetProfileStore(nullptr);
  m_pIni.reset();
  m_pKeyFile->Wipe();
}

void CSvcApp::InitLog() {
  VLogger* logger = GetLogger();
  int level = VLOG_INFO;
  if (!GetProfileInt("LOG_LEVEL", level, VLOG_INFO)) {
    WriteProfileInt("LOG_LEVEL", level, kLogLevelComment);
  }
  // A level that SetLevel rejects falls back to INFO.
  if (!logger->SetLevel(level)) logger->SetLevel(VLOG_INFO);

  char dir[128];
  const std::string current = logger->GetLogDir();
  // The default is the logger's current directory, so an absent key records the directory in use.
  if (GetProfileString("LOG_DIR", dir, sizeof dir, current.c_str())) {
    logger->SetLogDir(dir);
  } else {
    WriteProfileString("LOG_DIR", dir, kLogDirComment);
  }

  int size = static_cast<int>(logger->GetLogSize());
  if (!GetProfileInt("LOG_SIZE", size, size)) WriteProfileInt("LOG_SIZE", size, kLogSizeComment);
  SetLogSize(size);

  const std::string logDir = logger->GetLogDir();
  // The directory is relative to the work directory. An existing one (EEXIST) is fine, and only
  // ENOENT, a missing parent, ends the process; other errors let it go on.
  if (mkdir(logDir.c_str(), 0700) == 0) {
    fprintf(stderr, "Created directory. %s/%s\n", m_szWorkDir, logDir.c_str());
  } else if (errno == ENOENT) {
    fprintf(stderr, "Can not access directory. %s/%s\n", m_szWorkDir, logDir.c_str());
    exit(1);
  }
}

// Values come from the running logger and the object. A key the fresh store already holds is only
// marked used, never overwritten, so that the file's value is kept.
void CSvcApp::KeepFrameKeys() {
  if (!m_pIni) return;
  VLogger* logger = GetLogger();
  struct FrameKey {
    const char* name;
    std::string value;
    const char* comment;
  } keys[] = {
      {"LOG_LEVEL", std::to_string(logger->GetLevel()), kLogLevelComment},
      {"LOG_DIR", logger->GetLogDir(), kLogDirComment},
      {"LOG_SIZE", std::to_string(logger->GetLogSize()), kLogSizeComment},
      {"USE_WATCHDOG", std::to_string(m_nUseWatchdog), ""},
      {"SVC_NAME", m_szDescription, ""},
  };
  for (const FrameKey& key : keys) {
    std::string stored;
    if (m_pIni->GetString(key.name, stored)) {
      m_pIni->MarkUsed(key.name);
    } else {
      m_pIni->Set(key.name, key.value.c_str(), key.comment);
    }
  }
}

bool CSvcApp::LoadProfile(bool migrate) { return m_pIni && m_pIni->LoadProfile(migrate); }

bool CSvcApp::SaveProfile() { return m_pIni && m_pIni->SaveProfile(); }

// ---- Signals ----

void CSvcApp::InstallSignalHandlers() {
  // HUP stops the process just like TERM; it does not reload anything.
  for (int signo : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) SetHandler(signo, OnStopSignal);
  // Ignoring SIGPIPE makes a write to a closed socket or pipe fail with EPIPE instead of ending
  // the process.
  SetHandler(SIGPIPE, SIG_IGN);
  for (int signo : {SIGUSR1, SIGUSR2}) SetHandler(signo, OnShowSignal);
}

void CSvcApp::InstallChildHandler() { SetHandler(SIGCHLD, OnChildSignal); }

void CSvcApp::OnStopSignal(int signo) {
  if (g_pSvcApp != nullptr) g_pSvcApp->OnSignal(signo);
}

void CSvcApp::OnShowSignal(int signo) {
  // Only the process whose pid equals m_nPid records the request; any other process that inherited
  // the handler ignores it.
  if (g_pSvcApp != nullptr && g_pSvcApp->m_nPid.load() == getpid()) {
    g_pSvcApp->m_nShowSignal.store(signo);
  }
}

void CSvcApp::OnChildSignal(int) {
  // Only a flag is set here; waitpid runs later in HandleSignalRequests, outside signal context.
  if (g_pSvcApp != nullptr) g_pSvcApp->m_bChildEnded.store(true);
}

void CSvcApp::OnSignal(int) { m_nStop.store(1); }

void CSvcApp::OnShow(int) {
  std::string path = std::string(m_szWorkDir) + "/velmar.ft";
  WriteFuncTimeReport(path.c_str());
}

void CSvcApp::HandleSignalRequests() {
  // exchange reads and clears in one step, so a signal that arrives after it is kept for the next
  // pass.
  if (int signo = m_nShowSignal.exchange(0); signo != 0) OnShow(signo);
  if (m_bChildEnded.exchange(false)) ReapUnwaitedChildren();
}

void CSvcApp::AddUnwaitedChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(m_mutChildren);
  m_unwaitedChildren.push_back(pid);
}

bool CSvcApp::HasUnwaitedChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(m_mutChildren);
  return std::find(m_unwaitedChildren.begin(), m_unwaitedChildren.end(), pid) !=
         m_unwaitedChildren.end();
}

void CSvcApp::ReapUnwaitedChildren() {
  std::lock_guard<std::mutex> lock(m_mutChildren);
  int reaped = 0;
  // Short-circuit order: once 100 children are reaped no further waitpid is made; ++reaped > 0 is
  // always true and only counts. erase_if removes exactly the pids reaped, and those still running
  // or over the cap stay registered.
  auto ended = [&reaped](pid_t pid) {
    // waitpid names one registered pid with WNOHANG, so children waited for elsewhere are never
    // collected here and the call never blocks.
    return reaped < kReapPerSignal && waitpid(pid, nullptr, WNOHANG) == pid && ++reaped > 0;
  };
  std::erase_if(m_unwaitedChildren, ended);
}

// ---- Options ----

void CSvcApp::SignalOption(int sig, const char* sigName, const char* verb) {
  // A negative result means no process with the program's name was found.
  if (SignalProcessesByName(m_szProgramName, sig) < 0) {
    fprintf(stderr, "%s not found\n", m_szProgramFile);
    return;
  }
  fprintf(stderr, "%s is %s\n", m_szProgramFile, verb);
  SvcLog("Sent signal(%s) to %s\n", sigName, m_szProgramFile);
}

void CSvcApp::Stop(int, int, char**) { SignalOption(SIGTERM, "SIGTERM", "stopped"); }

void CSvcApp::Kill(int, int, char**) { SignalOption(SIGKILL, "SIGKILL", "killed"); }

void CSvcApp::Show(int, int, char**) {
  if (SignalProcessesByName(m_szProgramName, SIGUSR1) < 0) {
    velfprintf(stderr, "%s not found (%d)\n", m_szProgramFile, -1);
    return;
  }
  velfprintf(stderr, "Please confirm '-show' option result file. (default:velmar.ft)\n");
}

void CSvcApp::PrintProfile(int, int, char**) {
  if (m_pIni) m_pIni->Print();
}

void CSvcApp::WriteProfileOption(int index, int argc, char** argv) {
  // The option needs a name and a value after it ("-weini KEY VALUE [COMMENT]"): with the option
  // at index 1, argc must be at least 4.
  if (index + 2 >= argc) {
    velprintf("Invalid arguments. Please use -h option");
    return;
  }
  const char* name = argv[index + 1];
  const char* value = argv[index + 2];
  const char* comment = index + 3 < argc ? argv[index + 3] : "";
  // Substring match, so a name such as "MY_DBPASS2" is refused as well.
  for (const char* word : {"DBUSERPW", "DB_USERPW", "DBPASS"}) {
    if (strstr(name, word) != nullptr) {
      velprintf("'%s' is pre-defined word.\nFailed to write property\n", name);
      return;
    }
  }
  if (!m_pIni) return;
  m_pIni->Set(name, value, comment);
  // Saved and then loaded again, so that the value printed below is the one read back from the
  // file.
  SaveProfile();
  LoadProfile(true);
  std::string stored;
  m_pIni->GetString(name, stored);
  velprintf("--------------------------------------\n");
  if (*comment != '\0') velprintf("#%s\n", comment);
  velprintf("%s = %s\n", name, stored.c_str());
}

void CSvcApp::StartNoSvc(int, int, char**) {}

void CSvcApp::RunOption(int, int, char**) { fprintf(stderr, "not suported at unix\n"); }

void CSvcApp::Run(int, int, char**) {}

void CSvcApp::Usage(int, int, char**) {}

void CSvcApp::Version(int, int, char**) {}

void CSvcApp::OnInit(int, char**) {}

void CSvcApp::OnOptionsDone(int, char**) {}

void CSvcApp::SetServiceInfo(const char* description, const char* workDir) {
  // A null work directory leaves both the work directory and the description unchanged.
  if (workDir == nullptr) return;
  velstrncpy(m_szWorkDir, workDir, sizeof m_szWorkDir);
  velstrncpy(m_szDescription, description != nullptr ? description : "", sizeof m_szDescription);
}

void CSvcApp::SetRestartDelay(int seconds) {
  // Zero or negative values keep the current delay (30 seconds unless set before).
  if (seconds > 0) m_nRestartDelay = seconds;
}

int CSvcApp::GetOsDescription(char* buffer, size_t size) {
  // The :: prefix calls the free function of the same name rather than this member.
  return ::GetOsDescription(buffer, size);
}
