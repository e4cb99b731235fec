// Tests of CRegExp and RegexReplace against grep -E -o and Python's re over the same inputs.
#include "regexp.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "oslib/procfixture.h"
#include "oslib/testdir.h"

namespace {

struct Case {
  std::string pattern;
  std::string subject;
};

// Patterns whose first match is not empty: grep -E -i -o prints it as its first line.
const std::vector<Case> kGrepCases = {
    {"[0-9]+", "pid 1234 up 56"},
    {"^root", "root:x:0:0:root:/root:/bin/bash"},
    {"bash$", "/bin/bash"},
    {"ERROR|FATAL", "2026-12-14 fatal: disk full"},
    {"(ab)+", "xabababy"},
    {"a{2,3}", "caaaab"},
    {"\\.log$", "/var/log/agent.log"},
    {"[[:space:]]+[[:digit:]]+%", "/dev/vda 264212084 20% /"},
    {"c:\\\\temp\\\\[a-z]+", "copy C:\\TEMP\\file now"},
    {"/var/log/[a-z]+", "see /var/log/syslog now"},
    {"(red|blue) car", "a BLUE car"},
    {"[^a-z ]+", "abc DEF 42"},
    {"x+", "no such letter"},  // no match
    {"^abc$", "abcd"},         // anchors, no match
    {"^$", "text"},            // no match
};

// What CRegExp reports for each case: "start end" (1-based start) or "none".
std::string CRegExpResult(const Case& c) {
  CRegExp re;
  if (!re.Compile(c.pattern.c_str())) return "compile failed";
  if (!re.Match(c.subject.c_str())) return "none";
  int start = 0;
  int end = 0;
  re.GetMatch(&start, &end);
  return c.subject.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1));
}

TEST(CRegExpTest, FirstMatchAgreesWithGrep) {
  TestDir dir;
  for (const Case& c : kGrepCases) {
    const std::string pattern = dir.Write("pattern", c.pattern + "\n");
    const std::string input = dir.Write("input", c.subject + "\n");
    std::string grep = CommandOutput("grep -E -i -o -f " + pattern + " " + input);
    grep = grep.empty() ? "none" : grep.substr(0, grep.find('\n'));
    EXPECT_EQ(CRegExpResult(c), grep) << c.pattern << " on " << c.subject;
  }
}

// Cases where Python's re and POSIX extended syntax agree (no alternatives that differ in
// length), with empty matches and groups that take part or not.
const std::vector<Case> kPythonCases = {
    {"x*", "abc"},   // empty match at the start
    {"b*$", "aaa"},  // empty match at the end
    {"^", ""},       // empty subject
    {"([0-9]+)\\.([0-9]+)\\.([0-9]+)", "kernel 3.10.0-957"},
    {"(a(b)c)d", "xabcd"},
    {"^([a-z]+)=([0-9]*)$", "count="},  // empty group
    {"(x)?y", "zy"},                    // group not taking part
    {"([A-Z]+) ([a-z]+)", "word UPPER lower"},
    {"(ha){2}", "hahaha"},
    {"q([0-9])", "nothing here"},  // no match
};

// Python's answer: "none", or the group spans as "start,end" (0-based, -1 when unset).
std::vector<std::string> PythonSpans(const TestDir& dir) {
  std::string cases;
  for (const Case& c : kPythonCases) cases += c.pattern + "\t" + c.subject + "\n";
  const std::string file = dir.Write("cases", cases);
  const std::string script = dir.Write("spans.py",
                                       "import re, sys\n"
                                       "for line in open(sys.argv[1]):\n"
                                       "    p, s = line.rstrip('\\n').split('\\t')\n"
                                       "    m = re.search(p, s, re.I)\n"
                                       "    print(' '.join('%d,%d' % m.span(g) for g in "
                                       "range(m.re.groups + 1)) if m else 'none')\n");
  std::istringstream out(CommandOutput("python3 " + script + " " + file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(CRegExpTest, GroupsAndEmptyMatchesAgreeWithPython) {
  TestDir dir;
  const std::vector<std::string> want = PythonSpans(dir);
  ASSERT_EQ(want.size(), kPythonCases.size()) << "python3 did not answer";
  for (size_t i = 0; i < kPythonCases.size(); ++i) {
    const Case& c = kPythonCases[i];
    CRegExp re;
    ASSERT_EQ(re.Compile(c.pattern.c_str()), 1) << c.pattern;
    regmatch_t groups[8];
    std::string got = "none";
    if (re.MatchGroups(c.subject.c_str(), groups, 8)) {
      got.clear();
      for (size_t g = 0; g < re.Compiled()->re_nsub + 1; ++g) {
        if (g > 0) got += ' ';
        got += std::to_string(groups[g].rm_so) + "," + std::to_string(groups[g].rm_eo);
      }
      // Match and GetMatch report the same first match, 1-based.
      ASSERT_EQ(re.Match(c.subject.c_str()), 1);
      int start = 0;
      int end = 0;
      re.GetMatch(&start, &end);
      EXPECT_EQ(start, groups[0].rm_so + 1);
      EXPECT_EQ(end, groups[0].rm_eo);
    } else {
      EXPECT_EQ(re.Match(c.subject.c_str()), 0);
    }
    EXPECT_EQ(got, want[i]) << c.pattern << " on " << c.subject;
  }
}

TEST(CRegExpTest, ModesSetCaseAndNewlineHandling) {
  struct {
    int mode;
    const char* pattern;
    const char* subject;
    int matches;
  } cases[] = {
      {0, "^abc", "ABC", 1},
      {1, "^abc", "ABC", 0},
      {2, "^abc", "ABC", 1},
      {0, "^two", "one\ntwo", 1},
      {1, "^two", "one\ntwo", 1},
      {2, "^two", "one\ntwo", 0},  // without REG_NEWLINE ^ matches at the start only
      {0, "one.two", "one\ntwo", 0},
      {2, "one.two", "one\ntwo", 1},
  };
  for (const auto& c : cases) {
    CRegExp re;
    ASSERT_EQ(re.Compile(c.pattern, c.mode), 1);
    EXPECT_EQ(re.Match(c.subject), c.matches) << c.mode << " " << c.pattern;
  }
}

TEST(CRegExpTest, CompileTwiceFailsUntilFree) {
  CRegExp re;
  EXPECT_EQ(re.Match("abc"), 0);  // nothing compiled
  EXPECT_EQ(re.Compile("a"), 1);
  EXPECT_EQ(re.Compile("b"), 0);
  EXPECT_EQ(re.Match("b"), 0);  // still the first pattern
  re.Free();
  EXPECT_EQ(re.Compiled(), nullptr);
  EXPECT_EQ(re.Compile("b"), 1);
  EXPECT_EQ(re.Match("b"), 1);
  CRegExp bad;
  EXPECT_EQ(bad.Compile("(unclosed"), 0);
  EXPECT_EQ(bad.Match("(unclosed"), 0);
}

// Stacked and nested repetitions make the C library's compiler take seconds to minutes and
// up to gigabytes; such patterns are refused at once, while patterns of real use compile.
TEST(CRegExpTest, RefusesPatternsThatBlowUpTheCompiler) {
  auto nested = [](int depth, const std::string& op) {
    return std::string(static_cast<size_t>(depth), '(') + "s" + [&] {
      std::string tail;
      for (int i = 0; i < depth; ++i) tail += ")" + op;
      return tail;
    }();
  };
  const std::string refused[] = {
      "s" + std::string(20, '+'),
      nested(16, "+"),
      nested(11, "*"),
      "a{1,32767}",
      "((a{1,100}){1,100}){1,100}",
      "a{1,1000}a{1,1000}a{1,1000}a{1,1000}a{1,1000}",
  };
  for (const std::string& pattern : refused) {
    CRegExp re;
    EXPECT_EQ(re.Compile(pattern.c_str()), 0) << pattern;
    EXPECT_EQ(re.Match("sssss"), 0);
  }
  const std::string accepted[] = {
      "(a+)+b",    nested(6, "+"),         "[0-9]{1,3}(\\.[0-9]{1,3}){3}",
      "a{1,1000}", "[[:alpha:]{}+*]+x{2}", std::string(kRegexTextMax, 'x'),
  };
  for (const std::string& pattern : accepted) {
    CRegExp re;
    EXPECT_EQ(re.Compile(pattern.c_str()), 1) << pattern;
  }
}

TEST(CRegExpTest, SubjectIsCutAtItsCopyLimit) {
  CRegExp re;
  ASSERT_EQ(re.Compile("y"), 1);
  std::string subject(kRegexTextMax, 'x');
  EXPECT_EQ(re.Match((subject + "y").c_str()), 0);  // the y lies beyond the copy
  subject.back() = 'y';
  EXPECT_EQ(re.Match(subject.c_str()), 1);
}

// RegexReplace over a compiled pattern.
std::string Replace(const char* pattern, const char* subject, const char* tmpl, size_t size,
                    int* result) {
  CRegExp re;
  EXPECT_EQ(re.Compile(pattern, 1), 1);
  std::string dest(size, '#');
  *result = RegexReplace(re.Compiled(), subject, tmpl, dest.data(), size);
  return *result ? std::string(dest.c_str()) : dest;
}

TEST(RegexReplaceTest, FillsPlaceholdersInOrder) {
  struct {
    const char* pattern;
    const char* subject;
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"(a)(b)", "ab", "$2-$1", "b-a"},
      {"(a)(b)", "ab", "$12", "a2"},      // $1 is found inside $12
      {"(a)(b)", "ab", "$1 $1", "a $1"},  // only the first occurrence
      {"(a)(b)", "ab", "no place", "no place"},
      {"(x)?(b)", "b", "[$1][$2]", "[$1][$2]"},  // stops at the first unset group
      {"([0-9]+)\\.([0-9]+)", "v3.10", "major $1 minor $2", "major 3 minor 10"},
  };
  for (const auto& c : cases) {
    int result = 0;
    EXPECT_EQ(Replace(c.pattern, c.subject, c.tmpl, 64, &result), c.want) << c.tmpl;
    EXPECT_EQ(result, 1);
  }
}

TEST(RegexReplaceTest, NoMatchLeavesTheDestination) {
  int result = 1;
  EXPECT_EQ(Replace("(z)", "abc", "$1", 4, &result), std::string(4, '#'));
  EXPECT_EQ(result, 0);
}

TEST(RegexReplaceTest, CopiesTheResultBoundedBySize) {
  int result = 0;
  EXPECT_EQ(Replace("(a+)", "aaaaaaaa", "<$1>", 6, &result), "<aaaa");
  EXPECT_EQ(result, 1);
}

// Thirty-one nested groups of 2000 characters each make a result of 62000 characters from a
// template of under 100: the whole of it must come out when the destination has room.
TEST(RegexReplaceTest, LongGroupTextsGrowTheResultWithoutLoss) {
  std::string pattern;
  for (int i = 0; i < 31; ++i) pattern += '(';
  pattern += "x+";
  for (int i = 0; i < 31; ++i) pattern += ')';
  std::string tmpl;
  for (int g = 1; g <= 31; ++g) tmpl += "$" + std::to_string(g) + "|";
  const std::string subject(2000, 'x');

  std::string want;
  for (int g = 1; g <= 31; ++g) want += subject + "|";
  int result = 0;
  EXPECT_EQ(Replace(pattern.c_str(), subject.c_str(), tmpl.c_str(), want.size() + 1, &result),
            want);
  EXPECT_EQ(result, 1);
  // The subject is cut at 2047 characters before matching.
  const std::string longer(3000, 'x');
  const std::string cut = Replace("(x+)", longer.c_str(), "$1", 4000, &result);
  EXPECT_EQ(cut.size(), 2047u);
}

}  // namespace
