// rcscript.cpp
#include "rcscript.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "velstrncpy.h"

// posix_spawn needs the environment passed in explicitly, so RunProgramQuiet hands it this one and
// the child inherits the caller's environment unchanged.
extern char** environ;

namespace {

// Upper bound on each systemctl run; RunProgramQuiet kills the child after this many seconds.
constexpr int kCommandTimeoutSeconds = 60;
constexpr const char* kSystemdDir = "/etc/systemd/system";

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The "e" mode flag is the glibc close-on-exec extension, so children started by RunProgramQuiet
// do not inherit the open file. The result is true only when every byte was written and fclose
// succeeded, because buffered data may only fail to reach the file at close.
bool WriteTextFile(const char* path, const std::string& text) {
  FILE* fp = fopen(path, "we");
  if (fp == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  return fclose(fp) == 0 && ok;
}

// "%s/%s" formatted into a std::string.
std::string Join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// nftw callback. With FTW_DEPTH the entries of a directory are visited before the directory
// itself, so remove() finds each directory already empty. A nonzero result stops the walk and
// becomes the result of nftw.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// Runs argv[0] by path, not through a PATH search, with stdin, stdout and stderr on /dev/null, and
// polls every 10 ms. Results: the exit status, or -1 for an empty argv, a spawn failure, a wait
// error, death by signal, or the time-out, after which the child is killed and reaped.
int RunProgramQuiet(const std::vector<std::string>& argv, int timeoutSeconds) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, repeating only when interrupted, so no zombie is left behind.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns 0 when the versions are equal, 1 when a is lower, 2 when a is higher, and -1 when either
// is null or empty. Only the leading dotted numbers are compared, up to ten of them, and missing
// components count as 0. Example: "3.10.0" against "3.10.0-1160" parses to 3,10,0 on both sides
// (the second stops at '-'), so the result is 0.
int CompareVersion(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return -1;
  auto parse = [](const char* text, long* numbers) {
    for (int i = 0; i < 10; ++i) {
      if (!isdigit(static_cast<unsigned char>(*text))) return;
      char* end = nullptr;
      numbers[i] = strtol(text, &end, 10);
      // The number just read is already stored, so the last component of "3.10" (10) still counts
      // even though no dot follows it.
      if (*end != '.') return;
      text = end + 1;
    }
  };
  long na[10] = {};
  long nb[10] = {};
  parse(a, na);
  parse(b, nb);
  for (int i = 0; i < 10; ++i) {
    if (na[i] != nb[i]) return na[i] < nb[i] ? 1 : 2;
  }
  return 0;
}

// Accepts only letters, digits and "/._+-". A null path fails, while an empty path passes.
bool IsSafeInstallPath(const char* path) {
  if (path == nullptr) return false;
  for (const char* p = path; *p != '\0'; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && strchr("/._+-", *p) == nullptr) return false;
  }
  return true;
}

// ---- CRcScript ----

CRcScript::CRcScript(const char* service, const char* commandDir, const char* description,
                     const char* runUser, const char* envPath, const char* rootPrefix,
                     InitSearch search) {
  // Copied first because every Rooted() call below, and every later path, depends on the prefix.
  if (rootPrefix != nullptr) velstrncpy(m_szRootPrefix, rootPrefix, sizeof m_szRootPrefix);
  static const char* const kLinux[][2] = {
      {"/etc/rc.d/init.d", "/etc/rc.d"}, {"/etc/init.d", "/etc"}, {"/sbin/init.d", "/sbin"}};
  static const char* const kHpux[][2] = {
      {"/sbin/init.d", "/sbin"}, {"/etc/rc.d/init.d", "/etc/rc.d"}, {"/etc/init.d", "/etc"}};
  // The first candidate init.d directory that exists under the root sets both bases to its parent.
  // For example, finding /etc/init.d gives /etc.
  const auto& order = search == InitSearch::kHpuxOrder ? kHpux : kLinux;
  for (const auto& candidate : order) {
    if (IsDirectory(Rooted(candidate[0]))) {
      velstrncpy(m_szInitBase, candidate[1], sizeof m_szInitBase);
      velstrncpy(m_szRcBase, candidate[1], sizeof m_szRcBase);
      break;
    }
  }
  // A system with rc0.d inside /etc/init.d keeps its run-level directories there, so only the rc
  // base moves; the init script itself still goes under m_szInitBase.
  if (IsDirectory(Rooted("/etc/init.d/rc0.d"))) {
    velstrncpy(m_szRcBase, "/etc/init.d", sizeof m_szRcBase);
  }
  if (service != nullptr && *service != '\0') {
    velstrncpy(m_szServiceName, service, sizeof m_szServiceName);
  }
  if (commandDir != nullptr && *commandDir != '\0') {
    velstrncpy(m_szCommandDir, commandDir, sizeof m_szCommandDir);
  }
  if (runUser != nullptr && *runUser != '\0') velstrncpy(m_szRunUser, runUser, sizeof m_szRunUser);
  if (description != nullptr && *description != '\0') {
    velstrncpy(m_szServiceDesc, description, sizeof m_szServiceDesc);
  }
  // Unlike the other arguments, an empty envPath is still copied here; only null leaves the field
  // as it was.
  if (envPath != nullptr) velstrncpy(m_szEnvPath, envPath, sizeof m_szEnvPath);
}

void CRcScript::SetSystemctl(const char* path) {
  if (path != nullptr && *path != '\0') velstrncpy(m_szSystemctl, path, sizeof m_szSystemctl);
}

// The root prefix is plain string concatenation: "/mnt" + "/etc/init.d" gives "/mnt/etc/init.d".
// With no prefix the path is returned unchanged.
std::string CRcScript::Rooted(const std::string& path) const { return m_szRootPrefix + path; }

std::string CRcScript::LinkTarget() const {
  if (strstr(m_szRcBase, "init.d") != nullptr) return Join(m_szRcBase, m_szServiceName);
  return std::string(m_szRcBase) + "/init.d/" + m_szServiceName;
}

// Drops a leading "sudo " so the generated scripts can test for the program file itself.
std::string CRcScript::ProgramDir() const {
  const char* dir = m_szCommandDir;
  if (strncmp(dir, "sudo ", 5) == 0) dir += 5;
  return dir;
}

int CRcScript::RunSystemctl(const char* verb, const std::string& unit) const {
  std::vector<std::string> argv{m_szSystemctl};
  // With a root prefix, systemctl acts on that tree instead of the running system.
  if (m_szRootPrefix[0] != '\0') argv.push_back(std::string("--root=") + m_szRootPrefix);
  argv.push_back(verb);
  argv.push_back(unit);
  return RunProgramQuiet(argv, kCommandTimeoutSeconds);
}

// The script is written to a temporary file next to the target and then renamed into place, so a
// failed write never leaves a partial script. The base WriteScript always fails, so at this level
// Install only removes its temporary file.
void CRcScript::Install() {
  std::string script = std::string(m_szInitBase) + "/init.d/" + m_szServiceName;
  std::string temp = Rooted(script + "_rcscript_tmp");
  if (!WriteScript(temp.c_str())) {
    remove(temp.c_str());
    return;
  }
  std::string target = Rooted(script);
  remove(target.c_str());
  if (rename(temp.c_str(), target.c_str()) == 0) chmod(target.c_str(), 0755);
}

void CRcScript::Uninstall() {
  remove(Rooted(std::string(m_szInitBase) + "/init.d/" + m_szServiceName).c_str());
}

// Deletes /var/<service> only when it is a real directory (lstat, so a symlink is refused) holding
// a regular marker file <service without its last extension>.eini. For example, service "agent.v2"
// needs agent.eini. Returns false on any failed check.
bool CRcScript::CleanVarDir() {
  if (m_szServiceName[0] == '\0') return false;
  std::string dir = Rooted(std::string("/var/") + m_szServiceName);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string name = m_szServiceName;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  if (lstat((dir + "/" + name + ".eini").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Moves the working directory out of the tree so the process is not left inside the directory it
  // is deleting.
  if (chdir("/tmp") != 0) return false;
  // FTW_PHYS removes symlinks themselves without following them; nftw may keep up to 16
  // descriptors open during the walk.
  return nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool CRcScript::WriteScript(const char*) { return false; }

// Builds <rc base>/rc<level>.d/<prefix><service>, for example /etc/rc.d/rc3.d/S99svc. Any existing
// entry is removed first because link() and symlink() fail when the name exists. A hard link needs
// the rooted target path, while a symlink stores the unrooted target so it resolves inside the
// installed tree.
void CRcScript::MakeLink(const std::string& target, int runLevel, const char* prefix, bool hard,
                         bool report) const {
  char link[1100];
  snprintf(link, sizeof link, "%s/rc%d.d/%s%s", m_szRcBase, runLevel, prefix, m_szServiceName);
  std::string rootedLink = Rooted(link);
  remove(rootedLink.c_str());
  if (hard) {
    if (::link(Rooted(target).c_str(), rootedLink.c_str()) != 0) perror("link");
  } else {
    (void)!symlink(target.c_str(), rootedLink.c_str());
  }
  // Prints the unrooted link name, matching the system as it will see itself.
  if (report) fprintf(stderr, "Link %s %s\n", target.c_str(), link);
}

// mode 0 makes both the start and kill links, 1 only the start link, and 2 only the kill link;
// other values make none.
void CRcScript::LinkWith(int runLevel, int mode, const LinkNames& names) const {
  std::string target = LinkTarget();
  if (mode == 0 || mode == 1) MakeLink(target, runLevel, names.start, names.hard, true);
  if (mode == 0 || mode == 2) MakeLink(target, runLevel, names.kill, names.hard, false);
}

void CRcScript::UnlinkWith(int runLevel, const LinkNames& names) const {
  for (const char* prefix : {names.start, names.kill}) {
    char link[1100];
    snprintf(link, sizeof link, "%s/rc%d.d/%s%s", m_szRcBase, runLevel, prefix, m_szServiceName);
    remove(Rooted(link).c_str());
  }
}

// Default names: start priority 99 and kill priority 10 as symlinks, matching the "chkconfig: 2345
// 99 10" header the Linux script writes.
void CRcScript::Link(int runLevel, int mode) { LinkWith(runLevel, mode, {"S99", "K10", false}); }

void CRcScript::Unlink(int runLevel) { UnlinkWith(runLevel, {"S99", "K10", false}); }

// ---- CRcScriptLinux ----

CRcScriptLinux::CRcScriptLinux(const char* service, const char* commandDir, const char* description,
                               const char* runUser, const char* envPath, const char* rootPrefix,
                               const struct utsname* host)
    : CRcScript(service, commandDir, description, runUser, envPath, rootPrefix) {
  struct stat st {};
  // The systemd check runs only when the systemd unit directory exists under the root; otherwise
  // the constructor returns before looking at the kernel release.
  bool statOk = stat(Rooted(kSystemdDir).c_str(), &st) == 0;
  if (!statOk || !S_ISDIR(st.st_mode)) {
    velprintf("%s is now dir : %d\n", kSystemdDir, statOk ? static_cast<int>(st.st_mode) : 0);
    return;
  }
  struct utsname names {};
  // A supplied host description replaces uname, so the decision can be made for a system other
  // than the running one.
  if (host != nullptr) {
    names = *host;
  } else if (uname(&names) != 0) {
    velprintf("uname not supported.\n");
    return;
  }
  velprintf("SysName : %s\n", names.sysname);
  velprintf("NodeName : %s\n", names.nodename);
  velprintf("Release : %s\n", names.release);
  velprintf("Version : %s\n", names.version);
  velprintf("Machine : %s\n", names.machine);
  // Order 0 or 1 means the release is 3.10.0 or newer. For example, "4.18.0" gives 1, so the
  // service is set up through systemctl.
  int order = CompareVersion("3.10.0", names.release);
  if (order == 0 || order == 1) m_bSystemd = 1;
  velprintf("must be use %s\n", m_bSystemd ? "'systemctl'" : "'rc.d'");
}

// Not rooted; callers add the prefix when they touch the file.
std::string CRcScriptLinux::UnitPath() const {
  return std::string(kSystemdDir) + "/" + m_szServiceName + ".service";
}

// Both ExecStop lines run in order on stop: first -stop, then -kill. The Environment line appears
// only when an env path was given.
bool CRcScriptLinux::WriteUnit(const std::string& path) const {
  std::ostringstream unit;
  const std::string program = Join(m_szCommandDir, m_szServiceName);
  unit << "[Unit]\n"
       << "Description=" << m_szServiceDesc << "\n"
       << "After=network-online.target\n\n"
       << "[Service]\n"
       << "Type=forking\n"
       << "ExecStart=" << program << " -start\n"
       << "ExecStop=" << program << " -stop\n"
       << "ExecStop=" << program << " -kill\n"
       << "User=" << m_szRunUser << "\n"
       << "PIDFile=\n";
  if (m_szEnvPath[0] != '\0') unit << "Environment=\"VELMAR_PROGRAM_PATH=" << m_szEnvPath << "\"\n";
  unit << "GuessMainPID=yes\n"
       << "KillMode=process\n"
       << "StandardOutput=tty\n\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return WriteTextFile(path.c_str(), unit.str());
}

bool CRcScriptLinux::WriteScript(const char* path) {
  const char* name = m_szServiceName;
  // The opening quote is left open here; each use below appends the option and the closing quote,
  // for example su - user -c "/opt/x/svc -start".
  const std::string su =
      std::string("    su - ") + m_szRunUser + " -c \"" + Join(m_szCommandDir, name);
  std::ostringstream s;
  s << "#!/bin/sh\n\n"
    << "# chkconfig: 2345 99 10\n"
    << "# description: " << name << " service\n"
    << "# probe: true\n\n"
    << "[ -f " << Join(ProgramDir().c_str(), name) << " ] || exit 0\n\n"
    << "RETVAL=0\n\n"
    << "start() {\n"
    << "    printf \"Starting " << name << ": \"\n"
    << su << " -start\" > /dev/null 2>&1\n"
    << "    echo\n"
    << "}\n\n"
    << "stop() {\n"
    << "    printf \"Shutting down " << name << ": \"\n"
    << su << " -stop\"\n"
    << "    sleep 1\n"
    << su << " -kill\"\n"
    << "    echo\n"
    << "}\n\n"
    << "kill() {\n"
    << su << " -kill\"\n"
    << "}\n\n"
    << "restart() {\n"
    << "    stop\n"
    << "    sleep 1\n"
    << "    kill\n"
    << "    start\n"
    << "}\n\n"
    << "case \"$1\" in\n"
    << "    start)\n"
    << "        start\n"
    << "        ;;\n"
    << "    stop)\n"
    << "        stop\n"
    << "        ;;\n"
    << "    restart)\n"
    << "        restart\n"
    << "        ;;\n"
    << "    *)\n"
    << "                echo \"Usage: " << name << " {start|stop|restart}\"\n"
    << "        exit 1\n"
    << "esac\n\n"
    << "exit $RETVAL\n";
  return WriteTextFile(path, s.str());
}

// With systemd, only the unit file is written and enabled, and no init script or rc links are
// made. Otherwise the script is installed and gets start and kill links in run levels 2 to 5.
void CRcScriptLinux::Install() {
  if (m_bSystemd) {
    if (WriteUnit(Rooted(UnitPath())))
      RunSystemctl("enable", std::string(m_szServiceName) + ".service");
    return;
  }
  CRcScript::Install();
  for (int level = 2; level <= 5; ++level) Link(level, 0);
}

// The script and rc links are removed in both modes; the unit is disabled and deleted only in
// systemd mode.
void CRcScriptLinux::Uninstall() {
  CRcScript::Uninstall();
  for (int level = 2; level <= 5; ++level) Unlink(level);
  if (!m_bSystemd) return;
  std::string unit = std::string(m_szServiceName) + ".service";
  RunSystemctl("disable", unit);
  velprintf("%s disable %s\n", m_szSystemctl, unit.c_str());
  velprintf("unlink %s\n", UnitPath().c_str());
  remove(Rooted(UnitPath()).c_str());
}

// ---- Other systems ----

namespace {

// The end of the start/stop scripts of the other systems.
constexpr const char* kUsageTail =
    "*)\n"
    "    echo \"Usage: $0 { start | stop }\"\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n"
    "exit 0\n";

// Builds su - <user> -c "<program> <option>".
std::string SuLine(const char* user, const std::string& program, const char* option) {
  return std::string("su - ") + user + " -c \"" + program + " " + option + "\"";
}

}  // namespace

bool CRcScriptSolaris::WriteScript(const char* path) {
  const std::string program = Join(m_szCommandDir, m_szServiceName);
  std::ostringstream s;
  s << "#!/sbin/sh\n\n"
    << "[ -f " << Join(ProgramDir().c_str(), m_szServiceName) << " ] || exit 0\n\n"
    << "case \"$1\" in\n"
    << "'start')\n"
    << "    " << SuLine(m_szRunUser, program, "-start") << " > /dev/null 2>&1 &\n"
    << "    ;;\n"
    << "'stop')\n"
    << "    " << SuLine(m_szRunUser, program, "-stop") << "\n"
    << "    " << SuLine(m_szRunUser, program, "-kill") << "\n"
    << "    ;;\n"
    << kUsageTail;
  return WriteTextFile(path, s.str());
}

// Solaris uses hard links with the default S99 and K10 names; Unlink keeps the base version, which
// removes the same names.
void CRcScriptSolaris::Link(int runLevel, int mode) {
  LinkWith(runLevel, mode, {"S99", "K10", true});
}

void CRcScriptSolaris::Install() {
  CRcScript::Install();
  Link(3, 0);
}

void CRcScriptSolaris::Uninstall() {
  CRcScript::Uninstall();
  Unlink(3);
}

CRcScriptHpux::CRcScriptHpux(const char* service, const char* commandDir, const char* description,
                             const char* runUser, const char* envPath, const char* rootPrefix)
    : CRcScript(service, commandDir, description, runUser, envPath, rootPrefix,
                InitSearch::kHpuxOrder) {}

// Answers the start_msg and stop_msg queries with a message, and runs the start and stop actions
// only when the installed program is executable, after loading /etc/rc.config if it exists.
bool CRcScriptHpux::WriteScript(const char* path) {
  const std::string program = Join(m_szCommandDir, m_szServiceName);
  const std::string installed = Join(ProgramDir().c_str(), m_szServiceName);
  std::ostringstream s;
  s << "#!/sbin/sh\n\n"
    << "PATH=/usr/sbin:/usr/bin:/sbin\n"
    << "export PATH\n\n"
    << "case \"$1\" in\n"
    << "start_msg)\n"
    << "    echo \"Starting " << m_szServiceName << "\"\n"
    << "    ;;\n"
    << "stop_msg)\n"
    << "    echo \"Stopping " << m_szServiceName << "\"\n"
    << "    ;;\n";
  for (const char* action : {"start", "stop"}) {
    s << "'" << action << "')\n"
      << "    if [ -f /etc/rc.config ]; then\n"
      << "        . /etc/rc.config\n"
      << "    fi\n"
      << "    if [ -x " << installed << " ]; then\n"
      << "        " << SuLine(m_szRunUser, program, action[2] == 'a' ? "-start" : "-stop") << "\n"
      << "    fi\n"
      << "    ;;\n";
  }
  s << kUsageTail;
  return WriteTextFile(path, s.str());
}

void CRcScriptHpux::Link(int runLevel, int mode) {
  LinkWith(runLevel, mode, {"S999", "K100", false});
}

void CRcScriptHpux::Unlink(int runLevel) { UnlinkWith(runLevel, {"S999", "K100", false}); }

// Run level 2 gets only the kill link (K100) and run level 3 only the start link (S999).
void CRcScriptHpux::Install() {
  CRcScript::Install();
  Link(2, 2);
  Link(3, 1);
}

void CRcScriptHpux::Uninstall() {
  CRcScript::Uninstall();
  Unlink(2);
  Unlink(3);
}

bool CRcScriptOsf1::WriteScript(const char* path) {
  std::ostringstream s;
  s << "#!/sbin/sh\n\n"
    << "AGENT=" << Join(m_szCommandDir, m_szServiceName) << "\n\n"
    << "case \"$1\" in\n"
    << "'start')\n"
    << "    su - " << m_szRunUser << " -c \"$AGENT -start\" > /dev/console 2>&1 &\n"
    << "    ;;\n"
    << "'stop')\n"
    << "    su - " << m_szRunUser << " -c \"$AGENT -stop\"\n"
    << "    ;;\n"
    << kUsageTail;
  return WriteTextFile(path, s.str());
}

// Run level 0 gets only the kill link; run levels 2 and 3 get only start links.
void CRcScriptOsf1::Install() {
  CRcScript::Install();
  Link(0, 2);
  Link(2, 1);
  Link(3, 1);
}

void CRcScriptOsf1::Uninstall() {
  CRcScript::Uninstall();
  for (int level : {0, 2, 3}) Unlink(level);
}

bool CRcScriptAix::WriteScript(const char*) { return true; }

// Rewrites /etc/inittab without every line that contains the service name anywhere, then appends
// entry when it is not empty. The file's permission bits are kept (0644 when it was missing), and
// a temporary file plus rename means a failure leaves the old inittab unchanged.
void CRcScriptAix::RewriteInittab(const std::string& entry) const {
  std::string path = Rooted("/etc/inittab");
  std::string kept;
  if (FILE* in = fopen(path.c_str(), "re")) {
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
      if (strstr(line, m_szServiceName) == nullptr) kept += line;
    }
    fclose(in);
  }
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  if (!entry.empty()) kept += entry + "\n";
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string temp = path + ".tmp";
  if (WriteTextFile(temp.c_str(), kept) && chmod(temp.c_str(), mode) == 0 &&
      rename(temp.c_str(), path.c_str()) == 0) {
    return;
  }
  remove(temp.c_str());
}

void CRcScriptAix::Install() {
  // For example: svc:2:once:/usr/bin/su - user -c /opt/x/svc -start, which runs the program once
  // on entering run level 2.
  std::string entry = std::string(m_szServiceName) + ":2:once:/usr/bin/su - " + m_szRunUser +
                      " -c " + Join(m_szCommandDir, m_szServiceName) + " -start";
  RewriteInittab(entry);
  velprintf("/etc/inittab Add %s\n", entry.c_str());
}

void CRcScriptAix::Uninstall() { RewriteInittab(""); }

// ---- Factory ----

CRcScript* CreateRcScript(const char* service, const char* commandDir, const char* description,
                          const char* runUser, const char* envPath, const char* rootPrefix,
                          const struct utsname* host) {
  // Service name and command directory are required, since every script and link name is built
  // from them.
  if (service == nullptr || *service == '\0' || commandDir == nullptr || *commandDir == '\0') {
    return nullptr;
  }
  struct utsname names {};
  if (host != nullptr) {
    names = *host;
  } else if (uname(&names) != 0) {
    return nullptr;
  }
  const std::string system = names.sysname;
  // Matching is by substring of the system name, and the first match below wins.
  auto has = [&system](const char* text) { return system.find(text) != std::string::npos; };
  if (has("Linux")) {
    // Only the Linux class receives host, so it can reuse the given description instead of calling
    // uname a second time.
    return new CRcScriptLinux(service, commandDir, description, runUser, envPath, rootPrefix, host);
  }
  if (has("SunOS") || has("UnixWare")) {
    return new CRcScriptSolaris(service, commandDir, description, runUser, envPath, rootPrefix);
  }
  if (has("HP-UX")) {
    return new CRcScriptHpux(service, commandDir, description, runUser, envPath, rootPrefix);
  }
  if (has("OSF1")) {
    return new CRcScriptOsf1(service, commandDir, description, runUser, envPath, rootPrefix);
  }
  if (has("AIX"))
    return new CRcScriptAix(service, commandDir, description, runUser, envPath, rootPrefix);
  if (has("FreeBSD")) {
    return new CRcScriptFreeBSD(service, commandDir, description, runUser, envPath, rootPrefix);
  }
  // Unknown systems get no object. Any object returned was made with new, and the caller owns it.
  return nullptr;
}
