// Tests of the self-tests' comparison table: averages, error ranges and the printed table.
#include "comparetable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The table is printed into memory; buf and len hold the text only after fclose, and the buffer
// then belongs to the caller, hence the free.
std::string Printed() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  EXPECT_EQ(CompareTablePrintTo(out), 0);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

class CompareTable : public ::testing::Test {
 protected:
  // The table is shared state; emptying it at both ends keeps each test's entries to itself.
  CompareTable() { CompareTableClear(); }
  ~CompareTable() override { CompareTableClear(); }
};

TEST_F(CompareTable, EmptyTablePrintsNothing) { EXPECT_EQ(Printed(), ""); }

TEST_F(CompareTable, EntriesInsideTheirRangesAreClean) {
  CompareTableAddInt("A_INT", "", 100, 101, 1);
  CompareTableAddFloat("A_FLOAT", "", 2, 10.0f, 12.0f);
  CompareTableAddFloat("A_FLOAT", "", 2, 14.0f, 12.0f);  // averages 12 and 12
  // A difference of 1 with a range of 1 is still clean, so only a difference past the range is
  // reported.
  CompareTableAddLong("A_LONG", "", int64_t{5000000000}, int64_t{5000000001}, int64_t{1});
  EXPECT_EQ(Printed(), "All Item is clean.\n");
}

TEST_F(CompareTable, TimeItemOverFiveSecondsIsReported) {
  struct Case {
    int64_t begin, end;
    bool printed;
  } cases[] = {{1000, 1005, false}, {1000, 1006, true}, {1006, 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end - c.begin);
    CompareTableClear();
    CompareTableAddLong("X_TIMEOVER", "", c.begin, c.end, 5);
    EXPECT_EQ(Printed().find("X_TIMEOVER") != std::string::npos, c.printed);
  }
}

TEST_F(CompareTable, PrintsHeaderAndRowsInKeyOrder) {
  CompareTableAddInt("B_INT", "", 10, 20, 3);
  CompareTableAddInt("B_INT", "", 40, 20, 99);  // the range of the first pair stays
  CompareTableAddFloat("A_PCT", "disk", 2, 50.0f, 45.5f);
  CompareTableAddInt("C_OK", "", 1, 1, 0);
  // B_INT averages (10 + 40) / 2 = 25 against 20, a difference of 5 over its range of 3; A_PCT
  // differs by 4.5, over 2, and shows its range as a percent; C_OK, equal, is left out. The rows
  // come sorted by key, with the warning line after them.
  const std::string expected =
      "      TEST ITEM CNT  COMMAND Collect - API Collect      DIFFERENCE   ERR RANGE\n"
      "--------------- --- ----------------   ---------------- ---------- -----------\n"
      "     A_PCT:disk  01            50.00 - 45.50                  4.50          2%\n"
      "          B_INT  02               25 - 20                        5          3\n"
      "Item is warning.\n";
  EXPECT_EQ(Printed(), expected);
}

// Sizes in bytes pass 32 bits: a difference of exactly 4 GiB must not wrap to 0.
TEST_F(CompareTable, DifferenceIsTakenInSixtyFourBits) {
  CompareTableAddLong("BIG_TOTAL", "", int64_t{4294967296} + 100, int64_t{100}, int64_t{10});
  const std::string text = Printed();
  EXPECT_NE(text.find("BIG_TOTAL  01       4294967396 - 100              4294967296         10\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Item is warning."), std::string::npos);
}

TEST_F(CompareTable, FindReturnsSums) {
  // Find gives the sums of both adds, 1 + 3 = 4 and 2 + 4 = 6, and the range 7 of the first; a
  // different second key finds nothing.
  CompareTableAddInt("S", "", 1, 2, 7);
  CompareTableAddInt("S", "", 3, 4, 8);
  CompareItem item{};
  ASSERT_TRUE(CompareTableFind("S", "", &item));
  EXPECT_EQ(item.count, 2);
  EXPECT_EQ(item.cmd_sum, 4);
  EXPECT_EQ(item.lib_sum, 6);
  EXPECT_EQ(item.range, 7);
  EXPECT_FALSE(CompareTableFind("S", "x", &item));
}

}  // namespace
