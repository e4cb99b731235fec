// cmdvalue.h
//
// Numbers of command-mode output fields. The isql output carries every value as text; sizes and
// counts are read as a double (atof) and truncated to a signed 64-bit integer, so that "1.5E+10"
// and "12800" read alike and a field that is no number reads as 0.
#ifndef VELMAR_MONITOR_CMDVALUE_H_
#define VELMAR_MONITOR_CMDVALUE_H_

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

// The field read with atof and truncated toward zero; a value beyond the 64-bit range is held at
// the nearest end of the range, and NaN reads as 0.
inline int64_t CmdInt64(const std::string& field) {
  const double value = atof(field.c_str());
  if (std::isnan(value)) return 0;
  // 2^63 is the first double above the range; -2^63 is in it.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return INT64_MAX;
  if (value < -kLimit) return INT64_MIN;
  return static_cast<int64_t>(value);
}

#endif  // VELMAR_MONITOR_CMDVALUE_H_
