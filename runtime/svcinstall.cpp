// svcinstall.cpp
//
// -install and -uninstall of CSvcApp: the questions to the operator and the CRcScript that
// registers the program with the service manager.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "rcscript.h"
#include "svcapp.h"
#include "velstrncpy.h"

namespace {

// Reads one answer line of at most size - 1 characters, without its line end.
void ReadAnswer(char* answer, size_t size) {
  answer[0] = '\0';
  // On end of input the answer stays empty; a line longer than size - 1 characters leaves its rest
  // in stdin for the next question.
  if (fgets(answer, static_cast<int>(size), stdin) == nullptr) return;
  answer[strcspn(answer, "\r\n")] = '\0';
}

bool UserExists(const char* name, uid_t* uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // Any lookup error, including a record larger than the 4096-byte buffer, is treated as no such
  // user.
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

bool SudoExists() {
  for (const char* path : {"/bin/sudo", "/usr/sbin/sudo", "/usr/bin/sudo", "/usr/local/bin/sudo"}) {
    // Only existence is checked here, not whether the file can be run.
    if (access(path, F_OK) == 0) return true;
  }
  return false;
}

const char* FindChcon() {
  for (const char* path : {"/usr/bin/chcon", "/bin/chcon"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

}  // namespace

CRcScript* CSvcApp::CreateInstaller(const char* commandDir, const char* runUser,
                                    const char* envPath) {
  return CreateRcScript(m_szProgramFile, commandDir, m_szDescription, runUser, envPath);
}

void CSvcApp::Install(int, int, char**) {
  if (m_nUid != 0) {
    fprintf(stderr, "Could not install by user(uid:%d) mode. \nOnly root user can install\n",
            m_nUid);
    return;
  }
  // The three paths go into the generated service script, so each must pass IsSafeInstallPath
  // before any question is asked.
  for (const char* path : {m_szProgramDir, m_szProgramFile, m_szBaseDir}) {
    if (!IsSafeInstallPath(path)) {
      fprintf(stderr, "Could not install: '%s' holds characters other than A-Z a-z 0-9 / . _ + -\n",
              path);
      return;
    }
  }
  printf("Execute user <default: root> ?: ");
  fflush(stdout);
  char user[32];
  ReadAnswer(user, sizeof user);
  // An empty answer, or end of input, selects root.
  if (user[0] == '\0') velstrncpy(user, "root", sizeof user);

  char commandDir[512];
  velstrncpy(commandDir, m_szProgramDir, sizeof commandDir);
  // For another user the account must exist, and sudo is offered only when a sudo binary is found.
  if (strcmp(user, "root") != 0) {
    uid_t uid = 0;
    if (!UserExists(user, &uid)) {
      printf("User <%s> not found. Program will be terminated.\n", user);
      return;
    }
    bool sudo = false;
    if (SudoExists()) {
      printf("Do you want to use setting for \"sudo\"(y/n)?<default: no>");
      fflush(stdout);
      char answer[16];
      ReadAnswer(answer, sizeof answer);
      sudo = answer[0] == 'y' || answer[0] == 'Y';
      // The service's command directory becomes 'sudo <program dir>'.
      if (sudo) SafeSnprintf(commandDir, 511, "sudo %s", m_szProgramDir);
    }
    // With sudo the service runs the program as root: the file stays root's.
    if (!sudo && chown(m_szProgramPath, uid, static_cast<gid_t>(-1)) == 0) {
      // Printed only when chown succeeded; the gid of -1 left the group unchanged.
      printf("chown %s %s/%s\n", user, m_szProgramDir, m_szProgramFile);
    }
  }
  std::unique_ptr<CRcScript> script(CreateInstaller(commandDir, user, m_szBaseDir));
  fprintf(stderr, "INSTALL: '%s', Path : '%s', User : '%s'\n", m_szProgramFile, commandDir, user);
  // A null script installs nothing and prints no completion, though the INSTALL line above is
  // printed either way.
  if (script) {
    script->Install();
    fprintf(stderr, "Install completed\n");
  }
  // Where chcon is found, the program file is given the bin_t type.
  if (const char* chcon = FindChcon()) {
    RunProgramQuiet({chcon, "-t", "bin_t", m_szProgramPath}, 60);
  }
}

void CSvcApp::Uninstall(int, int, char**) {
  if (m_nUid != 0) {
    fprintf(stderr, "Could not uninstall by user(%d) mode. \nOnly root user can uninstall\n",
            m_nUid);
    return;
  }
  // Uninstall passes the work directory and no user or environment path.
  std::unique_ptr<CRcScript> script(CreateInstaller(m_szWorkDir, nullptr, nullptr));
  if (script) script->Uninstall();
}
