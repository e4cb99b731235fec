// abnormaltext.h
//
// The texts of the self-abnormal events: one template per event type in English and in Korean
// (EUC-KR bytes, as the manager shows them), the filled message, and the cut of a text to a
// fixed field on a character boundary.
//
//   type   meaning                           placeholders
//   12101  restart after a crash             item text, text
//   12102  restart for resource overuse      text
//   12103  collection query error            text
//   12104  collection delayed                item text, delay seconds, cycle
//   12105  thread stopped and restarted      text
//   12106  database connection error         item text (DBTNS), text
//   other  restarted for an unknown cause    none
#ifndef VELMAR_SRC_ABNORMALTEXT_H_
#define VELMAR_SRC_ABNORMALTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Self-abnormal event types.
inline constexpr int kAbnormalCollectError = 12101;
inline constexpr int kAbnormalOveruse = 12102;
inline constexpr int kAbnormalQueryError = 12103;
inline constexpr int kAbnormalCollectDelay = 12104;
inline constexpr int kAbnormalThreadStopped = 12105;
inline constexpr int kAbnormalConnectError = 12106;

// The template of type; lang 0 gives the Korean text (EUC-KR), any other the English one.
const char* AbnormalTemplate(int64_t type, int32_t lang);

// The template of type filled with its placeholders (see the table above), cut on a character
// boundary to at most limit - 1 bytes. Null texts count as empty.
std::string FormatAbnormalMessage(int64_t type, int32_t lang, const char* item, const char* text,
                                  int32_t delaySeconds, int32_t cycle, size_t limit);

// The length of the longest start of text, at most maxBytes long, that ends on a character
// boundary of EUC-KR (a byte from 0x80 up begins a two-byte character).
size_t EucKrPrefix(const char* text, size_t length, size_t maxBytes);

// Copies text into a field of size bytes, cut on a character boundary, NUL-terminated.
void CopyEucKr(char* field, size_t size, const char* text);

#endif  // VELMAR_SRC_ABNORMALTEXT_H_
