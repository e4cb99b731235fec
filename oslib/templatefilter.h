// templatefilter.h
//
// CTemplateFilter pulls named values out of one line of text (a log line, a line of command
// output) with a template, tests conditions on them and renders an output text from them.
//
// A template is literal text (itself a piece of POSIX extended regular expression) with
// placeholders in angle brackets: <#.name> holds a number, <*.name> or <@.name> a text. It
// becomes a regular expression with one capture group per placeholder, matched against the
// input with its white space normalised to single blanks. Anonymous tokens such as <*>, <#>,
// <_> or <n*> match any text without making a variable (and without a group, so the
// variables keep their group numbers); <S> matches one white-space character. Braces hold a
// list group such as {<*>=<#>,}, which is expanded to as many numbered name/value
// placeholders as the input holds. A placeholder beginning "<@" outside braces is a title
// marker: the first line's groups become titles, later lines' groups values. A condition
// placeholder such as <<#.cpu> -gt 80> makes the variable and a condition on it; conditions
// reach the filter through Match, whose pattern is not split into tokens. With parentheses
// instead of angle brackets the text is a raw regular expression whose groups are the
// variables.
//
// Typical use: Parse(line, "cpu <#.cpu> idle <#.idle>", "CPU=<cpu>") then Filter("") and
// GetOutput; or Match("cpu <<#.cpu> -gt 80>", line) then Filter("").
//
// Results are counts or 1/0; nothing is reported otherwise: an expression that does not
// compile does not match, texts beyond the copy limits are cut. No lock: one thread uses an
// object at a time.
#ifndef VELMAR_OSLIB_TEMPLATEFILTER_H_
#define VELMAR_OSLIB_TEMPLATEFILTER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

// One variable (role 1), condition (role 3) or output token (role 0 literal, 1 reference).
// Every text may be absent.
struct sTemplateVar {
  int32_t nIndex = 0;
  int32_t nRole = 0;
  std::optional<std::string> ext;  // placeholder text, condition text or reference text
  std::optional<std::string> reg;  // expression piece of a variable
  std::optional<std::string> out;  // output name, such as <cpu>
  std::optional<std::string> val;  // captured value, or the text of a literal output token
  int32_t nType = 0;               // 1 number, 2 text, 0 none
  std::optional<std::string> oper;
  std::optional<std::string> comp;
  int32_t nReference = 0;  // 1 when comp names another variable
  std::optional<std::string> operext;
};

// One token of a template.
struct sTemplateToken {
  enum Kind : int32_t { kLiteral = 0, kPlaceholder = 1, kListGroup = 2, kTitle = 3 };
  int32_t nSeq = 0;
  int32_t nList = 0;
  int32_t nKind = kLiteral;
  int32_t nPlaceholders = 0;  // 0, 1, or 2 for two and more
  int32_t nNameKind = 0;      // 1 '#', 2 '*', else 0
  int32_t nValueKind = 0;
  std::string prefix;
  std::string separator;
  std::string suffix;
  std::string text;
};

using TemplateVarMap = std::map<int32_t, sTemplateVar>;

class CTemplateFilter {
 public:
  CTemplateFilter() = default;
  ~CTemplateFilter() = default;
  CTemplateFilter(const CTemplateFilter&) = delete;
  CTemplateFilter& operator=(const CTemplateFilter&) = delete;

  // ---- Templates and extraction ----

  // log = text; org = its words (first 4095 characters) joined by single blanks. Returns the
  // length + 1.
  int SetInput(const char* text);
  // Drops the texts, variables, output tokens and conditions; titles, title mode, pass count
  // and the no-match flag stay.
  void Reset();
  // Splits a template into literal, placeholder, list-group and title tokens. Returns their
  // number.
  int Tokenize(const char* tmpl);
  // Counts placeholders and reads the list groups' texts. Returns the number of list groups
  // and title markers.
  int AnalyzeTokens(const char* tmpl);
  // ext = the tokens with every list group expanded over input. Returns the tokens written.
  int ExpandTemplate(const char* input);
  // Appends the expansion of one list group over input to out. Returns the repetitions.
  int ExpandListGroup(std::string& out, const char* input, const sTemplateToken& group);
  // Turns the placeholders of text into groups and variables; mode 1 keeps the expression
  // built, mode 0 (a raw pattern) the text itself as reg. Returns the number of variables.
  int BuildRegex(const char* text, char open, char close, int mode);
  // Hands one placeholder over; returns the variable counter.
  int PlaceholderToRegex(std::string& expr, int counter, char open, char close,
                         const std::string& placeholder, int& condState, std::string& cond);
  // Reads a condition text; 1 when it made a new variable (counter then grows).
  int ParseCondition(int& counter, const std::string& cond, char open, char close);
  // Builds the expression of ext and extracts org. 0 when nothing matched, else 1 + the
  // number of variables.
  int BuildAndExtract();
  int ExtractGroups(int count, const std::string& expr, const std::string& text);
  // 1 when the pattern matched org and the variables got their groups.
  int GroupsToVariables(const char* pattern);
  // Matches a template or raw pattern against text; variable k holds group k.
  int Match(const char* pattern, const char* text);
  // As Match over the current input; the caller's map receives each variable's output name.
  int MatchToMap(std::map<int32_t, std::string>& names, const char* pattern);
  // Writes a template from a sample whose values are marked in angle brackets. Returns its
  // length.
  int AutoTemplate(const char* sample);
  int GetTitle(int32_t group, std::string& out) const;
  // Appends a piece of source to out at a marker; see the source. Returns the new position,
  // or -1 when start or end lie outside source.
  int SplitAtMarker(std::string& out, const char* source, const char* marker, int end, int& start,
                    int position, int flag) const;

  // ---- Conditions and output ----

  // Reads line with tmpl; a non-empty output template replaces the output tokens. 0 when
  // nothing matched, else 1 + the number of variables.
  int Parse(const char* line, const char* tmpl, const char* outTmpl);
  // 1 when the line passes the conditions (or, without conditions, matches the expression
  // case-insensitively); the output is then rendered.
  int Filter(const char* outTmpl);
  // As Filter; on a pass the output text is copied into buf (at most size - 1 characters).
  int FilterTo(char* buf, size_t size) { return FilterTo(buf, "", size); }
  int FilterTo(char* buf, const char* outTmpl, size_t size);
  int SetOutputTemplate(const char* text);
  int ParseOutputTemplate(const char* text, char open, char close);
  // out = the output tokens filled with the variables' values, or the raw input when that
  // is empty. Returns the number of tokens visited.
  int Render(const char* outTmpl);
  int RenderPair(char* buf, size_t size, const char* nameA, const char* valueA, const char* nameB,
                 const char* valueB) const;
  int EvaluateCondition(const sTemplateVar& var, sTemplateVar& cond) const;
  int Compare(int type, const std::optional<std::string>& left, const std::string& oper,
              const std::optional<std::string>& right,
              const std::optional<std::string>& operext) const;
  int SizeCompare(const std::string& oper, const std::optional<std::string>& right) const;
  int HasNullCondition() const;
  int ExportVariables(TemplateVarMap& into) const;
  int ExportOutputTokens(TemplateVarMap& into) const;
  // Diagnostic printouts to the standard error stream.
  int Dump() const;
  void DumpTitles() const;

  // An optional sign, then digits, '.' and ',' only, with at least one digit.
  static bool IsNumericText(const std::string& text);
  // text without its commas.
  static std::string StripNumber(const std::string& text);

  // ---- Accessors ----

  // Each copies its text into buf (at most size - 1 characters) and returns the length.
  int GetReg(char* buf, size_t size) const { return CopyOut(m_reg, buf, size); }
  int GetExt(char* buf, size_t size) const { return CopyOut(m_ext, buf, size); }
  int GetOutput(char* buf, size_t size) const { return CopyOut(m_out ? m_out : m_org, buf, size); }
  int GetTitleMode() const { return m_nTitleMode; }
  int GetPassCount() const { return m_nPassCount; }
  int GetLastArity() const { return m_nLastArity; }
  int GetNoMatch() const { return m_nNoMatch; }
  int IsEmpty() const { return m_vars.empty() ? 1 : 0; }
  const TemplateVarMap& Variables() const { return m_vars; }
  const std::multimap<int32_t, sTemplateVar>& Conditions() const { return m_conds; }

  // The clock of the date conversions in condition values (time() unless set).
  void SetClock(time_t (*now)()) { m_pfnNow = now; }

 private:
  static int CopyOut(const std::optional<std::string>& text, char* buf, size_t size);
  // BuildRegex over the angle-bracket placeholders of text, else over its parenthesised groups
  // as a raw pattern. Returns the number of variables; with none, reg is the text itself.
  int BuildTemplateOrRaw(const char* text);
  // Makes variable index from a placeholder text, with the operator and value of the
  // condition that made it, if any.
  void MakeVariable(int32_t index, const std::string& placeholder,
                    const std::optional<std::string>& oper, const std::optional<std::string>& comp);
  int CountListRepetitions(const char* input, const sTemplateToken& group) const;
  // The value of the first variable whose output name contains ref; nullptr when none.
  const std::string* ValueFor(const std::string& ref) const;

  TemplateVarMap m_vars;
  TemplateVarMap m_outTokens;
  std::multimap<int32_t, sTemplateVar> m_conds;
  std::optional<std::string> m_reg;
  std::optional<std::string> m_ext;
  std::optional<std::string> m_org;
  std::optional<std::string> m_out;
  std::optional<std::string> m_log;
  int32_t m_nNoMatch = 0;
  int32_t m_nInputLength = 0;
  int32_t m_nPlainTokens = 0;
  int32_t m_nTitleMode = 0;
  int32_t m_nPassCount = 0;
  std::map<int32_t, std::string> m_titles;
  int32_t m_nLastArity = 0;
  std::map<int32_t, sTemplateToken> m_tokens;
  time_t (*m_pfnNow)() = nullptr;
};

// Placeholder texts: 1 with '#', else 2 with '*' or '@', else 0.
int TemplateTypeOf(const std::string& placeholder);
// "<" and the text from the fourth character on (<#.cpu> gives <cpu>); none without '#',
// '*' or '@'.
std::optional<std::string> TemplateOutputName(const std::string& placeholder);
// True for placeholder texts holding an anonymous token or "<<".
bool IsSpecialToken(const std::string& placeholder);

#endif  // VELMAR_OSLIB_TEMPLATEFILTER_H_
