// Feeds a template and a line to the text template filter. The bytes are split at the first
// two zero bytes into the template (or pattern), the input line and an output template; the
// first byte picks the road:
//   even: Parse, the line read with the template through its tokens and list groups;
//   odd:  Match, the pattern with its condition placeholders read directly.
// Either road then filters, renders and exports; every copy into a fixed buffer must stay
// terminated and within its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "templatefilter.h"
#include "velstrncpy.h"

namespace {

// Long texts only make the regular expressions slow, not the filter's code more varied.
constexpr size_t kMaxPiece = 512;

std::string Piece(const uint8_t*& data, size_t& size) {
  const auto* end = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t length = end != nullptr ? static_cast<size_t>(end - data) : size;
  std::string piece(reinterpret_cast<const char*>(data), std::min(length, kMaxPiece));
  const size_t used = end != nullptr ? length + 1 : length;
  data += used;
  size -= used;
  return piece;
}

void CheckBuffer(const char* buf, size_t size) {
  if (memchr(buf, 0, size) == nullptr) abort();
}

time_t FixedClock() { return 1700000000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetConsoleOutput(false);  // Dump's printouts are exercised, not printed
  const bool match = (data[0] & 1) != 0;
  ++data;
  --size;
  const std::string tmpl = Piece(data, size);
  const std::string line = Piece(data, size);
  const std::string out = Piece(data, size);

  CTemplateFilter f;
  f.SetClock(FixedClock);
  if (match) {
    f.Match(tmpl.c_str(), line.c_str());
  } else {
    f.Parse(line.c_str(), tmpl.c_str(), out.c_str());
  }
  char buf[64];
  f.FilterTo(buf, out.c_str(), sizeof(buf));
  CheckBuffer(buf, sizeof(buf));
  f.Render(out.c_str());
  f.GetOutput(buf, sizeof(buf));
  CheckBuffer(buf, sizeof(buf));
  f.RenderPair(buf, sizeof(buf), "<name1>", line.c_str(), "<value1>", tmpl.c_str());
  CheckBuffer(buf, sizeof(buf));

  std::map<int32_t, std::string> names;
  f.SetInput(line.c_str());
  f.MatchToMap(names, tmpl.c_str());
  TemplateVarMap vars;
  f.ExportVariables(vars);
  f.ExportOutputTokens(vars);
  f.Dump();
  f.DumpTitles();

  CTemplateFilter sample;
  sample.AutoTemplate(line.c_str());
  sample.GetExt(buf, sizeof(buf));
  CheckBuffer(buf, sizeof(buf));
  return 0;
}
