// Fuzz target for the command-mode output parsing: isql's output, cut into lines and trimmed as
// the isql runner hands them over, goes through the collectors' line handler (CCmdRowReader:
// row assembly, field split, field trimming). The runner itself (a child process per run) is
// left to the unit tests with the fake isql tool: it would make a few dozen runs a second.
//
// Input: one byte (bits 0-3 the minimum field count, bits 4-7 the number of rows after which
// the handler stops reading, 0 never), then the output. Every row handed over has at least the
// minimum and at most 501 fields, each trimmed, none holding a separator, a line end or a zero
// byte; there are no more rows than row ends, and none after the handler said stop.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmdmode.h"
#include "mainapp.h"
#include "velstrncpy.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Trimmed(const std::string& field) {
  return field.empty() || (!std::isspace(static_cast<unsigned char>(field.front())) &&
                           !std::isspace(static_cast<unsigned char>(field.back())));
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t minFields = data[0] & 15;
  const size_t stopAfter = data[0] >> 4;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t rowEnds = Count(output, kRowEnd);

  size_t rows = 0;
  bool stopped = false;
  CCmdRowReader reader(
      minFields,
      [&](const CmdFields& fields) {
        Check(!stopped && fields.size() >= minFields && fields.size() <= kMaxCmdFields);
        for (const std::string& f : fields) {
          Check(Trimmed(f) && f.find(kFieldSeparator) == std::string::npos &&
                f.find('\n') == std::string::npos && f.find('\0') == std::string::npos);
        }
        ++rows;
        return stopAfter == 0 || rows < stopAfter;
      },
      "FUZZ", "fuzz.log", "fuzz.sql");
  while (!output.empty() && !stopped) {
    const size_t end = output.find('\n');
    std::string line(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    stopped = !reader.AddLine(CMainApp::Trim(line.data()));
  }
  Check(rows <= rowEnds);
  if (stopAfter != 0) Check(rows <= stopAfter);
  return 0;
}
