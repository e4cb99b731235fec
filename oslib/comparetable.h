// comparetable.h
//
// The comparison table of the self-tests: pairs of figures, one taken from a system command and
// one from the library's samplers, summed under a key ("item|sub"). Printing shows only the
// entries whose averages differ by more than the entry's error range. One process-wide table,
// without a lock: the self-tests run on one thread.
#pragma once

#include <cstdint>
#include <cstdio>

struct CompareItem {
  char item[128];
  char sub[256];
  int32_t kind;              // kCompareInt or kCompareFloat
  int32_t count;             // pairs added under the key
  int64_t cmd_sum, lib_sum;  // integer pairs
  float cmd_fsum, lib_fsum;  // float pairs
  int64_t range;             // error range, from the first pair
};

constexpr int32_t kCompareInt = 0;
constexpr int32_t kCompareFloat = 1;

void CompareTableAddFloat(const char* item, const char* sub, int range, float cmdValue,
                          float libValue);
void CompareTableAddInt(const char* item, const char* sub, int cmdValue, int libValue, int range);
void CompareTableAddLong(const char* item, const char* sub, int64_t cmdValue, int64_t libValue,
                         int64_t range);
void CompareTableAddLong(const char* item, const char* sub, int64_t cmdValue, int64_t libValue,
                         int range);

void CompareTableClear();

// Prints the entries outside their range to standard output, with a header before the first,
// then "Item is warning." or "All Item is clean."; nothing when the table is empty. Returns 0.
int CompareTablePrint();
// The same onto out.
int CompareTablePrintTo(FILE* out);

// The entry under item and sub, copied into *out; false when there is none.
bool CompareTableFind(const char* item, const char* sub, CompareItem* out);
