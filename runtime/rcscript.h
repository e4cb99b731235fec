// rcscript.h
//
// CRcScript registers the program with the operating system's service manager: on Linux a
// systemd unit (systemd present and kernel release 3.10.0 or later) or a System V init script
// with its run-level links; on the other Unix systems their own init script or inittab entry.
// CreateRcScript picks the class for the running system; CSvcApp::Install and
// CSvcApp::Uninstall drive it.
//
// Every system path is taken below a root prefix ("" for the running system), so that an
// installation can be made into a directory tree (as `systemctl --root` does); paths written into
// scripts and link targets are the ones seen inside that root. systemctl is run as the program
// named by the systemctl path ("/bin/systemctl" unless set), with --root=<prefix> when a prefix
// is set. Commands run without a shell, their output discarded.
#ifndef VELMAR_RUNTIME_RCSCRIPT_H_
#define VELMAR_RUNTIME_RCSCRIPT_H_

#include <sys/utsname.h>

#include <string>
#include <vector>

class CRcScript {
 public:
  // Where the init script directory is looked for, in order.
  enum class InitSearch { kLinuxOrder, kHpuxOrder };

  CRcScript(const char* service, const char* commandDir, const char* description,
            const char* runUser, const char* envPath, const char* rootPrefix = "",
            InitSearch search = InitSearch::kLinuxOrder);
  virtual ~CRcScript() = default;
  CRcScript(const CRcScript&) = delete;
  CRcScript& operator=(const CRcScript&) = delete;

  // Writes the init script (through WriteScript) to "<init base>/init.d/<service>".
  virtual void Install();
  // Removes "<init base>/init.d/<service>".
  virtual void Uninstall();
  // Removes "/var/<service>" with everything in it, never following a link, and only when it
  // holds the settings file "<program name>.eini". True when removed.
  virtual bool CleanVarDir();
  // Writes the init script to path; true when written. The base class writes nothing.
  virtual bool WriteScript(const char* path);
  // Mode 0 or 1: start link S99<service> in rc<level>.d; mode 0 or 2: kill link K10<service>.
  virtual void Link(int runLevel, int mode);
  // Removes the start and kill links of a run level.
  virtual void Unlink(int runLevel);

  void SetSystemctl(const char* path);
  bool IsSystemd() const { return m_bSystemd != 0; }
  const char* GetInitBase() const { return m_szInitBase; }
  const char* GetRcBase() const { return m_szRcBase; }
  const char* GetRunUser() const { return m_szRunUser; }
  const char* GetCommandDir() const { return m_szCommandDir; }

 protected:
  // path below the root prefix.
  std::string Rooted(const std::string& path) const;
  // "<rc base>/<service>" or "<rc base>/init.d/<service>": the target of the run-level links.
  std::string LinkTarget() const;
  // The command directory without a leading "sudo ".
  std::string ProgramDir() const;
  // Runs systemctl with the arguments (and --root when a prefix is set); its result.
  int RunSystemctl(const char* verb, const std::string& unit) const;
  void MakeLink(const std::string& target, int runLevel, const char* prefix, bool hard,
                bool report) const;
  // Start and kill link names of a system, and whether its links are hard links.
  struct LinkNames {
    const char* start;
    const char* kill;
    bool hard;
  };
  void LinkWith(int runLevel, int mode, const LinkNames& names) const;
  void UnlinkWith(int runLevel, const LinkNames& names) const;

  char m_szRunUser[128] = "root";
  char m_szInitBase[512] = "";
  char m_szRcBase[512] = "";
  char m_szServiceName[512] = "";
  char m_szCommandDir[512] = "";
  char m_szServiceDesc[128] = "";
  char m_szEnvPath[512] = "";
  unsigned char m_bSystemd = 0;
  char m_szRootPrefix[512] = "";
  char m_szSystemctl[512] = "/bin/systemctl";
};

class CRcScriptLinux : public CRcScript {
 public:
  // host: the system names to decide by; nullptr reads them with uname.
  CRcScriptLinux(const char* service, const char* commandDir, const char* description,
                 const char* runUser, const char* envPath, const char* rootPrefix = "",
                 const struct utsname* host = nullptr);
  void Install() override;
  void Uninstall() override;
  bool WriteScript(const char* path) override;

 private:
  std::string UnitPath() const;
  bool WriteUnit(const std::string& path) const;
};

class CRcScriptSolaris : public CRcScript {
 public:
  using CRcScript::CRcScript;
  void Install() override;
  void Uninstall() override;
  bool WriteScript(const char* path) override;
  void Link(int runLevel, int mode) override;
};

class CRcScriptHpux : public CRcScript {
 public:
  CRcScriptHpux(const char* service, const char* commandDir, const char* description,
                const char* runUser, const char* envPath, const char* rootPrefix = "");
  void Install() override;
  void Uninstall() override;
  bool WriteScript(const char* path) override;
  void Link(int runLevel, int mode) override;
  void Unlink(int runLevel) override;
};

class CRcScriptOsf1 : public CRcScript {
 public:
  using CRcScript::CRcScript;
  void Install() override;
  void Uninstall() override;
  bool WriteScript(const char* path) override;
};

class CRcScriptAix : public CRcScript {
 public:
  using CRcScript::CRcScript;
  void Install() override;
  void Uninstall() override;
  bool WriteScript(const char* path) override;

 private:
  // Rewrites /etc/inittab without the lines that name the service, plus entry when not empty.
  void RewriteInittab(const std::string& entry) const;
};

class CRcScriptFreeBSD : public CRcScript {
 public:
  using CRcScript::CRcScript;
  void Install() override {}
  void Uninstall() override {}
  bool WriteScript(const char*) override { return true; }
};

// The object for the system that host (or uname) names; nullptr for an unknown system or when
// the service name or the command directory is missing. A given run user replaces "root".
CRcScript* CreateRcScript(const char* service, const char* commandDir, const char* description,
                          const char* runUser, const char* envPath, const char* rootPrefix = "",
                          const struct utsname* host = nullptr);

// -1 when a text is missing or empty; 0 when equal (all numbers equal); 1 when a is lower;
// 2 when a is higher. Each text is read as up to 10 dot-separated decimal numbers.
int CompareVersion(const char* a, const char* b);

// True when every character of path is one of [A-Za-z0-9/._+-]: such a path can stand in a
// unit file and in a shell command line without quoting.
bool IsSafeInstallPath(const char* path);

// Runs argv[0] with the arguments, without a shell, standard input, output and error on
// /dev/null; kills it after timeoutSeconds. Its exit status, or -1 when it could not run or was
// killed.
int RunProgramQuiet(const std::vector<std::string>& argv, int timeoutSeconds);

#endif  // VELMAR_RUNTIME_RCSCRIPT_H_
