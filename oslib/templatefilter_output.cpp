// templatefilter_output.cpp: the pipeline, conditions, output templates and printouts.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "regexp.h"
#include "templatefilter.h"
#include "velstrncpy.h"

namespace {

bool IsEmptyText(const char* text) { return text == nullptr || *text == '\0'; }

const char* TextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : "NULL";
}

// The comparison an operator stands for, over the sign of (left <=> right); none for
// operators that do not compare two values.
std::function<bool(int)> Ordering(const std::string& oper) {
  // Each operator has a shell-test and a symbol spelling; for "-gt" with left 90 and right 80,
  // Sign gives 1 and c > 0 holds.
  if (oper == "-le" || oper == "<=") return [](int c) { return c <= 0; };
  if (oper == "-lt" || oper == "<") return [](int c) { return c < 0; };
  if (oper == "-ge" || oper == ">=") return [](int c) { return c >= 0; };
  if (oper == "-gt" || oper == ">") return [](int c) { return c > 0; };
  if (oper == "-eq" || oper == "==") return [](int c) { return c == 0; };
  if (oper == "-ne" || oper == "!=") return [](int c) { return c != 0; };
  return nullptr;
}

template <typename T>
int Sign(T left, T right) {
  // Only operator< is used, so doubles, longs and the strcmp result all reduce to -1, 0 or 1.
  return left < right ? -1 : (right < left ? 1 : 0);
}

// Backs "-str": an empty text fails, and so does any digit, blank or punctuation.
bool IsLettersOnly(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
}

void PrintRecord(const char* what, const sTemplateVar& var) {
  velfprintf(stderr,
             "%s: index [%d] ext [%s] reg [%s] out [%s] val [%s] oper [%s] comp [%s] "
             "operext [%s]\n",
             what, var.nIndex, TextOrNull(var.ext), TextOrNull(var.reg), TextOrNull(var.out),
             TextOrNull(var.val), TextOrNull(var.oper), TextOrNull(var.comp),
             TextOrNull(var.operext));
}

}  // namespace

bool CTemplateFilter::IsNumericText(const std::string& text) {
  // Only one leading sign is skipped and only the character set plus one digit are checked:
  // "-1,234.5" passes, while "+" and "" fail.
  const size_t body = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.find_first_not_of("0123456789.,", body) != std::string::npos) return false;
  return text.find_first_of("0123456789", body) != std::string::npos;
}

// strtod stops at a comma, so "1,234" must become "1234" to read as 1234 rather than 1.
std::string CTemplateFilter::StripNumber(const std::string& text) {
  std::string number = text;
  std::erase(number, ',');
  return number;
}

// Order matters: Reset drops the previous line's variables and output tokens, and ExpandTemplate
// writes the ext that BuildAndExtract compiles. The output template is read after extraction and
// only when non-empty, so without one the output tokens stay empty and Render falls back to the
// raw line.
int CTemplateFilter::Parse(const char* line, const char* tmpl, const char* outTmpl) {
  if (IsEmptyText(line) || IsEmptyText(tmpl)) return 0;
  Reset();
  Tokenize(tmpl);
  AnalyzeTokens(tmpl);
  ExpandTemplate(line);
  const int result = BuildAndExtract();
  if (!IsEmptyText(outTmpl)) SetOutputTemplate(outTmpl);
  return result;
}

int CTemplateFilter::Filter(const char* outTmpl) {
  if (!IsEmptyText(outTmpl) && ParseOutputTemplate(outTmpl, '<', '>') == 0) {
    ParseOutputTemplate(outTmpl, '(', ')');
  }
  int wanted = 0;
  int held = 0;
  // Every condition with an operator other than -null must hold; the multimap allows several per
  // variable. A condition whose variable index is missing counts as wanted but never as held, so
  // the line fails.
  if (!m_vars.empty() && !m_conds.empty()) {
    for (auto& [index, cond] : m_conds) {
      if (!cond.oper || *cond.oper == "-null") continue;
      ++wanted;
      const auto var = m_vars.find(index);
      if (var != m_vars.end()) held += EvaluateCondition(var->second, cond);
    }
  } else {
    // Without variables or conditions, the line passes when the built expression compiles and
    // matches the normalised input.
    CRegExp re;
    wanted = 1;
    held = (m_reg && re.Compile(m_reg->c_str()) && re.Match(m_org.value_or("").c_str())) ? 1 : 0;
  }
  // "held > 0" stops a set made only of -null conditions from passing on 0 == 0. Alternatively, a
  // line that did not match passes when some -null condition exists.
  if ((held > 0 && held == wanted) || (m_nNoMatch == 1 && HasNullCondition())) {
    Render("");
    return 1;
  }
  return 0;
}

int CTemplateFilter::FilterTo(char* buf, const char* outTmpl, size_t size) {
  // On failure buf is left untouched.
  if (Filter(outTmpl) == 0) return 0;
  GetOutput(buf, size);
  return 1;
}

int CTemplateFilter::SetOutputTemplate(const char* text) {
  if (IsEmptyText(text)) return 0;
  // Clearing m_out makes GetOutput fall back to the normalised input until Render runs again.
  m_out.reset();
  const int count = ParseOutputTemplate(text, '<', '>');
  return count != 0 ? count : ParseOutputTemplate(text, '(', ')');
}

int CTemplateFilter::ParseOutputTemplate(const char* text, char open, char close) {
  m_outTokens.clear();
  if (text == nullptr) return 0;
  int32_t number = 0;
  // Literal pieces keep their text in val, and references keep the bracketed text, brackets
  // included, in ext. Numbers start at 1 in text order.
  auto add = [&](int32_t role, const std::string& piece) {
    sTemplateVar token;
    token.nIndex = ++number;
    token.nRole = role;
    token.nType = 2;
    (role == 0 ? token.val : token.ext) = piece;
    m_outTokens.emplace(number, std::move(token));
  };
  std::string literal;
  std::string reference;
  // "CPU=<cpu>%" gives literal "CPU=", reference "<cpu>" and literal "%". A close sign outside a
  // reference is dropped, and an unclosed reference at the end is still added.
  for (const char* p = text; *p != '\0'; ++p) {
    if (!reference.empty()) {
      reference += *p;
      if (*p == close) {
        add(1, reference);
        reference.clear();
      }
    } else if (*p == open) {
      if (!literal.empty()) add(0, literal);
      literal.clear();
      reference = *p;
    } else if (*p != close) {
      literal += *p;
    }
  }
  if (!literal.empty()) add(0, literal);
  if (!reference.empty()) add(1, reference);
  return number;
}

const std::string* CTemplateFilter::ValueFor(const std::string& ref) const {
  for (const auto& [index, var] : m_vars) {
    // The reference keeps its brackets, so "<cpu>" finds out "<cpu>" but not "<cpu2>". The first
    // variable in index order that matches decides, even when it has no value.
    if (var.out && var.out->find(ref) != std::string::npos) {
      return var.val ? &*var.val : nullptr;
    }
  }
  return nullptr;
}

int CTemplateFilter::Render(const char* outTmpl) {
  if (!IsEmptyText(outTmpl)) SetOutputTemplate(outTmpl);
  std::string result;
  int visited = 0;
  for (const auto& [number, token] : m_outTokens) {
    ++visited;
    if (token.nRole == 0) {
      result += token.val.value_or("");
    } else if (const std::string* value = ValueFor(token.ext.value_or(""))) {
      result += *value;
    }
  }
  // An empty result gives the original line as read, not the normalised org.
  m_out = result.empty() ? m_log.value_or("") : result;
  return visited;
}

int CTemplateFilter::RenderPair(char* buf, size_t size, const char* nameA, const char* valueA,
                                const char* nameB, const char* valueB) const {
  if (nameA == nullptr || buf == nullptr || size == 0) return 0;
  const char* a = valueA != nullptr ? valueA : "";
  const char* b = valueB != nullptr ? valueB : "";
  // Without output tokens the result is always 0, whatever was written.
  if (m_outTokens.empty()) {
    // "%s %s" of the two values, at most size - 2 characters.
    std::string joined = std::string(a) + " " + b;
    velstrncpy(buf, joined.c_str(), size > 1 ? size - 1 : size);
    return 0;
  }
  std::string result;
  for (const auto& [number, token] : m_outTokens) {
    if (token.nRole == 0) {
      result += token.val.value_or("");
      continue;
    }
    const std::string ref = token.ext.value_or("");
    // Here the reference is searched for inside the caller's names, the reverse of ValueFor. A
    // reference matching neither name falls back to the token's own val.
    if (std::strstr(nameA, ref.c_str()) != nullptr) {
      result += a;
    } else if (nameB != nullptr && std::strstr(nameB, ref.c_str()) != nullptr) {
      result += b;
    } else if (token.val) {
      result += *token.val;
    }
  }
  velstrncpy(buf, result.c_str(), size);
  return static_cast<int>(m_outTokens.size());
}

int CTemplateFilter::EvaluateCondition(const sTemplateVar& var, sTemplateVar& cond) const {
  if (!var.val || !cond.oper) return 0;
  // The value of the named variable overwrites comp in the stored condition itself. Later
  // evaluations of the same condition therefore see that value, not the name.
  if (cond.nReference == 1 && cond.comp) {
    for (const auto& [index, other] : m_vars) {
      if (other.val && other.ext == cond.comp) {
        cond.comp = other.val;
        break;
      }
    }
  }
  return Compare(var.nType, var.val, *cond.oper, cond.comp, cond.operext);
}

int CTemplateFilter::Compare(int type, const std::optional<std::string>& left,
                             const std::string& oper, const std::optional<std::string>& right,
                             const std::optional<std::string>& operext) const {
  if (!left || oper.empty()) return 0;
  // "-size" is checked before the type, so it applies to variables of any type. "-num" and "-str"
  // need no right-hand value.
  if (operext && *operext == "-size") return SizeCompare(oper, right);
  if (type != 1 && type != 2) return 0;
  if (oper == "-num") return IsNumericText(*left) ? 1 : 0;
  if (oper == "-str") return IsLettersOnly(*left) ? 1 : 0;
  if (!right) return 0;

  // For numbers, both sides must pass IsNumericText before commas are dropped: "1,200" -gt "80"
  // compares 1200 with 80 and holds. || and && test for non-zero values, while for texts they test
  // for non-empty ones.
  if (type == 1) {
    if (!IsNumericText(*left) || !IsNumericText(*right)) return 0;
    const double l = std::strtod(StripNumber(*left).c_str(), nullptr);
    const double r = std::strtod(StripNumber(*right).c_str(), nullptr);
    if (oper == "||") return (l != 0 || r != 0) ? 1 : 0;
    if (oper == "&&") return (l != 0 && r != 0) ? 1 : 0;
    const auto holds = Ordering(oper);
    return (holds && holds(Sign(l, r))) ? 1 : 0;
  }
  if (oper == "||") return (!left->empty() || !right->empty()) ? 1 : 0;
  if (oper == "&&") return (!left->empty() && !right->empty()) ? 1 : 0;
  const auto holds = Ordering(oper);
  // Texts compare in strcmp byte order, so "abc" -lt "abd" holds.
  return (holds && holds(Sign(std::strcmp(left->c_str(), right->c_str()), 0))) ? 1 : 0;
}

int CTemplateFilter::SizeCompare(const std::string& oper,
                                 const std::optional<std::string>& right) const {
  if (!right) return 0;
  // strtol reads only the leading digits, so "100k" is taken as 100. The input's stored length is
  // compared against that limit.
  const long limit = std::strtol(right->c_str(), nullptr, 10);
  const auto holds = Ordering(oper);
  return (holds && holds(Sign<long>(m_nInputLength, limit))) ? 1 : 0;
}

int CTemplateFilter::HasNullCondition() const {
  for (const auto& [index, cond] : m_conds) {
    // -null conditions are skipped in Filter's count. They matter only here, letting a line that
    // did not match pass.
    if (cond.oper && *cond.oper == "-null") return 1;
  }
  return 0;
}

int CTemplateFilter::ExportVariables(TemplateVarMap& into) const {
  // Entries with the same index in the caller's map are overwritten and all others stay. The count
  // returned is this object's, not the size of the caller's map.
  for (const auto& [index, var] : m_vars) into.insert_or_assign(index, var);
  return static_cast<int>(m_vars.size());
}

int CTemplateFilter::ExportOutputTokens(TemplateVarMap& into) const {
  for (const auto& [number, token] : m_outTokens) into.insert_or_assign(number, token);
  return static_cast<int>(m_outTokens.size());
}

int CTemplateFilter::Dump() const {
  if (m_reg) velfprintf(stderr, "reg [%s]\n", m_reg->c_str());
  if (m_ext) velfprintf(stderr, "ext [%s]\n", m_ext->c_str());
  if (m_log) velfprintf(stderr, "log [%s]\n", m_log->c_str());
  if (m_org) velfprintf(stderr, "org [%s] size [%d]\n", m_org->c_str(), m_nInputLength);
  if (m_out) velfprintf(stderr, "out [%s]\n", m_out->c_str());
  velfprintf(stderr, "filtering result [%s]\n", m_nNoMatch ? "FAIL" : "OK");
  int lines = 0;
  for (const auto& [index, var] : m_vars) {
    PrintRecord("Var", var);
    ++lines;
  }
  for (const auto& [index, cond] : m_conds) {
    PrintRecord("Oper", cond);
    ++lines;
  }
  // Only the variable and condition lines are counted, not the text lines printed before them.
  return lines;
}

void CTemplateFilter::DumpTitles() const {
  for (const auto& [index, title] : m_titles) {
    velfprintf(stderr, "TITLE: Index [%d] Name [%s]\n", index, title.c_str());
  }
}
