// The isql stand-in against the stand-in database: every command-mode SQL file runs unchanged
// (with the values the monitors print into the templates) and gives rows of its field count,
// and the tool behaves as the agent's command-mode reader relies on.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "runtime/scratch_dir.h"
#include "standin.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    parts.push_back(Trim(text.substr(start, at - start)));
  }
  parts.push_back(Trim(text.substr(start)));
  return parts;
}

// The rows of isql output as the command-mode reader forms them: lines are trimmed, a line
// without "|^" is ignored, a line holding "|^$" ends a row, another line holding "|^" continues
// it, and a row is split into fields at "|^".
Rows CommandRows(const std::string& out) {
  Rows rows;
  std::istringstream in(out);
  std::string line, row;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.find("|^") == std::string::npos) continue;
    const auto end = line.find("|^$");
    if (end == std::string::npos) {
      row += line;
      continue;
    }
    row += line.substr(0, end);
    rows.push_back(Split(row, "|^"));
    row.clear();
  }
  return rows;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string CommandFile(const std::string& name) {
  return ReadFile(std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode/" + name);
}

// Fills the %d and %s placeholders in order, as the monitors print their values into the
// template texts before they write the file.
std::string Fill(std::string text, const std::vector<std::string>& values) {
  size_t at = 0;
  for (const auto& v : values) {
    at = text.find_first_of('%', at);
    if (at == std::string::npos || at + 1 >= text.size()) break;
    text.replace(at, 2, v);
    at += v.size();
  }
  return text;
}

// A test name from the file name and the values printed into it.
std::string CaseName(const std::string& file, const std::vector<std::string>& values) {
  std::string name = file.substr(7, file.size() - 11);  // between "velmar_" and ".sql"
  for (const auto& v : values) name += "_" + v;
  return name;
}

class IsqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
    ASSERT_TRUE(scratch_.ok());
  }

  ChildOutput RunIsql(const std::vector<std::string>& args) {
    return RunChild(Env("VELMAR_STANDIN_ISQL_DIR") + "/isql", args);
  }

  // Writes the text to a file and runs it the way the agent does.
  ChildOutput RunText(const std::string& text, const std::string& password) {
    const std::string path = scratch_ / "query.sql";
    EXPECT_TRUE(scratch_.WriteFile("query.sql", text, 0755));
    return RunIsql({"-s", Env("VELMAR_STANDIN_DSN"), "-u", Env("VELMAR_STANDIN_USER"), "-p",
                    password, "-f", path});
  }
  ChildOutput RunText(const std::string& text) {
    return RunText(text, Env("VELMAR_STANDIN_PASSWORD"));
  }

  ScratchDir scratch_;
};

struct FileCase {
  const char* file;
  std::vector<std::string> values;  // printed into the template's placeholders
  size_t fields;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.file; }

class CommandFileTest : public IsqlTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CommandFileTest, RunsUnchangedAndGivesRowsOfItsFieldCount) {
  const FileCase& c = GetParam();
  const std::string text = CommandFile(c.file);
  ASSERT_GT(text.size(), 8u);
  EXPECT_EQ(text.substr(text.size() - 8), ";\nexit; ");

  const ChildOutput run = RunText(Fill(text, c.values));
  EXPECT_EQ(run.status, 0) << run.out;
  const Rows rows = CommandRows(run.out);
  ASSERT_FALSE(rows.empty()) << run.out;
  for (const auto& row : rows) EXPECT_EQ(row.size(), c.fields) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    AllFiles, CommandFileTest,
    ::testing::Values(
        FileCase{"velmar_dbchk.sql", {}, 1}, FileCase{"velmar_ver.sql", {}, 1},
        FileCase{"velmar_uptime.sql", {}, 1}, FileCase{"velmar_sysstat.sql", {}, 2},
        FileCase{"velmar_sesscnt.sql", {}, 2}, FileCase{"velmar_sesscnt_active.sql", {}, 1},
        FileCase{"velmar_memstat.sql", {}, 4}, FileCase{"velmar_memstatsum.sql", {}, 1},
        FileCase{"velmar_sess.sql", {}, 7}, FileCase{"velmar_ts.sql", {}, 10},
        FileCase{"velmar_tssize.sql", {"4"}, 2}, FileCase{"velmar_tssizeusage.sql", {"4", "4"}, 1},
        FileCase{"velmar_tssizeusage.sql", {"7", "3"}, 1},
        FileCase{"velmar_memtssize.sql", {"0"}, 1}, FileCase{"velmar_memtsv4.sql", {}, 7},
        FileCase{"velmar_memtsstat.sql", {}, 2}, FileCase{"velmar_df.sql", {}, 9},
        FileCase{"velmar_locktime.sql", {}, 1}, FileCase{"velmar_lock.sql", {}, 5},
        FileCase{"velmar_param.sql", {}, 6}, FileCase{"velmar_rep.sql", {}, 7}),
    [](const auto& info) { return CaseName(info.param.file, info.param.values); });

// The monitor of memory tablespaces prints a column qualified with "a." or "b." into this
// template, but the template's FROM list names v$mem_tablespaces without alias and not
// v$database: neither form can run. Pinned here; with the aliases the statement runs.
TEST_F(IsqlTest, MemoryTablespaceTemplateNeedsItsTableAliases) {
  const std::string text = CommandFile("velmar_memts.sql");
  const std::string decode_column =
      "DECODE(a.MAXSIZE, 140737488322560, b.MEM_MAX_DB_SIZE, a.MAXSIZE)";
  for (const std::string& column : {std::string("a.autoextend_maxsize"), decode_column}) {
    const ChildOutput run = RunText(Fill(text, {column}));
    EXPECT_NE(run.status, 0) << column;
    EXPECT_TRUE(CommandRows(run.out).empty()) << column;
  }

  const std::string from = "FROM v$mem_tablespaces;";
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  std::string aliased = text;
  aliased.replace(at, from.size(), "FROM v$mem_tablespaces a, v$database b;");
  for (const auto& [column, first_max] :
       {std::pair{std::string("a.autoextend_maxsize"), std::string("140737488322560")},
        std::pair{decode_column, std::string("4294967296")}}) {
    const ChildOutput run = RunText(Fill(aliased, {column}));
    const Rows rows = CommandRows(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    for (const auto& row : rows) EXPECT_EQ(row.size(), 13u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][3], first_max) << column;
  }
}

// The shared tables refuse changes. After StandinOwnRows the same statement changes the test's
// copy, which the isql stand-in reads, while the shared row stays the seed; at the end the copy
// is gone and PGOPTIONS is as it was.
TEST_F(IsqlTest, OwnRowsAreTheOnlyRowsATestChanges) {
  const auto version = [this](const std::string& table) {
    const Rows rows =
        CommandRows(RunText("SELECT product_version || '|' || '^$' FROM " + table + ";\n").out);
    return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
  };
  const std::string update = "UPDATE v$version SET product_version = '9.9.9'";
  const std::string options = Env("PGOPTIONS");
  EXPECT_NE(StandinSql(update), 0);
  std::string schema;
  {
    StandinOwnRows rows;
    ASSERT_TRUE(rows.Create());
    schema = rows.schema();
    ASSERT_EQ(StandinSql(update), 0);
    EXPECT_EQ(version("v$version"), "9.9.9");
    EXPECT_EQ(version("public.v$version"), "7.1.0.1");
  }
  EXPECT_EQ(Env("PGOPTIONS"), options);
  EXPECT_EQ(version("v$version"), "7.1.0.1");
  EXPECT_EQ(version(schema + ".v$version"), "<0 rows>");
}

struct ValueCase {
  const char* file;
  std::vector<std::string> values;
  std::vector<std::string> first_row;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.file; }

class CommandValueTest : public IsqlTest, public ::testing::WithParamInterface<ValueCase> {};

// The first row carries the seed values through the compatibility functions.
TEST_P(CommandValueTest, FirstRowHoldsTheSeedValues) {
  const ValueCase& c = GetParam();
  const Rows rows = CommandRows(RunText(Fill(CommandFile(c.file), c.values)).out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], c.first_row);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, CommandValueTest,
    ::testing::Values(
        ValueCase{"velmar_dbchk.sql", {}, {"1"}}, ValueCase{"velmar_ver.sql", {}, {"7.1.0.1"}},
        ValueCase{"velmar_uptime.sql", {}, {"864000"}},
        ValueCase{"velmar_sesscnt_active.sql", {}, {"2"}},
        ValueCase{"velmar_memstatsum.sql", {}, {"750780416"}},
        ValueCase{"velmar_tssize.sql", {"4"}, {"25600", "25600"}},
        // disk: allocated pages against the summed maximum (current size where it is 0)
        ValueCase{"velmar_tssizeusage.sql", {"4", "4"}, {"50.00"}},
        ValueCase{"velmar_tssizeusage.sql", {"3", "2"}, {"75.00"}},
        // undo: the extents of the undo and temporary segments
        ValueCase{"velmar_tssizeusage.sql", {"7", "3"}, {"4.75"}},
        // memory: against MEM_MAX_DB_SIZE without a limit of its own, else against MAXSIZE
        ValueCase{"velmar_memtssize.sql", {"0"}, {"0.09"}},
        ValueCase{"velmar_memtssize.sql", {"1"}, {"2.34"}},
        ValueCase{"velmar_sess.sql",
                  {},
                  {"1", "order-service", "4321", "APPUSER", "0",
                   "UPDATE orders SET qty = qty + 1 WHERE order_id = 7", "SERVICE"}},
        ValueCase{"velmar_param.sql", {}, {"PORT_NO", "1024", "65535", "20300", "-", "-"}},
        ValueCase{"velmar_rep.sql",
                  {},
                  {"REP_SITE_B", "1", "192.168.10.1", "35001", "192.168.10.2", "35000", "42"}}),
    [](const auto& info) { return CaseName(info.param.file, info.param.values); });

TEST_F(IsqlTest, LockFileListsEveryLockOfOpenTransactions) {
  const Rows rows = CommandRows(RunText(CommandFile("velmar_lock.sql")).out);
  ASSERT_EQ(rows.size(), 4u);  // 1001 holds two locks; 1004 has ended
  EXPECT_EQ(rows[0][0], "1001");
  EXPECT_EQ(rows[0][1], "");  // waits for nobody: the NULL of the outer join
  EXPECT_EQ(rows[0][3], "12");
  EXPECT_EQ(rows[1][0], "1001");
  EXPECT_EQ(rows[2], (std::vector<std::string>{"1002", "1001", rows[2][2], "-",
                                               "UPDATE orders SET qty = 0 WHERE order_id = 7"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"1003", "", "0", "-", "REMOTE TX_ID 88001"}));
  const long first_update = std::atol(rows[0][2].c_str());
  EXPECT_GT(first_update, 0);
  EXPECT_EQ(std::atol(rows[2][2].c_str()) - first_update, 90);  // seeded 120 and 30 s ago
}

TEST_F(IsqlTest, DatabaseTimeIsTheUnixTime) {
  const Rows rows = CommandRows(RunText(CommandFile("velmar_locktime.sql")).out);
  ASSERT_EQ(rows.size(), 1u);
  const long db_time = std::atol(rows[0][0].c_str());
  EXPECT_LE(std::labs(db_time - static_cast<long>(std::time(nullptr))), 60);
}

TEST_F(IsqlTest, RecordsItsArgumentsAsGiven) {
  const std::string record = scratch_ / "isql.jsonl";
  setenv("VELMAR_ISQL_RECORD", record.c_str(), 1);
  const std::string password = "p w'\"; $(touch " + (scratch_ / "hit") + ") `id` \\";
  const std::string path = scratch_ / "query.sql";
  ASSERT_TRUE(scratch_.WriteFile("query.sql", "SELECT '1' || '|' || '^$';\nexit; "));
  const std::vector<std::string> args{
      "-s", Env("VELMAR_STANDIN_DSN"), "-u", Env("VELMAR_STANDIN_USER"), "-p", password, "-f",
      path};
  const int inherited = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 0);
  const ChildOutput run = RunIsql(args);
  close(inherited);
  unsetenv("VELMAR_ISQL_RECORD");
  EXPECT_NE(run.status, 0);  // that password does not log in
  EXPECT_TRUE(CommandRows(run.out).empty());
  EXPECT_FALSE(std::ifstream(scratch_ / "hit").good());

  Json::Value line;
  std::string errors;
  std::istringstream in(ReadFile(record));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &line, &errors)) << errors;
  ASSERT_EQ(line["argv"].size(), args.size());
  for (Json::ArrayIndex i = 0; i < args.size(); ++i) EXPECT_EQ(line["argv"][i].asString(), args[i]);
  EXPECT_EQ(line["stdin"].asString(), "/dev/null");
  EXPECT_EQ(line["input"].asString(), "SELECT '1' || '|' || '^$';\nexit; ");
  std::set<int> fds;
  for (const auto& fd : line["fds"]) fds.insert(fd.asInt());
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  EXPECT_EQ(fds.count(inherited), 1u);  // an inherited descriptor shows
}

TEST_F(IsqlTest, RefusesArgumentsBeyondTheFourPairs) {
  const std::string dsn = Env("VELMAR_STANDIN_DSN");
  const std::string user = Env("VELMAR_STANDIN_USER");
  const std::string pw = Env("VELMAR_STANDIN_PASSWORD");
  ASSERT_TRUE(scratch_.WriteFile("q.sql", "SELECT '1' || '|' || '^$';\n"));
  const std::string file = scratch_ / "q.sql";
  const std::vector<std::vector<std::string>> cases{
      {"-s", dsn, "-u", user, "-p", pw, "-f", file, "-silent"},
      {"-s", dsn, "-u", user, "-p", pw},
      {"-s", dsn, "-u", user, "-p", pw, "-f", file, "-f", file},
      {"-s", dsn, "-u", user, "-p", pw, "-f"},
  };
  for (const auto& args : cases) {
    const ChildOutput run = RunIsql(args);
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(RunIsql({"-f", file, "-p", pw, "-u", user, "-s", dsn}).status, 0);  // any order
}

TEST_F(IsqlTest, WrongPasswordOrServerGivesNoRows) {
  const std::string text = "SELECT '1' || '|' || '^$';\nexit; ";
  const ChildOutput wrong_password = RunText(text, Env("VELMAR_STANDIN_PASSWORD") + "x");
  EXPECT_EQ(wrong_password.status, 1);
  EXPECT_TRUE(CommandRows(wrong_password.out).empty());

  ASSERT_TRUE(scratch_.WriteFile("q.sql", text));
  const ChildOutput unknown =
      RunIsql({"-s", "no-such-server", "-u", Env("VELMAR_STANDIN_USER"), "-p",
               Env("VELMAR_STANDIN_PASSWORD"), "-f", scratch_ / "q.sql"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(CommandRows(unknown.out).empty());

  EXPECT_EQ(RunIsql({"-s", "127.0.0.1", "-u", Env("VELMAR_STANDIN_USER"), "-p",
                     Env("VELMAR_STANDIN_PASSWORD"), "-f", scratch_ / "missing.sql"})
                .status,
            1);
}

TEST_F(IsqlTest, StopsAtTheExitStatement) {
  const ChildOutput run = RunText(
      "SELECT 'one' || '|' || '^$';\nSELECT 'two' || '|' || '^$';\nexit; \nSELECT 'three' || "
      "'|' || '^$';\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(CommandRows(run.out), (Rows{{"one"}, {"two"}}));
}

// A banner and headers come before the rows; the reader must skip them. The user-query
// reader finds its result after the echo of the text it wrote (kept as written) and the ruler.
TEST_F(IsqlTest, PrintsBannerEchoHeaderAndRulerAroundTheRows) {
  const ChildOutput run = RunText(" select 1 from dual;");
  std::istringstream in(run.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[3], "SQL>  select 1 from dual;");
  EXPECT_EQ(lines[4], "?column?");
  EXPECT_NE(lines[5].find("-----"), std::string::npos);
  EXPECT_EQ(lines[6], "1");
  EXPECT_EQ(lines[7], "1 row selected.");
}

// A value holding a line break arrives on two lines: the row continues on the next one.
TEST_F(IsqlTest, ValueWithLineBreakContinuesTheRow) {
  const ChildOutput run =
      RunText("SELECT 'a' || '|' || '^' || chr(10) || 'b' || '|' || '^' || 'c' || '|' || '^$';");
  EXPECT_NE(run.out.find("\na|^\nb|^c|^$\n"), std::string::npos) << run.out;
  EXPECT_EQ(CommandRows(run.out), (Rows{{"a", "b", "c"}}));
}

// Texts pass as bytes of the database's character set (EUC-KR); SUBSTRB counts those bytes
// and leaves out a character that would be cut.
TEST_F(IsqlTest, EucKrBytesPassUnchanged) {
  const std::string ga = "\xb0\xa1", gak = "\xb0\xa2";  // two Hangul syllables
  const ChildOutput run =
      RunText("SELECT '" + ga + gak + "' || '|' || '^' || substrb('" + ga + gak +
              "', 1, 3) || '|' || '^' || substrb('a" + ga + "', 2, 2) || '|' || '^$';");
  EXPECT_EQ(CommandRows(run.out), (Rows{{ga + gak, ga, ga}}));
}

TEST(StandinFixture, EnvFileNamesEverySetting) {
  if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
  for (const char* name :
       {"ODBCINI", "ODBCSYSINI", "VELMAR_STANDIN_DSN", "VELMAR_STANDIN_USER",
        "VELMAR_STANDIN_PASSWORD", "VELMAR_STANDIN_PGHOST", "VELMAR_STANDIN_PGPORT",
        "VELMAR_STANDIN_DB", "VELMAR_STANDIN_ISQL_DIR", "VELMAR_STANDIN_PSQL"}) {
    EXPECT_NE(Env(name), "") << name;
  }
  EXPECT_GE(Env("VELMAR_STANDIN_PASSWORD").size(), 16u);
  EXPECT_TRUE(std::ifstream(Env("ODBCINI")).good());
  EXPECT_TRUE(std::ifstream(Env("ODBCSYSINI") + "/odbcinst.ini").good());
}

TEST(StandinFixture, StandinSqlReportsTheStatementsResult) {
  if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
  EXPECT_EQ(StandinSql("SELECT count(*) FROM v$sysstat"), 0);
  EXPECT_NE(StandinSql("SELECT * FROM v$no_such_view"), 0);
}

TEST(StandinFixture, IsqlDirectoryGoesFirstOnPath) {
  if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
  const std::string saved = Env("PATH");
  ASSERT_TRUE(StandinIsqlFirstOnPath());
  EXPECT_EQ(Env("PATH").rfind(Env("VELMAR_STANDIN_ISQL_DIR") + ":", 0), 0u);
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
