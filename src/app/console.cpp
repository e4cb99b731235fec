// console.cpp
//
// The agent's console options: the usage and version texts, -a (manager addresses), -c (the
// database connection, asked for at the terminal) and the test modes -tdd and -cmd, which check
// the connection, run one query or one collection, or show one process's figures on the
// terminal. They run in a process that never starts the worker threads; the settings store is
// loaded.
//
// The database password is read with the terminal's echo off and is never printed or logged;
// its stored form is the scrambled one. The test modes read the resource limits before the other
// settings, so that the save at the end of LoadConfig keeps them.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "abmgr.h"
#include "altiquery.h"
#include "buildtag.h"
#include "cmdmode.h"
#include "cmdmodesql.h"
#include "consoleline.h"
#include "mainapp.h"
#include "ostest.h"
#include "procitem.h"
#include "procname.h"
#include "sshdes.h"
#include "svcfiles.h"
#include "velstrncpy.h"
#include "vini.h"

namespace {

constexpr int kBuildNumber = 1026;
constexpr char kReleaseDate[] = "Feb 14 2022";
constexpr char kBannerFill[] = "#########################";
// The query test's command file: letters, so that no definition's "<id>.sql" can be this name.
constexpr char kConsoleQueryFile[] = "console_query.sql";
constexpr int kMaxAuthArgs = 6;

// Turns the terminal's echo off for the life of the object (nothing when fd is no terminal);
// the destructor puts the settings back.
class EchoOff {
 public:
  explicit EchoOff(int fd) : m_fd(fd) {
    if (isatty(fd) == 0 || tcgetattr(fd, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    m_active = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (m_active) tcsetattr(m_fd, TCSANOW, &m_saved);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int m_fd;
  termios m_saved{};
  bool m_active = false;
};

void Prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Reads an answer from standard input into buffer (size bytes) without its line end; a stop
// signal ends the read (see consoleline.h).
bool ReadAnswer(const CSvcApp& app, char* buffer, size_t size, bool* tooLong = nullptr) {
  return ReadConsoleLine(
      STDIN_FILENO, [&app] { return !app.IsRunning(); }, buffer, size, tooLong);
}

// Ends the process after an answer the -c dialogue cannot take; nothing has been saved.
[[noreturn]] void ExitDialogue(const char* message) {
  printf("%s\n", message);
  fflush(stdout);
  exit(1);
}

// The start and end banners of a collection test go to standard output; the monitor's tables go
// to standard error.
void CollectBanner(const char* what, const char* name) {
  printf("%s %s%s %s\n", kBannerFill, what, name, kBannerFill);
  fflush(stdout);
}

// The monitor key of a collection test number (1 to 9) and its banner name.
struct CollectChoice {
  unsigned key;
  const char* name;
};
constexpr CollectChoice kCollectChoices[] = {
    {0, "Stat"}, {1, "MemStat"}, {2, "SESS"},  {3, "TS"},  {4, "MEMTS"},
    {5, "DF"},   {6, "LOCK"},    {7, "Param"}, {9, "REP"},
};

void PrintQueryResults(int ran, QueryResults& results) {
  if (ran != kQueryRan) {
    printf("DB Query fail\n");
    return;
  }
  for (auto pos = results.GetHeadPosition(); pos != nullptr;) {
    printf("result : %s\n", results.GetNext(pos)->text);
  }
}

}  // namespace

// ---- Texts ----

void CMainApp::Usage(int, int, char**) {
  printf("%s - Velmar 7.0/8.0 DBMS Agent 64bit\n", m_szProgramName);
  printf(
      " -a  <user_id> <manager_ip1> <manager_port1> <manager_ip2> <manager_port2> : Set the Auth "
      "Information\n"
      " -c  <db_tns> <db_user> <db_password> : Set the DB Connection Information. db_tns is "
      "tnsname or sid.\n");
}

void CMainApp::Version(int, int, char**) {
  printf("%s - Velmar 7.0/8.0 DBMS Agent 64bit\n", m_szProgramName);
  printf("%s build %d\n", m_szProgramName, kBuildNumber);
  printf("Agent File: %s\n", kAgentBuildTag);
  printf("Release Date: %s\n", kReleaseDate);
}

// ---- Settings from the console ----

void CMainApp::SetAuthInfo(int index, int argc, char** argv) {
  const int n = std::min(argc - index, kMaxAuthArgs);
  if (n < 3) {
    Usage(index, argc, argv);
    return;
  }
  velstrncpy(m_agentInfo.m_szUserId, argv[index + 1], sizeof m_agentInfo.m_szUserId);
  WriteProfileString("USERID", m_agentInfo.m_szUserId);
  m_agentInfo.SetManagerIp(0, argv[index + 2]);
  WriteProfileString("MANAGERIP1", m_agentInfo.GetManagerIp(0).c_str());
  if (n > 3) {
    m_agentInfo.SetManagerPort(0, atoi(argv[index + 3]));
    WriteProfileInt("MANAGERPORT1", m_agentInfo.GetManagerPort(0));
  }
  if (n > 5) {
    m_agentInfo.SetManagerIp(1, argv[index + 4]);
    WriteProfileString("MANAGERIP2", m_agentInfo.GetManagerIp(1).c_str());
    m_agentInfo.SetManagerPort(1, atoi(argv[index + 5]));
    WriteProfileInt("MANAGERPORT2", m_agentInfo.GetManagerPort(1));
  }
  SaveProfile();
  NoteRunningAgent();
}

// One value: LOCALIP (at most 31 characters) is written and saved; none: LOCALIP is only read.
void CMainApp::SetLocalIpOption(int index, int argc, char** argv) {
  const int values = argc - index - 1;
  char* localIp = m_agentInfo.m_szLocalIp;
  if (values == 1) {
    velstrncpy(localIp, argv[index + 1], sizeof m_agentInfo.m_szLocalIp);
    WriteProfileString("LOCALIP", localIp);
    SaveProfile();
  } else if (values == 0) {
    GetProfileString("LOCALIP", localIp, sizeof m_agentInfo.m_szLocalIp, "");
  } else {
    Usage(index, argc, argv);
  }
}

void CMainApp::SetHostPortOption(int index, int argc, char** argv) {
  if (index + 1 >= argc) {
    Usage(index, argc, argv);
    return;
  }
  m_agentInfo.m_nHostPort = atoi(argv[index + 1]);
  WriteProfileInt("HOSTPORT", m_agentInfo.m_nHostPort);
  SaveProfile();
}

// "KO" or "KR" store LOCALE "KO", "EN" or "US" store "EN" (in any case); anything else, an
// option in its place, or no value prints the usage.
void CMainApp::SetLocaleOption(int index, int argc, char** argv) {
  const char* locale = nullptr;
  if (index + 1 < argc && argv[index + 1][0] != '-') {
    char value[21];
    velstrncpy(value, argv[index + 1], sizeof value);
    for (char* c = value; *c != '\0'; ++c) {
      *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    }
    if (strcmp(value, "KO") == 0 || strcmp(value, "KR") == 0) locale = "KO";
    if (strcmp(value, "EN") == 0 || strcmp(value, "US") == 0) locale = "EN";
  }
  if (locale == nullptr) {
    Usage(index, argc, argv);
    return;
  }
  WriteProfileString("LOCALE", locale);
  SaveProfile();
}

void CMainApp::PromptDbConnection(int, int, char**) {
  char line[kDbPassValueSize];
  Prompt("DBTNS : ");
  if (!ReadAnswer(*this, line, sizeof line) || line[0] == '\0') {
    ExitDialogue("TNS Is Null...Exit Demon. ");
  }
  velstrncpy(m_agentInfo.m_szDbTns, line, sizeof m_agentInfo.m_szDbTns);
  Prompt("DBUSER : ");
  if (!ReadAnswer(*this, line, sizeof line) || line[0] == '\0') {
    ExitDialogue("User Is Null...Exit Demon. ");
  }
  velstrncpy(m_agentInfo.m_szDbUser, line, sizeof m_agentInfo.m_szDbUser);

  // The password: typed without echo, checked, scrambled; the plain text is wiped at once.
  // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
  char stored[kDbPassValueSize];
  bool tooLong = false;
  bool read = false;
  {
    EchoOff quiet(STDIN_FILENO);
    Prompt("DBPASS : ");
    read = ReadAnswer(*this, stored, sizeof stored, &tooLong);
  }
  printf("\n");  // the line end the terminal did not echo
  if (!IsRunning()) {
    OPENSSL_cleanse(stored, sizeof stored);
    ExitDialogue("Interrupted...Exit Demon. ");
  }
  if (!read || stored[0] == '\0') ExitDialogue("Password Is Null...Exit Demon. ");
  if (tooLong || strlen(stored) > kDbPassMaxPlain) {
    OPENSSL_cleanse(stored, sizeof stored);
    printf("Password is longer than %zu characters: nothing saved.\n", kDbPassMaxPlain);
    ExitDialogue("Password Is Too Long...Exit Demon. ");
  }
  velstrncpy(m_agentInfo.m_szDbPass, stored, sizeof m_agentInfo.m_szDbPass);
  const bool scrambled = ScrambleDbPassword(stored, GetKeyFile().DbpassKey().c_str(),
                                            GetKeyFile().DbpassDefaultKey().c_str());
  if (!scrambled) {
    OPENSSL_cleanse(stored, sizeof stored);
    ExitDialogue("Password cannot be stored...Exit Demon. ");
  }

  Prompt("DBHOST : ");
  if (ReadAnswer(*this, line, sizeof line) && line[0] != '\0') {
    velstrncpy(m_agentInfo.m_szDbHost, line, sizeof m_agentInfo.m_szDbHost);
    WriteProfileString("DBHOST", m_agentInfo.m_szDbHost);
  }
  Prompt("DBTNSPORT : ");
  if (ReadAnswer(*this, line, sizeof line) && line[0] != '\0') {
    m_agentInfo.m_nDbTnsPort = atoi(line);
    WriteProfileInt("DBTNSPORT", m_agentInfo.m_nDbTnsPort);
  }
  WriteProfileString("DBTNS", m_agentInfo.m_szDbTns);
  WriteProfileString("DBUSER", m_agentInfo.m_szDbUser);
  WriteProfileString("DBPASS", stored);
  WriteProfileInt("DBPASS_TYPE", 0);
  OPENSSL_cleanse(stored, sizeof stored);
  SaveProfile();
  NoteRunningAgent();
}

void CMainApp::NoteRunningAgent() {
  // Only reads the pid file: the start's own check would write this process into it.
  int watchdogPid = -1;
  int workerPid = -1;
  ReadPidFileAt(m_szPidFile, &watchdogPid, &workerPid);
  const bool running = (workerPid > 0 && IsProcessAlive(m_szProgramName, workerPid) == 1) ||
                       (watchdogPid > 0 && IsProcessAlive(m_szProgramName, watchdogPid) == 1);
  if (!running) return;
  printf(
      "%s is running: restart it for these settings to take effect (until then it keeps its own "
      "and writes them back at its next save).\n",
      m_szProgramName);
}

// ---- Test modes ----

void CMainApp::LoadTestSettings() {
  CVini* store = GetProfile();
  if (store == nullptr) return;
  LoadAgentLimits(*store, *this, m_agentInfo);
  LoadConfig(*store, m_agentInfo, *this,
             DbPassKeys{GetKeyFile().DbpassKey().c_str(), GetKeyFile().DbpassDefaultKey().c_str()});
}

void CMainApp::TestModeOption(int index, int argc, char** argv) {
  LoadTestSettings();
  RunTestMode(index, argc, argv);
}

void CMainApp::CollectTestOption(int, int, char**) { RunCollectTest(); }

int CMainApp::RunTestMode(int index, int argc, char** argv) {
  if (index + 1 >= argc) {
    PrintTestModeUsage();
    return 0;
  }
  const std::string what = argv[index + 1];
  if (what == "db") {
    const int result = DbConnectionTest();
    printf(result != 0 ? "DB Connection Test...[ O  K ].\n" : "DB Connection Test...[ FAIL ].\n");
    return result;
  }
  if (what == "query") return QueryTest();
  if (what == "collect") {
    RunCollectTest();
    return 0;
  }
  if (what == "pid") {
    PidTest();
    return 0;
  }
  PrintTestModeUsage();
  return 0;
}

void CMainApp::PrintTestModeUsage() const {
  printf("\nUSAGE: %s -tdd [option]\n", m_szProgramFile);
  printf("OPTIONS: \n");
  printf("db             : DB connection test via ODBC\n");
  printf("query\t\t   : db Query Test\n");
}

void CMainApp::PrintDbSettings() const {
  const AgentInfo& info = m_agentInfo;
  if (info.m_szDbTns[0] == '\0') {
    printf("DBINST parameter is not set, Check the INI file\n");
  } else if (info.m_szDbUser[0] == '\0') {
    printf("DBUSER parameter is not set, Check the INI file\n");
  } else if (info.m_szDbPass[0] == '\0') {
    printf("DBPASS parameter is not set, Check the INI file\n");
  } else if (info.m_szDbHost[0] == '\0') {
    printf("DBHOST parameter is not set, Check the INI file\n");
  }
  printf("DBTNS     : %s\n", info.m_szDbTns);
  printf("DBUSER    : %s\n", info.m_szDbUser);
  printf("DBHOST    : %s\n", info.m_szDbHost);
  printf("DBPORT    : %d\n", info.m_nDbTnsPort);
}

int CMainApp::OpenTestDb(CABMgr& db) const {
  const AgentInfo& info = m_agentInfo;
  return db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
                 info.GetDbTnsPort(), info.GetDbNls());
}

int CMainApp::DbConnectionTest() {
  PrintDbSettings();
  CABMgr db;
  const int opened = OpenTestDb(db);
  if (opened >= 1) db.Close();
  return opened;
}

int CMainApp::QueryTest() {
  char line[1024];
  Prompt("input query type 0:DB(default), 1:Command (quit) : ");
  if (ReadAnswer(*this, line, sizeof line) && strcmp(line, "quit") == 0) return 0;
  m_nCollectType = atoi(line);
  Prompt("input sql query ex) select 1 from dual (quit) : ");
  if (ReadAnswer(*this, line, sizeof line) && strcmp(line, "quit") == 0) return 0;
  std::string sql = line;
  if (sql.size() <= 4) sql = "select 1 from dual";
  PrintDbSettings();
  printf("Query    : %s\n", sql.c_str());

  QueryResults results;
  int ran = kQueryNotRun;
  if (m_nCollectType != 0) {
    CAltiQuery query;
    ran = query.ExcuteQueryCmd(kConsoleQueryFile, sql.c_str(), results, 0);
    PrintQueryResults(ran, results);
    const std::string path = CmdModeSqlPath(GetWorkDir(), kConsoleQueryFile);
    if (!path.empty()) unlink(path.c_str());
  } else {
    CABMgr db;
    if (OpenTestDb(db) < 1) {
      printf("DB Open fail\n");
    } else {
      CAltiQuery query;
      ran = query.ExcuteQuery(&db, sql.c_str(), results);
      PrintQueryResults(ran, results);
      db.Close();
    }
  }
  results.RemoveAll();
  return ran == kQueryRan ? 1 : 0;
}

void CMainApp::RunCollectTest() {
  char line[64];
  printf(
      "[1] STAT, [2] MEMSTAT, [3] SESS, [4] TS, [5] MEMTS, [6] DF, [7] LOCK, [8] PARAM, [9] REP "
      "[10] ALL\n");
  Prompt("Choice Tdd Number? ");
  ReadAnswer(*this, line, sizeof line);
  const int number = atoi(line);
  printf("[1] Connect DB [2] Command \n");
  Prompt("Input Data Collect Type: ");
  ReadAnswer(*this, line, sizeof line);
  const int type = atoi(line);
  if (number < 1 || number > static_cast<int>(std::size(kCollectChoices))) {
    printf("Exit Tdd..\n ");
    return;
  }
  m_nConsole = 1;
  LoadTestSettings();
  CABMgr db;
  if (type == 2) {
    m_nCollectType = 1;
    WriteCommandSqlFiles(GetWorkDir());
  } else {
    m_nCollectType = 0;
    const int opened = OpenTestDb(db);
    if (opened < 1) {
      fprintf(stderr, "DBOPEN:Fail !!![%d] \n", opened);
      return;
    }
  }
  char version[128] = {};
  CAltiDBM::GetVersion(&db, version, sizeof version);
  m_agentInfo.SetDbVersion(version);
  m_nCollectTime = static_cast<int32_t>(time(nullptr));

  // Only the chosen monitor exists for the test.
  const CollectChoice& choice = kCollectChoices[number - 1];
  std::unique_ptr<CAltiObject> monitor(CAltiDBM::NewMonitor(choice.key));
  CollectBanner("Start Collect ", choice.name);
  monitor->Init();
  monitor->Collect(&db);
  monitor.reset();
  CollectBanner("End Collect ", choice.name);
  if (db.IsOpen()) db.Close();
}

void CMainApp::PidTest() {
  char line[256];
  Prompt("input pid (quit) : ");
  if (!ReadAnswer(*this, line, sizeof line) || strcmp(line, "quit") == 0) return;
  const long pid = atol(line);
  Prompt("input name (quit) : ");
  char name[256];
  if (!ReadAnswer(*this, name, sizeof name) || strcmp(name, "quit") == 0) return;
  if (pid == 0) return;
  ProcItemTest(pid);
  ProcItem item;
  memset(&item, 0, sizeof item);
  ItemGet(&item, pid);
  if (static_cast<long>(item.pid) == pid && item.name[0] != '\0' &&
      strstr(item.name, name) != nullptr) {
    std::cout << "cpu:" << item.pcpu << " mem:" << item.pmem << std::flush;
  } else {
    std::cout << "not pound Pid:" << pid << std::flush;
  }
}
