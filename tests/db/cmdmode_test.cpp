// Command mode against the stand-in database through the isql stand-in, which records the
// arguments, standard input and descriptors it was started with.
#include "cmdmode.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"
#include "standin/standin.h"
#include "testutil/stdinpipe.h"
#include "vlog.h"

namespace {

using Rows = std::vector<CmdFields>;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CmdModeStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped when the database settings cannot be loaded.
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    const char* path = getenv("PATH");
    // PATH is saved so that TearDown can put it back.
    old_path_ = path != nullptr ? path : "";
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(StandinIsqlFirstOnPath());
    dsn_ = getenv("VELMAR_STANDIN_DSN");
    user_ = getenv("VELMAR_STANDIN_USER");
    password_ = getenv("VELMAR_STANDIN_PASSWORD");
    const std::string files = std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode";
    // Copies the checked-in SQL files into the scratch directory's SQL subdirectory, where the
    // command mode looks for them.
    for (const char* name : {"velmar_sess.sql", "velmar_ver.sql"}) {
      ASSERT_TRUE(dir_.WriteFile(std::string(kCmdModeSqlDir) + name, ReadText(files + "/" + name)));
    }
    // Writing the placeholder file creates the logs directory that SetLogDir points at.
    ASSERT_TRUE(dir_.WriteFile("logs/.keep", ""));
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((dir_.path() + "/logs/").c_str());
  }
  void TearDown() override {
    DestroyLogger();
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    // The record variable is cleared so that later tests do not record.
    unsetenv("VELMAR_ISQL_RECORD");
  }

  // Each row's fields are appended to rows, and the callback gives true so that all rows are read.
  // The result is RunCmdModeSql's own status.
  int Run(const char* file, const std::string& password, size_t minFields, Rows* rows) {
    const sCmdModeEnv env{dir_.path().c_str(),
                          sIsqlLogin{dsn_.c_str(), user_.c_str(), password.c_str()}};
    return RunCmdModeSql(env, file, "TEST", "Gathering.log", minFields, [rows](const CmdFields& f) {
      rows->push_back(f);
      return true;
    });
  }
  std::string Log(const std::string& name) const { return ReadText(dir_ / ("logs/" + name)); }

  ScratchDir dir_;
  std::string old_path_;
  std::string dsn_;
  std::string user_;
  std::string password_;
};

TEST_F(CmdModeStandin, ArgumentsReachIsqlUnchangedWithoutAShell) {
  const std::string record = dir_ / "record.jsonl";
  setenv("VELMAR_ISQL_RECORD", record.c_str(), 1);
  // The password holds spaces, quotes, a $() command and backticks. If a shell parsed the command
  // line, the touch would create "pwned".
  const std::string password = " pa ss'\"; $(touch " + dir_.path() + "/pwned) `id` ";
  Rows rows;
  {
    testutil::StdinFromPipe stdinPipe;  // not /dev/null already, so that inheriting it shows
    ASSERT_TRUE(stdinPipe.ok());
    EXPECT_EQ(Run("velmar_ver.sql", password, 1, &rows), kCmdRan);
  }
  EXPECT_TRUE(rows.empty());  // the stand-in refuses the wrong password

  Json::Value run;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(ReadText(record), run)) << ReadText(record);
  const std::string path = dir_.path() + "/cmdmode_sql/velmar_ver.sql";
  Json::Value expected(Json::arrayValue);
  // isql must receive the password as one argument, unchanged, after -s, the DSN, -u and the user.
  for (const std::string& word : {std::string("-s"), dsn_, std::string("-u"), user_,
                                  std::string("-p"), password, std::string("-f"), path}) {
    expected.append(word);
  }
  EXPECT_EQ(run["argv"], expected);
  // The child's stdin must be /dev/null even though the test's own stdin is a pipe.
  EXPECT_EQ(run["stdin"].asString(), "/dev/null");
  Json::Value standard(Json::arrayValue);
  for (int fd : {0, 1, 2}) standard.append(fd);
  // Only descriptors 0, 1 and 2 may be open in the child.
  EXPECT_EQ(run["fds"], standard);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));

  const std::string log = Log("Gathering.log");
  // The logged command masks the password as "****".
  EXPECT_NE(log.find("|I| TEST Popen buf[isql -s " + dsn_ + " -u " + user_ + " -p **** -f " + path +
                     "]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(password), std::string::npos);
}

TEST_F(CmdModeStandin, SessionAndVersionRowsFromTheDatabase) {
  Rows sessions;
  // Each session row must have at least 7 fields; the checks below expect 4 rows of exactly 7.
  EXPECT_EQ(Run("velmar_sess.sql", password_, 7, &sessions), kCmdRan);
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[1][0], "2");
  EXPECT_EQ(sessions[1][2], "4294967301");
  for (const CmdFields& row : sessions) EXPECT_EQ(row.size(), 7u);

  Rows version;
  EXPECT_EQ(Run("velmar_ver.sql", password_, 1, &version), kCmdRan);
  EXPECT_EQ(version, (Rows{{"7.1.0.1"}}));
  EXPECT_EQ(Log("Gathering.log").find(password_), std::string::npos);
}

TEST_F(CmdModeStandin, RowLongerThanOneKilobyteArrivesWhole) {
  // The selected line is over 3000 characters. The expected result shows that it is split into its
  // two fields without being cut at 1 KB.
  ASSERT_TRUE(dir_.WriteFile(std::string(kCmdModeSqlDir) + "velmar_long.sql",
                             "SELECT repeat('x', 3000) || '|' || '^' || 'tail' || '|' || '^$' "
                             "AS r FROM dual;\nexit; "));
  Rows rows;
  EXPECT_EQ(Run("velmar_long.sql", password_, 2, &rows), kCmdRan);
  EXPECT_EQ(rows, (Rows{{std::string(3000, 'x'), "tail"}}));
}

}  // namespace
