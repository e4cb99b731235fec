// Tests of the text template filter: templates, list groups and raw patterns checked against
// Python's re over the same expression and line, conditions, output forms, and lines of real
// programs of this machine.
#include "templatefilter.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "oslib/procfixture.h"
#include "oslib/testdir.h"

namespace {

// Splits on any run of whitespace, as `operator>>` does, so tabs and repeated blanks never produce
// empty fields.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The line of text output that begins with prefix after leading blanks (or the nth line).
std::string LineAt(const std::string& text, size_t n) {
  std::istringstream in(text);
  // Counts lines from zero and returns the line at index n; the loop body is empty because
  // `std::getline` does the work in the condition. For example, n = 1 skips `df`'s header and
  // gives its first data row.
  std::string line;
  for (size_t i = 0; i <= n && std::getline(in, line); ++i) {
  }
  return line;
}

// The values of the variables in index order; "-" for a variable without value.
std::vector<std::string> Values(const CTemplateFilter& f) {
  std::vector<std::string> values;
  // `Variables()` is iterated in key order, so the values come out in placeholder index order;
  // `val` is an optional, and an unset one becomes "-", the same mark the Python script prints for
  // a `None` group.
  for (const auto& [index, var] : f.Variables()) values.push_back(var.val.value_or("-"));
  return values;
}

std::string Reg(const CTemplateFilter& f) {
  // The fixed buffer bounds the built expression that `GetReg` can return here to 4096 bytes.
  char buf[4096];
  f.GetReg(buf, sizeof(buf));
  return buf;
}

std::string Output(const CTemplateFilter& f) {
  char buf[4096];
  // Gives the text the filter currently holds as output: with no output template, the line the
  // expression was matched against.
  f.GetOutput(buf, sizeof(buf));
  return buf;
}

// Python's groups of re.search(expr, text), case-sensitive, for each pair (one run of
// python3); a case without a match gives no groups.
std::vector<std::vector<std::string>> PythonGroups(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // All pairs go into one input file so that a single python3 process answers every case. Each
  // expression and text must fit on one line, since the script pairs lines by position.
  TestDir dir;
  std::string in;
  for (const auto& [expr, text] : pairs) in += expr + "\n" + text + "\n";
  const std::string file = dir.Write("in", in);
  const std::string script =
      dir.Write("groups.py",
                "import re, sys\n"
                "lines = open(sys.argv[1]).read().split('\\n')\n"
                "for i in range(0, len(lines) - 1, 2):\n"
                "    m = re.search(lines[i], lines[i + 1])\n"
                "    print('\\x1f'.join(g if g is not None else '-' for g in m.groups()) "
                "if m else '')\n");
  std::istringstream out(CommandOutput("python3 " + script + " " + file));
  std::vector<std::vector<std::string>> all;
  // Each output line is one case: groups joined by the 0x1f unit separator. An empty line (no
  // match, or a match without groups) leaves `groups` empty.
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> groups;
    size_t at = 0;
    while (!line.empty()) {
      // Worked example: "a\x1fb" gives `sep` 1, pushes "a", sets `at` to 2; the next find returns
      // `npos`, so `substr(2)` pushes "b" and the loop breaks.
      const size_t sep = line.find('\x1f', at);
      groups.push_back(line.substr(at, sep - at));
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    all.push_back(groups);
  }
  return all;
}

std::vector<std::string> PythonGroups(const std::string& expr, const std::string& text) {
  const auto all = PythonGroups({{expr, text}});
  // If python3 printed nothing, a one-element message vector is returned, so the caller's
  // comparison fails with a readable value instead of indexing an empty result.
  return all.empty() ? std::vector<std::string>{"python3 did not answer"} : all[0];
}

// One `Parse` case: the template, the input line, the template after list groups are expanded, and
// the expected variable values in index order.
struct ParseCase {
  const char* tmpl;
  const char* line;
  const char* ext;  // the expanded template
  std::vector<std::string> values;
};

TEST(TemplateFilterTest, ParseAgreesWithPythonOverTheBuiltExpression) {
  const ParseCase cases[] = {
      // The input is normalised to single blanks before matching.
      {"cpu <#.cpu> idle <#.idle>",
       "cpu    12.5   idle\t80  ",
       "cpu <#.cpu> idle <#.idle>",
       {"12.5", "80"}},
      // A list group alone: one more repetition than pairs closed by the suffix.
      {"{<*>=<#>,}", "a=1,b=2", "<*.name1>=<#.value1>,<*.name2>=<#.value2>", {"a", "1", "b", "2"}},
      {"{<*>=<#>,}",
       "a=1,b=2,c=3",
       "<*.name1>=<#.value1>,<*.name2>=<#.value2>,<*.name3>=<#.value3>",
       {"a", "1", "b", "2", "c", "3"}},
      // After a literal word only the closed pairs count.
      {"word {<*>=<#>,}", "word a=1,b=2", "word <*.name1>=<#.value1>", {"a=1,b", "2"}},
      // One placeholder with a suffix: one name per suffix, plus one.
      {"{<#>,}", "7,8,9", "<#.name1>,<#.name2>,<#.name3>", {"7", "8", "9"}},
      {"{<*>:<*>;}", "k:v;x:y", "<*.name1>:<*.value1>;<*.name2>:<*.value2>", {"k", "v", "x", "y"}},
      // Anonymous tokens match any text (or one blank) without a variable of their own.
      {"<*> cpu <#.cpu>", "host1 cpu 42", "<*> cpu <#.cpu>", {"42"}},
      {"<#.a><S><#.b>", "1 2", "<#.a><S><#.b>", {"1", "2"}},
      {"<n*>: <*.msg> \\[<_>\\]", "sshd: accepted [pam]", "<n*>: <*.msg> \\[<_>\\]", {"accepted"}},
  };
  // Collects each case's built expression and the text it ran on, so Python can be asked to search
  // the very same pair.
  std::vector<std::pair<std::string, std::string>> built;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    CTemplateFilter f;
    const int result = f.Parse(c.line, c.tmpl, "");
    char ext[1024];
    f.GetExt(ext, sizeof(ext));
    EXPECT_STREQ(ext, c.ext);
    // `Parse` returns one more than the number of variables, e.g. 3 for the two values "12.5" and
    // "80".
    EXPECT_EQ(result, 1 + static_cast<int>(c.values.size()));
    EXPECT_EQ(Values(f), c.values);
    built.emplace_back(Reg(f), Output(f));
  }
  const auto python = PythonGroups(built);
  // Asserted, not expected, so that `cases[i]` below stays in range when Python answered fewer
  // lines.
  ASSERT_EQ(python.size(), std::size(cases)) << "python3 did not answer";
  for (size_t i = 0; i < python.size(); ++i) {
    EXPECT_EQ(python[i], cases[i].values) << built[i].first << " on " << built[i].second;
  }
}

TEST(TemplateFilterTest, AnonymousTokensLeaveVariablesOnTheirOwnGroups) {
  CTemplateFilter f;
  // 3 is one plus the two named variables; the three `<*>` tokens add none.
  ASSERT_EQ(f.Parse("Dec 14 host1 kernel: eth0 link up", "<*> <*> <*.host> <*>: <*.msg>", ""), 3);
  EXPECT_EQ(Values(f), (std::vector<std::string>{"host1", "eth0 link up"}));
  // Anonymous tokens become `.*` without parentheses, which is why `host` and `msg` are groups 1
  // and 2.
  EXPECT_EQ(Reg(f), ".* .* (.*) .*: (.*)");
}

TEST(TemplateFilterTest, RawPatternGroupsBecomeVariables) {
  const char* pattern = "^([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)";
  const char* release = "3.10.0-957.el7.x86_64";
  CTemplateFilter f;
  // `Match` returns 1 on a match. Each capture group of a raw pattern becomes a variable, numbered
  // in group order.
  EXPECT_EQ(f.Match(pattern, release), 1);
  const std::vector<std::string> want = {"3", "10", "0", "957"};
  EXPECT_EQ(Values(f), want);
  EXPECT_EQ(PythonGroups(pattern, release), want);
  EXPECT_EQ(Reg(f), pattern);  // a raw pattern keeps its own groups
}

TEST(TemplateFilterTest, QuotesAreDroppedByParseAndKeptByMatch) {
  CTemplateFilter f;
  // `Parse` removes the quotes from the line before matching, so the value is `root`; `Match`
  // below uses the line as given.
  f.Parse("user \"root\"", "user <*.name>", "");
  EXPECT_EQ(Values(f), std::vector<std::string>{"root"});
  f.Match("user <*.name>", "user \"root\"");
  EXPECT_EQ(Values(f), std::vector<std::string>{"\"root\""});
}

TEST(TemplateFilterTest, NothingMatchesWithoutPlaceholdersOrMatch) {
  CTemplateFilter f;
  // `Parse` returns 0 for an empty line, an empty template, a template without placeholders, a
  // line that does not match, and an expression that fails to compile.
  EXPECT_EQ(f.Parse("", "cpu <#.cpu>", ""), 0);
  EXPECT_EQ(f.Parse("cpu 5", "", ""), 0);
  EXPECT_EQ(f.Parse("cpu 5", "plain text", ""), 0);
  EXPECT_EQ(Reg(f), "plain text");
  EXPECT_EQ(f.Parse("mem 5", "cpu <#.cpu>", ""), 0);
  EXPECT_EQ(f.Parse("cpu 5", "cpu (<#.cpu>", ""), 0);  // does not compile
  EXPECT_EQ(f.IsEmpty(), 0);                           // the variable exists, without value
  // "-" shows that the one variable kept no value after the failed compile.
  EXPECT_EQ(Values(f), std::vector<std::string>{"-"});
}

TEST(TemplateFilterTest, TitleMarkerTakesTitlesFromTheFirstLine) {
  CTemplateFilter f;
  const char* tmpl = "<@.title><*.user> <*.pid>";
  // The first line is matched like any other, so the count is still 3, but its values become
  // titles rather than values.
  EXPECT_EQ(f.Parse("USER PID", tmpl, ""), 3);
  EXPECT_EQ(f.GetTitleMode(), 1);
  EXPECT_EQ(f.IsEmpty(), 1);  // the first line's groups went to the titles
  EXPECT_EQ(f.Parse("root 1", tmpl, ""), 3);
  EXPECT_EQ(Values(f), (std::vector<std::string>{"root", "1"}));
  EXPECT_EQ(f.GetPassCount(), 2);
  std::string title;
  // Titles are numbered from 1 and `GetTitle` returns 1 when the index exists; with two columns,
  // index 3 gives 0.
  EXPECT_EQ(f.GetTitle(2, title), 1);
  EXPECT_EQ(title, "PID");
  EXPECT_EQ(f.GetTitle(3, title), 0);
  testing::internal::CaptureStderr();
  // Writes one line per title to stderr, in index order, which the capture compares exactly.
  f.DumpTitles();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TITLE: Index [1] Name [USER]\nTITLE: Index [2] Name [PID]\n");
}

TEST(TemplateFilterTest, TokensAndListGroupAnalysis) {
  CTemplateFilter f;
  // "a ", "<#.x>", " ", the group, " ", "<@.t>", ">" (a lone '>' comes at once), " bc".
  EXPECT_EQ(f.Tokenize("a <#.x> {<*>=<#>,} <@.t> b>c"), 8);
  EXPECT_EQ(f.AnalyzeTokens(""), 2);  // the list group and the title marker
  EXPECT_EQ(f.GetLastArity(), 0);
  // A list group built by hand: two placeholders, where kind 2 stands for a `<*>` name and kind 1
  // for a `<#>` value, as the expansion below shows.
  sTemplateToken group;
  group.nPlaceholders = 2;
  group.prefix = "[";
  group.separator = "=";
  group.suffix = "]";
  group.nNameKind = 2;
  group.nValueKind = 1;
  std::string out;
  // Returns the number of pairs expanded. "[c" is never closed by "]", so only a and b count; the
  // expansion joins groups with no blank and leaves off the last suffix.
  EXPECT_EQ(f.ExpandListGroup(out, "[a=1] [b=2] [c", group), 2);
  EXPECT_EQ(out, "[<*.name1>=<#.value1>][<*.name2>=<#.value2>");
  group.nNameKind = 1;
  group.nValueKind = 2;  // a numeric name with a text value is not a list
  out.clear();
  // With this mix of kinds the group is refused: 0 is returned and nothing is appended.
  EXPECT_EQ(f.ExpandListGroup(out, "[a=1]", group), 0);
  EXPECT_EQ(out, "");
}

// Match with a condition placeholder, then Filter.
struct FilterCase {
  // The pattern given to `Match`, the input line, and what `Filter("")` must return.
  const char* pattern;
  const char* line;
  int passes;
};

TEST(TemplateFilterTest, ConditionsTrueAndFalse) {
  const FilterCase cases[] = {
      {"cpu <<#.cpu> -gt 80>", "cpu 85", 1},
      {"cpu <<#.cpu> -gt 80>", "cpu 75", 0},
      {"cpu <<#.cpu> > 80>", "cpu 85", 0},  // a lone '>' ends the condition: no operator
      {"v <<#.v> -gt 1000>", "v 1,234", 1},
      {"v <<#.v> -le 1000>", "v 1,234", 0},
      {"v <<#.v> >= 5>", "v 5", 1},
      {"v <<#.v> <= 5>", "v 5.5", 0},
      {"v <<#.v> -lt 5>", "v -7", 1},
      {"v <<#.v> == 5>", "v 5.0", 1},
      {"v <<#.v> != 5>", "v 5.0", 0},
      {"v <<#.v> -eq 5>", "v five", 0},  // not numeric
      {"v <<#.v> || 0>", "v 0", 0},
      {"v <<#.v> || 0>", "v 3", 1},
      {"v <<#.v> && 1>", "v 0", 0},
      {"n <<*.n> -lt abd>", "n abc", 1},
      {"n <<#.n> -lt abd>", "n abc", 0},  // as numbers abc and abd do not compare
      {"n <<*.n> -eq abc>", "n abc", 1},
      {"n <<*.n> -ne abc>", "n abc", 0},
      {"n <<*.n> -ge b>", "n a", 0},
      {"n <<*.n> && x>", "n a", 1},
      {"x <<#.x> -num>", "x +12.5", 1},
      {"x <<#.x> -num>", "x 12a", 0},
      {"x <<*.x> -str>", "x abc", 1},
      {"x <<*.x> -str>", "x ab1", 0},
      {"<<*.line> -size -lt 10>", "123456789", 1},
      {"<<*.line> -size -lt 10>", "1234567890", 0},
      {"<<*.line> -size -ge 10>", "12345  67890", 1},  // the raw input counts, blanks and all
      {"cpu <<#.cpu> -gt 80>", "mem 99", 0},           // no match
      {"cpu <<#.cpu> -null>", "mem 99", 1},            // -null selects lines that did not match
  };
  // Each case gets a fresh filter so no condition or value carries over. The cases show that
  // "1,234" compares as 1234 and that "-7" is negative.
  for (const FilterCase& c : cases) {
    CTemplateFilter f;
    f.Match(c.pattern, c.line);
    EXPECT_EQ(f.Filter(""), c.passes) << c.pattern << " on " << c.line;
    if (c.passes) {
      // `Match` keeps the raw line, so the "12345  67890" case expects its double blank in the
      // output too.
      EXPECT_EQ(Output(f), c.line);  // no output tokens: the line itself
    }
  }
}

TEST(TemplateFilterTest, ConditionReadsItsParts) {
  CTemplateFilter f;
  // A condition on a variable that no line value fills: only its parsed parts are checked here,
  // not its result.
  f.Match("<<#.cpu> -size -lt 100>", "x");
  ASSERT_EQ(f.Conditions().size(), 1u);
  const sTemplateVar& cond = f.Conditions().begin()->second;
  // 3 is the role a condition entry carries. `out` names the variable it tests, and `ext` keeps
  // the whole source text of the condition.
  EXPECT_EQ(cond.nRole, 3);
  EXPECT_EQ(cond.oper, "-lt");
  EXPECT_EQ(cond.operext, "-size");
  EXPECT_EQ(cond.comp, "100");
  EXPECT_EQ(cond.out, "<cpu>");
  EXPECT_EQ(cond.ext, "<<#.cpu> -size -lt 100>");
  // The condition's variable is the ordinary entry at index 1; it also carries the operator, and
  // type 1 marks a numeric `<#>` placeholder.
  const sTemplateVar& var = f.Variables().at(1);
  EXPECT_EQ(var.ext, "<#.cpu>");
  EXPECT_EQ(var.nType, 1);
  EXPECT_EQ(var.oper, "-lt");
}

TEST(TemplateFilterTest, ConditionOnAnEarlierVariableKeepsGroupNumbers) {
  CTemplateFilter f;
  // The `<#.a>` inside the condition refers to the variable already declared and opens no new
  // group, so `b` still reads the second value.
  ASSERT_EQ(f.Match("<#.a><<#.a> -gt 1> <#.b>", "5 7"), 1);
  EXPECT_EQ(Values(f), (std::vector<std::string>{"5", "7"}));
  // Conditions are keyed by the index of the variable they test, here 1 for `a`.
  EXPECT_EQ(f.Conditions().count(1), 1u);
  EXPECT_EQ(f.Filter(""), 1);
}

TEST(TemplateFilterTest, ConditionComparesWithAnotherVariable) {
  // `<#.b>` as the comparison value is replaced by b's value, so "3 5" tests 3 < 5 and passes,
  // while "5 3" fails.
  for (const auto& [line, passes] : {std::pair{"3 5", 1}, std::pair{"5 3", 0}}) {
    CTemplateFilter f;
    f.Match("<#.a> <#.b><<#.a> -lt <#.b>>", line);
    EXPECT_EQ(f.Filter(""), passes) << line;
    // The comparison value keeps the value it was replaced by.
    EXPECT_EQ(f.Conditions().begin()->second.comp, Values(f)[1]);
  }
}

TEST(TemplateFilterTest, DateConversionsInConditionValues) {
  // Fixes the zone so that the injected time formats to the same calendar date on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  CTemplateFilter f;
  // `SetClock` replaces the filter's time source, so `%Y%m%d` in a comparison value is formatted
  // from this fixed instant.
  f.SetClock([]() -> time_t { return 1700000000; });  // 2023-11-14 22:13:20 UTC
  f.Match("day <<*.d> -eq %Y%m%d>", "day 20231114");
  EXPECT_EQ(f.Filter(""), 1);
  // After `Filter` the comparison value holds the formatted date, not the format string.
  EXPECT_EQ(f.Conditions().begin()->second.comp, "20231114");
  f.Match("day <<*.d> -eq %Y%m%d>", "day 20231115");
  EXPECT_EQ(f.Filter(""), 0);
  // `TZ` is cleared afterwards so later tests run under the default zone.
  unsetenv("TZ");
  tzset();
}

// After a line that did not match, a matching line must not count as "did not match".
TEST(TemplateFilterTest, NoMatchFlagFollowsTheLastMatch) {
  CTemplateFilter f;
  const char* pattern = "cpu <<#.cpu> -null>";
  // "mem 5" does not match, so the no-match flag is set and a `-null` condition passes.
  EXPECT_EQ(f.Match(pattern, "mem 5"), 0);
  EXPECT_EQ(f.GetNoMatch(), 1);
  EXPECT_EQ(f.Filter(""), 1);
  // A matching line clears the flag again, and the `-null` condition then fails.
  EXPECT_EQ(f.Match(pattern, "cpu 5"), 1);
  EXPECT_EQ(f.GetNoMatch(), 0);
  EXPECT_EQ(f.Filter(""), 0);
  std::map<int32_t, std::string> names;
  // `MatchToMap` matches the text given to `SetInput`, and it sets the same flag as `Match`.
  f.SetInput("disk 5");
  EXPECT_EQ(f.MatchToMap(names, pattern), 0);
  EXPECT_EQ(f.GetNoMatch(), 1);
  f.SetInput("cpu 7");
  EXPECT_EQ(f.MatchToMap(names, pattern), 1);
  EXPECT_EQ(f.GetNoMatch(), 0);
}

TEST(TemplateFilterTest, WithoutConditionsTheExpressionMatchesIgnoringCase) {
  CTemplateFilter f;
  // Extraction is case-sensitive, the filter's match is not.
  EXPECT_EQ(f.Parse("CPU 5", "cpu <#.cpu>", ""), 0);
  EXPECT_EQ(f.Filter(""), 1);
  EXPECT_EQ(f.Parse("MEM 5", "cpu <#.cpu>", ""), 0);
  EXPECT_EQ(f.Filter(""), 0);
}

TEST(TemplateFilterTest, OutputForms) {
  const char* line = "cpu 12.5 idle 80";
  const char* tmpl = "cpu <#.cpu> idle <#.idle>";
  CTemplateFilter f;
  // The third argument is the output template that `Filter("")` renders.
  ASSERT_EQ(f.Parse(line, tmpl, "CPU=<cpu>"), 3);
  EXPECT_EQ(f.Filter(""), 1);
  EXPECT_EQ(Output(f), "CPU=12.5");

  char buf[64] = "unchanged";
  // Renders the given template into the caller's buffer; placeholders can appear in any order and
  // more than once.
  EXPECT_EQ(f.FilterTo(buf, "idle=<idle>, cpu=<cpu>", sizeof(buf)), 1);
  EXPECT_STREQ(buf, "idle=80, cpu=12.5");
  // A size of 8 fits exactly the seven characters of "idle=80" and its terminator.
  EXPECT_EQ(f.FilterTo(buf, 8), 1);  // bounded copy of the same output
  EXPECT_STREQ(buf, "idle=80");

  // Returns the number of output tokens, the text "X=" and one placeholder; an unknown name
  // renders as empty text.
  EXPECT_EQ(f.Render("X=<nothing>"), 2);
  EXPECT_EQ(Output(f), "X=");
  EXPECT_EQ(f.Render("<nothing>"), 1);
  // When every token renders empty, the raw line is used instead.
  EXPECT_EQ(Output(f), line);  // everything empty: the raw line

  // Uses `(` and `)` as placeholder delimiters: "a", "(b)", "c" and the unclosed "(d" make 4
  // tokens.
  EXPECT_EQ(f.ParseOutputTemplate("a(b)c(d", '(', ')'), 4);
  TemplateVarMap tokens;
  EXPECT_EQ(f.ExportOutputTokens(tokens), 4);
  EXPECT_EQ(tokens.at(1).val, "a");
  // A placeholder token keeps its delimiters in `ext` and has role 1; text tokens keep their text
  // in `val`.
  EXPECT_EQ(tokens.at(2).ext, "(b)");
  EXPECT_EQ(tokens.at(2).nRole, 1);
  EXPECT_EQ(tokens.at(3).val, "c");
  EXPECT_EQ(tokens.at(4).ext, "(d");

  CTemplateFilter failing;
  failing.Parse("cpu 50", "cpu <<#.cpu> -gt 80>", "");
  failing.Match("cpu <<#.cpu> -gt 80>", "cpu 50");
  char kept[16] = "kept";
  // The condition fails on 50, so `FilterTo` returns 0 and leaves the caller's buffer as it was.
  EXPECT_EQ(failing.FilterTo(kept, "<cpu>", sizeof(kept)), 0);
  EXPECT_STREQ(kept, "kept");
}

TEST(TemplateFilterTest, RenderPair) {
  CTemplateFilter f;
  char buf[32];
  // A null first name gives 0 and writes nothing to check.
  EXPECT_EQ(f.RenderPair(buf, sizeof(buf), nullptr, "a", "b", "c"), 0);
  // Without an output template the pair is written as name, blank, value, and the result is 0.
  EXPECT_EQ(f.RenderPair(buf, sizeof(buf), "<name>", "disk", "<value>", "91"), 0);
  EXPECT_STREQ(buf, "disk 91");
  EXPECT_EQ(f.RenderPair(buf, 6, "<name>", "disk", "<value>", "91"), 0);
  EXPECT_STREQ(buf, "disk");  // at most size - 2 characters
  // Four tokens: "<name>", ": ", "<value>" and "%".
  EXPECT_EQ(f.SetOutputTemplate("<name>: <value>%"), 4);
  EXPECT_EQ(f.RenderPair(buf, sizeof(buf), "<name>", "disk", "<value>", "91"), 4);
  EXPECT_STREQ(buf, "disk: 91%");
  // With a template, the result is the token count and the text is cut to size - 1 characters:
  // five bytes give "disk".
  EXPECT_EQ(f.RenderPair(buf, 5, "<name>", "disk", "<value>", "91"), 4);
  EXPECT_STREQ(buf, "disk");
}

TEST(TemplateFilterTest, MatchToMapGivesOutputNames) {
  CTemplateFilter f;
  std::map<int32_t, std::string> names;
  // An empty pattern with no earlier pattern gives 0.
  EXPECT_EQ(f.MatchToMap(names, ""), 0);  // no pattern yet
  f.SetInput("cpu  5 idle 90");
  EXPECT_EQ(f.MatchToMap(names, "cpu <#.cpu> idle <#.idle>"), 1);
  // The map goes from variable index to the output name of that variable, written in angle
  // brackets.
  EXPECT_EQ(names, (std::map<int32_t, std::string>{{1, "<cpu>"}, {2, "<idle>"}}));
  EXPECT_EQ(Values(f), (std::vector<std::string>{"5", "90"}));
  names.clear();
  f.SetInput("cpu 6 idle 80");
  // An empty pattern reuses the last one, so the new input is read with the same variables.
  EXPECT_EQ(f.MatchToMap(names, ""), 1);  // the pattern of before
  EXPECT_EQ(Values(f), (std::vector<std::string>{"6", "80"}));
  f.SetInput("x [1] y");
  EXPECT_EQ(f.MatchToMap(names, "x \\[([0-9])\\] y"), 1);
  // Groups of a raw expression have no template name, so their entry is an empty string.
  EXPECT_EQ(names.at(1), "");  // a raw group has no output name
}

TEST(TemplateFilterTest, AutoTemplate) {
  struct {
    const char* sample;
    const char* tmpl;
  } cases[] = {
      {"Load <0.52> user <root>", "Load <#.num1> user <*.str1>"},
      {"<1> <2>", "<#.num1><S><#.num2>"},
      {"<-1,234.5> <a-b> <+> <1-2>", "<#.num1><S><*.str1><S><*.str2><S><*.str3>"},
      {"no values", "no values"},
  };
  for (const auto& c : cases) {
    CTemplateFilter f;
    // `AutoTemplate` turns each value in angle brackets into a placeholder and returns the
    // template's length: numbers get `<#.numN>`, anything else `<*.strN>`, counted separately, and
    // a single blank between two placeholders becomes `<S>`.
    EXPECT_EQ(f.AutoTemplate(c.sample), static_cast<int>(strlen(c.tmpl)));
    char ext[128];
    f.GetExt(ext, sizeof(ext));
    EXPECT_STREQ(ext, c.tmpl);
  }
  // The written template reads the sample's values back from a line.
  CTemplateFilter f;
  f.AutoTemplate("Load <0.52> user <root>");
  char ext[128];
  f.GetExt(ext, sizeof(ext));
  // 3 is one plus the two variables `num1` and `str1` that the written template declares.
  EXPECT_EQ(f.Parse("Load 1.75 user admin", ext, ""), 3);
  EXPECT_EQ(Values(f), (std::vector<std::string>{"1.75", "admin"}));
}

TEST(TemplateFilterTest, SplitAtMarker) {
  CTemplateFilter f;
  const char* source = "key=value;next";
  std::string out;
  int start = 0;
  // Finds "=" at 3 and appends the source through the end of the marker, giving "key="; it returns
  // the position after the marker and stores it in `start`.
  EXPECT_EQ(f.SplitAtMarker(out, source, "=", 14, start, 0, 0), 4);
  EXPECT_EQ(out, "key=");
  EXPECT_EQ(start, 4);
  // Searching from 4, "u;" is found at 8, so the text from 4 to 10, "value;", is appended and 10
  // is returned.
  EXPECT_EQ(f.SplitAtMarker(out, source, "u;", 14, start, 4, 0), 10);
  EXPECT_EQ(out, "key=value;");
  out.clear();
  start = 0;
  EXPECT_EQ(f.SplitAtMarker(out, source, "#", 14, start, 3, 0), 4);  // not found: the position
  EXPECT_EQ(out, "key=");
  start = 20;
  // A start past the 14-character length gives -1.
  EXPECT_EQ(f.SplitAtMarker(out, source, "=", 14, start, 0, 0), -1);
}

TEST(TemplateFilterTest, DumpPrintsTextsVariablesAndConditions) {
  CTemplateFilter f;
  // The double blank is kept: Dump's `log` is the raw line, `org` the one-blank form, and `size`
  // counts the raw 7 characters, as `-size` does in conditions.
  f.Match("cpu <<#.cpu> -gt 80>", "cpu  85");
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.Dump(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "reg [cpu (.*)]\n"
            "ext [cpu <<#.cpu> -gt 80>]\n"
            "log [cpu  85]\n"
            "org [cpu 85] size [7]\n"
            "filtering result [OK]\n"
            "Var: index [1] ext [<#.cpu>] reg [(.*)] out [<cpu>] val [85] oper [-gt] comp [80] "
            "operext [NULL]\n"
            "Oper: index [1] ext [<<#.cpu> -gt 80>] reg [NULL] out [<cpu>] val [NULL] oper [-gt] "
            "comp [80] operext [NULL]\n");
  TemplateVarMap vars;
  // Copies the variables into the caller's map and returns their count; an operator part that was
  // never given stays empty.
  EXPECT_EQ(f.ExportVariables(vars), 1);
  EXPECT_EQ(vars.at(1).val, "85");
  EXPECT_FALSE(vars.at(1).operext.has_value());
}

// ---- Lines of real programs of this machine ----

TEST(TemplateFilterRealLines, SyslogLine) {
  // logger prints the line it would send; without its priority prefix it is the syslog
  // file's form: month, day, time, host, tag[pid]: message.
  std::string line = LineAt(CommandOutput("logger --socket-errors=off --no-act -s --rfc3164 "
                                          "-t velmar-test -i 'disk /dev/vda usage 91%' 2>&1"),
                            0);
  // The test is skipped when logger gives no output at all.
  if (line.empty()) GTEST_SKIP() << "logger printed nothing";
  // Drops the `<priority>` prefix. Without a '>', `find` returns `npos` and `npos + 1` is 0, so
  // nothing is erased.
  line.erase(0, line.find('>') + 1);
  const std::vector<std::string> fields = Fields(line);
  // Month, day, time, host, tag[pid]: and the message give at least six whitespace fields.
  ASSERT_GE(fields.size(), 6u) << line;

  CTemplateFilter f;
  // 8 is one plus seven variables; the escaped brackets match the literal brackets around the pid.
  ASSERT_EQ(
      f.Parse(line.c_str(), "<*.month> <#.day> <*.time> <*.host> <*.tag>\\[<#.pid>\\]: <*.msg>",
              "<host> <tag>: <msg>"),
      8)
      << line;
  const std::vector<std::string> v = Values(f);
  EXPECT_EQ(v[0], fields[0]);
  EXPECT_EQ(v[1], fields[1]);
  EXPECT_EQ(v[2], fields[2]);
  EXPECT_EQ(v[3], fields[3]);
  EXPECT_EQ(v[4], "velmar-test");
  EXPECT_GT(std::stol(v[5]), 0);
  EXPECT_EQ(v[6], "disk /dev/vda usage 91%");
  EXPECT_EQ(f.Filter(""), 1);
  EXPECT_EQ(Output(f), fields[3] + " velmar-test: disk /dev/vda usage 91%");

  // Anonymous tokens skip the first five fields; 91 passes `-ge 90`, and the output template names
  // the two variables.
  f.Match("<*> <*> <*> <*> <*>: disk <*.dev> usage <<#.pct> -ge 90>%", line.c_str());
  EXPECT_EQ(f.Filter("<dev> at <pct>%"), 1);
  EXPECT_EQ(Output(f), "/dev/vda at 91%");
  f.Match("<*> <*> <*> <*> <*>: disk <*.dev> usage <<#.pct> -ge 95>%", line.c_str());
  EXPECT_EQ(f.Filter(""), 0);
}

TEST(TemplateFilterRealLines, PsLineOfThisProcess) {
  const std::string pid = std::to_string(getpid());
  const std::string line = LineAt(CommandOutput("ps -o user=,pid=,pcpu=,pmem=,comm= -p " + pid), 0);
  const std::vector<std::string> fields = Fields(line);
  ASSERT_EQ(fields.size(), 5u) << line;

  CTemplateFilter f;
  ASSERT_EQ(f.Parse(line.c_str(), "<*.user> <#.pid> <#.cpu> <#.mem> <*.comm>", ""), 6) << line;
  EXPECT_EQ(Values(f), fields);
  EXPECT_EQ(Values(f)[1], pid);
  // ps reports the effective user, so its name is looked up from `geteuid()`.
  EXPECT_EQ(Values(f)[0], getpwuid(geteuid())->pw_name);

  // The pid is built into the condition's text, so only this process's row can pass.
  const std::string cond = "<*.user> <<#.pid> -eq " + pid + "> <#> <#> <*>";
  f.Match(cond.c_str(), line.c_str());
  EXPECT_EQ(f.Filter("pid <pid> of <user>"), 1);
  EXPECT_EQ(Output(f), "pid " + pid + " of " + fields[0]);
  const std::string other = "<*.user> <<#.pid> -ne " + pid + "> <#> <#> <*>";
  f.Match(other.c_str(), line.c_str());
  EXPECT_EQ(f.Filter(""), 0);
}

TEST(TemplateFilterRealLines, DfLineOfTheRootFileSystem) {
  const std::string line = LineAt(CommandOutput("df -P /"), 1);
  const std::vector<std::string> fields = Fields(line);
  ASSERT_EQ(fields.size(), 6u) << line;

  CTemplateFilter f;
  ASSERT_EQ(f.Parse(line.c_str(), "<*.fs> <#.size> <#.used> <#.avail> <#.pct>% <*.mount>",
                    "<mount> <pct>% used"),
            7)
      << line;
  std::vector<std::string> want = fields;
  want[4].pop_back();  // the percent sign is literal text of the template
  EXPECT_EQ(Values(f), want);
  EXPECT_EQ(Values(f)[5], "/");
  EXPECT_EQ(f.Filter(""), 1);
  EXPECT_EQ(Output(f), "/ " + want[4] + "% used");

  // A percentage never reaches 101, so this fails; the `-le 100` condition below always passes.
  const std::string full = "<*> <*> <*> <*> <<#.pct> -ge 101>% <*.mount>";
  f.Match(full.c_str(), line.c_str());
  EXPECT_EQ(f.Filter(""), 0);
  const std::string any = "<*> <*> <*> <*> <<#.pct> -le 100>% <*.mount>";
  f.Match(any.c_str(), line.c_str());
  EXPECT_EQ(f.Filter(""), 1);
}

TEST(TemplateFilterRealLines, VmstatLine) {
  const std::string text = CommandOutput("vmstat");
  const std::string names = LineAt(text, 1);
  const std::string line = LineAt(text, 2);
  const std::vector<std::string> fields = Fields(line);
  ASSERT_EQ(Fields(names).size(), fields.size()) << text;
  ASSERT_GE(fields.size(), 16u) << text;

  // A template made from vmstat's own column names reads every column.
  std::string named;
  for (const std::string& name : Fields(names)) {
    // Builds "<#.r> <#.b> ..." from the names, so each column's variable carries vmstat's own
    // column name.
    named += (named.empty() ? "<#." : " <#.") + name + ">";
  }
  CTemplateFilter f;
  ASSERT_EQ(f.Parse(line.c_str(), named.c_str(), "free=<free> idle=<id>"),
            1 + static_cast<int>(fields.size()))
      << line;
  EXPECT_EQ(Values(f), fields);
  EXPECT_EQ(f.Filter(""), 1);
  // Column 3 is free and column 14 is id in vmstat's column order.
  EXPECT_EQ(Output(f), "free=" + fields[3] + " idle=" + fields[14]);

  // Idle CPU is the fifteenth column (id): the filter renders it by name.
  ASSERT_EQ(Fields(names)[14], "id");
  std::string tmpl;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) tmpl += ' ';
    // Only the id column gets a named variable; the others are anonymous, so `Parse` returns 2.
    tmpl += i == 14 ? "<#.idle>" : "<#>";
  }
  ASSERT_EQ(f.Parse(line.c_str(), tmpl.c_str(), "idle=<idle>"), 2);
  EXPECT_EQ(f.Filter(""), 1);
  EXPECT_EQ(Output(f), "idle=" + fields[14]);
}

}  // namespace
