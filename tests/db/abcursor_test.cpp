// The cursor against the stand-in database through the real driver manager and driver. Tables
// are temporary: each connection sees only its own.
#include "abcursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "ablob.h"
#include "db/dbtest.h"

namespace {

// 2^40 is 1099511627776, above every 32-bit range, so a slot that kept only 32 bits would read it
// wrongly.
constexpr long long kTwoTo40 = 1LL << 40;

// Each test gets its own connection in db_, opened in SetUp, and reads the log and the error sink
// kept by DbTest.
class Cursor : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // When the base setup skipped the test or failed fatally, no database is there to open, so the
    // test stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    // OpenDb gives 1 on success; on failure the log so far is printed with the assertion.
    ASSERT_EQ(OpenDb(db_), 1) << Log();
  }

  // Runs a statement that returns no rows.
  void Run(const std::string& sql) {
    CABCursor cursor(&db_);
    ASSERT_TRUE(cursor.SetQuery(sql.c_str()));
    // Exec gives 1 on success; a failure prints the statement and the log.
    ASSERT_EQ(cursor.Exec(), 1) << sql << "\n" << Log();
  }

  // Fetches column 1 of every row of the statement into one bound buffer.
  template <typename T>
  std::vector<T> Column(const std::string& sql) {
    CABCursor cursor(&db_);
    std::vector<T> values;
    // The buffer starts at zero and is bound once for all rows. Each Fetch writes into it and the
    // loop copies it out, so the vector shows exactly what each fetch left in the slot.
    T value{};
    // Each step runs only if the one before succeeded. ADD_FAILURE is used, not ASSERT, because
    // fatal gtest assertions only work in functions that return void.
    if (!cursor.SetQuery(sql.c_str()) || cursor.Bind(1, &value) != 1 || cursor.Exec() != 1) {
      ADD_FAILURE() << sql << "\n" << Log();
      return values;
    }
    while (cursor.Fetch() == 1) values.push_back(value);
    cursor.CloseCursor();
    return values;
  }

  // "SELECT v FROM (VALUES ...) ORDER BY k" over the given literals of one type.
  static std::string Rows(const std::string& type, const std::vector<std::string>& literals) {
    // For example, Rows("integer", {"1", "NULL"}) gives "SELECT v FROM (VALUES (0, CAST(1 AS
    // integer)), (1, CAST(NULL AS integer))) AS t(k, v) ORDER BY k". The index k fixes the row
    // order, and CAST gives a bare NULL its type.
    std::string sql = "SELECT v FROM (VALUES ";
    for (size_t i = 0; i < literals.size(); ++i) {
      sql += (i > 0 ? ", (" : "(") + std::to_string(i) + ", CAST(" + literals[i] + " AS " + type +
             "))";
    }
    return sql + ") AS t(k, v) ORDER BY k";
  }

  CABMgr db_;
};

// Each value is followed by a NULL so that a value left over from the row before shows up.
TEST_F(Cursor, EveryColumnSlotReadsItsValuesAndNullAsZero) {
  EXPECT_EQ(Column<int>(Rows("integer", {"-2147483648", "NULL", "2147483647", "-1", "NULL"})),
            (std::vector<int>{std::numeric_limits<int>::min(), 0, 2147483647, -1, 0}));
  // 4294967295 does not fit a signed 32-bit integer, so it comes from a bigint column.
  EXPECT_EQ(Column<unsigned>(Rows("bigint", {"4294967295", "NULL", "7"})),
            (std::vector<unsigned>{4294967295u, 0, 7}));
  EXPECT_EQ(Column<long>(Rows("bigint", {"-1099511627776", "NULL", "1099511627776"})),
            (std::vector<long>{-kTwoTo40, 0, kTwoTo40}));
  // The largest 64-bit unsigned value is beyond bigint, so it comes from a numeric column.
  EXPECT_EQ(
      Column<unsigned long>(Rows("numeric", {"18446744073709551615", "NULL", "1099511627776"})),
      (std::vector<unsigned long>{18446744073709551615ul, 0, 1ul << 40}));
  // 2^40 is exactly representable as a float, so an exact comparison is fair here.
  EXPECT_EQ(Column<float>(Rows("real", {"-1.5", "NULL", "1099511627776"})),
            (std::vector<float>{-1.5f, 0.0f, 1099511627776.0f}));
  EXPECT_EQ(Column<double>(Rows("double precision", {"-0.25", "NULL", "1099511627776"})),
            (std::vector<double>{-0.25, 0.0, 1099511627776.0}));
  EXPECT_EQ(Column<long long>(Rows("bigint", {"-9223372036854775808", "NULL", "1099511627776"})),
            (std::vector<long long>{std::numeric_limits<long long>::min(), 0, kTwoTo40}));
  EXPECT_EQ(Column<unsigned long long>(
                Rows("numeric", {"18446744073709551615", "NULL", "1099511627776"})),
            (std::vector<unsigned long long>{18446744073709551615ull, 0, 1ull << 40}));
  // Reading the extreme values and the NULLs raises no error event.
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(Cursor, AShortTextAfterALongOneLeavesNoRemainsAndNullReadsEmpty) {
  Run("CREATE TEMP TABLE texts (k int, v varchar(100))");
  Run("INSERT INTO texts VALUES (1, 'a rather long text value'), (2, 'ab'), (3, NULL), "
      "(4, 'xyz')");
  CABCursor cursor(&db_);
  ASSERT_TRUE(cursor.SetQuery("SELECT v FROM texts ORDER BY k"));
  char text[32];
  // The buffer is filled with 'Z', so any byte the cursor did not write would show as 'Z' and not
  // as zero.
  memset(text, 'Z', sizeof(text));
  ASSERT_EQ(cursor.Bind(1, text, sizeof(text)), 1);
  ASSERT_EQ(cursor.Exec(), 1);
  const char zeros[sizeof(text)] = {};
  // The third row is NULL, so it must read as an empty string.
  for (const std::string expected : {"a rather long text value", "ab", "", "xyz"}) {
    ASSERT_EQ(cursor.Fetch(), 1);
    EXPECT_EQ(std::string(text), expected);
    // Everything after the text is zero, not left from the longer row.
    EXPECT_EQ(memcmp(text + expected.size(), zeros, sizeof(text) - expected.size()), 0);
  }
  // After the last row Fetch gives 0, and the empty log shows that no warning was written.
  EXPECT_EQ(cursor.Fetch(), 0);
  EXPECT_EQ(Log(), "");
}

TEST_F(Cursor, ATruncatedTextCountsItsRowAndTheRowsAfterItStillCome) {
  CABCursor cursor(&db_);
  ASSERT_TRUE(cursor.SetQuery(
      "SELECT v FROM (VALUES (1, 'short'), (2, 'far too long for the buffer'), (3, 'end')) "
      "AS t(k, v) ORDER BY k"));
  // Eight bytes hold seven characters plus the terminator, so the long value comes back as "far
  // too".
  char text[8];
  ASSERT_EQ(cursor.Bind(1, text, sizeof(text)), 1);
  ASSERT_EQ(cursor.Exec(), 1);
  std::vector<std::string> rows;
  while (cursor.Fetch() == 1) rows.push_back(text);
  EXPECT_EQ(rows, (std::vector<std::string>{"short", "far too", "end"}));
  // The cut is logged as a warning naming the statement, yet no error event reaches the sink.
  EXPECT_NE(Log().find("WARN: Fetch SQL SELECT v FROM"), std::string::npos) << Log();
  EXPECT_TRUE(sink_.Events().empty());
}

// One case per literal Bind overload: the lambda chooses the overload through its argument type,
// and text is the value cast to text as the database renders it.
struct LiteralCase {
  const char* name;
  std::function<int(CABCursor&)> bind;
  const char* text;  // what the database makes of the literal, as text
};

TEST_F(Cursor, EveryLiteralSlotSubstitutesItsPlaceholder) {
  // The text case "it's" checks that the quote inside it survives the substitution.
  const std::vector<LiteralCase> cases = {
      {"int", [](CABCursor& c) { return c.Bind(":v", -7); }, "-7"},
      {"unsigned", [](CABCursor& c) { return c.Bind(":v", 4294967295u); }, "4294967295"},
      {"long", [](CABCursor& c) { return c.Bind(":v", -kTwoTo40); }, "-1099511627776"},
      {"unsigned long", [](CABCursor& c) { return c.Bind(":v", 18446744073709551615ul); },
       "18446744073709551615"},
      {"float", [](CABCursor& c) { return c.Bind(":v", -1.25f); }, "-1.25"},
      {"double", [](CABCursor& c) { return c.Bind(":v", 0.5); }, "0.5"},
      {"int64", [](CABCursor& c) { return c.Bind(":v", static_cast<long long>(kTwoTo40)); },
       "1099511627776"},
      {"uint64", [](CABCursor& c) { return c.Bind(":v", 18446744073709551615ull); },
       "18446744073709551615"},
      {"text", [](CABCursor& c) { return c.Bind(":v", "it's"); }, "it's"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.name);
    CABCursor cursor(&db_);
    // ":v" is a prefix of ":vx". The row appears only if ":vx" stays unbound, so binding "x" to it
    // must remove the row.
    ASSERT_TRUE(cursor.SetQuery("SELECT CAST(:v AS text) WHERE :vx IS NULL"));
    EXPECT_EQ(c.bind(cursor), 1);
    EXPECT_EQ(cursor.Bind(":vx", "x"), 1);
    char text[64] = {};
    ASSERT_EQ(cursor.Bind(1, text, sizeof(text)), 1);
    ASSERT_EQ(cursor.Exec(), 1) << Log();
    // ":v" inside ":vx" stays, so the row is there only when ":vx" got its own value...
    EXPECT_EQ(cursor.Fetch(), 0);
    cursor.CloseCursor();
    // ...and the kept text starts afresh after Exec: bind again without ":vx".
    ASSERT_TRUE(cursor.SetQuery("SELECT CAST(:v AS text)"));
    EXPECT_EQ(c.bind(cursor), 1);
    ASSERT_EQ(cursor.Bind(1, text, sizeof(text)), 1);
    ASSERT_EQ(cursor.Exec(), 1) << Log();
    ASSERT_EQ(cursor.Fetch(), 1);
    // The value came back through the statement text, not through a bound parameter, so it shows
    // how each overload printed the literal.
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(Cursor, APlaceholderWithoutColonOrATooLongTextIsReported) {
  CABCursor cursor(&db_);
  ASSERT_TRUE(cursor.SetQuery("SELECT v, :t"));
  // A name without a colon is reported and gives 0. The existing comment below records that the
  // substitution still took place.
  EXPECT_EQ(cursor.Bind("v", 1), 0);
  // 4094 characters is too long to substitute, so this Bind gives 0 and the statement keeps ":t".
  EXPECT_EQ(cursor.Bind(":t", std::string(4094, 'q').c_str()), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("ERR: Bind Name - int v SQL SELECT v, :t\n"), std::string::npos) << log;
  // An error line has the form "ERR: Bind Name - <type> <name> SQL <statement>".
  EXPECT_NE(log.find("ERR: Bind Name - char[] :t SQL SELECT v, :t\n"), std::string::npos) << log;
  // The substitution of the colon-less name happened all the same; the long text did not.
  char text[16] = {};
  // The return values are not checked. Column 1 reading "1" shows that "v" was replaced by the int
  // literal.
  cursor.Bind(":t", "x");
  cursor.Bind(1, text, sizeof(text));
  ASSERT_EQ(cursor.Exec(), 1) << Log();
  ASSERT_EQ(cursor.Fetch(), 1);
  EXPECT_STREQ(text, "1");
}

TEST_F(Cursor, AMissingViewFailsExecWithTheErrorTexts) {
  const std::string sql = "SELECT name FROM " + Unique("v$velmar_missing");
  CABCursor cursor(&db_);
  // The tag is set before the failing Exec.
  cursor.SetTag("v$missing read");
  ASSERT_TRUE(cursor.SetQuery(sql.c_str()));
  char name[16];
  ASSERT_EQ(cursor.Bind(1, name, sizeof(name)), 1);
  // Exec gives 0 when the view does not exist.
  EXPECT_EQ(cursor.Exec(), 0);
  // The collectors' loop must end even after a failed Exec.
  EXPECT_EQ(cursor.Fetch(), 0);
  cursor.CloseCursor();
  cursor.Finish();

  // "[<statement>] ", "<driver message> (errno <n>)" (the message may span lines),
  // "ERR: Exec SQL <statement>" and the empty parameter line.
  const std::string log = Log();
  // The statement is logged on its own line in brackets, after the log's time prefix.
  const std::string statement_line = "] [" + sql + "] \n";
  const size_t at = log.find(statement_line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rest = log.substr(at + statement_line.size());
  std::smatch match;
  // The pattern skips the next time prefix, then lazily takes the driver message, which may
  // include newlines, up to " (errno N)".
  ASSERT_TRUE(
      std::regex_search(rest, match, std::regex(R"(^[^\]]*\] ([\s\S]+?) \(errno (-?\d+)\)\n)")))
      << log;
  // A failed Exec must carry a nonzero native error number.
  EXPECT_NE(match[2], "0");
  const std::string tail = match.suffix();
  // The view name contains '$', which is a regex anchor, so it is escaped before being built into
  // the pattern. The tail must be exactly the error line and one empty parameter line.
  EXPECT_TRUE(std::regex_match(
      tail,
      std::regex(R"(\[[^\]]*\] ERR: Exec SQL )" +
                 std::regex_replace(sql, std::regex(R"(\$)"), R"(\$)") + R"(\n\[[^\]]*\] \n)")))
      << tail;
  const auto events = sink_.Events();
  // The single event repeats what was logged: its detail is the statement, and its text is the
  // message with its errno.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kAbnormalDbQuery);
  EXPECT_EQ(events[0].detail, sql);
  EXPECT_EQ(events[0].text, std::string(match[1]) + " (errno " + std::string(match[2]) + ")");
}

TEST_F(Cursor, QueryAndCloseCursorForgetTheColumnBinds) {
  CABCursor cursor(&db_);
  int value = -1;
  ASSERT_TRUE(cursor.SetQuery("SELECT 5"));
  ASSERT_EQ(cursor.Bind(1, &value), 1);
  // A new SetQuery drops the bind made for "SELECT 5", so fetching 6 leaves value at -1.
  ASSERT_TRUE(cursor.SetQuery("SELECT 6"));
  ASSERT_EQ(cursor.Exec(), 1);
  ASSERT_EQ(cursor.Fetch(), 1);
  EXPECT_EQ(value, -1);
  cursor.CloseCursor();

  ASSERT_TRUE(cursor.SetQuery("SELECT 7"));
  ASSERT_EQ(cursor.Bind(1, &value), 1);
  // CloseCursor also drops the bind, yet Exec still runs the statement it kept.
  cursor.CloseCursor();
  ASSERT_EQ(cursor.Exec(), 1);
  ASSERT_EQ(cursor.Fetch(), 1);
  EXPECT_EQ(value, -1);
}

TEST_F(Cursor, QueryModesAndTheirFailures) {
  CABCursor cursor(&db_);
  // Mode 1 executes at once; the columns are bound afterwards.
  ASSERT_EQ(cursor.Query("SELECT 42", 1), 0);
  int value = 0;
  ASSERT_EQ(cursor.Bind(1, &value), 1);
  ASSERT_EQ(cursor.Fetch(), 1);
  EXPECT_EQ(value, 42);
  cursor.CloseCursor();
  EXPECT_EQ(Log(), "");

  testing::internal::CaptureStderr();
  // Mode 3 is unknown: Query gives -1 and writes its message to stderr and to the log.
  EXPECT_EQ(cursor.Query("SELECT 1", 3), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unknown query type: SELECT 1\nERR: Query SELECT 1\n"), std::string::npos);
  EXPECT_NE(Log().find("] ERR: Query SELECT 1\n"), std::string::npos);

  // A statement that touches no row succeeds and writes nothing.
  Run("CREATE TEMP TABLE empty_one (k int)");
  CABCursor del(&db_);
  // The log is snapshotted so the check below can prove the DELETE added nothing.
  const std::string before = Log();
  ASSERT_TRUE(del.SetQuery("DELETE FROM empty_one WHERE k = 1"));
  EXPECT_EQ(del.Exec(), 1);
  EXPECT_EQ(Log(), before);
}

TEST_F(Cursor, OpenTwiceKeepsTheFirstStatement) {
  CABCursor cursor(&db_);
  testing::internal::CaptureStderr();
  // The cursor was built with &db_ and is already open, so a second Open gives 0, prints a notice
  // and keeps the first statement.
  EXPECT_EQ(cursor.Open(&db_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CABCursor::Open already open...\n");
  int value = 0;
  EXPECT_EQ(cursor.SelectInt("SELECT 3", &value), 1);
  EXPECT_EQ(value, 3);
}

TEST_F(Cursor, ATextLongerThanTheStatementBufferIsCut) {
  // The statement buffer holds 16 bytes, which is 15 characters plus the terminator. "SELECT " (7)
  // plus "12345678" (8) fills it, and the cut statement still runs.
  CABCursor cursor(&db_, 16);
  ASSERT_TRUE(cursor.SetQuery("SELECT 12345678901234567890"));
  EXPECT_STREQ(cursor.GetStatement(), "SELECT 12345678");
  long long value = 0;
  ASSERT_EQ(cursor.Bind(1, &value), 1);
  ASSERT_EQ(cursor.Exec(), 1);
  ASSERT_EQ(cursor.Fetch(), 1);
  EXPECT_EQ(value, 12345678);
}

TEST_F(Cursor, OneColumnSelects) {
  CABCursor cursor(&db_);
  int i = 0;
  unsigned u = 0;
  long l = 0;
  unsigned long ul = 0;
  long long ll = 0;
  char text[8];
  EXPECT_EQ(cursor.SelectInt("SELECT -3", &i), 1);
  // 4000000000 is above INT_MAX but fits in unsigned.
  EXPECT_EQ(cursor.SelectUInt("SELECT 4000000000", &u), 1);
  EXPECT_EQ(cursor.SelectLong("SELECT -1099511627776", &l), 1);
  EXPECT_EQ(cursor.SelectULong("SELECT 1099511627776", &ul), 1);
  EXPECT_EQ(cursor.SelectInt64("SELECT 1099511627776", &ll), 1);
  EXPECT_EQ(cursor.SelectText("SELECT 'abc'", text, sizeof(text)), 1);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(l, -kTwoTo40);
  EXPECT_EQ(ul, 1ul << 40);
  EXPECT_EQ(ll, kTwoTo40);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(Log(), "");

  // i is preset to 9, so the zero below shows that a query with no row clears the output.
  i = 9;
  EXPECT_EQ(cursor.SelectInt("SELECT 1 WHERE false", &i), 0);
  EXPECT_EQ(i, 0);
  // Finding no row counts as an Exec error and is logged as one.
  EXPECT_NE(Log().find("] ERR: Exec SQL SELECT 1 WHERE false\n"), std::string::npos);
}

TEST_F(Cursor, SequenceExpressionsUseTheTag) {
  CABCursor cursor(&db_);
  cursor.SetTag("orders write");
  EXPECT_STREQ(cursor.NextvalExpr(), "100*ORDERS_pk.nextval+0");
  // The stand-in has no such sequence: the select fails and gives 0.
  EXPECT_EQ(cursor.CurrvalSelect(), 0);
  // The failing statement shows that CurrvalSelect builds the currval form of the same expression
  // and selects it FROM dual.
  EXPECT_NE(Log().find("ERR: Exec SQL SELECT 100*ORDERS_pk.currval+0 FROM dual"),
            std::string::npos);
}

TEST_F(Cursor, ArrayExecutionInsertsEveryParameterSet) {
  Run("CREATE TEMP TABLE arr (a bigint, b varchar(8))");
  CABCursor cursor(&db_);
  ASSERT_TRUE(cursor.SetQuery("INSERT INTO arr VALUES (:a, :b)"));
  long long a[3] = {-1, 0, kTwoTo40};
  char b[3][8] = {"one", "two", "three"};
  // BindArrayP infers the element count from the array, three here, and binds it to placeholder
  // :a.
  ASSERT_EQ(cursor.BindArrayP(1, a), 1);
  // The texts sit in rows of 8 bytes. "three" plus its terminator takes 6 bytes, so each row keeps
  // a whole value.
  ASSERT_EQ(cursor.BindArrayP(2, &b[0][0], 8), 1);
  // ExecArray(3) runs the INSERT once for each of the three parameter sets.
  ASSERT_EQ(cursor.ExecArray(3), 1) << Log();

  EXPECT_EQ(Column<long long>("SELECT a FROM arr ORDER BY a"),
            (std::vector<long long>{-1, 0, kTwoTo40}));
  CABCursor select(&db_);
  ASSERT_TRUE(select.SetQuery("SELECT a FROM arr WHERE b = :b ORDER BY a"));
  // A literal substitution and an array-style column bind can be used together in one statement.
  select.Bind(":b", "three");
  long long value = 0;
  ASSERT_EQ(select.BindArray(1, &value), 1);
  ASSERT_EQ(select.Exec(), 1);
  ASSERT_EQ(select.Fetch(), 1);
  EXPECT_EQ(value, kTwoTo40);
  select.CloseCursor();
  // A SELECT run as an array reports the rows each fetch gave.
  ASSERT_TRUE(select.SetQuery("SELECT a FROM arr ORDER BY a"));
  ASSERT_EQ(select.BindArray(1, &value), 1);
  ASSERT_EQ(select.ExecArray(2), 1);
  EXPECT_EQ(select.FetchArray(), 1);
  EXPECT_EQ(value, -1);
}

TEST_F(Cursor, AutocommitFollowsTheConnectionDefault) {
  // The default is switched off only while manual is built and restored at once. Manual still
  // behaves without autocommit after OpenDb, which shows the setting is taken at construction, and
  // db_ keeps its own.
  CVDBBase::SetDefaultAutoCommit(0);
  CABMgr manual;
  CVDBBase::SetDefaultAutoCommit(1);
  ASSERT_EQ(OpenDb(manual), 1);
  const std::string table = Unique("velmar_autocommit");
  {
    CABCursor cursor(&manual);
    ASSERT_TRUE(cursor.SetQuery(("CREATE TEMP TABLE " + table + " (k int)").c_str()));
    ASSERT_EQ(cursor.Exec(), 1);
    // Commit and Rollback give 0 on success. The table is committed so that the rollback below
    // undoes only the INSERT.
    ASSERT_EQ(manual.Commit(), 0);
    ASSERT_TRUE(cursor.SetQuery(("INSERT INTO " + table + " VALUES (1)").c_str()));
    ASSERT_EQ(cursor.Exec(), 1);
    ASSERT_EQ(manual.Rollback(), 0);
    int count = -1;
    EXPECT_EQ(cursor.SelectInt(("SELECT count(*) FROM " + table).c_str(), &count), 1);
    // The rolled-back INSERT leaves the table with no rows.
    EXPECT_EQ(count, 0);
    manual.Rollback();
  }
  EXPECT_EQ(db_.GetAutoCommit(), 1);
}

TEST_F(Cursor, TheWriteJournalCopiesADropWhenSwitchedOn) {
  const std::string table = Unique("velmar_journal");
  Run("CREATE TEMP TABLE " + table + " (k int)");
  // With the journal on, the DROP is also copied into a journal INSERT.
  g_bWriteJournal = true;
  Run("DROP TABLE " + table);
  // With g_bNoJournal set as well, the second DROP is not journaled, so exactly one journal line
  // is expected.
  g_bNoJournal = true;
  Run("DROP TABLE IF EXISTS " + table);
  // Both flags are globals, so they are reset before any assertion can stop the test and leave
  // them set for later tests.
  g_bWriteJournal = false;
  g_bNoJournal = false;
  // The stand-in has no journal table: the INSERT fails and shows its text once.
  const std::string log = Log();
  std::string upper = table;
  // The journaled statement carries the table name in upper case, as the pattern below expects.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::regex insert(
      R"(ERR: Exec SQL INSERT INTO REPREAL \(myid,dt,momid,mymul,mysql\) VALUES )"
      R"(\(100\*REPREAL_pk\.nextval\+0,\d+,0,0,'DROP TABLE )" +
      upper + R"('\)\n)");
  EXPECT_TRUE(std::regex_search(log, insert)) << log;
  size_t journal_lines = 0;
  for (size_t at = log.find("ERR: Exec SQL INSERT INTO REPREAL"); at != std::string::npos;
       at = log.find("ERR: Exec SQL INSERT INTO REPREAL", at + 1)) {
    ++journal_lines;
  }
  EXPECT_EQ(journal_lines, 1u);
}

TEST_F(Cursor, TheLobHandleFailsQuietlyWithoutTheVendorCalls) {
  CABCursor cursor(&db_);
  ASSERT_TRUE(cursor.SetQuery("SELECT 1"));
  CABLob lob;
  // No LOB locator type in this driver manager.
  EXPECT_EQ(cursor.Bind(1, &lob), 0);
  EXPECT_NE(Log().find("ERR: Bind Var - CABLob Index SQL SELECT 1\n"), std::string::npos);
  ASSERT_EQ(lob.Attach(&cursor), 1);
  // With no locator, every LOB call below gives 0, and none of them adds an event to the sink.
  EXPECT_EQ(lob.Open(), 0u);
  lob.Prepare(10);
  char buffer[16];
  EXPECT_EQ(lob.Read(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(lob.Write(buffer, sizeof(buffer)), 0u);
  lob.Free();
  EXPECT_EQ(lob.GetPosition(), 0u);
  EXPECT_TRUE(sink_.Events().empty());
}

}  // namespace

namespace {

// Threads with connections of their own share only the log file and the error sink: every
// line arrives whole and every error once.
TEST_F(DbTest, ThreadsWithTheirOwnConnectionsShareTheLogWhole) {
  // Each thread opens its own CABMgr. A thread that fails returns at once, and the opened count
  // checks this after the join, since assertions are not made inside the threads.
  constexpr int kThreads = 3;
  constexpr int kRounds = 5;
  const std::string missing = Unique("v$velmar_absent");
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      CABMgr db;
      if (OpenDb(db) != 1) return;
      ++opened;
      // Each round writes one failed Exec and runs one successful SelectInt, so the log gets both
      // error lines and normal traffic.
      for (int round = 0; round < kRounds; ++round) {
        CABCursor cursor(&db);
        cursor.SetQuery(("SELECT 1 FROM " + missing).c_str());
        cursor.Exec();
        int value = 0;
        cursor.SelectInt("SELECT 1", &value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(opened, kThreads);

  // One event per failed Exec: 3 threads times 5 rounds gives 15.
  EXPECT_EQ(sink_.Events().size(), static_cast<size_t>(kThreads * kRounds));
  // A whole line starts with a ctime-style stamp such as "[Mon Jan  5 12:00:00 2024] ", where the
  // day is padded with a space. A line mixed from two writers breaks this pattern.
  const std::regex whole(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] .*)");
  size_t exec_errors = 0;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    // A driver message may continue on a line of its own; it never starts with '['.
    if (line.empty() || line[0] != '[') continue;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    if (line.find("] ERR: Exec SQL SELECT 1 FROM " + missing) != std::string::npos) ++exec_errors;
  }
  // Every failed Exec must appear exactly once as its own ERR line: 15 in all.
  EXPECT_EQ(exec_errors, static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
