/*
 * Checks three SQL text helpers by their results: SubstituteNamedParam swaps a placeholder only
 * where it stands whole, EscapeQuotes doubles each single quote, and ToParameterMarkers turns
 * named placeholders into question marks and cuts the text at its first newline.
 */
#include "sqltext.h"

#include <gtest/gtest.h>

namespace {

struct SubstituteCase {
  const char* text;
  const char* name;
  const char* value;
  const char* expected;
};

class SubstituteNamedParamTest : public ::testing::TestWithParam<SubstituteCase> {};

TEST_P(SubstituteNamedParamTest, ReplacesOnlyWholePlaceholders) {
  const SubstituteCase& c = GetParam();
  EXPECT_EQ(SubstituteNamedParam(c.text, c.name, c.value), c.expected);
}

// Comma, operators, tab and newline each end a placeholder; an empty name leaves the text
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstituteNamedParamTest,
    ::testing::Values(
        // The placeholder for id inside the one for idx stays.
        SubstituteCase{"WHERE a=:id AND b=:idx", ":id", "7", "WHERE a=7 AND b=:idx"},
        SubstituteCase{"f(:id)", ":id", "7", "f(7)"}, SubstituteCase{"a=:id", ":id", "7", "a=7"},
        SubstituteCase{":id,:id+:id-:id*:id/:id\t:id\n", ":id", "1", "1,1+1-1*1/1\t1\n"},
        SubstituteCase{"a=:idx", ":id", "7", "a=:idx"},
        SubstituteCase{"no placeholder", ":id", "7", "no placeholder"},
        SubstituteCase{"a=:id", ":id", "'a longer value'", "a='a longer value'"},
        SubstituteCase{"a=:id", "", "7", "a=:id"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(EscapeQuotes, DoublesEverySingleQuote) {
  // An already doubled pair is doubled again, giving four quotes.
  EXPECT_EQ(EscapeQuotes("it's ''"), "it''s ''''");
  EXPECT_EQ(EscapeQuotes(""), "");
  EXPECT_EQ(EscapeQuotes("plain"), "plain");
}

TEST(ToParameterMarkers, TurnsNamedPlaceholdersIntoMarkersUpToTheFirstNewline) {
  // Everything from the newline on is dropped, and a marker replaces a name of any length.
  EXPECT_EQ(ToParameterMarkers("INSERT INTO t VALUES (:a, :bee,:c)\nrest"),
            "INSERT INTO t VALUES (?, ?,?)");
  EXPECT_EQ(ToParameterMarkers("UPDATE t SET a=:a+1 WHERE b=:b"), "UPDATE t SET a=?+1 WHERE b=?");
  EXPECT_EQ(ToParameterMarkers("SELECT 1"), "SELECT 1");
}

}  // namespace
