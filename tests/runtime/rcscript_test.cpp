// Service installation into a temporary root: the systemd unit checked by systemd-analyze and
// enabled by systemctl --root, the init script checked by dash and shellcheck, run-level links,
// the other systems' forms, and the careful removal of the work directory.
#include "rcscript.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Builds a fake uname result so the factory sees a chosen system without querying the real host.
// The struct is zero-filled first and each copy stops one byte short, so every field stays
// NUL-terminated even when the source is longer.
struct utsname Host(const char* sysname, const char* release) {
  struct utsname names {};
  strncpy(names.sysname, sysname, sizeof names.sysname - 1);
  strncpy(names.nodename, "node", sizeof names.nodename - 1);
  strncpy(names.release, release, sizeof names.release - 1);
  strncpy(names.version, "#1", sizeof names.version - 1);
  strncpy(names.machine, "x86_64", sizeof names.machine - 1);
  return names;
}

// Asks the shell whether a tool can be found; std::system returns 0 only when command -v succeeds,
// so checks that need an optional tool are skipped on hosts without it.
bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class RcScriptTest : public ::testing::Test {
 protected:
  // Stops the test early if the scratch directory could not be created, since every path below is
  // built on root_.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  // Moves the working directory to / so it never lies inside the scratch tree; the (void)! form
  // discards chdir's result without an unused-result warning.
  void TearDown() override { (void)!chdir("/"); }

  // Each entry must start with '/' because it is appended directly to root_; create_directories
  // also makes missing parents and accepts directories that already exist.
  void Dirs(std::initializer_list<const char*> dirs) const {
    for (const char* d : dirs) fs::create_directories(root_ + d);
  }
  // Reads a whole file under the root in binary mode; a missing file yields an empty string rather
  // than an error.
  std::string Slurp(const std::string& inRoot) const {
    std::ifstream in(root_ + inRoot, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Truncates and writes in binary mode, so the text lands byte for byte with no newline
  // translation.
  void Put(const std::string& inRoot, const std::string& text) const {
    std::ofstream(root_ + inRoot, std::ios::binary) << text;
  }
  // Runs a shell command line (all paths here are plain temporary paths); its exit status, with
  // standard output and error collected into *output.
  int Run(const std::string& command, std::string* output) const {
    // The log lives inside the root only while the command runs and is removed after reading.
    std::string log = root_ + "/.out";
    int rc = std::system((command + " >" + log + " 2>&1").c_str());
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    *output = text.str();
    fs::remove(log);
    // A command killed by a signal, or a failure to start the shell, maps to -1, so it can never
    // pass an expectation of 0.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // A real executable at <root>/opt/x/agent, so that the unit's commands exist.
  std::string MakeProgram() const {
    // Copies /bin/true so that agent -start, -stop and -kill exist and exit 0 when systemd-analyze
    // checks the unit's commands.
    Dirs({"/opt/x"});
    fs::copy_file("/bin/true", root_ + "/opt/x/agent", fs::copy_options::overwrite_existing);
    return root_ + "/opt/x";
  }
  std::unique_ptr<CRcScript> Make(const char* sysname, const char* release, const char* cmdDir,
                                  const char* user = nullptr, const char* env = nullptr) const {
    // Passes root_ as the install root and the fake host to the factory; the result may be null
    // when the factory rejects its inputs.
    struct utsname host = Host(sysname, release);
    return std::unique_ptr<CRcScript>(CreateRcScript("agent", cmdDir, "Velmar DBMS Altibase Agent",
                                                     user, env, root_.c_str(), &host));
  }

  // scratch_ is declared before root_, so it is constructed first and root_ can take its path.
  ScratchDir scratch_;
  const std::string root_ = scratch_.path();
};

// Results in the table: 0 for equal, 1 when the second version is newer, 2 when it is older, -1
// for empty or null input. Components compare as numbers, so 3.9.99 is older than 3.10.0. The text
// after a dash is ignored, so 3.10.0-1160.el7.x86_64 equals 3.10.0. Missing trailing components
// count as zero, so 3.10 equals 3.10.0.0.
TEST(CompareVersion, Table) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"3.10.0", "3.10.0", 0},
      {"3.10.0", "3.10.0-1160.el7.x86_64", 0},
      {"3.10.0", "4.18.0", 1},
      {"3.10.0", "3.9.99", 2},
      {"3.10.0", "2.6.32-754.el6.x86_64", 2},
      {"3.10.0", "6.18.44-fc", 1},
      {"3.10", "3.10.0.0", 0},
      {"1.2.3.4.5.6.7.8.9.10", "1.2.3.4.5.6.7.8.9.11", 1},
      {"3.10.0", "", -1},
      {"", "3.10.0", -1},
      {nullptr, "1", -1},
  };
  // The message prints "null" for a null first version, because streaming a null char pointer is
  // undefined.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << (c.a ? c.a : "null") << " vs " << c.b;
  }
}

// Letters, digits, '/', '.', '-', '_' and '+' pass, and so does the empty string. Space, ';', '$',
// quotes, backticks, newline, '%' and non-ASCII bytes are rejected, as is null.
TEST(IsSafeInstallPath, Table) {
  EXPECT_TRUE(IsSafeInstallPath("/opt/velmar-agent_1.2/bin+x"));
  EXPECT_TRUE(IsSafeInstallPath(""));
  for (const char* bad : {"/opt/my agent", "/opt/a;rm", "/opt/$HOME", "/opt/a\"b", "/opt/a`b`",
                          "/opt/a\nb", "/opt/a%b", "/opt/\xc3\xa9"}) {
    EXPECT_FALSE(IsSafeInstallPath(bad)) << bad;
  }
  EXPECT_FALSE(IsSafeInstallPath(nullptr));
}

// UnixWare maps to the Solaris class, and the run user defaults to root when none is given. The
// factory returns null for an unknown system name, an empty command directory or an empty service
// name.
TEST_F(RcScriptTest, FactoryPicksTheClassBySystemName) {
  struct Case {
    const char* sysname;
    bool (*is)(CRcScript*);
  } cases[] = {
      {"Linux", [](CRcScript* s) { return dynamic_cast<CRcScriptLinux*>(s) != nullptr; }},
      {"SunOS", [](CRcScript* s) { return dynamic_cast<CRcScriptSolaris*>(s) != nullptr; }},
      {"UnixWare", [](CRcScript* s) { return dynamic_cast<CRcScriptSolaris*>(s) != nullptr; }},
      {"HP-UX", [](CRcScript* s) { return dynamic_cast<CRcScriptHpux*>(s) != nullptr; }},
      {"OSF1", [](CRcScript* s) { return dynamic_cast<CRcScriptOsf1*>(s) != nullptr; }},
      {"AIX", [](CRcScript* s) { return dynamic_cast<CRcScriptAix*>(s) != nullptr; }},
      {"FreeBSD", [](CRcScript* s) { return dynamic_cast<CRcScriptFreeBSD*>(s) != nullptr; }},
  };
  for (const Case& c : cases) {
    auto script = Make(c.sysname, "1.0", "/opt/x");
    ASSERT_NE(script, nullptr) << c.sysname;
    EXPECT_TRUE(c.is(script.get())) << c.sysname;
    EXPECT_STREQ(script->GetRunUser(), "root");
  }
  EXPECT_EQ(Make("Plan9", "1.0", "/opt/x"), nullptr);
  EXPECT_EQ(Make("Linux", "5.0", ""), nullptr);
  struct utsname host = Host("Linux", "5.0");
  EXPECT_EQ(CreateRcScript("", "/opt/x", "d", nullptr, nullptr, root_.c_str(), &host), nullptr);
  EXPECT_STREQ(Make("Linux", "5.0", "/opt/x", "daemon")->GetRunUser(), "daemon");
}

// The systemd unit is chosen only when /etc/systemd/system exists under the root and the release
// is new enough. The cases put the cut between 2.6.32 and 3.10.0.
TEST_F(RcScriptTest, SystemdOrScriptDecision) {
  struct Case {
    bool systemdDir;
    const char* release;
    bool systemd;
  } cases[] = {
      {true, "3.10.0-1160.el7.x86_64", true},
      {true, "2.6.32-754.el6.x86_64", false},
      {true, "4.18.0", true},
      {false, "5.10.0", false},
  };
  for (const Case& c : cases) {
    // Clearing /etc on each pass keeps one case's systemd directory from leaking into the next.
    fs::remove_all(root_ + "/etc");
    if (c.systemdDir) Dirs({"/etc/systemd/system"});
    EXPECT_EQ(Make("Linux", c.release, "/opt/x")->IsSystemd(), c.systemd) << c.release;
  }
}

TEST_F(RcScriptTest, InitBaseSearchOrder) {
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetInitBase(), "");
  Dirs({"/sbin/init.d"});
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetInitBase(), "/sbin");
  Dirs({"/etc/init.d"});
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetInitBase(), "/etc");
  EXPECT_STREQ(Make("HP-UX", "1", "/opt/x")->GetInitBase(), "/sbin");
  Dirs({"/etc/rc.d/init.d"});
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetInitBase(), "/etc/rc.d");
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetRcBase(), "/etc/rc.d");
  Dirs({"/etc/init.d/rc0.d"});
  EXPECT_STREQ(Make("Linux", "1", "/opt/x")->GetRcBase(), "/etc/init.d");
}

// cmdDir is inserted verbatim, a "sudo " prefix included. There are two ExecStop lines, -stop then
// -kill, and Environment appears only when env is given.
std::string GoldenUnit(const std::string& cmdDir, const char* user, const char* env) {
  std::string unit =
      "[Unit]\n"
      "Description=Velmar DBMS Altibase Agent\n"
      "After=network-online.target\n\n"
      "[Service]\n"
      "Type=forking\n"
      "ExecStart=" +
      cmdDir +
      "/agent -start\n"
      "ExecStop=" +
      cmdDir +
      "/agent -stop\n"
      "ExecStop=" +
      cmdDir +
      "/agent -kill\n"
      "User=" +
      user +
      "\n"
      "PIDFile=\n";
  if (env != nullptr) unit += std::string("Environment=\"VELMAR_PROGRAM_PATH=") + env + "\"\n";
  unit +=
      "GuessMainPID=yes\n"
      "KillMode=process\n"
      "StandardOutput=tty\n\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

// Covers a plain directory, an environment setting, and a sudo-prefixed command run as daemon.
TEST_F(RcScriptTest, SystemdUnitGoldenVerifiedEnabledAndDisabled) {
  const std::string program = MakeProgram();
  struct Case {
    const char* name;
    std::string cmdDir;
    const char* user;
    const char* env;
  } cases[] = {
      {"plain", program, "root", nullptr},
      {"environment", program, "root", "/srv/velmar"},
      {"sudo", "sudo " + program, "daemon", nullptr},
  };
  const std::string unitPath = "/etc/systemd/system/agent.service";
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/agent.service";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs({"/etc/systemd/system"});
    auto script = Make("Linux", "3.10.0-1160.el7.x86_64", c.cmdDir.c_str(), c.user, c.env);
    ASSERT_TRUE(script->IsSystemd());
    script->Install();
    ASSERT_EQ(Slurp(unitPath), GoldenUnit(c.cmdDir, c.user, c.env));

    // With a sudo-prefixed command, verification is skipped when sudo is not on PATH, because the
    // unit's first command word would then not be found.
    bool sudoMissing = c.cmdDir.starts_with("sudo") && !OnPath("sudo");
    if (OnPath("systemd-analyze") && !sudoMissing) {
      std::string out;
      EXPECT_EQ(Run("systemd-analyze verify " + root_ + unitPath, &out), 0);
      // Any warning fails the check, not only a nonzero exit.
      EXPECT_EQ(out, "") << "systemd-analyze must find nothing to say";
    }
    // The enable link is checked only where systemctl exists. With an error_code, read_symlink
    // returns an empty path instead of throwing, so a missing link shows up as a mismatch. The
    // target is the unit path inside the root, with no root_ prefix.
    bool systemctl = access("/bin/systemctl", X_OK) == 0;
    if (systemctl) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(root_ + wants, ec), unitPath) << "enabled through the wants link";
    }
    script->Uninstall();
    EXPECT_FALSE(fs::exists(root_ + unitPath));
    // symlink_status makes a dangling link count as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + wants)));
  }
}

std::string GoldenScript(const std::string& programDir, const std::string& cmdDir,
                         const char* user) {
  const std::string su = std::string("    su - ") + user + " -c \"" + cmdDir + "/agent";
  return "#!/bin/sh\n\n"
         "# chkconfig: 2345 99 10\n"
         "# description: agent service\n"
         "# probe: true\n\n"
         "[ -f " +
         programDir +
         "/agent ] || exit 0\n\n"
         "RETVAL=0\n\n"
         "start() {\n"
         "    printf \"Starting agent: \"\n" +
         su +
         " -start\" > /dev/null 2>&1\n"
         "    echo\n"
         "}\n\n"
         "stop() {\n"
         "    printf \"Shutting down agent: \"\n" +
         su +
         " -stop\"\n"
         "    sleep 1\n" +
         su +
         " -kill\"\n"
         "    echo\n"
         "}\n\n"
         "kill() {\n" +
         su +
         " -kill\"\n"
         "}\n\n"
         "restart() {\n"
         "    stop\n"
         "    sleep 1\n"
         "    kill\n"
         "    start\n"
         "}\n\n"
         "case \"$1\" in\n"
         "    start)\n"
         "        start\n"
         "        ;;\n"
         "    stop)\n"
         "        stop\n"
         "        ;;\n"
         "    restart)\n"
         "        restart\n"
         "        ;;\n"
         "    *)\n"
         "                echo \"Usage: agent {start|stop|restart}\"\n"
         "        exit 1\n"
         "esac\n\n"
         "exit $RETVAL\n";
}

// The guard line uses /opt/x while the su lines keep the sudo prefix; the script must be mode 0755
// and no _rcscript_tmp file may remain.
TEST_F(RcScriptTest, InitScriptGoldenCheckedAndLinked) {
  Dirs({"/etc/init.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d"});
  auto script = Make("Linux", "2.6.32-754.el6.x86_64", "sudo /opt/x", "daemon");
  ASSERT_FALSE(script->IsSystemd());
  script->Install();
  const std::string path = root_ + "/etc/init.d/agent";
  EXPECT_EQ(Slurp("/etc/init.d/agent"), GoldenScript("/opt/x", "sudo /opt/x", "daemon"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(path + "_rcscript_tmp"));
  for (int level = 2; level <= 5; ++level) {
    std::string dir = root_ + "/etc/rc" + std::to_string(level) + ".d/";
    // Both link kinds point at the absolute path inside the root, without the root_ prefix.
    EXPECT_EQ(fs::read_symlink(dir + "S99agent"), "/etc/init.d/agent");
    EXPECT_EQ(fs::read_symlink(dir + "K10agent"), "/etc/init.d/agent");
  }
  std::string out;
  // dash -n only parses the script, and unlike shellcheck it is not guarded by an OnPath check.
  EXPECT_EQ(Run("dash -n " + path, &out), 0) << out;
  if (OnPath("shellcheck")) {
    EXPECT_EQ(Run("shellcheck -s sh " + path, &out), 0) << out;
    EXPECT_EQ(out, "");
  }
  script->Uninstall();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/etc/rc3.d/S99agent")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/etc/rc3.d/K10agent")));
}

// When /etc/init.d holds run-level directories, the links go under it instead of /etc/rcN.d.
TEST_F(RcScriptTest, LinksUnderInitDWhenItHoldsRunLevelDirectories) {
  Dirs({"/etc/init.d/rc0.d", "/etc/init.d/rc2.d", "/etc/init.d/rc3.d", "/etc/init.d/rc4.d",
        "/etc/init.d/rc5.d"});
  auto script = Make("Linux", "2.6.32", "/opt/x");
  script->Install();
  EXPECT_EQ(fs::read_symlink(root_ + "/etc/init.d/rc2.d/S99agent"), "/etc/init.d/agent");
  EXPECT_EQ(fs::read_symlink(root_ + "/etc/init.d/rc5.d/K10agent"), "/etc/init.d/agent");
}

// With nowhere to put the script, Install must create nothing at all, so the root stays empty.
TEST_F(RcScriptTest, ScriptThatCannotBeWrittenLeavesNothing) {
  auto script = Make("Linux", "2.6.32", "/opt/x");  // no init.d directory anywhere
  script->Install();
  EXPECT_TRUE(fs::is_empty(root_));
}

// CleanVarDir returns false when /var/agent is missing, when it lacks agent.eini, or when it is a
// symlink. It returns true and removes the directory only when it is real and holds the settings
// file.
TEST_F(RcScriptTest, CleanVarDirRemovesOnlyTheRealSettingsDirectory) {
  Dirs({"/var", "/outside/keep"});
  Put("/outside/keep/file", "x");
  auto script = Make("Linux", "1", "/opt/x");

  EXPECT_FALSE(script->CleanVarDir()) << "no directory";
  Dirs({"/var/agent"});
  Put("/var/agent/agent.log", "log");
  EXPECT_FALSE(script->CleanVarDir()) << "no settings file: not the agent's directory";
  EXPECT_TRUE(fs::exists(root_ + "/var/agent/agent.log"));

  fs::remove_all(root_ + "/var/agent");
  Put("/outside/agent.eini", "x");
  fs::create_directory_symlink(root_ + "/outside", root_ + "/var/agent");
  EXPECT_FALSE(script->CleanVarDir()) << "a link is never followed";
  EXPECT_TRUE(fs::exists(root_ + "/outside/agent.eini"));

  fs::remove(root_ + "/var/agent");
  Dirs({"/var/agent/cmdmode_sql"});
  Put("/var/agent/agent.eini", "x");
  // A link inside the directory is removed as a link; the file behind it must survive.
  fs::create_directory_symlink(root_ + "/outside/keep", root_ + "/var/agent/cmdmode_sql/link");
  EXPECT_TRUE(script->CleanVarDir());
  EXPECT_FALSE(fs::exists(root_ + "/var/agent"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep/file")) << "nothing behind a link is removed";
}

// On Solaris the run-level entries are hard links to the script, which equivalent confirms by
// identity, and the script starts with #!/sbin/sh.
TEST_F(RcScriptTest, SolarisHardLinksAndAixInittab) {
  Dirs({"/etc/init.d", "/etc/rc3.d"});
  auto solaris = Make("SunOS", "5.11", "/opt/x");
  solaris->Install();
  EXPECT_TRUE(fs::equivalent(root_ + "/etc/init.d/agent", root_ + "/etc/rc3.d/S99agent"));
  EXPECT_TRUE(fs::equivalent(root_ + "/etc/init.d/agent", root_ + "/etc/rc3.d/K10agent"));
  EXPECT_EQ(Slurp("/etc/init.d/agent").rfind("#!/sbin/sh\n", 0), 0u);
  solaris->Uninstall();
  EXPECT_FALSE(fs::exists(root_ + "/etc/rc3.d/S99agent"));

  // The inittab has an old agent entry and no final newline. On AIX, Install drops the old entry,
  // appends a newline to the last line and adds the new entry at the end, and the 0644 mode is
  // kept. Uninstall removes only the agent entry.
  Put("/etc/inittab", "agent:2:once:/old -start\nid:2:initdefault:");
  fs::permissions(root_ + "/etc/inittab", fs::perms(0644));
  auto aix = Make("AIX", "7", "/opt/x", "daemon");
  aix->Install();
  EXPECT_EQ(Slurp("/etc/inittab"),
            "id:2:initdefault:\nagent:2:once:/usr/bin/su - daemon -c /opt/x/agent -start\n");
  EXPECT_EQ(fs::status(root_ + "/etc/inittab").permissions(), fs::perms(0644));
  aix->Uninstall();
  EXPECT_EQ(Slurp("/etc/inittab"), "id:2:initdefault:\n");
}

}  // namespace
