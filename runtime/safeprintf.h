// safeprintf.h
//
// SafeSnprintf is the agent's own bounded formatter. It differs from snprintf on purpose:
//
//   - the result is the number of characters written, or -1 when the buffer is missing, the
//     size is 0, the format is missing, an argument is missing, or the output did not fit
//     (an output that fills the buffer exactly, size - 1 characters, also gives -1);
//   - -2 when the format holds a conversion other than E G X c d e f g i n o p s u x;
//   - the width pad goes in front of a sign or prefix (%05d of -12 gives "00-12");
//   - %.0f counts as %.6f (a floating precision of 0 or none is 6, at most 120; width at
//     most 155); h has no effect on the value; %+u and % u print a sign; # adds its prefix
//     to every value; %p takes its argument and prints nothing.
//
// Whenever a buffer, a size above 0 and a format are given, the output is terminated, and it
// never goes beyond the buffer. SafeSnprintf captures its arguments with their types, so a
// conversion whose argument is missing, or whose argument is of another kind (a text for %d,
// a number for %s), ends the formatting with -1. SafeVsnprintf reads a va_list, which cannot
// be counted: there the caller must pass every argument, as with vsnprintf.
#ifndef VELMAR_RUNTIME_SAFEPRINTF_H_
#define VELMAR_RUNTIME_SAFEPRINTF_H_

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// One argument of SafeSnprintf with its kind.
struct SafeFormatArg {
  enum class Kind : unsigned char { kInteger, kFloat, kText, kIntPointer, kPointer };
  Kind kind = Kind::kInteger;
  union {
    uint64_t bits = 0;  // integers, signed values sign-extended to 64 bits
    long double real;
    const char* text;
    int* count;
    const void* pointer;
  };
};

template <typename T>
SafeFormatArg MakeSafeFormatArg(T value) {
  using Kind = SafeFormatArg::Kind;
  SafeFormatArg arg;
  if constexpr (std::is_enum_v<T>) {
    return MakeSafeFormatArg(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    arg.kind = Kind::kInteger;
    if constexpr (std::is_signed_v<T>) {
      arg.bits = static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
      arg.bits = static_cast<uint64_t>(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    arg.kind = Kind::kFloat;
    arg.real = value;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    arg.kind = Kind::kText;
    arg.text = value;
  } else if constexpr (std::is_null_pointer_v<T>) {
    arg.kind = Kind::kText;
    arg.text = nullptr;
  } else if constexpr (std::is_same_v<T, int*>) {
    arg.kind = Kind::kIntPointer;
    arg.count = value;
  } else {
    static_assert(std::is_pointer_v<T>, "SafeSnprintf takes numbers, texts and pointers only");
    arg.kind = Kind::kPointer;
    arg.pointer = static_cast<const void*>(value);
  }
  return arg;
}

// The formatter over captured arguments; SafeSnprintf is its usual entry.
int SafeFormatArgs(char* buffer, size_t size, const char* format, const SafeFormatArg* args,
                   size_t count);

int SafeVsnprintf(char* buffer, size_t size, const char* format, va_list args);

template <typename... Args>
int SafeSnprintf(char* buffer, size_t size, const char* format, Args... args) {
  const std::array<SafeFormatArg, sizeof...(Args)> list{MakeSafeFormatArg(args)...};
  return SafeFormatArgs(buffer, size, format, list.data(), list.size());
}

#endif  // VELMAR_RUNTIME_SAFEPRINTF_H_
