// The alert message table: both text sets against the texts of tests/fixtures/alert_msgtbl.tsv,
// the Korean ones as iconv converts them to EUC-KR; the event texts of the worked examples; the
// LOCALE choice; the template filler.
#include "msgtbl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alerttest.h"
#include "testutil/iconvtext.h"

namespace {

// One line of the fixture: kind letter, language, key, second key (kind of a template) and text.
struct TextRow {
  // The letter the tests use: 'T' a template, 'E' an event text, 'X' a worked example text, 'Y' a
  // type text and 'D' a direction text.
  char what;
  std::string lang;
  std::string key;
  // Read from the fourth field only for 'T' rows; every other row keeps 0.
  int kind = 0;
  std::string text;
};

// The fixture converted by "iconv -f UTF-8 -t EUC-KR"; empty when iconv cannot run.
std::string ConvertedFixture() {
  return testutil::IconvFile(std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/alert_msgtbl.tsv",
                             "UTF-8", "EUC-KR");
}

// Splits each line that is neither empty nor starting with '#' at its tabs. For example,
// "T\ten\t103\t3\tResult..." gives what 'T', lang "en", key "103", kind 3, and the last field as
// text.
std::vector<TextRow> ParseRows(const std::string& text) {
  std::vector<TextRow> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      // When no tab is left, tab is npos and substr takes the rest of the line, so the last field
      // is never lost.
      f.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // The text is always the last field, so a row of any length still gets its text. std::stoi
    // throws if a 'T' row lacks a numeric fourth field.
    rows.push_back(TextRow{f[0][0], f[1], f[2], f[0] == "T" ? std::stoi(f[3]) : 0, f.back()});
  }
  return rows;
}

class AlertMsgTabTexts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Static, so iconv runs once for the whole process and both language instances share the
    // converted text.
    static const std::string converted = ConvertedFixture();
    if (converted.empty()) GTEST_SKIP() << "iconv with EUC-KR is not available";
    for (const TextRow& row : ParseRows(converted)) {
      if (row.lang == GetParam()) rows_.push_back(row);
    }
    ASSERT_FALSE(rows_.empty());
    // This one flag picks the set LoadSet loads and, in the cut test, the LOCALE value, so the two
    // always agree.
    korean_ = std::string(GetParam()) == "ko";
    table_.LoadSet(korean_);
  }

  // A missing example gives a marker text that cannot equal a real message, so the comparison
  // fails and names the key.
  std::string Example(const std::string& name) const {
    for (const TextRow& row : rows_) {
      if (row.what == 'X' && row.key == name) return row.text;
    }
    return "<missing example " + name + ">";
  }

  std::vector<TextRow> rows_;
  bool korean_ = false;
  CAlertMsgTab table_;
};

// Every template and event text is stored byte for byte as the converted text.
TEST_P(AlertMsgTabTexts, TemplatesAndEventTextsEqualTheConvertedTexts) {
  int templates = 0;
  for (const TextRow& row : rows_) {
    if (row.what != 'T' && row.what != 'E') continue;
    const int key = std::stoi(row.key);
    if (row.what == 'T') {
      ++templates;
      EXPECT_EQ(table_.GetEventUnit(key, row.kind), row.text) << "item " << key;
      // The two word lists are checked only per kind through GetEventUnit; FindMsgByType is not
      // asked for them.
      if (key != kMsgDirectionWords && key != kMsgCompareWords) {
        EXPECT_EQ(table_.FindMsgByType(key), row.text) << "item " << key;
      }
    } else {
      EXPECT_EQ(table_.GetMsg(key), row.text) << "item " << key;
    }
  }
  EXPECT_EQ(templates, 16);
  // Item 103 has a template used by the worked examples, yet its event text is expected to be
  // empty.
  EXPECT_EQ(table_.GetMsg(103), "");
}

// The type and direction texts follow LOCALE and are cut to 7 bytes.
TEST_P(AlertMsgTabTexts, TypeAndDirectionTextsCutToSevenBytes) {
  alerttest::LocaleStore locale(korean_ ? "KO" : "EN");
  int checked = 0;
  for (const TextRow& row : rows_) {
    if (row.what != 'Y' && row.what != 'D') continue;
    // Pre-filled so that a call that writes nothing leaves "garbage" and fails. Eight bytes hold
    // the 7-byte cut plus its terminator.
    char out[8] = "garbage";
    if (row.what == 'Y') {
      table_.GetTypeText(std::stoi(row.key), out);
    } else {
      table_.GetDirectionText(std::stoi(row.key), out);
    }
    EXPECT_EQ(std::string(out), row.text.substr(0, 7)) << row.what << " " << row.key;
    ++checked;
  }
  // The fixture holds 9 'Y' and 'D' rows per language together.
  EXPECT_EQ(checked, 9);
  char out[8] = "garbage";
  // Type 5 and direction 2 have no text, and the output must be emptied rather than left as it
  // was.
  table_.GetTypeText(5, out);
  EXPECT_STREQ(out, "");
  table_.GetDirectionText(2, out);
  EXPECT_STREQ(out, "");
}

TEST_P(AlertMsgTabTexts, WorkedExamples) {
  char out[512];
  table_.GetEventMsg(out, sizeof out, 103, 3, 0, 12.0f, 10.0f, 0.0f);
  EXPECT_EQ(std::string(out), Example("sessions"));
  table_.GetEventMsg(out, sizeof out, 6, 2, 1, "5", "5", "");
  EXPECT_EQ(std::string(out), Example("query"));
  table_.GetEventMsg(out, sizeof out, 3, 3, 0, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(std::string(out), Example("dbdown"));
  table_.GetEventMsg(out, sizeof out, 5, 2, 0, "ERROR 42", "/data/db.log", "ERROR;FATAL");
  EXPECT_EQ(std::string(out), Example("logfile"));
}

INSTANTIATE_TEST_SUITE_P(Languages, AlertMsgTabTexts, ::testing::Values("en", "ko"));

struct LocaleCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: LOCALE absent
  bool korean;
};

// Gives gtest the case name instead of a byte dump of the struct.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class AlertMsgTabLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(AlertMsgTabLocale, LoadPicksTheSet) {
  alerttest::LocaleStore locale(GetParam().value);
  CAlertMsgTab table;
  table.Load();
  // The cases below show that only "KO" exactly, an absent LOCALE or an empty one choose the
  // Korean set. Lowercase, longer or blank-padded values choose English.
  EXPECT_EQ(table.GetEventUnit(kMsgDirectionWords, 0),
            GetParam().korean ? "\xc0\xcc\xbb\xf3" : "High");
}

INSTANTIATE_TEST_SUITE_P(
    Values, AlertMsgTabLocale,
    ::testing::Values(LocaleCase{"KO", "KO", true}, LocaleCase{"missing", std::nullopt, true},
                      LocaleCase{"empty", "", true}, LocaleCase{"lower_ko", "ko", false},
                      LocaleCase{"KOR", "KOR", false}, LocaleCase{"EN", "EN", false},
                      LocaleCase{"KO_and_blank", "KO ", false}),
    [](const auto& info) { return info.param.name; });

TEST(AlertMsgTab, NoSettingsStoreLoadsKorean) {
  // Clears any store another test left registered, so Load sees none at all.
  SetProfileStore(nullptr);
  CAlertMsgTab table;
  table.Load();
  EXPECT_EQ(table.GetEventUnit(kMsgCompareWords, 1), "\xb5\xbf\xc0\xcf");
}

class AlertMsgTabEnglish : public ::testing::Test {
 protected:
  void SetUp() override { table_.LoadSet(false); }
  // Fills the numbers form with a fixed second argument of 1 and returns the buffer as a string.
  std::string Numbers(int item, int compare, float v, float thr, float sub = 0.0f) {
    table_.GetEventMsg(out_, sizeof out_, item, 1, compare, v, thr, sub);
    return out_;
  }
  CAlertMsgTab table_;
  char out_[512];
};

TEST_F(AlertMsgTabEnglish, ItemWithoutTemplateGivesBlankAndWord) {
  // Item 8 has no English template, so the result is a blank and then the compare word: 0 gives
  // High and 1 gives Low.
  EXPECT_EQ(Numbers(8, 0, 1.0f, 2.0f), " High");
  EXPECT_EQ(Numbers(8, 1, 1.0f, 2.0f), " Low");
}

TEST_F(AlertMsgTabEnglish, CompareCodeWithoutWordGivesTemplateAndBlank) {
  // Compare codes 3 and 7 have no word, so the template is followed by only the blank.
  EXPECT_EQ(Numbers(103, 3, 12.0f, 10.0f), "Result: 12.00 Thresh: 10.00 ");
  EXPECT_EQ(Numbers(110, 7, 12.0f, 10.0f), "Result: 12.00 Thresh: 10.00 ");
}

// The tablespace template names four numbers: the numbers form prints the missing two as 0.00.
TEST_F(AlertMsgTabEnglish, TablespaceFormsFillFourNumbers) {
  EXPECT_EQ(Numbers(106, 0, 85.0f, 80.0f, 1234.5f),
            "UsedPct: 85.00% Thresh: 80.00%, Used: 0.00 Mbyte Thresh:0.00 Mbyte High");
  table_.GetEventMsg(out_, sizeof out_, 106, 1, 0, 85.0f, 80.0f, 1234.5f, 1000.0f);
  EXPECT_STREQ(out_,
               "UsedPct: 85.00% Thresh: 80.00%, Used: 1234.50 Mbyte Thresh:1000.00 Mbyte High");
  // Item 117's template names two numbers, so the extra sub values are dropped.
  table_.GetEventMsg(out_, sizeof out_, 117, 1, 1, 7.5f, 5.0f, 99.0f, 3.0f);
  EXPECT_STREQ(out_, "Value: 7.50, Thresold: 5.00 Low");
}

// A value text holding conversions is printed as it is, never interpreted.
TEST_F(AlertMsgTabEnglish, TextsAreOnlyArguments) {
  table_.GetEventMsg(out_, sizeof out_, 6, 2, 0, "%s%n%d%%", "x%s", "");
  // For item 6, compare code 0 ends in "Not Equal", while for item 8 it ends in "High".
  EXPECT_STREQ(out_, "Result: %s%n%d%% Thresh: x%s Not Equal");
}

TEST_F(AlertMsgTabEnglish, LongTextIsCutToTheBufferLessTwo) {
  const std::string longValue(600, 'v');
  // The text is cut to the buffer size less two. With 512 bytes, "Result: " plus 600 'v' keeps 510
  // bytes. With 10 bytes, 8 are left, which is just "Result: ". With 2 bytes, none are left and
  // the result is empty.
  table_.GetEventMsg(out_, sizeof out_, 6, 2, 2, longValue.c_str(), "t", "");
  EXPECT_EQ(strlen(out_), 510u);
  EXPECT_EQ(std::string(out_), ("Result: " + longValue).substr(0, 510));
  char small[10];
  table_.GetEventMsg(small, sizeof small, 103, 3, 0, 12.0f, 10.0f, 0.0f);
  EXPECT_STREQ(small, "Result: ");
  char two[2] = "x";
  table_.GetEventMsg(two, sizeof two, 103, 3, 0, 12.0f, 10.0f, 0.0f);
  EXPECT_STREQ(two, "");
}

TEST_F(AlertMsgTabEnglish, AddMsgRefusesItemZeroAndKeepsOrder) {
  // A successful add returns 1 and item 0 returns 0. FindMsgByType gives the first text added for
  // an item, and GetEventUnit matches on the kind.
  EXPECT_EQ(table_.AddMsg(0, 1, "x"), 0);
  EXPECT_EQ(table_.AddMsg(50, 4, "first"), 1);
  EXPECT_EQ(table_.AddMsg(50, 2, "second"), 1);
  EXPECT_EQ(table_.FindMsgByType(50), "first");
  EXPECT_EQ(table_.GetEventUnit(50, 2), "second");
  EXPECT_EQ(table_.GetEventUnit(50, 3), "");
  EXPECT_EQ(table_.FindMsgByType(51), "");
  // Clear also drops the loaded set, so item 103 is gone too.
  table_.Clear();
  EXPECT_EQ(table_.FindMsgByType(103), "");
}

struct FillCase {
  const char* name;
  const char* format;
  std::vector<TemplateArg> args;
  std::string expected;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillTemplateCases : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTemplateCases, Fills) {
  const FillCase& c = GetParam();
  // Arguments are taken in order, one per %s or %.Nf. An argument of the wrong kind counts as
  // missing, so in "%s/%.1f" with {1.5, "x"} the %s prints nothing and %.1f prints 0.0. The
  // sequence %% becomes %, and other conversions are copied as they are.
  EXPECT_EQ(FillTemplate(c.format, c.args), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTemplateCases,
    ::testing::Values(
        FillCase{"percent", "100%% %.2f%%", {0.5}, "100% 0.50%"},
        FillCase{"missing_text", "[%s|%s]", {std::string_view("a")}, "[a|]"},
        FillCase{"missing_number", "%.2f %.2f", {1.0}, "1.00 0.00"},
        FillCase{"default_precision", "%f", {1.5}, "1.500000"},
        FillCase{"precision", "%.3f|%.0f", {2.0 / 3.0, 2.5}, "0.667|2"},
        FillCase{"wrong_kinds_count_as_missing", "%s/%.1f", {1.5, std::string_view("x")}, "/0.0"},
        FillCase{"foreign_conversions_copied", "%d %x %.2s %", {1.0}, "%d %x %.2s %"},
        FillCase{"nan", "%.2f", {std::nan("")}, "nan"},
        FillCase{"extra_arguments_ignored", "%s", {std::string_view("a"), 2.0}, "a"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
