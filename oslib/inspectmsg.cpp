// inspectmsg.cpp
//
// The Korean texts are EUC-KR bytes written as octal escapes; the comment before each gives
// the characters they encode.
#include "inspectmsg.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Process-wide language switch read by InspectMessageGet. It is atomic, so one thread may set it
// while another reads it without a lock. Until InspectLangSet is called it holds 0, which picks
// the kor column.
std::atomic<int> g_nInspectLang{0};

// InspectMessageGet finds a row by position, reading row code - 1, and never looks at the stored
// code field. So the rows must stay numbered 1, 2, 3 and so on, in order and with no gaps. Texts
// that contain %s, %d or %.2f are handed back as format strings for the caller to fill in.
constexpr InspectMessage kMessages[] = {
    // 점검결과 양호합니다.
    {1, "\301\241\260\313\260\341\260\372 \276\347\310\243\307\325\264\317\264\331.",
     "The inspection result is good."},
    // 점검결과 취약합니다.
    {2, "\301\241\260\313\260\341\260\372 \303\353\276\340\307\325\264\317\264\331.",
     "The inspection result is vulnerable."},
    // 점검결과 인지입니다.
    {3, "\301\241\260\313\260\341\260\372 \300\316\301\366\300\324\264\317\264\331.",
     "The inspection result is recognition."},
    // 점검결과 주의입니다.
    {4, "\301\241\260\313\260\341\260\372 \301\326\300\307\300\324\264\317\264\331.",
     "The inspection result is caution."},
    // 점검결과가 정의되지 않았습니다.
    {5,
     "\301\241\260\313\260\341\260\372\260\241 \301\244\300\307\265\307\301\366 "
     "\276\312\276\322\275\300\264\317\264\331.",
     "The inspection result is not defined."},
    {6, "There is not setting", "There is not setting"},
    //  외 %d 건
    {7, " \277\334 %d \260\307", "and %d other"},
    {8, "%s: %d", "%s: %d"},
    {9, "FILE[%s] Configuration file requires '%s' setting",
     "FILE[%s] Configuration file requires '%s' setting"},
    {10, "FILE[%s] Configuration file not found.", "FILE[%s] Configuration file not found."},
    {11, "FILE[%s] 'console' setting is required.", "FILE[%s] 'console' setting is required."},
    {12, "FILE[%s] 'PermitRootLogin no' setting is required.",
     "FILE[%s] 'PermitRootLogin no' setting is required."},
    {13, "FILE[%s] You must delete the 'pts/x' setting.",
     "FILE[%s] You must delete the 'pts/x' setting."},
    {14, "FILE[%s] 'console=/dev/console' setting is required.",
     "FILE[%s] 'console=/dev/console' setting is required."},
    {15, "FILE[%s] The umask value is %03d.", "FILE[%s] The umask value is %03d."},
    {16, "FILE[%s] There is no umask setting in the file.",
     "FILE[%s] There is no umask setting in the file."},
    {17, "FILE[%s] Failed to read configuration file.",
     "FILE[%s] Failed to read configuration file."},
    {18, "FILE[%s] Please check the settings. (%s=%s)",
     "FILE[%s] Please check the settings. (%s=%s)"},
    {19, "FILE[%s] file not found", "FILE[%s] file not found"},
    {20, "DIRECTORY[%s] directory not found.", "DIRECTORY[%s] directory not found."},
    {21, "File or directory exists.", "File or directory exists."},
    {22, "SERVICE[%s](Telnet) in use.", "SERVICE[%s](Telnet) in use."},
    {23, "SERVICE[%s](FTP) in use.", "SERVICE[%s](FTP) in use."},
    {24, "SERVICE[%s] is set.", "SERVICE[%s] is set."},
    {25, "SERVICE[%s] is exists.", "SERVICE[%s] is exists."},
    {26, "SERVICE[%s] is running.", "SERVICE[%s] is running."},
    {27, "SERVICE[%s] is set to start.", "SERVICE[%s] is set to start."},
    {28, "Password complexity is not set.", "Password complexity is not set."},
    {29, "The password complexity setting is %d.", "The password complexity setting is %d."},
    {30, "Password minimum length is not set.", "Password minimum length is not set."},
    {31, "Password minimum length is %d characters.", "Password minimum length is %d characters."},
    {32, "The maximum password age is not set.", "The maximum password age is not set."},
    {33, "The maximum password age is %d days.", "The maximum password age is %d days."},
    {34, "The maximum password age is %d weeks.", "The maximum password age is %d weeks."},
    {35, "Password minimum age is not set.", "Password minimum age is not set."},
    {36, "Password minimum duration is %d days.", "Password minimum duration is %d days."},
    {37, "Password minimum duration is %d weeks.", "Password minimum duration is %d weeks."},
    {38, "The number of recent password memories has not been set.",
     "The number of recent password memories has not been set."},
    {39, "The number of recent password memories is %d.",
     "The number of recent password memories is %d."},
    {40, "Password retry limit is %d.", "Password retry limit is %d."},
    {41, "The character limit similar to the existing password is %d.",
     "The character limit similar to the existing password is %d."},
    {42, "The limit on the number of passwords used last time is %d.",
     "The limit on the number of passwords used last time is %d."},
    {43, "The maximum number of identical characters that can be repeated for a password is %d.",
     "The maximum number of identical characters that can be repeated for a password is %d."},
    {44, "%d weeks is the same password can be reused.",
     "%d weeks is the same password can be reused."},
    {45, "Account lockout threshold is not set.", "Account lockout threshold is not set."},
    {46, "Account lockout threshold is %d times.", "Account lockout threshold is %d times."},
    {47, "Account lockout policy is not set.", "Account lockout policy is not set."},
    {48, "Account lockout threshold is not set. (Trusted Mode)",
     "Account lockout threshold is not set. (Trusted Mode)"},
    {49, "Account lockout duration is %d minutes.", "Account lockout duration is %d minutes."},
    {50, "USER:%s is exists.", "USER:%s is exists."},
    {51, "The user does not exist.", "The user does not exist."},
    {52, "There are no administrator groups (system).",
     "There are no administrator groups (system)."},
    {53, "'rlogin=false' setting is required for 'root:'entry.",
     "'rlogin=false' setting is required for 'root:'entry."},
    {54, "Sendmail version is %d.%d.%d.", "Sendmail version is %d.%d.%d."},
    {55, "The version of the setting value could not be confirmed. [%s]",
     "The version of the setting value could not be confirmed. [%s]"},
    {56, "Failed to check the version of the collected value.",
     "Failed to check the version of the collected value."},
    {57, "Check command execution error [%s]", "Check command execution error [%s]"},
    {58, "Relay limit is not set. [%s]", "Relay limit is not set. [%s]"},
    {59, "General user sendmail prevention is not enabled. [%s]",
     "General user sendmail prevention is not enabled. [%s]"},
    {60, "The size of the shadow file is zero.", "The size of the shadow file is zero."},
    {61, "Not using shadow encryption policy.", "Not using shadow encryption policy."},
    {62, "The command is set up to call any command on the web server.",
     "The command is set up to call any command on the web server."},
    {63, "Owner weak file:%s%s", "Owner weak file:%s%s"},
    {64, "Permition weak file:%s%s", "Permition weak file:%s%s"},
    {65, "Owner/Permit weak file:%s%s", "Owner/Permit weak file:%s%s"},
    {66, "The IP band has been registered:%s", "The IP band has been registered:%s"},
    {67, "Invalid check option for DNS zone transfer",
     "Invalid check option for DNS zone transfer"},
    {68, "Not set a specific server", "Not set a specific server"},
    {69, "User[%s] Screen saver setting and waiting time is %d minutes",
     "User[%s] Screen saver setting and waiting time is %d minutes"},
    {70, "User[%s] Screen saver unlock password is not set",
     "User[%s] Screen saver unlock password is not set"},
    {71, "Admin default accountname has not been changed.",
     "Admin default accountname has not been changed."},
    {72, "Guest account is active.", "Guest account is active."},
    {73, "Using save with decryptable encryption", "Using save with decryptable encryption"},
    {74, "Using anonymous SID/Allow name conversion policy.",
     "Using anonymous SID/Allow name conversion policy."},
    {75, "The latest Hotfix was not applied.[%s]", "The latest Hotfix was not applied.[%s]"},
    {76, "[%s]drive is [%s]file system.", "[%s]drive is [%s]file system."},
    {77, "RemoteRegistryService is in use.", "RemoteRegistryService is in use."},
    {78, "It is different from the recommended standard.",
     "It is different from the recommended standard."},
    {79, "The IIS version is low and the agent is not supported.",
     "The IIS version is low and the agent is not supported."},
    {80, "I have EveryOne permission for access.", "I have EveryOne permission for access."},
    {81, "Logon user for [%s] service is not %s.", "Logon user for [%s] service is not %s."},
    {82, "The latest Hotfix search has failed.", "The latest Hotfix search has failed."},
    {83, "It is different option from the recommended standard.",
     "It is different option from the recommended standard."},
    {84, "[%s] direcotry access authority has 'Everyone'",
     "[%s] direcotry access authority has 'Everyone'"},
    {85, "Account rest lockout count is %d minutes.", "Account rest lockout count is %d minutes."},
    {86, "GROUP:%s is exists.", "GROUP:%s is exists."},
    {87, "SERVICE[%s] is unset.", "SERVICE[%s] is unset."},
    {88, "SERVICE[%s] Access to the root account is blocked.",
     "SERVICE[%s] Access to the root account is blocked."},
    {89, "Disconnect client when login time expires is not set.",
     "Disconnect client when login time expires is not set."},
    {90, "The idle time required before disconnecting the session is %d minutes.",
     "The idle time required before disconnecting the session is %d minutes."},
    {91, "KeepAliveTime setting is %d minutes.", "KeepAliveTime setting is %d minutes."},
    {92, "The remote terminal access timeout setting time is %d seconds.",
     "The remote terminal access timeout setting time is %d seconds."},
    {93, "Windows Log name[%s] Maximum Log size[%.2f MB]",
     "Windows Log name[%s] Maximum Log size[%.2f MB]"},
    {94, "Windows Log name[%s] Overwrite setting [%s]",
     "Windows Log name[%s] Overwrite setting [%s]"},
    {95, "The %s service is not being used.", "The %s service is not being used."},
};

// The printer's text for each result code.
struct ResultText {
  // Matched exactly by ResultTextOf; no range or category arithmetic is applied to it here.
  int code;
  // EUC-KR bytes printed verbatim after the category prefix and label.
  const char* kor;
};

// Searched linearly by exact code, so row order does not matter. 2101 and 2201 share one text, as
// do 2102 and 2202. They differ only through their category: 2101 prints the prefix of category 1
// and returns 1101, while 2201 prints the prefix of category 2 and returns 1201. A code missing
// here prints kUnknownFormat instead of a text.
constexpr ResultText kResultTexts[] = {
    // 점검결과 양호합니다.
    {1001, "\301\241\260\313\260\341\260\372 \276\347\310\243\307\325\264\317\264\331."},
    // 점검결과 취약합니다.
    {1101, "\301\241\260\313\260\341\260\372 \303\353\276\340\307\325\264\317\264\331."},
    // 점검결과 인지입니다.
    {1201, "\301\241\260\313\260\341\260\372 \300\316\301\366\300\324\264\317\264\331."},
    // 점검결과 주의입니다.
    {1301, "\301\241\260\313\260\341\260\372 \301\326\300\307\300\324\264\317\264\331."},
    // 설정 파일 없음
    {2001, "\274\263\301\244 \306\304\300\317 \276\370\300\275"},
    // 서비스 미사용
    {2002, "\274\255\272\361\275\272 \271\314\273\347\277\353"},
    // 서비스 동작중
    {2003, "\274\255\272\361\275\272 \265\277\300\333\301\337"},
    // 계정 있음
    {2004, "\260\350\301\244 \300\326\300\275"},
    // 계정 없음
    {2005, "\260\350\301\244 \276\370\300\275"},
    // 로그인 제한됨
    {2006, "\267\316\261\327\300\316 \301\246\307\321\265\312"},
    // 설정값 초과
    {2101, "\274\263\301\244\260\252 \303\312\260\372"},
    // 설정값 초과
    {2201, "\274\263\301\244\260\252 \303\312\260\372"},
    // 설정값 미만
    {2102, "\274\263\301\244\260\252 \271\314\270\270"},
    // 설정값 미만
    {2202, "\274\263\301\244\260\252 \271\314\270\270"},
    // 점검결과가 정의되지 않았습니다.
    {2199,
     "\301\241\260\313\260\341\260\372\260\241 \301\244\300\307\265\307\301\366 "
     "\276\312\276\322\275\300\264\317\264\331."},
};

// [양호] , [취약] , [인지] , [주의] : the printed prefix of categories 0 to 3.
constexpr const char* kCategoryPrefix[] = {
    "[\276\347\310\243] ",
    "[\303\353\276\340] ",
    "[\300\316\301\366] ",
    "[\301\326\300\307] ",
};
// Used for any code that Category puts outside 0 to 3, for example 2199 or 1401 (hundreds digit
// 4).
constexpr char kOtherPrefix[] = "[????] ";
// 정의되지 않은 메시지입니다. CODE[%d]\n
constexpr char kUnknownFormat[] =
    "\301\244\300\307\265\307\301\366 \276\312\300\272 \270\336\275\303\301\366\300\324\264\317"
    "\264\331. CODE[%d]\n";

// Bounds both kCategoryPrefix and kSummary, which each hold exactly this many entries.
constexpr int kCategoryCount = 4;

// 0 to 3 for the categories, -1 for a code outside them (the undefined summary code included).
int Category(int code) {
  // Checked before the formula, because the summary code must fall into no category even though
  // its digits would give one.
  if (code == kInspectUndefined) return -1;
  // Worked example: 1301 % 1000 = 301, and 301 / 100 = 3 (caution). Likewise 2102 gives 102 / 100
  // = 1 (vulnerable). A negative code keeps its sign under %, so -150 gives -1.
  const int category = (code % 1000) / 100;
  // Hundreds digits 4 to 9 fall outside the table, for example 1401 gives 4, which becomes -1.
  return category >= 0 && category < kCategoryCount ? category : -1;
}

// Expects Category's result: -1 or 0 to 3. Every negative value maps to kInspectUndefined; a value
// from 0 to 3 indexes kSummary directly, with no upper bound check.
int SummaryCode(int category) {
  constexpr int kSummary[kCategoryCount] = {kInspectGood, kInspectVulnerable, kInspectAwareness,
                                            kInspectCaution};
  return category >= 0 ? kSummary[category] : kInspectUndefined;
}

// Returns the first row whose code matches exactly, or nullptr. InspectResultPrint turns nullptr
// into the unknown-message line.
const char* ResultTextOf(int code) {
  for (const ResultText& row : kResultTexts) {
    if (row.code == code) return row.kor;
  }
  return nullptr;
}

}  // namespace

// Stores the value unchecked; any nonzero value, negative included, selects English.
void InspectLangSet(int lang) { g_nInspectLang.store(lang); }

int InspectLangGet() { return g_nInspectLang.load(); }

// dest must have room for 256 bytes, because snprintf is bounded by that size. A longer text would
// be cut to 255 bytes plus the terminator.
void InspectMessageGet(int code, char dest[256]) {
  // Derived from the table, so appending a row 96 widens the accepted range with no other change.
  constexpr int kRows = static_cast<int>(std::size(kMessages));
  // On a null dest or an out-of-range code nothing is written, so dest keeps whatever it held. A
  // caller that needs a defined text has to set dest beforehand.
  if (dest == nullptr || code < 1 || code > kRows) return;
  // Example: code 7 reads kMessages[6], the row whose code field is 7.
  const InspectMessage& row = kMessages[code - 1];
  // The language is read once per call, so a concurrent InspectLangSet affects only later calls.
  const char* text = InspectLangGet() == 0 ? row.kor : row.eng;
  // The "%s" copies the text as it stands. Directives inside it, such as the %d of row 7, are not
  // expanded here.
  snprintf(dest, 256, "%s", text);
}

// Example: current 1201 (awareness) merged with 2101 gives 1101, since vulnerable outranks
// awareness. Current 1301 (caution) merged with 1201 stays 1301.
int InspectResultMerge(int current, int result) {
  // The new result enters as its category's summary code: 2002 enters as 1001, and 2199 or 1401
  // enters as 2199.
  const int reduced = SummaryCode(Category(result));
  switch (Category(current)) {
    // A good current result takes whatever arrives, including 2199. It also turns a good detail
    // code such as 2003 into the summary 1001 when another good result is merged.
    case 0:
      return reduced;
    // Awareness yields only to vulnerable or caution; a good or undefined new result leaves it as
    // it is.
    case 2:
      return reduced == kInspectVulnerable || reduced == kInspectCaution ? reduced : current;
    // Caution yields only to vulnerable.
    case 3:
      return reduced == kInspectVulnerable ? reduced : current;
    // A current 2199 also lands here, so once the undefined code becomes the current result, no
    // later merge changes it.
    default:  // vulnerable, or no category: the current result stays
      return current;
  }
}

// A null label prints as empty, giving "<prefix> : <text>".
int InspectResultPrint(int code, const char* label) {
  // The prefix follows the category while the text needs an exact code. So 1002 prints the good
  // prefix followed by the unknown-message line.
  const int category = Category(code);
  // Example: 2201 has category 2, so the printed prefix is kCategoryPrefix[2].
  printf("%s%s : ", category >= 0 ? kCategoryPrefix[category] : kOtherPrefix,
         label != nullptr ? label : "");
  if (const char* text = ResultTextOf(code)) {
    printf("%s\n", text);
  } else {
    // kUnknownFormat ends in its own newline, so both branches end the output with exactly one
    // line break.
    printf(kUnknownFormat, code);
  }
  // Example: 2101 returns 1101, while 2199 and 1401 return 2199. The returned value can be passed
  // straight to InspectResultMerge.
  return SummaryCode(category);
}
