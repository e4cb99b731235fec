// msgtbl.cpp
//
// The Korean texts are EUC-KR bytes written as escapes; the comment after each gives the
// characters they encode.
#include "msgtbl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "alertlog.h"
#include "debugtrace.h"
#include "velstrncpy.h"
#include "vini.h"

#define MSGTBL_LOG(file, ...) ALERT_LOG(file, VLOG_TRACE, "MSGTBL", __VA_ARGS__)

namespace {

// Within one item, kind is the key that GetEventUnit matches; for the word rows it is the compare
// or direction code being looked up.
struct MsgRow {
  int item;
  int kind;
  const char* text;
};

struct ItemText {
  int item;
  const char* text;
};

struct ShortText {
  int key;
  const char* english;
  const char* korean;
};

// LoadSet puts these rows in the multimap. An item row gives the template that FindMsgByType
// returns, and a word row gives the word that EventFormat appends. For example, item 103 with
// compare 0 yields "Result: %.2f Thresh: %.2f High".
constexpr MsgRow kEnglishSet[] = {
    {kMsgDirectionWords, 0, "High"},
    {kMsgDirectionWords, 1, "Low"},
    {kMsgCompareWords, 0, "Not Equal"},
    {kMsgCompareWords, 1, "Equal"},
    {kMsgCompareWords, 2, "No Case"},
    {kMsgCompareWords, 3, "High"},
    {kMsgCompareWords, 4, "Low"},
    {3, 2, "DBMS connection fail"},
    {4, 2, "DBMS service down"},
    {5, 2, "Result:%s Thresh: (%s:%s)"},
    {6, 2, "Result: %s Thresh: %s"},
    {7, 1, "RespTime: %.2f (ms) Thresh: %.2f (ms)"},
    {103, 1, "Result: %.2f Thresh: %.2f"},
    {110, 1, "Result: %.2f Thresh: %.2f"},
    {117, 1, "Value: %.2f, Thresold: %.2f"},
    {106, 1, "UsedPct: %.2f%% Thresh: %.2f%%, Used: %.2f Mbyte Thresh:%.2f Mbyte"},
};

// Same keys as the English set; chosen when LOCALE reads "KO".
constexpr MsgRow kKoreanSet[] = {
    {kMsgDirectionWords, 0, "\xc0\xcc\xbb\xf3"},               // 이상
    {kMsgDirectionWords, 1, "\xc0\xcc\xc7\xcf"},               // 이하
    {kMsgCompareWords, 0, "\xb4\xd9\xb8\xa7"},                 // 다름
    {kMsgCompareWords, 1, "\xb5\xbf\xc0\xcf"},                 // 동일
    {kMsgCompareWords, 2, "\xb9\xab\xc1\xb6\xb0\xc7"},         // 무조건
    {kMsgCompareWords, 3, "\xc0\xcc\xbb\xf3"},                 // 이상
    {kMsgCompareWords, 4, "\xc0\xcc\xc7\xcf"},                 // 이하
    {3, 2, "DBMS \xc1\xa2\xbc\xd3\xbd\xc7\xc6\xd0"},           // DBMS 접속실패
    {4, 2, "DBMS \xbc\xad\xba\xf1\xbd\xba \xb4\xd9\xbf\xee"},  // DBMS 서비스 다운
    {5, 2, "\xb0\xe1\xb0\xfa:%s \xbc\xb3\xc1\xa4:(%s:%s)"},    // 결과:%s 설정:(%s:%s)
    {6, 1, "\xb0\xe1\xb0\xfa: %s \xbc\xb3\xc1\xa4: %s"},       // 결과: %s 설정: %s
    // 응답시간: %.2f (ms) 설정: %.2f (ms)
    {7, 1, "\xc0\xc0\xb4\xe4\xbd\xc3\xb0\xa3: %.2f (ms) \xbc\xb3\xc1\xa4: %.2f (ms)"},
    {103, 1, "\xb0\xe1\xb0\xfa: %.2f \xbc\xb3\xc1\xa4: %.2f"},   // 결과: %.2f 설정: %.2f
    {110, 1, "\xb0\xe1\xb0\xfa: %.2f \xbc\xb3\xc1\xa4: %.2f"},   // 결과: %.2f 설정: %.2f
    {117, 1, "\xb0\xe1\xb0\xfa: %.2f, \xbc\xb3\xc1\xa4: %.2f"},  // 결과: %.2f, 설정: %.2f
    // 사용률: %.2f%% 설정: %.2f%%, 사용량: %.2f Mbyte 설정: %.2f Mbyte
    {106, 1,
     "\xbb\xe7\xbf\xeb\xb7\xfc: %.2f%% \xbc\xb3\xc1\xa4: %.2f%%, \xbb\xe7\xbf\xeb\xb7\xae: %.2f "
     "Mbyte \xbc\xb3\xc1\xa4: %.2f Mbyte"},
};

// Per-item texts that GetMsg returns, one row for each item.
constexpr ItemText kEnglishEventTexts[] = {
    {3, "%s Database (TNS:%s) Connect fail"},
    {106, "%s  TableSpace '%s' Used %.2f High"},
};

constexpr ItemText kKoreanEventTexts[] = {
    // %s 데이터베이스(TNS:%s) 접속이 실패하였습니다.
    {3,
     "%s \xb5\xa5\xc0\xcc\xc5\xcd\xba\xa3\xc0\xcc\xbd\xba(TNS:%s) \xc1\xa2\xbc\xd3\xc0\xcc "
     "\xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9."},
    // %s  테이블스페이스 중 '%s' 의 사용률이 사용률%.2f 이상 입니다.
    {106,
     "%s  \xc5\xd7\xc0\xcc\xba\xed\xbd\xba\xc6\xe4\xc0\xcc\xbd\xba \xc1\xdf '%s' \xc0\xc7 "
     "\xbb\xe7\xbf\xeb\xb7\xfc\xc0\xcc \xbb\xe7\xbf\xeb\xb7\xfc%.2f \xc0\xcc\xbb\xf3 "
     "\xc0\xd4\xb4\xcf\xb4\xd9."},
};

// Short texts read by GetTypeText. Each is cut to 7 characters, so "DB Connection fail" comes out
// as "DB Conn".
constexpr ShortText kTypeTexts[] = {
    {3, "DB Connection fail", "DB\xbf\xac\xb0\xe1\xbd\xc7\xc6\xd0"},  // DB연결실패
    // 서비스 다운 (%d)
    {4, "Service down (%d)", "\xbc\xad\xba\xf1\xbd\xba \xb4\xd9\xbf\xee (%d)"},
    // 쿼리결과: %s, 비교(%d): %s
    {6, "[Value : %s, Compare(%d): %s",
     "\xc4\xf5\xb8\xae\xb0\xe1\xb0\xfa: %s, \xba\xf1\xb1\xb3(%d): %s"},
    // 결과값: %d, 임계치: %.2f
    {103, "Value: %d, Thresold: %.2f",
     "\xb0\xe1\xb0\xfa\xb0\xaa: %d, \xc0\xd3\xb0\xe8\xc4\xa1: %.2f"},
    {110, "Value: %d, Thresold: %.2f",
     "\xb0\xe1\xb0\xfa\xb0\xaa: %d, \xc0\xd3\xb0\xe8\xc4\xa1: %.2f"},
    // 결과값: %s[%d], 임계치: %.2f
    {117, "Value: %s[%d], Thresold: %.2f",
     "\xb0\xe1\xb0\xfa\xb0\xaa: %s[%d], \xc0\xd3\xb0\xe8\xc4\xa1: %.2f"},
    {1000, "Clear", "\xc7\xd8\xc1\xa6"},  // 해제
};

constexpr ShortText kDirectionTexts[] = {
    {0, " high", " \xc0\xcc\xbb\xf3"},  // 이상
    {1, " low", " \xc0\xcc\xc7\xcf"},   // 이하
};

constexpr size_t kLocaleSize = 20;  // LOCALE is read as at most 19 characters

// LOCALE defaults to "KO", so a missing setting selects the Korean texts. Any other value selects
// English, including "ko", because strcmp is case-sensitive. locale is filled for the caller's log
// line.
bool LocaleIsKorean(char (&locale)[kLocaleSize]) {
  GetProfileString("LOCALE", locale, sizeof locale, "KO");
  return strcmp(locale, "KO") == 0;
}

// Writes the text of key in the language LOCALE names, cut to 7 characters, into out.
template <size_t N>
void ShortTextByLocale(const ShortText (&table)[N], int key, char out[8]) {
  // LOCALE is read again on each call, so a changed setting affects short texts at once, while the
  // loaded table keeps the language chosen at Load.
  char locale[kLocaleSize];
  const bool korean = LocaleIsKorean(locale);
  out[0] = '\0';
  // The whole table is scanned and the last matching row wins. An unknown key leaves out empty.
  for (const ShortText& row : table) {
    if (row.key == key) velstrncpy(out, korean ? row.korean : row.english, 8);
  }
  MSGTBL_LOG("AlertMsgTab.log", "type[%d] local[%s] msg[%s]\n", key, locale, out);
}

// A missing argument, or one holding text, prints zero at the requested precision. For example,
// "%.2f" with no argument gives "0.00".
void AppendNumber(std::string& out, const TemplateArg* arg, int precision) {
  const double* number = arg ? std::get_if<double>(arg) : nullptr;
  char text[512];
  snprintf(text, sizeof text, "%.*f", precision, number ? *number : 0.0);
  out += text;
}

// A missing argument, or one holding a number, appends nothing.
void AppendText(std::string& out, const TemplateArg* arg) {
  if (const std::string_view* text = arg ? std::get_if<std::string_view>(arg) : nullptr) {
    out += *text;
  }
}

}  // namespace

// Understands only %%, %s, %f and %.Nf. Arguments are taken in order whatever their type; extra
// arguments are ignored, and conversions beyond the last argument get the defaults of AppendNumber
// and AppendText.
std::string FillTemplate(std::string_view format, std::span<const TemplateArg> args) {
  constexpr int kMaxPrecision = 30;
  std::string out;
  size_t next = 0;
  auto take = [&]() { return next < args.size() ? &args[next++] : nullptr; };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (j < format.size() && format[j] == 's') {
      AppendText(out, take());
      i = j;
      continue;
    }
    // A bare %f prints six decimals, as printf does.
    int precision = 6;
    if (j < format.size() && format[j] == '.') {
      precision = 0;
      // The precision is clamped at each digit, so "%.99f" prints 30 decimals.
      for (++j; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        precision = std::min(kMaxPrecision, precision * 10 + (format[j] - '0'));
      }
    }
    if (j < format.size() && format[j] == 'f') {
      AppendNumber(out, take(), precision);
      i = j;
      continue;
    }
    // Only the '%' is emitted here. The characters after it are copied as plain text by the
    // following iterations, so "%d" and "%.2x" appear unchanged.
    out += '%';  // not a conversion of ours: copied as it stands
  }
  return out;
}

CAlertMsgTab::~CAlertMsgTab() { Clear(); }

void CAlertMsgTab::Load() {
  char locale[kLocaleSize];
  LoadSet(LocaleIsKorean(locale));
}

// Clearing first makes a second load replace the multimap's rows instead of adding duplicates to
// them.
void CAlertMsgTab::LoadSet(bool korean) {
  Clear();
  for (const MsgRow& row : korean ? std::span<const MsgRow>(kKoreanSet) : kEnglishSet) {
    AddMsg(row.item, row.kind, row.text);
  }
  for (const ItemText& row :
       korean ? std::span<const ItemText>(kKoreanEventTexts) : kEnglishEventTexts) {
    // Assignment by key lets a later row of the same item replace an earlier one.
    m_mapEventText[row.item] = row.text;
  }
}

void CAlertMsgTab::Clear() {
  m_mapMsg.clear();
  m_mapEventText.clear();
}

// Item 0 is refused and a null text is stored as empty. The multimap keeps every row added,
// duplicates included.
int CAlertMsgTab::AddMsg(int item, int kind, const char* text) {
  if (item == 0) {
    DebugTrace("ALERT ITEM IS NOT DEFINED.\n");
    return 0;
  }
  try {
    m_mapMsg.emplace(item, MsgEntry{kind, text ? text : ""});
  } catch (const std::bad_alloc&) {
    DebugTrace("CAN'T ALLOCATION MEMORY(%d).\n", item);
    return 0;
  }
  return 1;
}

// An item without a row yields an empty string, so the format that EventFormat builds then starts
// with a lone space.
std::string CAlertMsgTab::FindMsgByType(int item) const {
  MSGTBL_LOG("alertinfo.log", "CAlertMsgTab - FindMsgByType-sum [%d] \n",
             static_cast<int>(m_mapMsg.size()));
  auto found = m_mapMsg.find(item);
  return found != m_mapMsg.end() ? found->second.text : std::string();
}

// Returns the first row of item whose kind matches, or empty when none matches.
std::string CAlertMsgTab::GetEventUnit(int item, int kind) const {
  auto [first, last] = m_mapMsg.equal_range(item);
  for (auto it = first; it != last; ++it) {
    if (it->second.kind == kind) return it->second.text;
  }
  return std::string();
}

std::string CAlertMsgTab::GetMsg(int item) const {
  auto found = m_mapEventText.find(item);
  return found != m_mapEventText.end() ? found->second : std::string();
}

// The format is the item's template, a space, then a word. Items 3, 4 and 5 get no word and keep
// the trailing space. Item 6 takes its word from the compare words and all other items from the
// direction words, where a code with no row, such as 3, appends nothing.
std::string CAlertMsgTab::EventFormat(int item, int compare) const {
  std::string format = FindMsgByType(item) + " ";
  MSGTBL_LOG("alertinfo.log", "GetEventMsg-FindMsgByType [%u] \n", static_cast<unsigned>(item));
  if (item == 6) {
    format += GetEventUnit(kMsgCompareWords, compare);
  } else if (item == 3 || item == 4 || item == 5) {
    DebugTrace("No Available Unit Alert Type.\n");
  } else {
    MSGTBL_LOG("alertinfo.log", "GetEventMsg-GetEventUnit [%d] \n", compare);
    format += GetEventUnit(kMsgDirectionWords, compare);
  }
  return format;
}

// At most size - 2 characters are kept: size 512 keeps 510, and size 1 leaves only the terminator.
void CAlertMsgTab::CopyCut(char* out, size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size >= 2 ? size - 2 : 0);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Only item 5 uses sub, as the middle argument; valueType is ignored. For example, item 103 with
// value 87.5, thresh 80 and compare 0 in English gives "Result: 87.50 Thresh: 80.00 High".
int CAlertMsgTab::GetEventMsg(char* out, size_t size, int item, int /*valueType*/, int compare,
                              float value, float thresh, float sub) const {
  const std::string format = EventFormat(item, compare);
  MSGTBL_LOG("alertinfo.log", "GetEventMsg-sum [%02f][%02f][%02f] \n", value, sub, thresh);
  const TemplateArg withSub[] = {value, sub, thresh};
  const TemplateArg plain[] = {value, thresh};
  CopyCut(out, size, item == 5 ? FillTemplate(format, withSub) : FillTemplate(format, plain));
  return 1;
}

// Item 106 fills its template in the order value, thresh, sub, subThresh: the used percent, its
// threshold, then the used megabytes and their threshold.
int CAlertMsgTab::GetEventMsg(char* out, size_t size, int item, int /*valueType*/, int compare,
                              float value, float thresh, float sub, float subThresh) const {
  const std::string format = EventFormat(item, compare);
  MSGTBL_LOG("alertinfo.log", "GetEventMsg-sum [%02f][%02f][%02f] \n", value, sub, thresh);
  const TemplateArg logFile[] = {value, sub, thresh};
  const TemplateArg tablespace[] = {value, thresh, sub, subThresh};
  const TemplateArg plain[] = {value, thresh};
  std::span<const TemplateArg> args = plain;
  if (item == 5) args = logFile;
  if (item == 106) args = tablespace;
  CopyCut(out, size, FillTemplate(format, args));
  return 1;
}

// Null texts become empty views. Item 5 fills its template in the order value, sub, thresh; other
// items use value and thresh only.
int CAlertMsgTab::GetEventMsg(char* out, size_t size, int item, int /*valueType*/, int compare,
                              const char* value, const char* thresh, const char* sub) const {
  const std::string format = EventFormat(item, compare);
  const std::string_view v = value ? value : "";
  const std::string_view t = thresh ? thresh : "";
  const std::string_view s = sub ? sub : "";
  MSGTBL_LOG("alertinfo.log", "GetEventMsg-sum [%s][%s][%s] \n", v.data(), s.data(), t.data());
  const TemplateArg withSub[] = {v, s, t};
  const TemplateArg plain[] = {v, t};
  CopyCut(out, size, item == 5 ? FillTemplate(format, withSub) : FillTemplate(format, plain));
  return 1;
}

void CAlertMsgTab::GetTypeText(int type, char out[8]) const {
  ShortTextByLocale(kTypeTexts, type, out);
}

void CAlertMsgTab::GetDirectionText(int direction, char out[8]) const {
  ShortTextByLocale(kDirectionTexts, direction, out);
}
