// msgtbl.h
//
// CAlertMsgTab is the alert message table: the text templates of the alert events, keyed by
// alert item, and the long event texts of the self-diagnosis checks, in Korean or in English.
// Load picks the set once from the LOCALE setting: exactly "KO" (also the default when the
// setting is missing) loads the Korean set, any other value the English one. The Korean texts
// are EUC-KR bytes, as the manager expects them.
//
// Besides the alert items the table holds two word items: 9000, the direction word that follows
// a numeric compare code (0 "High", 1 "Low"), and 9002, the word of an item-6 compare mode.
//
// GetEventMsg builds an event text: the item's template, one blank and the unit word, filled in
// by FillTemplate with a typed argument list. A template is never handed to printf, so a value
// text that holds conversions is printed as it is, and a template naming more arguments than a
// form passes prints "0.00" for a missing number and nothing for a missing text.
//
// Threads: the table is loaded before the worker threads start and only read afterwards, so it
// needs no lock.
#ifndef VELMAR_MONITOR_MSGTBL_H_
#define VELMAR_MONITOR_MSGTBL_H_

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Word items of the table.
inline constexpr int kMsgDirectionWords = 9000;
inline constexpr int kMsgCompareWords = 9002;

struct MsgEntry {
  int kind;  // word items: the index GetEventUnit looks up; alert items: kept, never looked up
  std::string text;
};

// One argument of a template: a number or a text.
using TemplateArg = std::variant<double, std::string_view>;

// Fills a template: "%%" prints '%', "%s" the next argument as text, "%f" with an optional
// precision (default 6) the next argument as a number. An argument of the other kind, or none,
// counts as missing: a missing number prints as 0 and a missing text as nothing. Any other
// '%' sequence is copied as it stands.
std::string FillTemplate(std::string_view format, std::span<const TemplateArg> args);

class CAlertMsgTab {
 public:
  CAlertMsgTab() = default;
  virtual ~CAlertMsgTab();
  CAlertMsgTab(const CAlertMsgTab&) = delete;
  CAlertMsgTab& operator=(const CAlertMsgTab&) = delete;

  // Clears the table, reads LOCALE (at most 19 characters, default "KO") and loads the set.
  void Load();
  // Loads the Korean set (true) or the English set (false) after clearing the table.
  void LoadSet(bool korean);
  void Clear();

  // Adds a template under item; 1, or 0 when item is 0.
  int AddMsg(int item, int kind, const char* text);
  // The first template under item (any kind); empty when there is none.
  std::string FindMsgByType(int item) const;
  // The first template with both item and kind; empty when there is none.
  std::string GetEventUnit(int item, int kind) const;
  // The event text of item; empty when there is none.
  std::string GetMsg(int item) const;

  // Event texts, each cut to size - 2 characters. The value-type argument is not used.
  // Numbers form: item 5 takes value, sub-value, threshold; other items value and threshold.
  int GetEventMsg(char* out, size_t size, int item, int valueType, int compare, float value,
                  float thresh, float sub) const;
  // Item-106 form: as the numbers form, except that item 106 takes value, threshold, sub-value
  // and sub-threshold.
  int GetEventMsg(char* out, size_t size, int item, int valueType, int compare, float value,
                  float thresh, float sub, float subThresh) const;
  // Texts form: item 5 takes value, sub text and threshold text; other items value and threshold.
  int GetEventMsg(char* out, size_t size, int item, int valueType, int compare, const char* value,
                  const char* thresh, const char* sub) const;

  // Short texts by event type and by direction, in the language LOCALE names, cut to 7
  // characters into an 8-byte buffer (left empty for an unknown type or direction).
  void GetTypeText(int type, char out[8]) const;
  void GetDirectionText(int direction, char out[8]) const;

 private:
  // The template of item, one blank and the unit word of compare.
  std::string EventFormat(int item, int compare) const;
  static void CopyCut(char* out, size_t size, const std::string& text);

  std::multimap<int, MsgEntry> m_mapMsg;  // same item: insertion order
  std::map<int, std::string> m_mapEventText;
};

#endif  // VELMAR_MONITOR_MSGTBL_H_
