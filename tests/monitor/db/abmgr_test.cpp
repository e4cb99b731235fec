// Connection and cursor behaviour that needs no database: the connection string, a closed
// connection, and the checks that come before any driver call.
#include "abmgr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "abcursor.h"
#include "ablob.h"
#include "dberror.h"
#include "monitor/cwd_scratch.h"

namespace {

// One parameter set holds the credentials passed in, the full connection string expected from
// them, and the string expected when the password is masked.
struct ConnCase {
  const char* user;
  const char* password;
  const char* expected;
  const char* masked;
};

class ConnStringTest : public ::testing::TestWithParam<ConnCase> {};

// Per the cases, a value that contains ';' or '{' is wrapped in braces with each '}' doubled, so
// "a;b{c}d" becomes "{a;b{c}}d". Plain values, an empty password and "x=y" go in bare. In every
// case here the masked form prints four asterisks for the password, whatever its length, even when
// it is empty.
TEST_P(ConnStringTest, BracesOnlyValuesThatNeedThem) {
  const ConnCase& c = GetParam();
  EXPECT_EQ(FormatConnString("host1", c.user, c.password, "KO16KSC5601", 20300, false), c.expected);
  EXPECT_EQ(FormatConnString("host1", c.user, c.password, "KO16KSC5601", 20300, true), c.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnStringTest,
    ::testing::Values(
        ConnCase{"sys", "manager",
                 "DSN=host1;UID=sys;PWD=manager;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300",
                 "DSN=host1;UID=sys;PWD=****;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300"},
        ConnCase{"sys", "", "DSN=host1;UID=sys;PWD=;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300",
                 "DSN=host1;UID=sys;PWD=****;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300"},
        ConnCase{"sys", "a;b{c}d $(x) 'q\"",
                 "DSN=host1;UID=sys;PWD={a;b{c}}d $(x) 'q\"};CONNTYPE=1;NLS_USE=KO16KSC5601;"
                 "PORT_NO=20300",
                 "DSN=host1;UID=sys;PWD=****;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300"},
        ConnCase{"we;ird", "x=y",
                 "DSN=host1;UID={we;ird};PWD=x=y;CONNTYPE=1;NLS_USE=KO16KSC5601;PORT_NO=20300",
                 "DSN=host1;UID={we;ird};PWD=****;CONNTYPE=1;NLS_USE=KO16KSC5601;"
                 "PORT_NO=20300"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The connection is never opened. Closing it twice must be harmless, and Commit reports failure as
// nonzero. Every cursor call returns its failure value, leaves the bound int at 5, and creates no
// database log file in the current directory, which CwdScratch has made the scratch directory.
TEST(ABMgr, AClosedConnectionRunsNothingAndWritesNothing) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  CABMgr db;
  EXPECT_FALSE(db.IsOpen());
  db.Close();
  db.Close();
  EXPECT_NE(db.Commit(), 0);

  CABCursor cursor(&db, 4096);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_EQ(cursor.Open(&db), 0);
  EXPECT_FALSE(cursor.SetQuery("SELECT 1"));
  int value = 5;
  EXPECT_EQ(cursor.Bind(1, &value), 0);
  EXPECT_EQ(cursor.Bind(":v", 1), 0);
  EXPECT_EQ(cursor.Exec(), -1);
  EXPECT_EQ(cursor.ExecArray(2), -1);
  EXPECT_EQ(cursor.Fetch(), 0);
  EXPECT_EQ(cursor.SelectInt("SELECT 1", &value), 0);
  EXPECT_EQ(cursor.ResetBinds(), 0);
  EXPECT_STREQ(cursor.NextvalExpr(), "");
  EXPECT_EQ(cursor.CurrvalSelect(), 0);
  // A cursor that never opened still reports success from Close with 1.
  EXPECT_EQ(cursor.Close(), 1);
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(std::filesystem::exists(kDbLogFile));
}

// Column numbers 0 and 129 are each refused with 0 and their own stderr message, so the accepted
// range is 1 to 128 inclusive.
TEST(ABCursor, RefusesColumnNumbersOutsideOneTo128BeforeAnythingElse) {
  CABCursor cursor;
  int value = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor.Bind(0, &value), 0);
  EXPECT_EQ(cursor.Bind(129, &value), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CABCursor::Bind() nIndex MUST be greater than 0\n"), std::string::npos);
  EXPECT_NE(err.find("CABCursor::Bind() nIndex MUST be at most 128\n"), std::string::npos);
}

// Only the text before the first space is kept, upper-cased and cut to 63 characters, so the long
// tag keeps exactly its first 63. An empty tag stays empty.
TEST(ABCursor, KeepsTheFirstWordOfTheTagUpperCased) {
  CABCursor cursor;
  cursor.SetTag("v$sysstat read");
  EXPECT_STREQ(cursor.GetTag(), "V$SYSSTAT");
  cursor.SetTag("a_tag_longer_than_sixty_three_characters_is_cut_to_fit_its_field_x");
  EXPECT_STREQ(cursor.GetTag(), "A_TAG_LONGER_THAN_SIXTY_THREE_CHARACTERS_IS_CUT_TO_FIT_ITS_FIEL");
  cursor.SetTag("");
  EXPECT_STREQ(cursor.GetTag(), "");
}

// The base lob moves no data: Read gives 0 bytes, Write reports the full length as written,
// Prepare sets the size that GetSize returns, and Attach accepts even a null cursor.
TEST(LobBase, CountsBytesOnly) {
  CVDBLobBase lob;
  EXPECT_STREQ(lob.EmptyExpr(), "EMPTY_BLOB()");
  EXPECT_EQ(lob.Attach(nullptr), 1);
  EXPECT_EQ(lob.Open(), 0u);
  char buffer[8] = {};
  EXPECT_EQ(lob.Read(buffer, sizeof(buffer)), 0u);
  lob.Prepare(40);
  EXPECT_EQ(lob.GetSize(), 40u);
  EXPECT_EQ(lob.Write(buffer, sizeof(buffer)), sizeof(buffer));
  EXPECT_EQ(lob.Close(), 0);
}

// CABLob refuses a null cursor with 0 but accepts a closed one with 1. With no statement behind
// it, Read and Write both move 0 bytes.
TEST(ABLob, WithoutACursorItTransfersNothing) {
  CABLob lob;
  CABCursor cursor;
  EXPECT_EQ(lob.Attach(nullptr), 0);
  EXPECT_EQ(lob.Attach(&cursor), 1);  // a closed cursor: no statement
  char buffer[8] = {};
  lob.Prepare(8);
  EXPECT_EQ(lob.Read(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(lob.Write(buffer, sizeof(buffer)), 0u);
  lob.Free();
}

}  // namespace
