// templatefilter.cpp: templates, list groups, expressions and the extraction of values.
#include "templatefilter.h"

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "regexp.h"
#include "strutil.h"
#include "velstrncpy.h"

namespace {

constexpr size_t kInputWordsMax = 4095;
constexpr size_t kExtractValueMax = 4095;
constexpr size_t kMatchValueMax = 1023;
constexpr size_t kConditionMax = 1023;
constexpr size_t kDateValueMax = 511;
constexpr const char* kWordSeparators = "\t\n ";
// Each variable becomes this one group, so a group's number is its variable's index.
constexpr const char* kAnyText = "(.*)";

// Placeholders that match any text without a group of their own; IsSpecialToken finds them
// anywhere inside a word.
const char* const kAnonymousTokens[] = {"<*>", "(*)", "<n*>", "(n*)", "<#>", "(#)", "<n#>", "(n#)",
                                        "<_>", "(_)", "<n_>", "(n_)", "<@>", "(@)", "(S)",  "<S>"};

// Matched by containment, so a word such as "x<=5" or "-numeric" also counts as an operator.
const char* const kOperatorWords[] = {"-le", "<=", "-lt", "-ge", ">=",   "-gt",  "-eq",   "==",
                                      "-ne", "!=", "||",  "&&",  "-num", "-str", "-null", "-size"};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool IsOperatorWord(const std::string& word) {
  if (word == "<" || word == ">") return true;
  return std::any_of(std::begin(kOperatorWords), std::end(kOperatorWords),
                     [&](const char* op) { return Contains(word, op); });
}

// The words of text (its first max characters), split at tab, line feed and blank.
std::vector<std::string> Words(const char* text, size_t max) {
  // The copy bounds the text and gives strtok_r a writable buffer, leaving the caller's text
  // untouched.
  std::string copy(text, strnlen(text, max));
  std::vector<std::string> words;
  char* cursor = nullptr;
  for (char* word = Tokenize(copy.data(), kWordSeparators, &cursor); word != nullptr;
       word = Tokenize(nullptr, kWordSeparators, &cursor)) {
    words.emplace_back(word);
  }
  return words;
}

// The text of one match group (at most max characters); none when the group is not set. The
// offsets come from the matcher's bounded copy, a prefix of subject.
std::optional<std::string> GroupText(const std::string& subject, const regmatch_t& group,
                                     size_t max) {
  // rm_so -1 marks a group the match did not use; an end past subject is refused as well.
  if (group.rm_so < 0 || static_cast<size_t>(group.rm_eo) > subject.size()) return std::nullopt;
  const size_t length = static_cast<size_t>(group.rm_eo - group.rm_so);
  return subject.substr(static_cast<size_t>(group.rm_so), std::min(length, max));
}

// Matches text against expr compiled case-sensitively with count + 1 groups.
bool MatchWithGroups(const std::string& expr, const std::string& text, int count,
                     std::vector<regmatch_t>& groups) {
  CRegExp re;
  if (!re.Compile(expr.c_str(), 1)) return false;
  // Entry 0 takes the whole match, entries 1 to count the variables; all start unset at -1.
  groups.assign(static_cast<size_t>(count) + 1, regmatch_t{-1, -1});
  return re.MatchGroups(text.c_str(), groups.data(), groups.size()) == 1;
}

int KindOfPlaceholder(const std::string& placeholder) {
  // '*' is tested first, so "<#*>" gives 2, while TemplateTypeOf tests '#' first and gives 1.
  if (Contains(placeholder, "*")) return 2;
  if (Contains(placeholder, "#")) return 1;
  return 0;
}

int CountOf(const std::string& text, char c) {
  return static_cast<int>(std::count(text.begin(), text.end(), c));
}

// Counts characters of input: start and end are the markers (0 matches nothing); a
// repetition is counted at an end marker when a start marker was seen since the last one.
int CountPairs(const char* input, char start, char end) {
  // For "a)(b)(c" with '(' and ')': the first ')' has no start before it and the last '(' no end,
  // so 1.
  int count = 0;
  bool open = false;
  for (const char* p = input; *p != '\0'; ++p) {
    if (start != '\0' && *p == start) {
      open = true;
    } else if (end != '\0' && *p == end) {
      if (open) ++count;
      open = false;
    }
  }
  return count;
}

int CountChar(const char* input, char marker) {
  return marker == '\0' ? 0 : CountOf(input, marker);
}

// Only the first character of a prefix, separator or suffix serves as its marker.
char MarkerOf(const std::string& text) { return text.empty() ? '\0' : text[0]; }

// An operator word of a condition; a lone close character is the end of the condition.
bool IsConditionOperator(const std::string& word, char close) {
  if (IsSpecialToken(word) || !IsOperatorWord(word)) return false;
  // A lone close character, such as ">" with angle placeholders, passes IsOperatorWord but only
  // ends the condition.
  return !(word.size() == 1 && word[0] == close);
}

}  // namespace

int TemplateTypeOf(const std::string& placeholder) {
  if (Contains(placeholder, "#")) return 1;
  // '#' wins over '*' and '@'; text with none of them is 0 and gets no output name.
  if (Contains(placeholder, "*") || Contains(placeholder, "@")) return 2;
  return 0;
}

std::optional<std::string> TemplateOutputName(const std::string& placeholder) {
  if (TemplateTypeOf(placeholder) == 0) return std::nullopt;
  // "<#.num1>" gives "<num1>": the first three characters are dropped and "<" put back in front.
  return "<" + (placeholder.size() > 3 ? placeholder.substr(3) : std::string());
}

bool IsSpecialToken(const std::string& placeholder) {
  // Any "<<" marks the start of a condition; by containment "<*>x" is special too.
  if (Contains(placeholder, "<<")) return true;
  return std::any_of(std::begin(kAnonymousTokens), std::end(kAnonymousTokens),
                     [&](const char* token) { return Contains(placeholder, token); });
}

int CTemplateFilter::SetInput(const char* text) {
  if (text == nullptr) text = "";
  // m_log keeps the raw text and its length; m_org the words joined by single blanks ("a\t b\n"
  // gives "a b"), which the expressions are matched against.
  m_log = text;
  m_nInputLength = static_cast<int32_t>(m_log->size());
  std::string org;
  for (const std::string& word : Words(text, kInputWordsMax)) {
    if (!org.empty()) org += ' ';
    org += word;
  }
  m_org = org;
  return m_nInputLength + 1;
}

void CTemplateFilter::Reset() {
  // m_tokens, m_titles and the pass count are not touched, so titles found on a first line stay
  // for later lines.
  m_reg.reset();
  m_ext.reset();
  m_org.reset();
  m_out.reset();
  m_log.reset();
  m_vars.clear();
  m_outTokens.clear();
  m_conds.clear();
}

int CTemplateFilter::Tokenize(const char* tmpl) {
  // Tokens are keyed by their sequence number from 0, in template order.
  m_tokens.clear();
  if (tmpl == nullptr) return 0;
  int32_t seq = 0;
  auto add = [&](std::string text, int32_t kind) {
    sTemplateToken& token = m_tokens[seq];
    token.nSeq = seq++;
    token.nKind = kind;
    token.nList = kind == sTemplateToken::kListGroup ? 1 : 0;
    token.text = std::move(text);
  };
  auto placeholderKind = [](const std::string& text) {
    return text.rfind("<@", 0) == 0 ? sTemplateToken::kTitle : sTemplateToken::kPlaceholder;
  };
  std::string literal;
  std::string pending;  // an open placeholder or list group
  char closer = '\0';   // what ends it: '>' or '}'
  auto flushLiteral = [&]() {
    if (!literal.empty()) add(std::move(literal), sTemplateToken::kLiteral);
    literal.clear();
  };
  // "cpu <#.use> {<*>=<#>;}" gives four tokens: literal "cpu ", placeholder "<#.use>", literal " "
  // and list group "{<*>=<#>;}".
  for (const char* p = tmpl; *p != '\0'; ++p) {
    const char c = *p;
    if (closer != '\0') {
      // Inside an open token every character is kept, '<' included, until its closer, so a list
      // group holds its inner placeholders whole.
      pending += c;
      if (c != closer) continue;
      add(pending, closer == '}' ? sTemplateToken::kListGroup : placeholderKind(pending));
      pending.clear();
      closer = '\0';
    } else if (c == '<' || c == '{') {
      flushLiteral();
      pending = c;
      closer = c == '<' ? '>' : '}';
    } else if (c == '>') {
      add(">", sTemplateToken::kPlaceholder);
    } else if (c != '}') {
      literal += c;
    }
  }
  flushLiteral();
  // An unclosed placeholder or group is kept as it stands.
  if (!pending.empty()) {
    add(pending, closer == '}' ? sTemplateToken::kListGroup : placeholderKind(pending));
  }
  return static_cast<int>(m_tokens.size());
}

int CTemplateFilter::AnalyzeTokens(const char* /*tmpl*/) {
  int others = 0;
  m_nPlainTokens = 0;
  for (auto& [seq, token] : m_tokens) {
    // The '<' are counted, at most 2: one for a name alone, two for a name and a value;
    // m_nLastArity ends as the last token's count.
    token.nPlaceholders = std::min(CountOf(token.text, '<'), 2);
    m_nLastArity = token.nPlaceholders;
    // m_nPlainTokens counts every token that is neither list group nor title; ExpandListGroup
    // writes one more repetition when it is 0.
    if (token.nKind == sTemplateToken::kListGroup || token.nKind == sTemplateToken::kTitle) {
      ++others;
    } else {
      ++m_nPlainTokens;
    }
    if (token.nKind != sTemplateToken::kListGroup) continue;

    const std::string& text = token.text;
    const size_t open = text.find('{');
    const size_t firstLt = text.find('<');
    const size_t firstGt = text.find('>');
    const size_t secondLt = firstLt == std::string::npos ? firstLt : text.find('<', firstLt + 1);
    const size_t closeBrace = text.rfind('}');
    const size_t end = closeBrace == std::string::npos ? text.size() : closeBrace;
    const size_t lastGt = text.rfind('>', end);
    // For "{<*>=<#>;}" the prefix is empty, the separator "=" and the suffix ";" (between the last
    // '>' and the closing '}'), name kind 2 and value kind 1.
    token.prefix = (open != std::string::npos && firstLt != std::string::npos && firstLt > open)
                       ? text.substr(open + 1, firstLt - open - 1)
                       : std::string();
    token.separator =
        (firstGt != std::string::npos && secondLt != std::string::npos && secondLt > firstGt)
            ? text.substr(firstGt + 1, secondLt - firstGt - 1)
            : std::string();
    token.suffix = (lastGt != std::string::npos && lastGt < end)
                       ? text.substr(lastGt + 1, end - lastGt - 1)
                       : std::string();
    if (firstLt != std::string::npos && firstGt != std::string::npos && firstGt > firstLt) {
      token.nNameKind = KindOfPlaceholder(text.substr(firstLt, firstGt - firstLt + 1));
    }
    if (secondLt != std::string::npos) {
      const size_t secondGt = text.find('>', secondLt);
      token.nValueKind = KindOfPlaceholder(text.substr(secondLt, secondGt - secondLt + 1));
    }
  }
  return others;
}

int CTemplateFilter::ExpandTemplate(const char* input) {
  SetInput(input);
  std::string ext;
  int written = 0;
  for (const auto& [seq, token] : m_tokens) {
    // A title token switches ExtractGroups to title mode and adds nothing to the expansion or to
    // the count.
    if (token.nKind == sTemplateToken::kTitle) {
      m_nTitleMode = 1;
      continue;
    }
    if (token.nKind == sTemplateToken::kListGroup) {
      // A list group is replaced by as many numbered name or name and value placeholders as its
      // markers count in the input.
      ExpandListGroup(ext, input, token);
    } else {
      ext += token.text;
    }
    ++written;
  }
  // BuildAndExtract turns m_ext into the expression and matches it against m_org, set by SetInput
  // above.
  m_ext = ext;
  return written;
}

int CTemplateFilter::CountListRepetitions(const char* input, const sTemplateToken& group) const {
  const char prefix = MarkerOf(group.prefix);
  const char separator = MarkerOf(group.separator);
  const char suffix = MarkerOf(group.suffix);
  // With one placeholder a lone prefix or suffix is counted by itself; with both, as pairs; with
  // neither, 0.
  if (group.nPlaceholders == 1) {
    if (prefix != '\0' && suffix == '\0') return CountChar(input, prefix);
    if (prefix == '\0' && suffix != '\0') return CountChar(input, suffix);
    return CountPairs(input, prefix, suffix);
  }
  // With two placeholders, any two markers present alone are counted as start and end pairs.
  if (prefix != '\0' && separator != '\0' && suffix == '\0') {
    return CountPairs(input, prefix, separator);
  }
  if (prefix != '\0' && suffix != '\0' && separator == '\0') {
    return CountPairs(input, prefix, suffix);
  }
  if (separator != '\0' && suffix != '\0' && prefix == '\0') {
    return CountPairs(input, separator, suffix);
  }
  // All three texts (or fewer than two): prefix, then separator, then suffix make one.
  int count = 0;
  int state = 0;
  // Prefix sets state 1, each separator adds 1, and a suffix counts only after prefix and one
  // separator, then resets: "[a=1];[b=2];" with '[', '=' and ']' gives 2.
  for (const char* p = input; *p != '\0'; ++p) {
    if (prefix != '\0' && *p == prefix) {
      state = 1;
    } else if (separator != '\0' && *p == separator) {
      ++state;
    } else if (suffix != '\0' && *p == suffix) {
      if (state == 2) ++count;
      state = 0;
    }
  }
  return count;
}

int CTemplateFilter::ExpandListGroup(std::string& out, const char* input,
                                     const sTemplateToken& group) {
  if (input == nullptr || group.nPlaceholders == 0) return 0;
  const bool pair = group.nPlaceholders == 2;
  // Accepted: '#' name with '#' value, '*' name with either; a '#' name with a '*' value, or any
  // placeholder of kind 0, writes nothing.
  if (pair && !((group.nNameKind == 1 && group.nValueKind == 1) ||
                (group.nNameKind == 2 && group.nValueKind == 1) ||
                (group.nNameKind == 2 && group.nValueKind == 2))) {
    return 0;
  }
  const int found = CountListRepetitions(input, group);
  // With no plain tokens one more repetition is written than the markers counted.
  const int repetitions = m_nPlainTokens == 0 ? found + 1 : found;
  for (int k = 1; k <= repetitions; ++k) {
    const std::string number = std::to_string(k);
    out += group.prefix;
    out += (group.nNameKind == 1 ? "<#.name" : "<*.name") + number + ">";
    if (pair) {
      out += group.separator;
      out += (group.nValueKind == 1 ? "<#.value" : "<*.value") + number + ">";
    }
    // For "{<*>=<#>;}" over "a=1;b=2;" with plain tokens present, 2 are found, giving
    // "<*.name1>=<#.value1>;<*.name2>=<#.value2>", the suffix only between repetitions.
    if (k < repetitions) out += group.suffix;
  }
  return repetitions;
}

int CTemplateFilter::BuildRegex(const char* text, char open, char close, int mode) {
  if (text == nullptr) return 0;
  std::string expr, literal, placeholder, cond;
  int counter = 0;
  int condState = 0;
  bool inPlaceholder = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    // An open character flushes the literal text so far to expr; a doubled open ("<<") starts a
    // condition.
    if (c == open) {
      expr += literal;
      literal.clear();
      placeholder.clear();
      inPlaceholder = true;
      if (p[1] == open) condState = 1;
    } else if (c == close) {
      // In a condition the first close only ends its inner placeholder; from the second on,
      // PlaceholderToRegex tries to finish the condition.
      if (condState != 0) {
        ++condState;
        // A condition ends with the close character that follows its operator; this call
        // adds that character to cond itself and clears the state.
        counter = PlaceholderToRegex(expr, counter, open, close, placeholder, condState, cond);
        if (condState == 0) {
          inPlaceholder = false;
          continue;
        }
      } else if (inPlaceholder) {
        placeholder += c;
        counter = PlaceholderToRegex(expr, counter, open, close, placeholder, condState, cond);
        placeholder.clear();
        inPlaceholder = false;
        continue;
      }
    }
    if (condState != 0) {
      cond += c;
    } else if (inPlaceholder) {
      placeholder += c;
    } else if (c != open && c != close) {
      literal += c;
    }
  }
  expr += literal;
  // An unclosed final placeholder still becomes a variable or an anonymous match.
  if (inPlaceholder && !placeholder.empty()) {
    counter = PlaceholderToRegex(expr, counter, open, close, placeholder, condState, cond);
  }
  // With no variable m_reg is left as it was; mode 0 keeps the text itself, whose parentheses
  // already form the groups.
  if (counter > 0) m_reg = mode == 1 ? expr : std::string(text);
  return counter;
}

int CTemplateFilter::PlaceholderToRegex(std::string& expr, int counter, char open, char close,
                                        const std::string& placeholder, int& condState,
                                        std::string& cond) {
  if (condState == 0 && IsSpecialToken(placeholder)) {
    // Anonymous tokens match without a group of their own, so that every later variable
    // still reads the group of its own number.
    expr += placeholder == "<S>" ? "\\s" : ".*";
    return counter;
  }
  // condState reaches 3 at the condition's second close; at 1 or 2 nothing is added.
  if (condState > 2) {
    const std::vector<std::string> words = Words(cond.c_str(), kConditionMax);
    const bool hasOperator = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return IsConditionOperator(w, close);
    });
    // Without an operator word yet the condition stays open, and the next close tries again.
    if (hasOperator) {
      cond += close;
      // A group is added only when ParseCondition made a new variable, so group numbers stay equal
      // to variable indexes; a condition holding "<*.*>" adds none.
      if (ParseCondition(counter, cond, open, close) && !Contains(cond, "<*.*>")) {
        expr += kAnyText;
      }
      condState = 0;
      cond.clear();
    }
    return counter;
  }
  // Only an ordinary placeholder outside a condition becomes a numbered group.
  if (condState == 0) {
    ++counter;
    MakeVariable(counter, placeholder, std::nullopt, std::nullopt);
    expr += kAnyText;
  }
  return counter;
}

void CTemplateFilter::MakeVariable(int32_t index, const std::string& placeholder,
                                   const std::optional<std::string>& oper,
                                   const std::optional<std::string>& comp) {
  sTemplateVar var;
  var.nIndex = index;
  // Role 1 is a plain variable; ParseCondition files conditions with role 3 in m_conds.
  var.nRole = 1;
  var.ext = placeholder;
  var.reg = kAnyText;
  var.out = TemplateOutputName(placeholder);
  var.nType = TemplateTypeOf(placeholder);
  var.oper = oper;
  var.comp = comp;
  // A variable already at this index is replaced.
  m_vars.insert_or_assign(index, std::move(var));
}

int CTemplateFilter::ParseCondition(int& counter, const std::string& cond, char open, char close) {
  std::optional<std::string> name, oper, operext, comp;
  int reference = 0;
  // Words are classed in order, later ones overriding: the "<<" token gives the name, an operator
  // word the operator, a "<x." word a reference, anything else a value; "<<#.cpu> -gt 80>" gives
  // "<#.cpu>", "-gt" and "80".
  for (std::string word : Words(cond.c_str(), kConditionMax)) {
    if (IsSpecialToken(word)) {
      if (word.size() >= 2 && word[0] == open && word[1] == open) word.erase(0, 1);
      name = word;
    } else if (IsOperatorWord(word)) {
      if (!word.empty() && word.back() == close) word.pop_back();
      if (word.empty()) continue;
      // A second operator pushes the first to operext: "-num -gt" leaves "-num" there.
      if (oper) operext = oper;
      oper = word;
    } else if (word.size() >= 3 && std::strchr("#*@", word[1]) != nullptr && word[2] == '.') {
      comp = word;
      reference = 1;
    } else {
      size_t lead = 0;
      if (!word.empty() && word[0] == open) lead = (word.size() > 1 && word[1] == open) ? 2 : 1;
      word.erase(0, lead);
      if (!word.empty() && word.back() == close) word.pop_back();
      comp = word;
      reference = 0;
    }
  }
  if (!name) return 0;

  if (comp && !comp->empty()) {
    // A value may carry date conversions (%Y%m%d) that stand for today's date.
    const time_t now = m_pfnNow != nullptr ? m_pfnNow() : time(nullptr);
    struct tm local {};
    char date[kDateValueMax + 1];
    if (localtime_r(&now, &local) != nullptr &&
        strftime(date, sizeof(date), comp->c_str(), &local) > 0) {
      comp = date;
    }
  }

  int32_t index = 0;
  // A condition on a placeholder already in m_vars (indexes start at 1) reuses its index;
  // otherwise it gets the next group number.
  for (const auto& [k, var] : m_vars) {
    if (var.ext == name) {
      index = k;
      break;
    }
  }
  int made = 0;
  if (index == 0) {
    index = ++counter;
    MakeVariable(index, *name, oper, comp);
    made = 1;
  }
  sTemplateVar condition;
  condition.nIndex = index;
  condition.nRole = 3;
  condition.ext = cond;
  condition.out = TemplateOutputName(*name);
  condition.nType = TemplateTypeOf(*name);
  condition.oper = oper;
  condition.comp = comp;
  condition.nReference = reference;
  condition.operext = operext;
  m_conds.emplace(index, std::move(condition));
  return made;
}

int CTemplateFilter::BuildTemplateOrRaw(const char* text) {
  // Angle placeholders are tried first, then parentheses; when neither yields a variable the text
  // is kept as the expression and 0 is returned.
  int count = BuildRegex(text, '<', '>', 1);
  if (count == 0) count = BuildRegex(text, '(', ')', 0);
  if (count == 0) m_reg = text;
  return count;
}

int CTemplateFilter::BuildAndExtract() {
  // m_ext comes from ExpandTemplate or AutoTemplate.
  if (!m_ext) return 0;
  const int count = BuildTemplateOrRaw(m_ext->c_str());
  if (count == 0) return 0;
  return ExtractGroups(count, m_reg.value_or(""), m_org.value_or(""));
}

int CTemplateFilter::ExtractGroups(int count, const std::string& expr, const std::string& text) {
  std::vector<regmatch_t> groups;
  if (!MatchWithGroups(expr, text, count, groups)) return 0;
  // Titles are read only on the first pass in title mode; each later pass fills the values.
  const bool titles = m_nTitleMode == 1 && m_nPassCount == 0;
  for (int k = 1; k <= count; ++k) {
    std::optional<std::string> value = GroupText(text, groups[k], kExtractValueMax);
    if (value) ReplaceAll(*value, "\"", "");
    if (titles) {
      // try_emplace keeps a title already stored for that group.
      if (value) m_titles.try_emplace(k, *value);
    } else if (auto it = m_vars.find(k); it != m_vars.end()) {
      it->second.val = value;
    }
  }
  ++m_nPassCount;
  // The first line of a titled table gives the titles; later lines give the values.
  if (titles) m_vars.clear();
  return 1 + count;
}

int CTemplateFilter::GroupsToVariables(const char* pattern) {
  if (pattern == nullptr) return 0;
  const int count = BuildTemplateOrRaw(pattern);
  if (count == 0) return 0;
  std::vector<regmatch_t> groups;
  const std::string text = m_org.value_or("");
  if (!MatchWithGroups(m_reg.value_or(""), text, count, groups)) return 0;
  for (int k = 1; k <= count; ++k) {
    if (auto it = m_vars.find(k); it != m_vars.end()) {
      // Unlike ExtractGroups, values keep their double quotes and are cut at 1023 characters; an
      // unset group clears the value.
      it->second.val = GroupText(text, groups[k], kMatchValueMax);
    }
  }
  return 1;
}

int CTemplateFilter::Match(const char* pattern, const char* text) {
  Reset();
  m_nNoMatch = 0;
  if (pattern == nullptr) pattern = "";
  // The pattern is kept in m_ext, so a later MatchToMap with no pattern matches it again.
  m_ext = pattern;
  SetInput(text);
  const int matched = GroupsToVariables(pattern);
  if (matched == 0) m_nNoMatch = 1;
  return matched;
}

int CTemplateFilter::MatchToMap(std::map<int32_t, std::string>& names, const char* pattern) {
  if (pattern != nullptr && *pattern != '\0') {
    // A new pattern clears the earlier match but keeps the input set by Match or SetInput.
    std::optional<std::string> org = std::move(m_org);
    std::optional<std::string> log = std::move(m_log);
    Reset();
    m_org = std::move(org);
    m_log = std::move(log);
    m_ext = pattern;
  } else if (!m_ext) {
    return 0;
  }
  m_nNoMatch = 0;
  const std::string ext = *m_ext;
  const int matched = GroupsToVariables(ext.c_str());
  if (matched == 0) {
    m_nNoMatch = 1;
    return 0;
  }
  // names is not cleared first: each variable's output name, or an empty text when it has none, is
  // written at its index.
  for (const auto& [k, var] : m_vars) names[k] = var.out.value_or("");
  return matched;
}

int CTemplateFilter::AutoTemplate(const char* sample) {
  if (sample == nullptr) sample = "";
  std::string tmpl, literal, value;
  int numbers = 0;
  int texts = 0;
  bool inValue = false;
  auto flushLiteral = [&]() {
    if (literal.empty()) return;
    const bool blank = std::all_of(literal.begin(), literal.end(),
                                   [](char c) { return isspace(static_cast<unsigned char>(c)); });
    // A run of white space alone becomes "<S>", which BuildRegex turns into one white-space match.
    tmpl += blank ? std::string("<S>") : literal;
    literal.clear();
  };
  for (const char* p = sample; *p != '\0'; ++p) {
    // Text between '<' and '>' is a value: one that IsNumericText accepts becomes "<#.numN>", any
    // other "<*.strN>", each kind numbered from 1.
    if (inValue) {
      if (*p != '>') {
        value += *p;
        continue;
      }
      const bool number = IsNumericText(value);
      tmpl += number ? "<#.num" + std::to_string(++numbers) + ">"
                     : "<*.str" + std::to_string(++texts) + ">";
      inValue = false;
    } else if (*p == '<') {
      flushLiteral();
      value.clear();
      inValue = true;
    } else {
      literal += *p;
    }
  }
  // A value whose '>' never comes is dropped.
  flushLiteral();
  // m_org is the sample as given, angle brackets included, not its joined words.
  m_org = sample;
  m_ext = tmpl;
  return static_cast<int>(tmpl.size());
}

int CTemplateFilter::GetTitle(int32_t group, std::string& out) const {
  const auto it = m_titles.find(group);
  if (it == m_titles.end()) return 0;
  out = it->second;
  return 1;
}

// From position up to end, the characters of marker are looked for one after the other;
// the place of the last one found (position when none is) ends the piece of source from
// start (with flag, the piece is end - place characters long) that is appended to out.
int CTemplateFilter::SplitAtMarker(std::string& out, const char* source, const char* marker,
                                   int end, int& start, int position, int flag) const {
  if (source == nullptr || marker == nullptr) return -1;
  const int length = static_cast<int>(strlen(source));
  if (start < 0 || start > length || position < 0 || end > length) return -1;
  // For "key=val;" with marker "=", position and start 0, end 8 and flag 0: place is 3, "key=" is
  // appended, and start and the result become 4.
  int place = position;
  const char* wanted = marker;
  for (int i = position; i < end && *wanted != '\0'; ++i) {
    if (source[i] == *wanted) {
      place = i;
      ++wanted;
    }
  }
  const int piece = flag ? end - place : place - start + 1;
  if (piece > 0) out.append(source + start, std::min(piece, length - start));
  start = place + 1;
  return place + 1;
}

int CTemplateFilter::CopyOut(const std::optional<std::string>& text, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  velstrncpy(buf, text ? text->c_str() : "", size);
  // The length of what buf holds, so a cut copy reports its cut length.
  return static_cast<int>(strlen(buf));
}
