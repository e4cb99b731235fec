// Tests of the self-abnormal texts: the templates of both languages against iconv's EUC-KR
// form of the reference texts, the filled messages, and the cut on a character boundary.
#include "abnormaltext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/iconvtext.h"

namespace {

// The fixture of reference texts in EUC-KR, as iconv converts it; empty without iconv.
std::string ConvertedFixture() {
  return testutil::IconvFile(std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/abnormal_texts.tsv",
                             "UTF-8", "EUC-KR");
}

struct TextRow {
  std::string type;  // a number, or "other"
  std::string lang;  // "en" or "ko"
  std::string text;
};

std::vector<TextRow> ParseRows(const std::string& text) {
  std::vector<TextRow> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

TEST(AbnormalText, TemplatesEqualTheReferenceTexts) {
  const std::string converted = ConvertedFixture();
  if (converted.empty()) GTEST_SKIP() << "iconv with EUC-KR is not available";
  const std::vector<TextRow> rows = ParseRows(converted);
  ASSERT_EQ(rows.size(), 14u);
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.type + " " + row.lang);
    const int64_t type = row.type == "other" ? 12100 : std::stoll(row.type);
    EXPECT_EQ(AbnormalTemplate(type, row.lang == "ko" ? 0 : 1), row.text);
  }
  // Every type outside the table, and every language value but 0, take the same texts.
  EXPECT_STREQ(AbnormalTemplate(99999, 0), AbnormalTemplate(12100, 0));
  EXPECT_STREQ(AbnormalTemplate(12105, 7), AbnormalTemplate(12105, 1));
  EXPECT_STREQ(AbnormalTemplate(12105, -1), AbnormalTemplate(12105, 1));
}

TEST(AbnormalText, MessagesFilledByType) {
  const struct {
    int64_t type;
    const char* expected;
  } kCases[] = {
      {12101, "Error occurred while collecting ITEM(TEXT)"},
      {12102, "Agent has occupied more than TEXT and has restarted."},
      {12103, "Collecting Query Error(TEXT)"},
      {12104, "ITEM collection was delayed by -10 seconds. (Cycle:60sec)"},
      {12105, "The TEXT thread has stopped and restarted."},
      {12106, "TNS:ITEM Database Conntion Error.(TEXT)"},
      {1, "Restarted due to unknown cause."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(FormatAbnormalMessage(c.type, 1, "ITEM", "TEXT", -10, 60, 512), c.expected);
  }
  // Texts are arguments, never formats; null texts count as empty.
  EXPECT_EQ(FormatAbnormalMessage(12102, 1, nullptr, "CPU 60.00%(Limit:50.00%)", 0, 0, 512),
            "Agent has occupied more than CPU 60.00%(Limit:50.00%) and has restarted.");
  EXPECT_EQ(FormatAbnormalMessage(12103, 1, nullptr, nullptr, 0, 0, 512),
            "Collecting Query Error()");
  // Korean: the template filled the same way.
  char expected[512];
  snprintf(expected, sizeof expected, AbnormalTemplate(12105, 0), "monmgr");
  EXPECT_EQ(FormatAbnormalMessage(12105, 0, "", "monmgr", 0, 0, 512), expected);
}

// The longest start that does not split a two-byte character.
TEST(AbnormalText, EucKrPrefix) {
  const std::string ga = "\xb0\xa1";  // one Korean character
  const struct {
    std::string text;
    size_t max;
    size_t expected;
  } kCases[] = {
      {"abcdef", 4, 4},      {"abc", 10, 3},        {ga + ga + ga, 5, 4}, {ga + ga + ga, 4, 4},
      {"a" + ga + ga, 4, 3}, {"a" + ga + ga, 5, 5}, {ga, 1, 0},           {"", 5, 0},
      {"ab\xb0", 10, 2},  // a lead byte without its second byte is dropped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.max));
    EXPECT_EQ(EucKrPrefix(c.text.data(), c.text.size(), c.max), c.expected);
  }
}

TEST(AbnormalText, LongTextsCutOnACharacterBoundary) {
  std::string korean;
  for (int i = 0; i < 400; ++i) korean += "\xb0\xa1";
  // 24 bytes before the Korean text: byte 511 would be the first half of a character.
  const std::string message =
      FormatAbnormalMessage(12103, 1, "", ("x" + korean).c_str(), 0, 0, 512);
  EXPECT_EQ(message.size(), 510u);
  EXPECT_EQ(message.substr(0, 26), "Collecting Query Error(x\xb0\xa1");
  EXPECT_EQ(FormatAbnormalMessage(12103, 1, "", korean.c_str(), 0, 0, 512).size(), 511u);
  char field[256];
  CopyEucKr(field, sizeof field, ("x" + korean).c_str());
  EXPECT_EQ(strlen(field), 255u);
  CopyEucKr(field, sizeof field, ("xy" + korean).c_str());
  EXPECT_EQ(strlen(field), 254u);
  CopyEucKr(field, sizeof field, nullptr);
  EXPECT_STREQ(field, "");
}

}  // namespace
