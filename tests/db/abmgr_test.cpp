// The connection against the stand-in database through the real driver manager and driver.
#include "abmgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "abcursor.h"
#include "db/dbtest.h"

namespace {

class Connect : public DbTest {
 protected:
  // Every file below the scratch directory that holds the text.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  std::string Masked(const std::string& host, const std::string& user) const {
    return "DSN=" + host + ";UID=" + user +
           ";PWD=****;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300";
  }
};

// The log's lines without their "[<ctime>] " prefix.
std::vector<std::string> LogTexts(const std::string& log) {
  static const std::regex prefix(R"(^\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] )");
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    texts.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
  }
  return texts;
}

// A copy of the stand-in's driver configuration with unixODBC's trace switched on: the
// trace records the connection string as the driver manager received it (the password
// starred).
std::string TracingDriverConfig(const std::string& original, const std::string& trace_file) {
  std::istringstream in(original);
  std::string out = "[ODBC]\nTrace=Yes\nTraceFile=" + trace_file + "\n\n";
  bool in_odbc_section = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') in_odbc_section = line == "[ODBC]";
    if (!in_odbc_section) out += line + "\n";
  }
  return out;
}

TEST_F(Connect, ConnectionStringCarriesTheSettingsOrTheirDefaults) {
  std::ifstream drivers(Env("ODBCSYSINI") + "/odbcinst.ini");
  std::ostringstream original;
  original << drivers.rdbuf();
  ASSERT_TRUE(
      dir_.WriteFile("sys/odbcinst.ini", TracingDriverConfig(original.str(), dir_ / "trace.log")));
  setenv("ODBCSYSINI", (dir_ / "sys").c_str(), 1);

  CABMgr db;
  // Host, port and character set fall back to their defaults.
  const int default_host_opens = db.Open("tns", user_.c_str(), password_.c_str(), "", 0, nullptr);
  EXPECT_EQ(default_host_opens, dsn_ == CABMgr::kDefaultHost ? 1 : 0);
  db.Close();
  EXPECT_EQ(db.Open("tns", user_.c_str(), password_.c_str(), dsn_.c_str(), 4321, "UTF8"), 1);
  db.Close();
  // A port of 0 or below keeps the last one; the data source name is not sent at all.
  EXPECT_EQ(db.Open("other", user_.c_str(), password_.c_str(), dsn_.c_str(), -5, ""), 1);
  db.Close();

  std::vector<std::string> sent;
  const std::regex str_in(R"(Str In = \[(.*)\]\[length = \d+ \(SQL_NTS\)\])");
  std::istringstream trace(dir_.Read("trace.log"));
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (std::regex_search(line, match, str_in)) sent.push_back(match[1]);
  }
  if (sent.empty()) {
    GTEST_SKIP() << "no trace: the driver manager reads its trace setting once per process, "
                    "so run this test in a process of its own (as ctest does)";
  }
  const std::string stars(password_.size(), '*');
  const std::string common = ";UID=" + user_ + ";PWD=" + stars + ";CONNTYPE=1;NLS_USE=";
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "DSN=127.0.0.1" + common + "KO16KSC5601;PORT_NO=20300",
                      "DSN=" + dsn_ + common + "UTF8;PORT_NO=4321",
                      "DSN=" + dsn_ + common + ";PORT_NO=4321",
                  }));
  if (default_host_opens == 0) {
    EXPECT_EQ(LogTexts(Log()), std::vector<std::string>{"Failed to connect to database err[-1] [" +
                                                        Masked("127.0.0.1", user_) + "] "});
  } else {
    EXPECT_EQ(Log(), "");
  }
}

TEST_F(Connect, OpensClosesAndReopensWithTheStoredSettings) {
  CABMgr db;
  ASSERT_EQ(OpenDb(db), 1);
  EXPECT_TRUE(db.IsOpen());
  // A second open leaves the connection as it is.
  EXPECT_EQ(OpenDb(db), 0);
  EXPECT_EQ(LogTexts(Log()), std::vector<std::string>{"CABMgr already open"});
  {
    CABCursor cursor(&db);
    int value = 0;
    EXPECT_EQ(cursor.SelectInt("SELECT 41 + 1", &value), 1);
    EXPECT_EQ(value, 42);
  }
  EXPECT_EQ(db.Commit(), 0);
  EXPECT_EQ(db.Rollback(), 0);
  db.Close();
  EXPECT_FALSE(db.IsOpen());
  db.Close();
  EXPECT_EQ(db.Reopen(), 1);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(Connect, AWrongPasswordFailsWithTheMaskedLineAndNoPasswordAnywhere) {
  const std::string wrong = "Wr0ng;pass{word}";
  CABMgr db;
  testing::internal::CaptureStderr();
  EXPECT_EQ(db.Open("tns", user_.c_str(), wrong.c_str(), dsn_.c_str(), 0, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(db.IsOpen());

  const std::vector<std::string> texts = LogTexts(Log());
  ASSERT_EQ(texts.size(), 3u) << Log();
  EXPECT_EQ(texts[0], "Failed to connect to database err[-1] [" + Masked(dsn_, user_) + "] ");
  EXPECT_EQ(texts[1], "[SQLDriverConnect] ");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(texts[2], match, std::regex(R"((.+) \(errno (-?\d+)\))")));
  EXPECT_NE(match[2], "0");

  const auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kAbnormalDbConnect);
  EXPECT_EQ(events[0].extra, 0);
  EXPECT_EQ(events[0].text, texts[2]);
  EXPECT_EQ(events[0].detail, texts[2] + "\n");

  EXPECT_NE(err.find(Masked(dsn_, user_)), std::string::npos);
  for (const std::string& secret : {wrong, password_}) {
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_TRUE(FilesHolding(secret).empty());
  }
}

TEST_F(Connect, AnUnknownDataSourceFailsWithoutADatabaseError) {
  CABMgr db;
  EXPECT_EQ(db.Open("tns", user_.c_str(), password_.c_str(), "velmar_no_such_source", 0, nullptr),
            0);
  EXPECT_FALSE(db.IsOpen());
  // The driver manager's refusal carries no native error: only the connection line.
  EXPECT_EQ(LogTexts(Log()),
            std::vector<std::string>{"Failed to connect to database err[-1] [" +
                                     Masked("velmar_no_such_source", user_) + "] "});
  EXPECT_TRUE(sink_.Events().empty());
}

// A password holding ';' or '{' reaches the server whole: sent without braces, the driver
// would read the real password in front of the ';', or take the braces for quoting, and log
// in.
TEST_F(Connect, APasswordWithSeparatorsOrBracesArrivesWhole) {
  for (const std::string& password : {password_ + ";x=1", "{" + password_ + "}"}) {
    SCOPED_TRACE(password);
    CABMgr db;
    EXPECT_EQ(db.Open("tns", user_.c_str(), password.c_str(), dsn_.c_str(), 0, nullptr), 0);
    EXPECT_NE(Log().find("password authentication failed"), std::string::npos) << Log();
    EXPECT_TRUE(FilesHolding(password_).empty());
  }
}

}  // namespace
