// alertcheck.cpp
//
// The alert evaluation: time window, threshold by value type, count/duration rule, raising and
// clearing, and the events that go with them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agentinfo.h"
#include "alertlog.h"
#include "alertmgr.h"
#include "monhost.h"
#include "velstrncpy.h"

namespace {

constexpr char kAlertLog[] = "agent_alert.log";
constexpr char kInfoLog[] = "agent_alert_info.log";
constexpr char kInfoTag[] = "ALERT";
// Manager version from which a cleared alert is reported as a full recovery event.
constexpr float kRecoveryEventVersion = 6.22f;
// Longest text a comparison or a value copy takes.
constexpr size_t kCompareText = 256;

// The decimal number at the start of text (blanks and a '+' skipped); 0 when there is none.
float ParseNumber(const char* text) {
  // At most 255 characters are read, and strnlen stops there even without a terminator.
  std::string_view s(text, strnlen(text, kCompareText - 1));
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float value = 0.0f;
  // from_chars takes the longest numeric prefix: " +12.5kb" gives 12.5, while "abc" fails and
  // yields 0.
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number beyond the float range reads as the largest float of its sign.
  if (error == std::errc::result_out_of_range) {
    // The sign comes from the first character after blanks and '+': "-1e60" gives the lowest
    // float.
    value =
        s.front() == '-' ? std::numeric_limits<float>::lowest() : std::numeric_limits<float>::max();
  } else if (error != std::errc()) {
    value = 0.0f;
  }
  return value;
}

// For these items a positive integer value is the condition, and an unmet count rule still returns
// 1.
bool IsWatchItem(uint32_t item) { return item == kAlertDbDown || item == kAlertPortDown; }

// The count/duration state before the rule is applied, and the rule's result after it.
void LogCountState(const sAlert& d, uint32_t elapsed) {
  AlertLogLine(kInfoLog, VLOG_TRACE, kInfoTag,
               "ALERT\tMYID[%u] ITEM[%s] ALERT[%d]\tlast[%u] Count[%u/%u] Dur[%u/%u] time[%u/%u] "
               "num5[%u]",
               static_cast<uint32_t>(d.myid), d.name, static_cast<int>(d.alert),
               static_cast<uint32_t>(d.checktime), d.count, d.hitcount, d.dur, elapsed, d.firsthit,
               d.lasthit, static_cast<uint32_t>(CAlertMgr::IntegerPart(d.num5)));
}

void LogCountResult(const sAlert& d, uint32_t elapsed, int met) {
  AlertLogLine(kInfoLog, VLOG_TRACE, kInfoTag,
               "ALERT\tMYID[%u] ITEM[%s] ALERT[%d]\tlast[%u] Count[%u/%u] Dur[%u/%u] ret[%d]",
               static_cast<uint32_t>(d.myid), d.name, static_cast<int>(d.alert),
               static_cast<uint32_t>(d.checktime), d.count, d.hitcount, d.dur, elapsed, met);
}

}  // namespace

// Clamps instead of converting out of range: NaN gives 0, 3e9 gives INT32_MAX, -3e9 gives
// INT32_MIN, 7.9 gives 7.
int32_t CAlertMgr::IntegerPart(float value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

int64_t AlertEnv::Now() const { return time(nullptr); }

void AlertEnv::LocalTime(int64_t when, tm* out) const {
  const time_t t = static_cast<time_t>(when);
  localtime_r(&t, out);
}

int32_t AlertEnv::TopAlert() const {
  const CMonitorHost* host = MonitorHost();
  return host != nullptr ? host->m_nTopAlert.load() : 0;
}

float AlertEnv::ManagerVersion() const {
  CMonitorHost* host = MonitorHost();
  return host != nullptr ? host->GetAgentInfo().GetManagerVersion() : 0.0f;
}

const AlertEnv& CAlertMgr::Env() const {
  // Without an injected environment a shared default on the system clock and monitor host is used.
  static const AlertEnv kSystem;
  return m_pEnv != nullptr ? *m_pEnv : kSystem;
}

// Works on the stored alert found by copy->myid under m_mutAlert; the caller's copy only gets its
// occur field changed. Returns 0 for a null copy, a failed lock or an unknown id.
int CAlertMgr::AlertCheckByItem(sAlert* copy, int valueType, const void* value,
                                const void* subValue, int clear, int subType) {
  if (copy == nullptr) return 0;
  const float version = Env().ManagerVersion();
  CMutextGuard lock(m_mutAlert);
  if (!lock.Locked()) return 0;
  auto stored = m_mapAlert.find(copy->myid);
  if (stored == m_mapAlert.end()) return 0;
  sAlert* d = &stored->second;

  bool condition = false;
  // Outside the alert window, or with clear set, the condition counts as unmet: the counts reset
  // and a raised alert is cleared.
  if (IsAlertTime(d->altopt, d->starthour, d->endhour)) {
    if (clear != 0) {
      ResetCount(d);
    } else {
      condition = CheckThreshByValType(d, valueType, value, subValue) != 0;
    }
  }
  if (!condition) {
    ResetCount(d);
    // Returns 1 only when a raised alert was cleared.
    return d->alert != 0 ? ClearRaised(d, valueType, value, subValue, subType, version) : 0;
  }
  // The threshold was met but the count/duration rule not yet; watch items still report 1.
  if (CheckCountDuration(d) == 0) {
    if (IsWatchItem(d->item)) return 1;
    return d->alert != 0 ? ClearRaised(d, valueType, value, subValue, subType, version) : 0;
  }
  const int32_t top = Env().TopAlert();
  // In top-alert mode 1 a non-immediate alert is marked top-level on the caller's copy and not
  // raised below, though 1 is still returned.
  if (top == 1 && copy->occur != kOccurNow) copy->occur = kOccurTop;
  // A raised alert or a set alertstate prevents a second raise.
  if (d->alert != 0 || d->alertstate != 0) return 0;  // already raised
  if (copy->occur == kOccurNow || top != 1) RaiseAlert(d, valueType, value, subValue, 0, subType);
  return 1;
}

int CAlertMgr::ClearRaised(sAlert* d, int valueType, const void* value, const void* subValue,
                           int subType, float version) {
  ResetAlert(d);
  // A manager at 6.22 or later gets a recovery event through RaiseAlert with flag 1; older ones
  // get a queued "clear" event.
  if (version >= kRecoveryEventVersion) {
    RaiseAlert(d, valueType, value, subValue, 1, subType);
  } else {
    Queue(*d, "clear", 0, 0.0f, sEventValue{});
  }
  return 1;
}

int CAlertMgr::IsAlertTime(uint32_t altopt, int32_t starthour, int32_t endhour) const {
  // All three zero means the alert applies at every hour of every day.
  if (altopt == 0 && starthour == 0 && endhour == 0) return 1;
  tm local{};
  Env().LocalTime(Env().Now(), &local);
  if (local.tm_wday < 0 || local.tm_wday > 6) return 0;
  // Bits 0 to 6 select weekdays by tm_wday (bit 0 is Sunday), so 0x3E selects Monday to Friday; an
  // altopt from 128 to 255 is never in the window.
  if ((altopt & (1u << local.tm_wday)) == 0 || (altopt >> 7) == 1) return 0;
  const int hour = local.tm_hour;
  // Hours are inclusive: 9 to 18 covers 9:00 to 18:59.
  if (starthour <= endhour) return starthour <= hour && hour <= endhour;
  // Example: 22 to 6 covers hours 22, 23 and 0 through 6.
  return hour >= starthour || hour <= endhour;  // the window runs past midnight
}

int CAlertMgr::CheckThreshByValType(const sAlert* d, int valueType, const void* value,
                                    const void* subValue) {
  if (d == nullptr || value == nullptr) return 0;
  switch (valueType) {
    case kValueText:
      return CheckTextValue(d, static_cast<const char*>(value));
    case kValueFloat:
      if (d->item == kAlertTablespace) {
        return CheckTablespace(d, *static_cast<const float*>(value), subValue);
      }
      return CompareThreshold(d->myid, kValueFloat, static_cast<int>(d->compare), value, &d->thr);
    case kValueInt: {
      if (IsWatchItem(d->item)) return *static_cast<const int32_t*>(value) > 0;
      // The float threshold is truncated, so 80.9 compares as 80.
      const int32_t thresh = IntegerPart(d->thr);
      return CompareThreshold(d->myid, kValueInt, static_cast<int>(d->compare), value, &thresh);
    }
    case kValueDouble: {
      // The double value is still compared as a float inside CompareThreshold.
      const double thresh = d->thr;
      return CompareThreshold(d->myid, kValueDouble, static_cast<int>(d->compare), value, &thresh);
    }
    default:
      ALERT_LOG(kAlertLog, VLOG_ERROR, "CheckThreshByValType", "check to\tother data type?\n");
      return 0;
  }
}

int CAlertMgr::CheckTextValue(const sAlert* d, const char* value) {
  if (d->item == kAlertQueryValue) {
    // num1 selects the mode: 0 to 2 compare the texts with str2, 3 and 4 compare their parsed
    // numbers (value "120", str2 "100", mode 3 gives 1); other modes give 0.
    const int32_t mode = IntegerPart(d->num1);
    if (mode < 0 || mode > 4) return 0;
    if (mode <= 2) return CompareThreshold(d->myid, kValueText, mode, value, d->str2);
    const float number = ParseNumber(value);
    const float thresh = ParseNumber(d->str2);
    return CompareThreshold(d->myid, kValueFloat, mode, &number, &thresh);
  }
  // Any non-empty log text is a hit.
  if (d->item == kAlertLogText) return value[0] != '\0';
  return CompareThreshold(d->myid, kValueText, static_cast<int>(d->compare), value, d->str1);
}

int CAlertMgr::CheckTablespace(const sAlert* d, float value, const void* subValue) {
  int result =
      CompareThreshold(d->myid, kValueFloat, static_cast<int>(d->compare), &value, &d->thr);
  // The sub-value decides only when there is one: the tablespace monitor passes none, and its
  // usage comparison then stands alone.
  if (result != 0 && d->num1 > 0.0f && subValue != nullptr) {
    // The sub-value is compared with num1, using num4 as the code when num3 is set and the alert's
    // own code otherwise.
    const int code = d->num3 != 0.0f ? IntegerPart(d->num4) : static_cast<int>(d->compare);
    result = CompareThreshold(d->myid, kValueFloat, code, subValue, &d->num1);
    ALERT_LOG(kInfoLog, VLOG_TRACE, kInfoTag,
              "alertid:%lld, fSubThresh:%f, num3:%f, num4:%f, IsAlert:%d\n",
              static_cast<long long>(d->myid), d->num1, d->num3, d->num4, result);
  }
  ALERT_LOG(kInfoLog, VLOG_TRACE, kInfoTag,
            "alertid:%lld, nValueType:%d, pAlert->compare:%u, IsAlert:%d\n",
            static_cast<long long>(d->myid), kValueFloat, d->compare, result);
  return result;
}

int CAlertMgr::CompareThreshold(int64_t myid, int valueType, int compare, const void* value,
                                const void* thresh) {
  if (valueType == kValueText) {
    char valueText[kCompareText] = "";
    char threshText[kCompareText] = "";
    GetValueByType(valueText, sizeof valueText, kValueText, value);
    GetValueByType(threshText, sizeof threshText, kValueText, thresh);
    return CompareString(compare, valueText, threshText);
  }
  float current = 0.0f;
  float limit = 0.0f;
  GetValueByType(&current, valueType, value);
  GetValueByType(&limit, valueType, thresh);
  // Every numeric type is compared as a float, so large integers and doubles lose precision.
  const int result = CompareNumber(compare, current, limit);
  ALERT_LOG(kInfoLog, VLOG_TRACE, kInfoTag,
            "nAlertid:%lld, nComp:%d, fCurVal:%f, fThresh:%f, nRet:%d\n",
            static_cast<long long>(myid), compare, current, limit, result);
  return result;
}

int CAlertMgr::CompareNumber(int compare, float value, float thresh) {
  switch (compare) {
    // Codes 0 and 3 mean at least, 1 and 4 at most, any other code always matches: 85 against 80
    // with code 0 gives 1.
    case 0:
    case 3:
      return value >= thresh;  // false when either is NaN
    case 1:
    case 4:
      return value <= thresh;
    default:
      return 1;
  }
}

int CAlertMgr::CompareString(int compare, const char* value, const char* thresh) {
  // Code 2 matches even empty text; otherwise an empty value or threshold never matches, code 0
  // wants different texts and code 1 equal ones.
  if (compare == 2) return 1;
  if (value == nullptr || thresh == nullptr || value[0] == '\0' || thresh[0] == '\0') return 0;
  switch (compare) {
    case 0:
      return strcmp(value, thresh) != 0;
    case 1:
      return strcmp(value, thresh) == 0;
    default:
      return 1;
  }
}

void CAlertMgr::GetValueByType(float* out, int valueType, const void* value) {
  if (out == nullptr || value == nullptr) return;
  switch (valueType) {
    case kValueInt:
      *out = static_cast<float>(*static_cast<const int32_t*>(value));
      return;
    case kValueDouble:
      *out = static_cast<float>(*static_cast<const double*>(value));
      return;
    case kValueFloat:
      *out = *static_cast<const float*>(value);
      return;
    default:
      // An unknown type leaves *out unchanged, so the caller's 0.0f stays.
      ALERT_LOG(kAlertLog, VLOG_ERROR, "GetValueByType", "please check\tto value's datatype.\n");
  }
}

void CAlertMgr::GetValueByType(char* out, size_t size, int valueType, const void* value) {
  if (out == nullptr || size == 0 || value == nullptr) return;
  if (valueType != kValueText) {
    ALERT_LOG(kAlertLog, VLOG_ERROR, "GetValueByType", "check to\tvalue's\tdatatype.\n");
    return;
  }
  // The copy is bounded by both the buffer and 256 bytes.
  velstrncpy(out, static_cast<const char*>(value), std::min(size, kCompareText));
}

int CAlertMgr::CheckCountDuration(sAlert* d) {
  const uint32_t now = static_cast<uint32_t>(Env().Now());
  // The first hit after a reset stamps the start of the duration window.
  if (++d->hitcount == 1) d->firsthit = now;
  d->lasthit = now;
  const uint32_t elapsed = d->lasthit - d->firsthit;
  const int32_t both = IntegerPart(d->num5);
  LogCountState(*d, elapsed);
  const uint32_t c = d->count;
  const uint32_t dur = d->dur;
  bool met = false;
  // With both limits set, a nonzero integer part of num5 needs both and zero needs either: count
  // 3, dur 60, num5 0 is met by a third hit at 20 seconds, while num5 1 waits until 60 seconds.
  // With neither set any hit meets the rule.
  if (c != 0 && dur != 0) {
    met = both != 0 ? (d->hitcount >= c && elapsed >= dur) : (d->hitcount >= c || elapsed >= dur);
  } else {
    met = (c != 0 && d->hitcount >= c) || (dur != 0 && elapsed >= dur) || (c == 0 && dur == 0);
  }
  // Capping at count+1 keeps hitcount from growing without bound while the condition lasts.
  if (met && d->hitcount >= c) d->hitcount = c + 1;  // bounded while the condition lasts
  LogCountResult(*d, elapsed, met ? 1 : 0);
  return met ? 1 : 0;
}

int CAlertMgr::ResetAlert(sAlert* d) {
  d->alert = 0;
  d->alertstate = 0;
  ResetCount(d);
  return 1;
}

void CAlertMgr::ResetCount(sAlert* d) {
  // A zeroed firsthit makes the next hit start a new window.
  d->hitcount = 0;
  d->firsthit = 0;
  d->lasthit = 0;
}
