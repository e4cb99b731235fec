// comparetable.cpp
#include "comparetable.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "velstrncpy.h"

namespace {

// Ordered by key, so printing walks the entries in byte order of "item|sub".
std::map<std::string, CompareItem> g_table;

// A null item or sub counts as empty.
std::string Key(const char* item, const char* sub) {
  return std::string(item ? item : "") + "|" + (sub ? sub : "");
}

// The entry under the key, created with the kind and range when new (count 0, sums 0).
CompareItem& Entry(const char* item, const char* sub, int32_t kind, int64_t range) {
  // Kind and range come from the first add under a key. Later adds keep them, so a different range
  // passed later has no effect until CompareTableClear.
  auto [it, created] = g_table.try_emplace(Key(item, sub));
  CompareItem& e = it->second;
  if (created) {
    e = CompareItem{};
    velstrncpy(e.item, item ? item : "", sizeof(e.item));
    velstrncpy(e.sub, sub ? sub : "", sizeof(e.sub));
    e.kind = kind;
    e.range = range;
  }
  return e;
}

void AddInt(const char* item, const char* sub, int64_t cmdValue, int64_t libValue, int64_t range) {
  CompareItem& e = Entry(item, sub, kCompareInt, range);
  ++e.count;
  e.cmd_sum += cmdValue;
  e.lib_sum += libValue;
}

void PrintHeader(FILE* out) {
  fprintf(out, "%15s %3s %16s - %-16s %10s %11s\n", "TEST ITEM", "CNT", "COMMAND Collect",
          "API Collect", "DIFFERENCE", "ERR RANGE");
  fprintf(out, "%15s %3s %16s   %-16s %10s %11s\n", "---------------", "---", "----------------",
          "----------------", "----------", "-----------");
}

// Prints the entry when it lies outside its range; true when it was printed.
bool PrintIfOutside(FILE* out, const CompareItem& e, bool& headerDone) {
  const std::string name = e.sub[0] ? std::string(e.item) + ":" + e.sub : std::string(e.item);
  if (e.kind == kCompareInt) {
    // count is above 0 here, because CompareTablePrintTo checks it. The averages truncate: sums 10
    // and 7 over 3 pairs give 3 and 2.
    const int64_t cmdAvg = e.cmd_sum / e.count;
    const int64_t libAvg = e.lib_sum / e.count;
    // The whole 64-bit distance: sizes in bytes easily pass 32 bits.
    const int64_t diff = std::llabs(cmdAvg - libAvg);
    // A difference equal to the range still counts as inside: averages 100 and 95 with range 5
    // print nothing.
    if (diff <= e.range) return false;
    if (!headerDone) PrintHeader(out);
    headerDone = true;
    fprintf(out, "%15s  %02d %16lld - %-16lld %10lld %10lld\n", name.c_str(), e.count,
            static_cast<long long>(cmdAvg), static_cast<long long>(libAvg),
            static_cast<long long>(diff), static_cast<long long>(e.range));
    return true;
  }
  if (e.kind == kCompareFloat) {
    const float cmdAvg = e.cmd_fsum / static_cast<float>(e.count);
    const float libAvg = e.lib_fsum / static_cast<float>(e.count);
    const float diff = std::fabs(cmdAvg - libAvg);
    // Written as a negation, so a NaN difference is never printed.
    if (!(diff > static_cast<float>(e.range))) return false;
    if (!headerDone) PrintHeader(out);
    headerDone = true;
    // The float row prints the range with a '%' sign after it.
    fprintf(out, "%15s  %02d %16.2f - %-16.2f %10.2f %10lld%%\n", name.c_str(), e.count,
            static_cast<double>(cmdAvg), static_cast<double>(libAvg), static_cast<double>(diff),
            static_cast<long long>(e.range));
    return true;
  }
  // An entry of any other kind is never printed.
  return false;
}

}  // namespace

void CompareTableAddFloat(const char* item, const char* sub, int range, float cmdValue,
                          float libValue) {
  CompareItem& e = Entry(item, sub, kCompareFloat, range);
  ++e.count;
  e.cmd_fsum += cmdValue;
  e.lib_fsum += libValue;
}

void CompareTableAddInt(const char* item, const char* sub, int cmdValue, int libValue, int range) {
  AddInt(item, sub, cmdValue, libValue, range);
}

void CompareTableAddLong(const char* item, const char* sub, int64_t cmdValue, int64_t libValue,
                         int64_t range) {
  AddInt(item, sub, cmdValue, libValue, range);
}

// The overload with an int range stores the range as int64, the same way the other overload does.
void CompareTableAddLong(const char* item, const char* sub, int64_t cmdValue, int64_t libValue,
                         int range) {
  AddInt(item, sub, cmdValue, libValue, range);
}

// After a clear, the next add under a key sets its kind and range afresh.
void CompareTableClear() { g_table.clear(); }

int CompareTablePrintTo(FILE* out) {
  if (g_table.empty()) return 0;
  // Shared across entries, so the header comes once, before the first printed row.
  bool headerDone = false;
  bool any = false;
  for (const auto& [key, e] : g_table) {
    if (e.count > 0 && PrintIfOutside(out, e, headerDone)) any = true;
  }
  // Printed whenever the table is not empty, after any rows.
  fprintf(out, "%s\n", any ? "Item is warning." : "All Item is clean.");
  return 0;
}

int CompareTablePrint() { return CompareTablePrintTo(stdout); }

bool CompareTableFind(const char* item, const char* sub, CompareItem* out) {
  const auto it = g_table.find(Key(item, sub));
  // An absent key leaves *out untouched; a found entry is copied whole, names and sums.
  if (it == g_table.end()) return false;
  *out = it->second;
  return true;
}
