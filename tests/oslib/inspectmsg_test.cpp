// Tests of the inspection vocabulary: the message table and the printer's texts in both
// languages against iconv's EUC-KR form of the reference texts, the merge rule and the printer.
#include "inspectmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/iconvtext.h"

namespace {

// The reference fixture converted to EUC-KR; its lines split at tabs.
std::vector<std::vector<std::string>> ReferenceRows() {
  // iconv turns the UTF-8 fixture into EUC-KR; when that fails the text is empty, no rows come
  // back, and SetUp skips the test.
  const std::string text = testutil::IconvFile(
      std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/inspect_messages.tsv", "UTF-8", "EUC-KR");
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines that start with # are ignored; the first field of each row gives its
    // kind: row, prefix, unknown or result.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

std::string MessageText(int code, int lang) {
  InspectLangSet(lang);
  char dest[256];
  // The buffer is filled with x and ended at 255, so a call that writes nothing yields 255 x's
  // instead of a match; the language is set back to 0 afterwards so that later calls start from
  // the default.
  memset(dest, 'x', sizeof dest);
  dest[255] = '\0';
  InspectMessageGet(code, dest);
  InspectLangSet(0);
  return dest;
}

std::string Printed(int code, const char* label, int* result) {
  testing::internal::CaptureStdout();
  *result = InspectResultPrint(code, label);
  return testing::internal::GetCapturedStdout();
}

std::string Unescaped(std::string text) {
  // Only the first "\n" escape is turned into a newline.
  const size_t at = text.find("\\n");
  if (at != std::string::npos) text.replace(at, 2, "\n");
  return text;
}

class InspectMsgTest : public testing::Test {
 protected:
  void SetUp() override {
    rows_ = ReferenceRows();
    if (rows_.empty()) GTEST_SKIP() << "iconv with EUC-KR is not available";
  }
  std::vector<std::vector<std::string>> rows_;
};

TEST_F(InspectMsgTest, MessageRowsInBothLanguages) {
  int count = 0;
  for (const auto& row : rows_) {
    if (row[0] != "row") continue;
    ASSERT_EQ(row.size(), 4u);
    const int code = std::stoi(row[1]);
    SCOPED_TRACE(code);
    // Message codes must run from 1 upward in fixture order with no gaps, 95 in all.
    EXPECT_EQ(code, ++count);
    EXPECT_EQ(MessageText(code, 0), row[2]);
    EXPECT_EQ(MessageText(code, 1), row[3]);
    // Any language other than 0 is English.
    EXPECT_EQ(MessageText(code, 7), row[3]);
    EXPECT_EQ(MessageText(code, -1), row[3]);
  }
  EXPECT_EQ(count, 95);
}

TEST_F(InspectMsgTest, PrinterTextsPrefixesAndResults) {
  std::string prefix[5];
  std::string unknown;
  for (const auto& row : rows_) {
    // Prefix rows numbered 0 to 3 fill their own index, and the "other" row goes to index 4.
    if (row[0] == "prefix") prefix[row[1] == "other" ? 4 : std::stoi(row[1])] = row[2];
    if (row[0] == "unknown") unknown = Unescaped(row[1]);
  }
  const int kSummary[] = {1001, 1101, 1201, 1301};
  int checked = 0;
  for (const auto& row : rows_) {
    if (row[0] != "result") continue;
    const int code = std::stoi(row[1]);
    SCOPED_TRACE(code);
    // The category is the hundreds digit, so 1001 is 0 and 2105 is 1; 2199 is set to 4 directly,
    // and categories 0 to 3 return 1001, 1101, 1201 and 1301 in turn.
    const int category = code == 2199 ? 4 : (code % 1000) / 100;
    int result = 0;
    EXPECT_EQ(Printed(code, "LABEL", &result), prefix[category] + "LABEL : " + row[2] + "\n");
    EXPECT_EQ(result, category == 4 ? 2199 : kSummary[category]);
    ++checked;
  }
  EXPECT_EQ(checked, 15);

  int result = 0;
  char expected[256];
  // The unknown text is a printf format for the code. 1501 has category 5, past the four prefixes,
  // so it uses the "other" prefix and returns 2199; 2105 is not a listed result but is in category
  // 1, so it uses prefix[1] and returns 1101.
  snprintf(expected, sizeof expected, unknown.c_str(), 1501);
  EXPECT_EQ(Printed(1501, "X", &result), prefix[4] + "X : " + expected);
  EXPECT_EQ(result, 2199);
  snprintf(expected, sizeof expected, unknown.c_str(), 2105);
  EXPECT_EQ(Printed(2105, "X", &result), prefix[1] + "X : " + expected);
  EXPECT_EQ(result, 1101);
}

TEST(InspectMsg, UndefinedIsNoVulnerableResult) {
  // By the category formula alone 2199 would read as vulnerable.
  int result = 0;
  EXPECT_EQ(Printed(2199, "L", &result).compare(0, 7, "[????] "), 0);
  EXPECT_EQ(result, 2199);
  // 2199 wins only over 1001, and as the current value it stays even against 1101.
  EXPECT_EQ(InspectResultMerge(1001, 2199), 2199);
  EXPECT_EQ(InspectResultMerge(1201, 2199), 1201);
  EXPECT_EQ(InspectResultMerge(1301, 2199), 1301);
  EXPECT_EQ(InspectResultMerge(2199, 1101), 2199);
}

// For example, 1201 with 2101 gives 1101 because 2101 is in category 1, and 1101 with 1301 stays
// 1101, so 1101 outranks 1301. An unknown category merged into 1001 gives 2199, while a current
// value of 2201 or -150 comes back unchanged.
TEST(InspectMsg, MergeTable) {
  const struct {
    int current, result, merged;
  } kCases[] = {
      {1001, 1301, 1301}, {1301, 1201, 1301}, {1201, 2101, 1101}, {1101, 1001, 1101},
      {1001, 1501, 2199}, {1201, 1501, 1201}, {1001, 1001, 1001}, {1001, 2002, 1001},
      {1001, 2202, 1201}, {1201, 1301, 1301}, {1201, 1001, 1201}, {1301, 2102, 1101},
      {1301, 1001, 1301}, {1101, 1301, 1101}, {2003, 1201, 1201}, {2201, 1001, 2201},
      {-150, 1101, -150},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.current) + " + " + std::to_string(c.result));
    EXPECT_EQ(InspectResultMerge(c.current, c.result), c.merged);
  }
}

TEST(InspectMsg, MessageGetOutsideTheTableLeavesTheDestination) {
  // 1001 is a result code, not a message number, so like 0, 96 and -1 it leaves the buffer as it
  // was.
  for (int code : {0, 96, -1, 1001}) {
    char dest[256] = "unchanged";
    InspectMessageGet(code, dest);
    EXPECT_STREQ(dest, "unchanged") << code;
  }
  EXPECT_EQ(InspectLangGet(), 0);
  InspectLangSet(7);
  EXPECT_EQ(InspectLangGet(), 7);
  // Setting the language back to 0 keeps the default for the tests that follow.
  InspectLangSet(0);
}

}  // namespace
