// abnormaltext.cpp
//
// The Korean templates are EUC-KR bytes written as escapes; the comment after each gives the
// characters they encode.
#include "abnormaltext.h"

#include <cstdio>
#include <cstring>

namespace {

// One event type with its two format strings. The placeholders of both strings must match the
// arguments FormatAbnormalMessage passes for that type.
struct Template {
  int64_t type;
  const char* english;
  const char* korean;
};

constexpr Template kTemplates[] = {
    {kAbnormalCollectError, "Error occurred while collecting %s(%s)",
     // %s 항목 수집 중 오류가 발생하였습니다. (%s)
     "%s \xc7\xd7\xb8\xf1 \xbc\xf6\xc1\xfd \xc1\xdf \xbf\xc0\xb7\xf9\xb0\xa1 "
     "\xb9\xdf\xbb\xfd\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9. (%s)"},
    {kAbnormalOveruse, "Agent has occupied more than %s and has restarted.",
     // 에이전트가 %s이상 점유하여 재기동하였습니다.
     "\xbf\xa1\xc0\xcc\xc0\xfc\xc6\xae\xb0\xa1 %s\xc0\xcc\xbb\xf3 \xc1\xa1\xc0\xaf\xc7\xcf\xbf\xa9 "
     "\xc0\xe7\xb1\xe2\xb5\xbf\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9."},
    {kAbnormalQueryError, "Collecting Query Error(%s)",
     // 수집 쿼리 에러 발생.(%s)
     "\xbc\xf6\xc1\xfd \xc4\xf5\xb8\xae \xbf\xa1\xb7\xaf \xb9\xdf\xbb\xfd.(%s)"},
    {kAbnormalCollectDelay, "%s collection was delayed by %d seconds. (Cycle:%dsec)",
     // %s 수집이 %d초 지연되었습니다. (모니터링 주기:%d초)
     "%s \xbc\xf6\xc1\xfd\xc0\xcc %d\xc3\xca "
     "\xc1\xf6\xbf\xac\xb5\xc7\xbe\xfa\xbd\xc0\xb4\xcf\xb4\xd9. "
     "(\xb8\xf0\xb4\xcf\xc5\xcd\xb8\xb5 \xc1\xd6\xb1\xe2:%d\xc3\xca)"},
    {kAbnormalThreadStopped, "The %s thread has stopped and restarted.",
     // %s 스레드가 멈춰 재기동 하였습니다.
     "%s \xbd\xba\xb7\xb9\xb5\xe5\xb0\xa1 \xb8\xd8\xc3\xe7 \xc0\xe7\xb1\xe2\xb5\xbf "
     "\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9."},
    {kAbnormalConnectError, "TNS:%s Database Conntion Error.(%s)",
     // TNS:%s DB 접속 오류 발생.(%s)
     "TNS:%s DB \xc1\xa2\xbc\xd3 \xbf\xc0\xb7\xf9 \xb9\xdf\xbb\xfd.(%s)"},
};

// Has no placeholders, so FormatAbnormalMessage uses it as the message without formatting.
constexpr Template kUnknown = {
    0, "Restarted due to unknown cause.",
    // 알수없는 원인으로 재기동 하였습니다.
    "\xbe\xcb\xbc\xf6\xbe\xf8\xb4\xc2 \xbf\xf8\xc0\xce\xc0\xb8\xb7\xce \xc0\xe7\xb1\xe2\xb5\xbf "
    "\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9."};

// Linear search where the first entry with a matching type wins. Any type not in the table, 0
// included, yields the unknown-cause template.
const Template& Find(int64_t type) {
  for (const Template& t : kTemplates) {
    if (t.type == type) return t;
  }
  return kUnknown;
}

// Formats into a buffer large enough for every template with texts of any length.
template <typename... Args>
std::string Fill(const char* format, Args... args) {
  // The first snprintf only measures the formatted length. The second writes into a buffer one
  // byte larger, leaving room for the terminator, which resize then drops. A length of zero or
  // below gives an empty string.
  const int length = snprintf(nullptr, 0, format, args...);
  if (length <= 0) return std::string();
  std::string out(static_cast<size_t>(length) + 1, '\0');
  snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

const char* AbnormalTemplate(int64_t type, int32_t lang) {
  const Template& t = Find(type);
  return lang == 0 ? t.korean : t.english;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatAbnormalMessage(int64_t type, int32_t lang, const char* item, const char* text,
                                  int32_t delaySeconds, int32_t cycle, size_t limit) {
  const char* format = AbnormalTemplate(type, lang);
  // A null pointer must not reach a %s placeholder, so null texts become empty.
  if (item == nullptr) item = "";
  if (text == nullptr) text = "";
  std::string message;
  // Each case passes exactly the arguments its template expects. For example, type 12104 with item
  // "CPU", delay 7 and cycle 5 fills the name, then 7, then 5.
  switch (type) {
    case kAbnormalCollectError:
    case kAbnormalConnectError:
      message = Fill(format, item, text);
      break;
    case kAbnormalOveruse:
    case kAbnormalQueryError:
    case kAbnormalThreadStopped:
      message = Fill(format, text);
      break;
    case kAbnormalCollectDelay:
      message = Fill(format, item, delaySeconds, cycle);
      break;
    default:
      // Types without a template keep the unknown-cause text, which has no placeholders.
      message = format;
      break;
  }
  // A zero limit leaves no room even for the terminator. Otherwise the text is cut to limit - 1
  // bytes so it fits a field of limit bytes with its NUL.
  if (limit == 0) return std::string();
  message.resize(EucKrPrefix(message.data(), message.size(), limit - 1));
  return message;
}
#pragma GCC diagnostic pop

size_t EucKrPrefix(const char* text, size_t length, size_t maxBytes) {
  size_t end = 0;
  while (end < length) {
    // A byte from 0x80 up is taken with the byte after it. A pair that would pass maxBytes or the
    // end of the text is left out whole rather than split. For example, bytes 41 C7 D7 with
    // maxBytes 2 give 1.
    const size_t step = static_cast<unsigned char>(text[end]) >= 0x80 ? 2 : 1;
    if (end + step > maxBytes || end + step > length) break;
    end += step;
  }
  return end;
}

void CopyEucKr(char* field, size_t size, const char* text) {
  if (field == nullptr || size == 0) return;
  if (text == nullptr) text = "";
  // size - 1 keeps one byte for the NUL, so a field of 64 holds at most 63 text bytes.
  const size_t keep = EucKrPrefix(text, strlen(text), size - 1);
  memcpy(field, text, keep);
  field[keep] = '\0';
}
