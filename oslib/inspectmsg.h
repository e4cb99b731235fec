// inspectmsg.h
//
// The vocabulary of a system inspection: a process-wide language switch, the numbered message
// table (rows 1 to 95, Korean and English), the result codes of an inspection and the rule that
// combines two results, and a console printer for a result. The agent itself does not call
// them; they are the library's offer to inspection tools (their texts also cover Windows and
// web-server checks).
//
// Result codes: a code's category is (code % 1000) / 100: 0 good, 1 vulnerable, 2 awareness,
// 3 caution. The summary codes are 1001 good, 1101 vulnerable, 1201 awareness, 1301 caution and
// 2199 undefined; 2199 belongs to no category (by the formula alone it would read as
// vulnerable). Detail codes carry their category the same way: 2001 to 2006 good, 2101 and
// 2102 vulnerable, 2201 and 2202 awareness.
//
// The Korean texts are EUC-KR bytes. Rows whose Korean text was never written carry the English
// text in both languages.
#ifndef VELMAR_OSLIB_INSPECTMSG_H_
#define VELMAR_OSLIB_INSPECTMSG_H_

#include <cstdint>

constexpr int kInspectGood = 1001;
constexpr int kInspectVulnerable = 1101;
constexpr int kInspectAwareness = 1201;
constexpr int kInspectCaution = 1301;
constexpr int kInspectUndefined = 2199;

// One row of the message table.
struct InspectMessage {
  int32_t code;
  char kor[256];
  char eng[256];
};

// The language: 0 (the start value) selects the Korean texts, any other value the English ones.
void InspectLangSet(int lang);
int InspectLangGet();

// Copies the text of the row with that code in the current language into dest (at most 255
// characters and the terminator). A code without a row leaves dest untouched.
void InspectMessageGet(int code, char dest[256]);

// The combined result of the current result and a new one: vulnerable outranks caution,
// caution outranks awareness, awareness outranks good, and an undefined new result replaces
// only a good one. The new result enters as the summary code of its category; the current one
// is returned unchanged whenever it stays.
int InspectResultMerge(int current, int result);

// Prints "<prefix><label> : <text>\n" on standard output, the prefix and text chosen by the
// code (a code without text prints "정의되지 않은 메시지입니다. CODE[<code>]\n" in its place), and
// returns the summary code of the code's category (2199 when it has none).
int InspectResultPrint(int code, const char* label);

#endif  // VELMAR_OSLIB_INSPECTMSG_H_
