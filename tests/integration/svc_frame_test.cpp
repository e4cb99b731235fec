// The service frame as a whole process: names and work directories, the key file, -weini and
// -reini against openssl, the exit statuses of a failed start, and -install/-uninstall into a
// temporary root.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "svctest_util.h"

namespace {

using namespace svctest;

const std::string kApp = SVCTEST_APP;

// Builds the three path lines the program writes to its error stream at start; tests search for
// them as one block, so their order is checked too. An empty base, as in the /var case, leaves
// "VELMAR_PROGRAM_PATH=" with nothing after it.
std::string FrameLines(const std::string& base, const std::string& bin, const std::string& work) {
  return "VELMAR_PROGRAM_PATH=" + base + "\nFile Path: '" + bin + "'\nCurrent path: '" + work +
         "'\n";
}

bool Root() { return geteuid() == 0; }

// A private mount namespace needs root; running `unshare --mount true` once checks that the tool
// exists and that the kernel allows the namespace before a test relies on it.
bool CanUnshareMount() {
  return Root() && std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

// Decrypts a settings file with the openssl command line; the JSON text without its padding.
std::string OpensslDecrypt(const std::string& path, const KeyValues& keys) {
  std::string out = path + ".plain";
  std::string cmd = "openssl enc -d -aria-256-cbc -nopad -K " + keys.settingsKey + " -iv " +
                    keys.settingsIv + " -in " + path + " -out " + out;
  // A failed command returns a marker text instead of stopping, so the caller's find on the result
  // fails and prints that text.
  if (std::system(cmd.c_str()) != 0) return "openssl failed";
  std::string plain = Slurp(out);
  fs::remove(out);
  // With -nopad the zero padding stays in the output; cutting at the first NUL leaves the JSON.
  // Without any NUL, find gives npos and substr keeps the whole text.
  return plain.substr(0, plain.find('\0'));
}

// Enciphers a JSON text (zero-padded to 16 bytes) into a settings file with openssl.
void OpensslEncrypt(const std::string& json, const std::string& path, const KeyValues& keys) {
  // Worked example: a 20-byte JSON gets (16 - 4) % 16 = 12 NULs and becomes 32 bytes; a 32-byte
  // JSON gets (16 - 0) % 16 = 0, so the outer % 16 keeps an exact multiple from gaining a whole
  // extra block.
  std::string padded = json + std::string((16 - json.size() % 16) % 16, '\0');
  Put(path + ".plain", padded);
  std::string cmd = "openssl enc -aria-256-cbc -nopad -K " + keys.settingsKey + " -iv " +
                    keys.settingsIv + " -in " + path + ".plain -out " + path;
  // An ASSERT in a void helper only returns from the helper; the calling test carries on and fails
  // later on the missing file.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::remove(path + ".plain");
}

// The name n is the program file's name with a trailing ".bin" dropped: "agent.x.bin" keeps its
// inner dot as "agent.x". Each case uses a fresh Scratch, so no files are shared between cases.
TEST(SvcFrame, NamesAndWorkDirectoryWithProgramPath) {
  struct Case {
    const char* file;
    const char* n;
  } cases[] = {{"svcname", "svcname"}, {"agent.bin", "agent"}, {"agent.x.bin", "agent.x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Scratch s;
    std::string program = s.AddProgram(kApp, c.file);
    std::string work = s.AddWorkDir(c.n);
    Result r = s.Run({program, "-weini", "MY_KEY", "value"}, s.Env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(FrameLines(s.base(), s.bin(), work)), std::string::npos) << r.err;
    for (const char* ext : {".eini", ".key", ".log"}) {
      EXPECT_TRUE(fs::exists(work + "/" + c.n + ext)) << ext;
    }
    // The -h line starts with the derived name, not the file name.
    r = s.Run({program, "-h"}, s.Env());
    EXPECT_EQ(r.out, std::string(c.n) + ": service frame test program\n");
  }
}

// A relative VELMAR_PROGRAM_PATH is taken from the directory the program starts in, and the
// work directory is absolute from then on: the path lines show it, and the key file and the
// settings are found and written there. Without a current directory the start is refused.
TEST(SvcFrame, RelativeProgramPathIsTakenFromTheStartDirectory) {
  // The expected base is the root joined with the relative text as given, so "./base" and
  // "bin/../base" appear in the path lines unnormalized, only made absolute.
  for (const char* relative : {"base", "./base", "bin/../base"}) {
    SCOPED_TRACE(relative);
    Scratch s;  // runs start in its root
    std::string program = s.AddProgram(kApp, "svcr");
    s.AddWorkDir("svcr");
    const std::string base = s.root() + "/" + relative;
    Result r = s.Run({program, "-weini", "MY_KEY", "value"},
                     s.Env(false, {std::string("VELMAR_PROGRAM_PATH=") + relative}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(FrameLines(base, s.bin(), base + "/svcr")), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(s.base() + "/svcr/svcr.eini"));
  }

  Scratch s;
  std::string program = s.AddProgram(kApp, "svcr");
  s.AddWorkDir("svcr");
  const std::string gone = s.root() + "/gone";
  // Makes a directory, enters it and removes it, so the program starts with a current directory
  // that no longer exists; status 126 tells a failed setup apart from the program's own status 1.
  auto inRemovedDirectory = [gone] {
    if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) {
      _exit(126);
    }
  };
  Result r = s.Run({program, "-weini", "MY_KEY", "value"},
                   s.Env(false, {"VELMAR_PROGRAM_PATH=base"}), "", 120000, "", inRemovedDirectory);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "cannot resolve VELMAR_PROGRAM_PATH 'base': No such file or directory, bailing out.\n");
  // A refused start writes no settings file.
  EXPECT_FALSE(fs::exists(s.base() + "/svcr/svcr.eini"));
}

// With no VELMAR_PROGRAM_PATH, the work directory is /var followed by the program's file name, not
// the derived name: /var/agent.bin holds agent.eini, agent.key and agent.log.
TEST(SvcFrame, WorkDirectoryWithoutProgramPathIsVarProgramFile) {
  if (!CanUnshareMount()) GTEST_SKIP() << "needs root and a private mount namespace";
  struct Case {
    const char* file;
    const char* n;
  } cases[] = {{"svcname", "svcname"}, {"agent.bin", "agent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Scratch s;
    std::string program = s.AddProgram(kApp, c.file);
    WriteKeyFile(s.root() + "/key");
    // /var is a fresh tmpfs inside the namespace: the machine's /var is never touched.
    std::string script = "mount -t tmpfs none /var && mkdir -m 700 /var/" + std::string(c.file) +
                         " && cp " + s.root() + "/key /var/" + c.file + "/" + c.n +
                         ".key && \"$0\" -weini MY_KEY v >/dev/null && ls /var/" + c.file;
    // In the script "$0" is the program, passed to sh after the script text. The key file is
    // copied in before the program runs, because a start without one is refused.
    Result r =
        s.Run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, program}, s.Env(false));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(FrameLines("", s.bin(), std::string("/var/") + c.file)), std::string::npos)
        << r.err;
    // ls lists the directory sorted, so the three files come in the order .eini, .key, .log.
    EXPECT_EQ(r.out, std::string(c.n) + ".eini\n" + c.n + ".key\n" + c.n + ".log\n");
  }
}

TEST(SvcFrame, WeiniReiniRoundTripThroughOpenssl) {
  Scratch s;
  std::string program = s.AddProgram(kApp, "svcw");
  KeyValues keys;
  std::string work = s.AddWorkDir("svcw", &keys);

  // -weini echoes a separator, the comment as a "#" line, then "key = value".
  Result r = s.Run({program, "-weini", "LOG_LEVEL", "5", "level of the log"}, s.Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--------------------------------------\n#level of the log\nLOG_LEVEL = 5\n");

  std::string json = OpensslDecrypt(work + "/svcw.eini", keys);
  EXPECT_NE(json.find(R"("LOG_LEVEL":{"comment":"level of the log","id":"LOG_LEVEL","value":"5"})"),
            std::string::npos)
      << json;
  // LOG_DIR and USE_WATCHDOG were never set by the test; they are in the file because the frame
  // writes its own keys back at start. A key stored without a comment has no "comment" member.
  EXPECT_NE(json.find(R"("LOG_DIR":{"comment":"new log directory","id":"LOG_DIR","value":"./"})"),
            std::string::npos)
      << "the frame's keys written back at start are saved too: " << json;
  EXPECT_NE(json.find(R"("USE_WATCHDOG":{"id":"USE_WATCHDOG","value":"1"})"), std::string::npos);

  // Without a comment argument no "#" line is printed.
  r = s.Run({program, "-weini", "SVC_NAME", "renamed"}, s.Env());
  EXPECT_EQ(r.out, "--------------------------------------\nSVC_NAME = renamed\n");

  // A file enciphered by openssl loads; -reini masks the stored password.
  OpensslEncrypt(R"({"DBPASS":{"id":"DBPASS","value":"s3cr3tpw"},)"
                 R"("HOSTPORT":{"comment":"port of the agent","id":"HOSTPORT","value":"5061"}})",
                 work + "/svcw.eini", keys);
  // The program loads a file enciphered outside it, which ties its cipher, key, IV and zero
  // padding to the openssl command above.
  r = s.Run({program, "-reini"}, s.Env());
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("DBPASS = ****\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#port of the agent\nHOSTPORT = 5061\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3tpw"), std::string::npos);
}

// Each of these four names is refused with the message on standard output, yet the status stays 0;
// decrypting the file afterwards shows the name never reached it.
TEST(SvcFrame, WeiniRefusals) {
  Scratch s;
  std::string program = s.AddProgram(kApp, "svcr");
  KeyValues keys;
  std::string work = s.AddWorkDir("svcr", &keys);
  for (const char* name : {"DBPASS", "MY_DBPASS_2", "DBUSERPW", "X_DB_USERPW"}) {
    Result r = s.Run({program, "-weini", name, "secret"}, s.Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              std::string("'") + name + "' is pre-defined word.\nFailed to write property\n");
    EXPECT_EQ(OpensslDecrypt(work + "/svcr.eini", keys).find(name), std::string::npos) << name;
  }
  // A key without a value gives the usage hint, with no newline after it.
  Result r = s.Run({program, "-weini", "ONLY_NAME"}, s.Env());
  EXPECT_EQ(r.out, "Invalid arguments. Please use -h option");
}

TEST(SvcFrame, ExitStatusesOfAFailedStart) {
  Scratch s;
  std::string program = s.AddProgram(kApp, "svce");
  const std::string work = s.base() + "/svce";

  // The work directory's parent is missing.
  Result r = s.Run({program, "-reini"}, s.Env(false, {"VELMAR_PROGRAM_PATH=" + s.root() + "/no"}));
  EXPECT_EQ(r.status, 1);
  // When the work directory's parent is missing, the error names the work directory that mkdir
  // could not create.
  EXPECT_EQ(r.err, s.root() + "/no/svce: mkdir: No such file or directory\n");

  // The work directory is a file.
  Put(work, "not a directory");
  r = s.Run({program, "-reini"}, s.Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "'" + work + "' is not a directory, bailing out.\n");
  fs::remove(work);

  // The key file is missing, then readable by the group: refused with status 1 and a log line.
  fs::create_directories(work);
  r = s.Run({program, "-reini"}, s.Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("key file 'svce.key'"), std::string::npos) << r.err;
  // The refusal is also written to the log in the work directory, prefixed with "SVCAPP: ".
  EXPECT_NE(Slurp(work + "/svce.log").find("SVCAPP: key file 'svce.key'"), std::string::npos);
  // AddWorkDir writes the key file again; mode 0640 makes it group-readable, which is refused as
  // well, and 0600 is restored for the steps that follow.
  s.AddWorkDir("svce");
  chmod((work + "/svce.key").c_str(), 0640);
  EXPECT_EQ(s.Run({program, "-reini"}, s.Env()).status, 1);
  chmod((work + "/svce.key").c_str(), 0600);

  // -h and -v never need the key file.
  fs::rename(work + "/svce.key", work + "/away");
  r = s.Run({program, "-v"}, s.Env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "svce version 1\n");
  fs::rename(work + "/away", work + "/svce.key");

  // A log directory whose parent is missing.
  ASSERT_EQ(s.Run({program, "-weini", "LOG_DIR", "nodir/sub/"}, s.Env()).status, 0);
  // Setting LOG_DIR to a path with a missing parent succeeds; only the next start fails, and the
  // message shows the path joined to the work directory.
  r = s.Run({program, "-reini"}, s.Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can not access directory. " + work + "/nodir/sub/\n"), std::string::npos)
      << r.err;
  ASSERT_EQ(s.Run({program, "-weini", "LOG_DIR", "logs/"}, s.Env()).status, 1)
      << "the broken setting still applies while the option runs";

  // The program file cannot be found: status 0 after the two messages.
  r = s.Run({"svcgone", "-v"}, {"PATH=/nonexistent"}, "", kRunMillis, program);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with("cannot stat('/svcgone'), bailing out.\n")) << r.err;
}

// The work directory holds at most 511 characters. A longer one is refused before anything is
// created; cut short it would name a directory in the tree below, which the program would
// create and enter.
TEST(SvcFrame, WorkDirectoryLongerThanItsBufferIsRefused) {
  // Worked example: 506 + "/svcl" (5 characters) is 511 and is accepted; 507 gives 512 and is
  // refused.
  const struct {
    size_t baseLength;  // the work directory is this plus "/svcl"
    int status;
  } cases[] = {{506, 0}, {507, 1}, {508, 1}, {600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseLength);
    Scratch s;
    std::string program = s.AddProgram(kApp, "svcl");
    std::string base = s.root();
    // Each step adds "/" and at most 200 'd's, one fewer than what is still missing, so the length
    // lands exactly on baseLength: with 10 missing it appends "/" and 9 'd's.
    while (base.size() < c.baseLength) {
      base += "/" + std::string(std::min<size_t>(200, c.baseLength - base.size() - 1), 'd');
    }
    ASSERT_EQ(base.size(), c.baseLength);
    fs::create_directories(base);

    Result r = s.Run({program, "-v"}, s.Env(false, {"VELMAR_PROGRAM_PATH=" + base}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "svcl version 1\n");
      EXPECT_TRUE(fs::is_directory(base + "/svcl"));
      continue;
    }
    EXPECT_EQ(r.out, "");
    // The message shows at most the first 511 characters of the path.
    EXPECT_EQ(r.err, "VELMAR_PROGRAM_PATH is too long: the work directory '" + base.substr(0, 511) +
                         "/svcl' has more than 511 characters, bailing out.\n");
    // Nothing is created under the path, not even the part of the work directory that would fit.
    EXPECT_TRUE(fs::is_empty(base)) << "nothing is created under the path";
  }
}

TEST(SvcFrame, WordsWithoutDashAreSkippedAndUsageRuns) {
  Scratch s;
  std::string program = s.AddProgram(kApp, "svcu");
  s.AddWorkDir("svcu");
  // A bare word such as "stop" is not an option, so the program prints its usage line and exits
  // with 0.
  Result r = s.Run({program, "stop"}, s.Env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "svcu: service frame test program\n");
  r = s.Run({program, "-run", "-start-nosvc"}, s.Env());
  // The expected text matches the program's output as written, character for character.
  EXPECT_NE(r.err.find("not suported at unix\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST(SvcFrame, UpgradeOptionTakesOnlyARegularFileOfTheProgramDirectory) {
  // The received program runs "-upgrade <new file>" in the program directory. The installed
  // program is absent here, so the final exec fails and nothing is started.
  Scratch s;
  // Under the received name "svcx.upgrade" the work directory is still "svcx", as the log path
  // shows. The three cases are a path that leaves the directory, a link that points out of it, and
  // the default name, which is that same link.
  std::string upgrade = s.AddProgram(kApp, "svcx.upgrade");
  Put(s.root() + "/evil", "not a program", 0755);
  fs::create_symlink(s.root() + "/evil", s.bin() + "/svcx.new");
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {{{upgrade, "-upgrade", "../evil"}, "../evil"},
               {{upgrade, "-upgrade", "svcx.new"}, "svcx.new"},
               {{upgrade, "-upgrade"}, "svcx.new"}};
  for (const Case& c : cases) {
    fs::remove(s.base() + "/svcx/svcx.log");
    Result r = s.Run(c.args, s.Env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Slurp(s.base() + "/svcx/svcx.log")
                  .find(std::string("Upgrade failed, ") + c.shown + " is access denied\n"),
              std::string::npos)
        << c.shown;
    // A refused upgrade renames nothing into place and leaves the link's target untouched.
    EXPECT_FALSE(fs::exists(s.bin() + "/svcx")) << "nothing was renamed into place";
    EXPECT_EQ(Slurp(s.root() + "/evil"), "not a program");
  }
  EXPECT_FALSE(fs::exists(s.base() + "/svcx/svcx.key")) << "no key file is needed";
}

TEST(SvcFrame, InstallAndUninstallRefusedToOtherUsers) {
  if (!Root()) GTEST_SKIP() << "needs root to switch to nobody";
  Scratch s;
  std::string program = s.AddProgram(kApp, "svcn");
  // Supplementary groups are dropped first, and setgid must come before setuid, because after
  // giving up uid 0 the process can no longer change its group; 126 marks a failed switch.
  auto asNobody = [] {
    setgroups(0, nullptr);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  };
  Result r = s.Run({program, "-install"}, s.Env(), "", kRunMillis, "", asNobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Could not install by user(uid:65534) mode. \nOnly root user can install\n");
  r = s.Run({program, "-uninstall"}, s.Env(), "", kRunMillis, "", asNobody);
  EXPECT_EQ(r.err, "Could not uninstall by user(65534) mode. \nOnly root user can uninstall\n");
  // A refused -install or -uninstall makes no work directory.
  EXPECT_FALSE(fs::exists(s.base() + "/svcn")) << "no work directory is made";
}

class SvcInstall : public ::testing::Test {
 protected:
  // SVCTEST_INSTALL_ROOT makes the program write its unit below the scratch root instead of the
  // machine's /etc; SetUp makes the systemd directory the program writes into.
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "installation needs root";
    program_ = s_.AddProgram(kApp, "svci");
    fs::create_directories(installRoot() + "/etc/systemd/system");
  }
  std::string installRoot() const { return s_.root() + "/root"; }
  std::string unit() const { return installRoot() + "/etc/systemd/system/svci.service"; }
  // The answers go to the program's standard input; "\n" takes the default run user, root.
  Result Install(const std::string& answers) const {
    return s_.Run({program_, "-install"}, s_.Env(true, {"SVCTEST_INSTALL_ROOT=" + installRoot()}),
                  answers);
  }
  Scratch s_;
  std::string program_;
};

TEST_F(SvcInstall, RootAnswerWritesAndEnablesTheUnit) {
  Result r = Install("\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Execute user <default: root> ?: ")) << r.out;
  EXPECT_NE(
      r.err.find("INSTALL: 'svci', Path : '" + s_.bin() + "', User : 'root'\nInstall completed\n"),
      std::string::npos)
      << r.err;
  std::string text = Slurp(unit());
  EXPECT_NE(text.find("ExecStart=" + program_ + " -start\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"VELMAR_PROGRAM_PATH=" + s_.base() + "\"\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(s_.base() + "/svci")) << "-install first runs before the work directory";
  // The enabling link is checked only where systemctl is present.
  if (access("/bin/systemctl", X_OK) == 0) {
    EXPECT_TRUE(
        fs::is_symlink(installRoot() + "/etc/systemd/system/multi-user.target.wants/svci.service"));
  }
  // -uninstall removes the unit written by -install.
  r = s_.Run({program_, "-uninstall"}, s_.Env(true, {"SVCTEST_INSTALL_ROOT=" + installRoot()}));
  EXPECT_FALSE(fs::exists(unit()));
}

// A unit runs from "/": a relative VELMAR_PROGRAM_PATH goes into its Environment line as the
// absolute path it named where -install ran.
TEST_F(SvcInstall, RelativeProgramPathIsWrittenAbsolute) {
  // Env(false) leaves the program path to the relative value given here, so the unit's line shows
  // it resolved against the start directory.
  Result r = s_.Run(
      {program_, "-install"},
      s_.Env(false, {"VELMAR_PROGRAM_PATH=base", "SVCTEST_INSTALL_ROOT=" + installRoot()}), "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = Slurp(unit());
  EXPECT_NE(text.find("\nEnvironment=\"VELMAR_PROGRAM_PATH=" + s_.base() + "\"\n"),
            std::string::npos)
      << text;
}

TEST_F(SvcInstall, RunUserAnswers) {
  struct passwd* daemonUser = getpwnam("daemon");
  if (daemonUser == nullptr) GTEST_SKIP() << "no user daemon";
  const uid_t daemonUid = daemonUser->pw_uid;

  // An unknown run user ends the install before any unit is written.
  Result r = Install("nosuchuser\n");
  EXPECT_NE(r.out.find("User <nosuchuser> not found. Program will be terminated.\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(unit()));

  bool sudo = access("/usr/bin/sudo", F_OK) == 0 || access("/bin/sudo", F_OK) == 0 ||
              access("/usr/sbin/sudo", F_OK) == 0 || access("/usr/local/bin/sudo", F_OK) == 0;
  if (sudo) {
    // With sudo present the installer asks a second question: "y" keeps the program root-owned and
    // puts sudo in ExecStart and ExecStop, while "n", or no sudo at all, makes the program the run
    // user's and prints the chown it runs.
    r = Install("daemon\ny\n");
    EXPECT_NE(Slurp(unit()).find("ExecStart=sudo " + program_ + " -start\nExecStop=sudo "),
              std::string::npos);
    EXPECT_NE(Slurp(unit()).find("User=daemon\n"), std::string::npos);
    struct stat st {};
    stat(program_.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u) << "with sudo the program file stays root's";
  }
  r = Install(sudo ? "daemon\nn\n" : "daemon\n");
  EXPECT_NE(r.out.find("chown daemon " + s_.bin() + "/svci\n"), std::string::npos) << r.out;
  struct stat st {};
  stat(program_.c_str(), &st);
  EXPECT_EQ(st.st_uid, daemonUid);
  EXPECT_NE(Slurp(unit()).find("ExecStart=" + program_ + " -start\n"), std::string::npos);
}

TEST(SvcInstallPaths, UnsafeDirectoriesAreRefused) {
  if (!Root()) GTEST_SKIP() << "installation needs root";
  Scratch s;
  fs::create_directories(s.root() + "/my bin");
  std::string program = s.root() + "/my bin/svcq";
  fs::copy_file(kApp, program);
  std::string root = s.root() + "/root";
  fs::create_directories(root + "/etc/systemd/system");
  // A program directory whose name holds a space is refused, and no unit is written.
  Result r = s.Run({program, "-install"}, s.Env(true, {"SVCTEST_INSTALL_ROOT=" + root}), "\n");
  EXPECT_NE(r.err.find("Could not install: '" + s.root() + "/my bin' holds characters"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root + "/etc/systemd/system/svcq.service"));
}

}  // namespace
