// safeprintf.cpp
//
// One formatting engine reads the format; the arguments come either from a captured list
// (SafeSnprintf) or from a va_list (SafeVsnprintf).

#include "safeprintf.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Caps applied in FormatFloat before it builds the C format, so the text that snprintf produces
// fits the scratch buffer below.
constexpr int kMaxFloatWidth = 155;
constexpr int kMaxFloatPrecision = 120;
// Large enough for %f of the largest double (309 digits) at the largest precision and width.
constexpr size_t kFloatScratch = 512;
// Worst case for %f: a sign, 309 integer digits, the point, 120 decimals and the terminating NUL
// make 432 characters, which is within the 512.
static_assert(1 + 309 + 1 + kMaxFloatPrecision + 1 <= kFloatScratch);
static_assert(kMaxFloatWidth + 1 <= kFloatScratch);

// Both codes come back from SafeFormatArgs and SafeVsnprintf. -1 also stands for a missing or
// mismatched argument and for output that filled the buffer.
constexpr int kResultOverflow = -1;
constexpr int kResultUnsupported = -2;

enum class Length { kNone, kShort, kLong, kLongLong, kLongDouble };

// One parsed conversion directive.
struct FormatSpec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  // Set when the width or precision is written as '*'. ResolveStars then reads the value from the
  // arguments before the conversion runs.
  bool width_from_arg = false;
  bool precision_from_arg = false;
  bool has_precision = false;
  int width = 0;
  int precision = 0;
  Length length = Length::kNone;
  char conversion = '\0';

  // Only l, ll and I64 make an integer read 64 bits. h reads the same as no length at all.
  bool Wide() const { return length == Length::kLong || length == Length::kLongLong; }
};

// Where the conversions take their arguments from. Each reader returns false when the
// argument is missing or of another kind.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  // An integer read as int/unsigned (narrow) or as 64 bits (wide); signed values come back
  // sign-extended.
  virtual bool Integer(bool wide, bool is_signed, uint64_t* bits) = 0;
  virtual bool Real(bool long_double, double* value) = 0;
  virtual bool Text(const char** text) = 0;
  virtual bool CountPointer(int** count) = 0;
  virtual bool Pointer() = 0;
};

// Keeps the low 32 bits and sign-extends a signed value. So 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF
// (-1) when signed, and 4294967295 when unsigned.
uint64_t Narrow(uint64_t bits, bool is_signed) {
  if (is_signed) return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bits)));
  return static_cast<uint32_t>(bits);
}

// Walks the captured arguments in order. Each reader takes the next one only when its kind
// matches, so a mismatch ends the formatting with -1 instead of reading a wrong value.
class ListSource : public ArgSource {
 public:
  ListSource(const SafeFormatArg* args, size_t count) : m_args(args), m_count(count) {}

  // The captured value is held as 64 bits. A narrow conversion cuts it to 32 bits through Narrow.
  bool Integer(bool wide, bool is_signed, uint64_t* bits) override {
    const SafeFormatArg* arg = Next(Kind::kInteger);
    if (arg == nullptr) return false;
    *bits = wide ? arg->bits : Narrow(arg->bits, is_signed);
    return true;
  }
  // Float and long double conversions check for the same kind, and the stored value is converted
  // to double.
  bool Real(bool /*long_double*/, double* value) override {
    const SafeFormatArg* arg = Next(Kind::kFloat);
    if (arg == nullptr) return false;
    *value = static_cast<double>(arg->real);
    return true;
  }
  bool Text(const char** text) override {
    const SafeFormatArg* arg = Next(Kind::kText);
    if (arg == nullptr) return false;
    *text = arg->text;
    return true;
  }
  bool CountPointer(int** count) override {
    const SafeFormatArg* arg = Next(Kind::kIntPointer);
    if (arg == nullptr) return false;
    *count = arg->count;
    return true;
  }
  // %p accepts a text, an int pointer or a plain pointer argument, and only steps past it.
  bool Pointer() override {
    if (m_next >= m_count) return false;
    const Kind kind = m_args[m_next].kind;
    if (kind != Kind::kText && kind != Kind::kIntPointer && kind != Kind::kPointer) return false;
    ++m_next;
    return true;
  }

 private:
  using Kind = SafeFormatArg::Kind;

  // Advances m_next only on a match, so a failed read leaves the position unchanged.
  const SafeFormatArg* Next(Kind kind) {
    if (m_next >= m_count || m_args[m_next].kind != kind) return nullptr;
    return &m_args[m_next++];
  }

  const SafeFormatArg* m_args;
  size_t m_count;
  size_t m_next = 0;
};

class VaSource : public ArgSource {
 public:
  // Works on a copy so the caller's va_list is not advanced. The destructor ends that copy.
  explicit VaSource(va_list args) { va_copy(m_args, args); }
  ~VaSource() override { va_end(m_args); }
  VaSource(const VaSource&) = delete;
  VaSource& operator=(const VaSource&) = delete;

  // These readers never fail: a va_list carries no kinds, so the conversion letters alone decide
  // what is read.
  bool Integer(bool wide, bool is_signed, uint64_t* bits) override {
    if (wide) {
      *bits = is_signed ? static_cast<uint64_t>(va_arg(m_args, long long))
                        : static_cast<uint64_t>(va_arg(m_args, unsigned long long));
    } else {
      *bits = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(va_arg(m_args, int)))
                        : static_cast<uint64_t>(va_arg(m_args, unsigned));
    }
    return true;
  }
  bool Real(bool long_double, double* value) override {
    *value =
        long_double ? static_cast<double>(va_arg(m_args, long double)) : va_arg(m_args, double);
    return true;
  }
  bool Text(const char** text) override {
    *text = va_arg(m_args, const char*);
    return true;
  }
  bool CountPointer(int** count) override {
    *count = va_arg(m_args, int*);
    return true;
  }
  // Takes the argument for %p and writes nothing.
  bool Pointer() override {
    va_arg(m_args, void*);
    return true;
  }

 private:
  va_list m_args;
};

// The output buffer: writes at most `room` characters, never more.
class Output {
 public:
  // room is the buffer size less one, so Terminate always has a byte left for the NUL at m_length.
  Output(char* buffer, size_t room) : m_buffer(buffer), m_room(room) {}

  // Once the buffer is full, Format stops reading the format, so later directives, including a
  // later %n, are not run.
  bool Full() const { return m_length >= m_room; }
  size_t Length() const { return m_length; }
  void Put(char c) {
    if (!Full()) m_buffer[m_length++] = c;
  }
  void Put(const char* text, size_t n) {
    // Clamps to the space that is left: text past the room is cut, not written.
    n = std::min(n, m_room - m_length);
    memcpy(m_buffer + m_length, text, n);
    m_length += n;
  }
  void Repeat(char c, size_t n) {
    n = std::min(n, m_room - m_length);
    memset(m_buffer + m_length, c, n);
    m_length += n;
  }
  void Terminate() { m_buffer[m_length] = '\0'; }

 private:
  char* m_buffer;
  size_t m_room;
  size_t m_length = 0;
};

// Reads decimal digits, saturating far above any useful width.
int ReadNumber(const char** p) {
  // Caps the value at 100000000, so value * 10 + 9 stays at or below 1000000009, under INT_MAX,
  // however many digits follow.
  int value = 0;
  while (**p >= '0' && **p <= '9') {
    value = std::min(value * 10 + (**p - '0'), 100000000);
    ++*p;
  }
  return value;
}

// Reads a width or precision: decimal digits, or '*' for the next argument.
const char* ReadCount(const char* p, int* value, bool* from_arg) {
  // With '*' the value is left alone, and ResolveStars fills it in later.
  if (*p == '*') {
    *from_arg = true;
    return p + 1;
  }
  *value = ReadNumber(&p);
  return p;
}

// Parses one conversion directive starting at its '%'. Returns the character after it, or nullptr
// when the conversion is not supported.
const char* ParseFormatSpec(const char* p, FormatSpec* spec) {
  // Flags may come in any order and may repeat. A '0' here is the zero flag, so "%010d" gives zero
  // fill with width 10.
  for (++p;; ++p) {
    if (*p == '-')
      spec->left = true;
    else if (*p == '+')
      spec->plus = true;
    else if (*p == ' ')
      spec->space = true;
    else if (*p == '#')
      spec->alternate = true;
    else if (*p == '0')
      spec->zero = true;
    else
      break;
  }
  p = ReadCount(p, &spec->width, &spec->width_from_arg);
  if (*p == '.') {
    spec->has_precision = true;
    p = ReadCount(p + 1, &spec->precision, &spec->precision_from_arg);
  }
  if (*p == 'h') {
    spec->length = Length::kShort;
    ++p;
  } else if (*p == 'l') {
    spec->length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
    p += p[1] == 'l' ? 2 : 1;
  } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    spec->length = Length::kLongLong;
    p += 3;
  } else if (*p == 'L') {
    spec->length = Length::kLongDouble;
    ++p;
  }
  // A format that ends right after the flags or length, or any other conversion letter, is
  // unsupported. Format then returns -2 and keeps what was written so far.
  if (*p == '\0' || strchr("EGXcdefginopsux", *p) == nullptr) return nullptr;
  spec->conversion = *p;
  return p + 1;
}

// Takes the '*' width and precision from the arguments. A negative width means
// left-justified; a negative precision counts as none.
bool ResolveStars(FormatSpec* spec, ArgSource* args) {
  uint64_t bits = 0;
  // The star values are read as int, width before precision, which matches their order in the
  // directive. A width of -7 makes the field left-justified with width 7.
  if (spec->width_from_arg) {
    if (!args->Integer(false, true, &bits)) return false;
    const auto width = static_cast<int64_t>(bits);
    if (width < 0) spec->left = true;
    spec->width = static_cast<int>(std::min<int64_t>(width < 0 ? -width : width, INT_MAX));
  }
  if (spec->precision_from_arg) {
    if (!args->Integer(false, true, &bits)) return false;
    const auto precision = static_cast<int64_t>(bits);
    // A negative precision such as -1 leaves the directive as if no precision had been given.
    spec->has_precision = precision >= 0;
    spec->precision = precision >= 0 ? static_cast<int>(precision) : 0;
  }
  // Left justification pads with spaces after the text, so zero fill is dropped.
  if (spec->left) spec->zero = false;
  return true;
}

// Writes prefix and body inside the directive's width: the pad goes before everything, or after
// everything when left-justified; zero fill pads with '0'.
void WriteField(const FormatSpec& spec, const char* prefix, size_t prefix_len, size_t zeros,
                const char* body, size_t body_len, Output* out) {
  // Example: "%6.4x" of 255 has body "ff", 2 zeros and no prefix. The field is 4 wide, so the pad
  // is 2, giving "  00ff".
  const size_t field = prefix_len + zeros + body_len;
  const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > field
                         ? static_cast<size_t>(spec.width) - field
                         : 0;
  // With zero fill, the '0' pad is written before the prefix as well as the body.
  if (!spec.left) out->Repeat(spec.zero ? '0' : ' ', pad);
  out->Put(prefix, prefix_len);
  out->Repeat('0', zeros);
  out->Put(body, body_len);
  if (spec.left) out->Repeat(' ', pad);
}

bool FormatInteger(const FormatSpec& spec, ArgSource* args, Output* out) {
  const char c = spec.conversion;
  const bool is_signed = c == 'd' || c == 'i';
  uint64_t bits = 0;
  if (!args->Integer(spec.Wide(), is_signed, &bits)) return false;

  // For a negative value, 0 - bits gives the magnitude as unsigned. For the lowest 64-bit value
  // this is 2^63, which has no signed form.
  const bool negative = is_signed && static_cast<int64_t>(bits) < 0;
  const uint64_t magnitude = negative ? 0 - bits : bits;
  const unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
  const char* digit_set = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  // Digits are built backwards from the end of the array. 64 bits need at most 22 octal digits,
  // which fits in 24.
  char digits[24];
  size_t n = 0;
  uint64_t rest = magnitude;
  do {
    digits[sizeof(digits) - ++n] = digit_set[rest % base];
    rest /= base;
  } while (rest != 0);

  const char* prefix = "";
  // A minus sign takes the place of any other prefix. The + and space flags apply only in base 10.
  if (negative)
    prefix = "-";
  else if (base == 16 && spec.alternate)
    prefix = c == 'X' ? "0X" : "0x";
  else if (base == 8 && spec.alternate)
    prefix = "0";
  else if (base == 10 && spec.plus)
    prefix = "+";
  else if (base == 10 && spec.space)
    prefix = " ";

  const size_t precision = spec.has_precision ? static_cast<size_t>(spec.precision) : 0;
  // Precision is a minimum digit count: "%.5d" of 42 has two digits, so three zeros go before
  // them, giving "00042".
  const size_t zeros = precision > n ? precision - n : 0;
  WriteField(spec, prefix, strlen(prefix), zeros, digits + sizeof(digits) - n, n, out);
  return true;
}

bool FormatChar(const FormatSpec& spec, ArgSource* args, Output* out) {
  uint64_t bits = 0;
  if (!args->Integer(spec.Wide(), true, &bits)) return false;
  // Only the low 8 bits of the argument become the character.
  const char ch = static_cast<char>(bits & 0xff);
  WriteField(spec, "", 0, 0, &ch, 1, out);
  return true;
}

bool FormatText(const FormatSpec& spec, ArgSource* args, Output* out) {
  const char* text = nullptr;
  if (!args->Text(&text)) return false;
  // A null text prints as "(null)".
  if (text == nullptr) text = "(null)";
  // With a precision, at most that many characters are read, so the text need not end within them.
  const size_t len =
      spec.has_precision ? strnlen(text, static_cast<size_t>(spec.precision)) : strlen(text);
  WriteField(spec, "", 0, 0, text, len, out);
  return true;
}

bool FormatFloat(const FormatSpec& spec, ArgSource* args, Output* out) {
  double value = 0;
  if (!args->Real(spec.length == Length::kLongDouble, &value)) return false;

  char c_format[48];
  const int width = std::min(spec.width, kMaxFloatWidth);
  int precision = spec.has_precision ? spec.precision : 0;
  // A missing or zero precision becomes 6 before the cap at 120.
  if (precision == 0) precision = 6;
  precision = std::min(precision, kMaxFloatPrecision);
  char width_text[16] = "";
  if (width > 0) snprintf(width_text, sizeof(width_text), "%d", width);
  // The directive is rebuilt as a C format with the same flags: width 10, precision 3 and 'f' give
  // "%10.3f". The result is at most about 15 characters, well within 48.
  snprintf(c_format, sizeof(c_format), "%%%s%s%s%s%s%s.%d%c", spec.left ? "-" : "",
           spec.plus ? "+" : "", spec.space ? " " : "", spec.alternate ? "#" : "",
           spec.zero ? "0" : "", width_text, precision, spec.conversion);

  char text[kFloatScratch];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // snprintf returns the untruncated length, so the copy below is limited to what text actually
  // holds.
  const int n = snprintf(text, sizeof(text), c_format, value);
#pragma GCC diagnostic pop
  // The float text is written whole, or cut at the buffer end. A negative snprintf result writes
  // nothing.
  if (n > 0) out->Put(text, std::min(static_cast<size_t>(n), sizeof(text) - 1));
  return true;
}

// Formats one conversion. Returns 0, or the result that ends the formatting.
int Convert(const FormatSpec& spec, ArgSource* args, Output* out) {
  bool ok = true;
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      ok = FormatInteger(spec, args, out);
      break;
    case 'c':
      ok = FormatChar(spec, args, out);
      break;
    case 's':
      ok = FormatText(spec, args, out);
      break;
    // %n stores how many characters were written before it. A null pointer stores nothing.
    case 'n': {
      int* count = nullptr;
      ok = args->CountPointer(&count);
      if (ok && count != nullptr) *count = static_cast<int>(out->Length());
      break;
    }
    case 'p':
      ok = args->Pointer();
      break;
    default:  // e f g E G
      ok = FormatFloat(spec, args, out);
      break;
  }
  // Every reader failure is reported as -1, the same code as a filled buffer.
  return ok ? 0 : kResultOverflow;
}

int Format(char* buffer, size_t size, const char* format, ArgSource* args) {
  // With no buffer or a zero size, nothing is written, not even a NUL.
  if (buffer == nullptr || size == 0 || format == nullptr) return kResultOverflow;
  // One byte is kept back for the terminating NUL.
  Output out(buffer, size - 1);
  const char* p = format;
  while (*p != '\0' && !out.Full()) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    // "%%" writes one '%' without touching the arguments.
    if (p[1] == '%') {
      out.Put('%');
      p += 2;
      continue;
    }
    FormatSpec spec;
    const char* next = ParseFormatSpec(p, &spec);
    if (next == nullptr) {
      out.Terminate();
      return kResultUnsupported;
    }
    const int rc = ResolveStars(&spec, args) ? Convert(spec, args, &out) : kResultOverflow;
    if (rc != 0) {
      out.Terminate();
      return rc;
    }
    p = next;
  }
  out.Terminate();
  // Output that fills all size - 1 characters returns -1, also when the format ends exactly there.
  // Otherwise the result is the count without the NUL.
  return out.Full() ? kResultOverflow : static_cast<int>(out.Length());
}

}  // namespace

int SafeFormatArgs(char* buffer, size_t size, const char* format, const SafeFormatArg* args,
                   size_t count) {
  // The source reads the captured list in order. count bounds it, so a directive beyond the last
  // argument fails with -1.
  ListSource source(args, count);
  return Format(buffer, size, format, &source);
}

int SafeVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  // Builds a va_list reader over a copy of args.
  VaSource source(args);
  return Format(buffer, size, format, &source);
}
