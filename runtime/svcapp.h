// svcapp.h
//
// CSvcApp is the base of the one application object of the process. It owns the program's
// identity on disk (program name and directory, work directory, the names of the side files),
// the key file and the settings store, the signal handlers and the command-line dispatch; the
// agent's application derives it and fills in the option table and the service body (Run).
//
// Life of a process: CSvcApp::Main sets the file mode mask, finds the program and names the side
// files after it ("<N>.eini", "<N>.pid", ... with N the program file name cut at its last '.'),
// enters the work directory ("/var/<program file>", or "$VELMAR_PROGRAM_PATH/<N>", a relative
// VELMAR_PROGRAM_PATH taken from the directory the program was started in, so that the work
// directory is always absolute), reads the key file "<N>.key" and the settings, applies the log
// settings, and then starts the service (no argument) or runs every option of the command line
// through the option table.
//
// The service runs as two processes: a watchdog parent that only waits, and the worker that runs
// Run. They talk through three side files in the work directory (svcfiles.h) and the worker's
// exit status: exit 0 ends the service; any other end is recorded in the abnormal-exit file and
// followed by a new worker after the restart delay; "RESTART" in the dog file makes the watchdog
// kill the worker; "UPGRADE" makes it run the received program file, which replaces the
// installed program (one rename) and starts it.
//
// Signals: TERM, INT, QUIT and HUP set the stop flag (IsRunning turns false); USR1 and USR2 in
// the worker request the timing report; CHLD notes that a child ended. The handlers only set
// atomic flags. The worker's loop calls HandleSignalRequests at least once a second, which writes
// the report (OnShow) and reaps the children registered with AddUnwaitedChild, outside signal
// context. Children that code waits for itself are never touched.
//
// Exit statuses: 0 for a normal end and for refusals at start (already running, program file
// not found); 1 when the work directory or the log directory cannot be used or the key file is
// refused.
#ifndef VELMAR_RUNTIME_SVCAPP_H_
#define VELMAR_RUNTIME_SVCAPP_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSvcApp;
class CVini;
class CKeyFile;
class CRcScript;

// A row of the application's option table: the option text including its leading '-' and the
// member function that handles it. The table ends at the first row without a handler.
struct OptionEntry {
  using Handler = void (CSvcApp::*)(int index, int argc, char** argv);
  char name[32];
  Handler handler;
};

class CSvcApp {
 public:
  CSvcApp();
  CSvcApp(const CSvcApp&) = delete;
  CSvcApp& operator=(const CSvcApp&) = delete;

  // The matching row of the application's table; the frame has none.
  virtual const OptionEntry* FindOption(const char* option);
  // Deletes the settings store, then destroys the process-wide logger.
  virtual ~CSvcApp();
  // -stop, -show, -reini, -weini.
  virtual void Stop(int index, int argc, char** argv);
  virtual void Show(int index, int argc, char** argv);
  virtual void PrintProfile(int index, int argc, char** argv);
  virtual void WriteProfileOption(int index, int argc, char** argv);
  // Sets the stop flag. Runs in signal context: an override may only set flags.
  virtual void OnSignal(int signo);
  // Writes the timing report "velmar.ft" in the work directory (never in signal context).
  virtual void OnShow(int signo);
  // -install and -uninstall (root only).
  virtual void Install(int index, int argc, char** argv);
  virtual void Uninstall(int index, int argc, char** argv);
  // The service body; empty in the frame.
  virtual void Run(int index, int argc, char** argv);
  // -upgrade [new file]: run by the received program file in the watchdog's process.
  virtual void DoUpgrade(int index, int argc, char** argv);
  virtual void Usage(int index, int argc, char** argv);
  virtual void Version(int index, int argc, char** argv);
  // With a work directory given, takes it and the description; otherwise changes nothing.
  virtual void SetServiceInfo(const char* description, const char* workDir);
  // Called once the settings and logging are set up.
  virtual void OnInit(int argc, char** argv);
  // Called after the option dispatch when at least one option matched.
  virtual void OnOptionsDone(int argc, char** argv);

  // The whole life of the process; 1 after -install/-uninstall and after a start, otherwise
  // whether an option matched.
  int Main(int argc, char** argv);

  // Handlers bound by the application's table.
  void Start(int index, int argc, char** argv);       // -start, and no argument
  void Debug(int index, int argc, char** argv);       // -debug: Run in the foreground
  void StartNoSvc(int index, int argc, char** argv);  // -start-nosvc: nothing
  void RunOption(int index, int argc, char** argv);   // -run: not supported here
  void Kill(int index, int argc, char** argv);        // -kill

  bool IsRunning() const { return m_nStop.load() == 0; }
  int GetPid() const { return m_nPid.load(); }
  // Replaces the watchdog's restart delay (seconds) when positive.
  void SetRestartDelay(int seconds);
  int GetOsDescription(char* buffer, size_t size);

  // Writes the timing report when one was requested and reaps ended unwaited children. The
  // worker's loop calls it at least once a second.
  void HandleSignalRequests();
  // Registers a child that nobody waits for, so that it is reaped once it ends.
  void AddUnwaitedChild(pid_t pid);
  // True while pid is registered and not yet reaped.
  bool HasUnwaitedChild(pid_t pid);

  // Settings (the store exists once the key file was read).
  bool LoadProfile(bool migrate);
  bool SaveProfile();
  CVini* GetProfile() { return m_pIni.get(); }
  // The deployment secrets; empty (never loaded) in runs that do not touch the settings.
  CKeyFile& GetKeyFile() { return *m_pKeyFile; }

  // Daemon operations.
  bool CheckRunning();
  void Watchdog();
  bool WritePidFile(int watchdogPid, int workerPid);
  bool WriteWatchdogFile(const char* keyword);
  unsigned ReadWatchdogFile(const char* keyword);
  bool WriteAbnormalFile(int code, const char* text);
  // text: at least 255 bytes. True when a record was read; the file is removed.
  bool ReadAbnormalFile(int* code, char* text, long* time);
  // Stages the received program and asks the watchdog for the hand-off; 1 when requested.
  int PrepareUpgrade(const char* upgradeFile);
  // -1 when the dog file asked for an upgrade and the program did not start; 0 when there was
  // nothing to do; does not return on success.
  int ExecUpgrade();

  const char* GetProgramName() const { return m_szProgramName; }
  const char* GetProgramFile() const { return m_szProgramFile; }
  const char* GetProgramDir() const { return m_szProgramDir; }
  const char* GetProgramPath() const { return m_szProgramPath; }
  const char* GetWorkDir() const { return m_szWorkDir; }
  // The key file "<N>.key": its name, which the work directory (the current directory once it
  // has been entered) holds, and its path under the work directory. Every user of the key file
  // takes its name or path from here.
  const char* GetKeyFileName() const { return m_szKeyFile; }
  std::string GetKeyFilePath() const;
  const char* GetUpgradeFile() const { return m_szUpgradeFile; }
  const char* GetDescription() const { return m_szDescription; }

 protected:
  // The installer for this system (CreateRcScript with the program file and description).
  virtual CRcScript* CreateInstaller(const char* commandDir, const char* runUser,
                                     const char* envPath);
  void InitPaths(const char* argv0);
  void ChangeWorkDir();
  void InitLog();

  char m_szProfileFile[128] = "";
  char m_szLegacyProfileFile[128] = "";
  char m_szSvcLogFile[128] = "";
  char m_szDescription[128] = "";
  char m_szProgramFile[128] = "";
  char m_szProgramName[128] = "";
  char m_szWorkDir[512] = "";
  char m_szProgramDir[512] = "";
  char m_szDogFile[128] = "";
  char m_szUpgradeFile[128] = "";
  char m_szNewFile[128] = "";
  char m_szPidFile[128] = "";
  char m_szKeyFile[128] = "";
  int m_nUseWatchdog = 1;
  char m_szProgramPath[512] = "";
  char m_szBaseDir[512] = "";  // VELMAR_PROGRAM_PATH made absolute
  std::unique_ptr<CVini> m_pIni;
  char m_szAbnFile[128] = "";
  std::atomic<int> m_nStop{0};
  std::atomic<int> m_nPid{0};
  int m_nRestartDelay = 30;
  int m_nUid = 0;

 private:
  static void OnStopSignal(int signo);
  static void OnShowSignal(int signo);
  static void OnChildSignal(int signo);
  void InstallSignalHandlers();
  void InstallChildHandler();

  // Reads the key file and creates the settings store; false (with the message on standard
  // error and in the service log) when the key file is refused.
  bool OpenSettings();
  // Drops the settings store and wipes every key file value: the watchdog's step before it
  // starts a worker.
  void ReleaseSecrets();
  // Keeps the frame's keys in the worker's freshly loaded store (marked used or written back).
  void KeepFrameKeys();
  // Polls the worker (dog file RESTART, 100 ms steps) until it has ended; waitpid's result.
  pid_t PollWorker(pid_t worker, int* status);
  // Logs how the worker ended; ends the watchdog when it exited with 0.
  void ReportWorkerEnd(pid_t ended, int status);
  void WaitRestartDelay();
  void SignalOption(int sig, const char* sigName, const char* verb);
  void ReapUnwaitedChildren();

  std::unique_ptr<CKeyFile> m_pKeyFile;
  std::atomic<int> m_nShowSignal{0};
  std::atomic<bool> m_bChildEnded{false};
  std::mutex m_mutChildren;
  std::vector<pid_t> m_unwaitedChildren;

  static_assert(std::atomic<int>::is_always_lock_free, "flags are set in signal handlers");
};

// The application object (set by the constructor).
extern CSvcApp* g_pSvcApp;

// The build date text, "2021.11.29".
const char* GetBuildDate();

#endif  // VELMAR_RUNTIME_SVCAPP_H_
