// Fuzz target for the texts of a user query in command mode: the manager's SQL text through the
// check of what the isql tool may run and the written file text, and the tool's output through
// the reader that finds the query's value.
//
// Input: the SQL text, a zero byte, then the tool's output (without a zero byte, the whole
// input is the SQL and the output is empty). An accepted text has no line whose first visible
// character is '!', '@' or '/', and starts with SELECT or WITH; the written text ends in ';'
// and is accepted too; the reader reads at most one value, which is no ruler and no row-count
// trailer, and stops once it has it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "querytext.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool CommandLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    if (!line.empty() && (line[0] == '!' || line[0] == '@' || line[0] == '/')) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view sql = input.substr(0, split);
  const std::string_view output =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  if (CheckCmdQueryText(sql) == nullptr) {
    Check(!CommandLine(sql));
    const std::string written = CmdQueryFileText(sql);
    Check(!written.empty() && written.back() == ';');
    Check(CheckCmdQueryText(written) == nullptr);
  }

  CQueryOutputReader reader(CmdQueryFileText(sql));
  size_t start = 0;
  bool going = true;
  while (going && start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    going = reader.AddLine(output.substr(start, end - start));
    start = end + 1;
  }
  if (reader.HasValue()) {
    Check(reader.Reached() && !going);
    Check(reader.Value().find("-----") == std::string::npos);
    Check(!CQueryOutputReader::IsRowCountTrailer(reader.Value()));
  }
  return 0;
}
