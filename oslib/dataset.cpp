// dataset.cpp: the self-test of the data-set rings and of CRegExp.
#include "dataset.h"

#include <cmath>
#include <iterator>
#include <string>

#include "regexp.h"
#include "velstrncpy.h"

namespace {

// A fixed clock: the self-test must give the same answer on every run.
constexpr int64_t kTestNow = 1700000000;

// start and end are the 1-based positions of the first and last matched character. An empty match
// gives end = start - 1, as the "x*" case does with 1 and 0.
struct RegexCase {
  const char* pattern;
  const char* text;
  int start;  // 1-based, as CRegExp::GetMatch reports it
  int end;
};

// Several expectations hold only when matching ignores case: "ERROR|FATAL" is expected to find
// "fatal", and "c:\\\\temp" to find "C:\\TEMP".
const RegexCase kSearchCases[] = {
    {"abc", "xxabcxx", 3, 5},
    {"^root", "root:x:0:0", 1, 4},
    {"bash$", "/bin/bash", 6, 9},
    {"[0-9]+", "pid 1234 up", 5, 8},
    {"ERROR|FATAL", "2026 fatal disk", 6, 10},
    {"(ab)+", "xababy", 2, 5},
    {"a{3}", "caaab", 2, 4},
    {"\\.log$", "agent.log", 6, 9},
    {"[ \t]+", "a \t b", 2, 4},
    {"x*", "abc", 1, 0},
    {"c:\\\\temp", "C:\\TEMP\\a", 1, 7},
    {"/var/log/[a-z]+", "see /var/log/syslog now", 5, 19},
};

// "^abc$" against "ABC" and "\\[tag\\]" against "[TAG] line" likewise expect case to be ignored.
const RegexCase kExampleCases[] = {
    {"^a", "abc", 1, 1},
    {"c$", "abc", 3, 3},
    {"^abc$", "ABC", 1, 3},
    {"b", "abc", 2, 2},
    {"cat|dog", "hotdog", 4, 6},
    {"(red|blue) car", "a blue car", 3, 10},
    {"gr(a|e)y", "grey", 1, 4},
    {"colou?r", "color", 1, 5},
    {"go+gle", "gooogle", 1, 7},
    {"ab*c", "ac", 1, 2},
    {"[aeiou]", "xyz_u", 5, 5},
    {"[^0-9]", "123a", 4, 4},
    {"[a-c]+", "zzbcaz", 3, 5},
    {"[0-9]{2,3}", "a12345", 2, 4},
    {"[0-9]{2}-[0-9]{4}", "tel 55-1234", 5, 11},
    {"x{2,}", "axxxb", 2, 4},
    {"\\$[0-9]+", "cost $42", 6, 8},
    {"\\*\\*", "a**b", 2, 3},
    {"\\(x\\)", "f(x)", 2, 4},
    {"\\[tag\\]", "[TAG] line", 1, 5},
    {"a\\+b", "a+b", 1, 3},
    {"\\?$", "why?", 4, 4},
    {"\\^", "x^2", 2, 2},
    {"1\\.5", "v1.5", 2, 4},
    {"C:\\\\Windows", "path C:\\windows\\x", 6, 15},
    {"\\\\\\\\server\\\\share", "\\\\server\\share", 1, 14},
    {"/usr/local/bin", "PATH=/usr/local/bin:/bin", 6, 19},
    {"^/home/[a-z]+/", "/home/user/.profile", 1, 11},
    {"[a-z]+\\.conf$", "/etc/ssh/sshd.conf", 10, 18},
    {"([0-9]+)\\.([0-9]+)", "ver 3.10", 5, 8},
    {"(a(b)c)d", "xabcd", 2, 5},
    {"^(GET|POST) /", "POST /index", 1, 6},
    {"[[:digit:]]+", "ab99", 3, 4},
    {"[[:alpha:]]+", "12abc3", 3, 5},
    {"[[:upper:]]{2}", "xAB", 1, 2},
    {"^[[:space:]]*#", "   # comment", 1, 4},
    {"(ha){2}", "hahaha", 1, 4},
    {"^.{5}$", "12345", 1, 5},
    {"o.e", "one", 1, 3},
    {"a.*z", "abcz", 1, 4},
    {"^[0-9]+(\\.[0-9]+)?%$", "99.5%", 1, 5},
    {"(foo|bar)+", "foobarx", 1, 6},
    {"error:.*disk", "Error: no disk", 1, 14},
    {"^$|^x", "", 1, 0},
};

// Collects the outcome of the checks; the name of the last failing one is kept.
class Checks {
 public:
  void Expect(bool ok, const char* name) {
    if (ok) return;
    // A passing check prints nothing; only failures are printed.
    velprintf("datatset %s [Fail]\n", name);
    m_strFailed = name;
  }
  bool Passed() const { return m_strFailed.empty(); }
  const std::string& LastFailed() const { return m_strFailed; }
  // Records a failure without printing, so callers print their own line first.
  void Fail(const std::string& name) { m_strFailed = name; }

 private:
  std::string m_strFailed;
};

bool Near(double a, double b) { return std::fabs(a - b) < 0.001; }

// Values 1 to 20 pushed every 30 seconds; now is the time of the last push.
void CheckFloatRing(Checks& checks) {
  CDataSet<float> ring;
  // Value i + 1 gets time kTestNow - 30 * (19 - i). So 20 lies at kTestNow, 19 lies 30 seconds
  // before, and 1 lies 570 seconds before. The 20 pairs fit within the 59 the ring holds.
  for (int i = 0; i < 20; ++i) ring.Push(static_cast<float>(i + 1), kTestNow - 30 * (19 - i));
  checks.Expect(Near(ring.GetLast(60, 60, 30, kTestNow), 20), "GetLast()");
  // The window start kTestNow - 60 is included, so 18, 19 and 20 count, giving an average of 19.
  // Over 300 seconds the values 10 to 20 count, giving 15.
  checks.Expect(Near(ring.GetAvg(60, 0, 0, kTestNow, 0), 19), "GetAvg() 1 min");
  checks.Expect(Near(ring.GetAvg(300, 0, 0, kTestNow, 0), 15), "GetAvg() 5 mins");
  // GetDelta looks back p2 + p3 = 60 seconds: newest 20 minus oldest 18 gives 2. With 120 seconds
  // the oldest is 16, which gives 4.
  checks.Expect(Near(ring.GetDelta(0, 60, 0, kTestNow), 2), "GetDelta() 1 min");
  checks.Expect(Near(ring.GetDelta(0, 120, 0, kTestNow), 4), "GetDelta() 2 mins");
}

// An empty ring, a single fresh value and a single stale value.
void CheckSingleValues(Checks& checks) {
  CDataSet<float> ring;
  // An empty ring gives 0 from every query.
  checks.Expect(ring.GetAvg(60, 60, 30, kTestNow, 0) == 0, "GetAvg() 0th");
  checks.Expect(ring.GetLast(60, 60, 30, kTestNow) == 0, "GetLast() 0th");
  checks.Expect(ring.GetDelta(60, 60, 30, kTestNow) == 0, "GetDelta() 0th");
  ring.Push(7, kTestNow - 10);
  checks.Expect(Near(ring.GetLast(60, 60, 30, kTestNow), 7), "GetLast() 1th");
  // The one pair is both newest and oldest, so the delta is 0.
  checks.Expect(ring.GetDelta(60, 60, 30, kTestNow) == 0, "GetDelta() 1th");
  ring.Clear();
  ring.Push(7, kTestNow - 3600);
  // An hour old, the pair lies outside the 60-second window and outside 30 * 1.5 = 45 seconds, so
  // GetLast gives 0. GetDelta finds no pair in its 90-second window.
  checks.Expect(ring.GetLast(60, 60, 30, kTestNow) == 0, "GetLast() 2nd");
  checks.Expect(ring.GetDelta(60, 60, 30, kTestNow) == 0, "GetDelta() 2nd");
}

void CheckWideRing(Checks& checks) {
  CDataSet<int64_t> ring;
  // The values pass 32 bits. base, base + 2, base + 4 and base + 6 all lie within 120 seconds and
  // average to base + 3, which GetAvg's double sum holds exactly.
  const int64_t base = int64_t{1} << 40;
  for (int i = 0; i < 4; ++i) ring.Push(base + i * 2, kTestNow - 30 * (3 - i));
  const int64_t avg = ring.GetAvg(120, 0, 0, kTestNow, 0);
  velprintf("HJSON: dval.GetAvg [%.2f]\n", static_cast<double>(avg));
  checks.Expect(avg == base + 3, "average failed");
}

void CheckIntRing(Checks& checks) {
  CDataSet<int32_t> ring;
  ring.Push(1, kTestNow - 20);
  ring.Push(2, kTestNow - 10);
  velprintf("dataset template test: ");
  // 1 and 2 average to 1.5, which an int32 ring truncates to 1.
  if (ring.GetAvg(60, 0, 0, kTestNow, 0) == 1) {
    // No newline follows "[OK]"; the next output starts with "\n".
    velprintf("[OK]");
  } else {
    velprintf("[FAIL(%s)]\n", "GetAvg() int");
    checks.Fail("GetAvg() int");
  }
}

void RunRegexCases(Checks& checks, const char* label, const RegexCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const RegexCase& c = cases[i];
    const std::string name = std::string("CRegExp ") + label + std::to_string(i + 1);
    velprintf("%s: pat [%s] str [%s] ", name.c_str(), c.pattern, c.text);
    CRegExp re;
    int start = 0;
    int end = 0;
    // start and end stay 0 when the pattern does not compile or does not match. No case expects
    // start 0, so either outcome counts as a failure.
    if (re.Compile(c.pattern) && re.Match(c.text)) re.GetMatch(&start, &end);
    if (start == c.start && end == c.end) {
      velprintf("[Search] start=%d end=%d [OK]\n", start, end);
    } else {
      velprintf("[FAIL]\n");
      checks.Fail(name);
    }
  }
}

}  // namespace

// Every check runs even after a failure, and only the last failing name is reported.
int DataSetTest() {
  Checks checks;
  CheckFloatRing(checks);
  CheckSingleValues(checks);
  CheckWideRing(checks);
  CheckIntRing(checks);
  velprintf("\n[Regural Expression Searching]\n");
  RunRegexCases(checks, "Test", kSearchCases, std::size(kSearchCases));
  velprintf("\n[Regural Expression Example]\n");
  RunRegexCases(checks, "Exp", kExampleCases, std::size(kExampleCases));
  if (checks.Passed()) {
    velprintf("DataSetTest [OK]\n");
    return 1;
  }
  velprintf("DataSetTest [Failed] (%s)\n", checks.LastFailed().c_str());
  return 0;
}
