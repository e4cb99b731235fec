// ostest.h
//
// Self-tests of the OS samplers. ProcItemTest samples one process twice, one second apart,
// prints the record's figures to standard error (velfprintf: only while console output is on)
// and gives its verdict.
#ifndef VELMAR_OSLIB_OSTEST_H_
#define VELMAR_OSLIB_OSTEST_H_

struct ProcItem;

// The verdict on a record sampled by the test: the first of "full is null", "name is null",
// "rss is 0", "pmem is 0", "pid is 0", "time over" (elapsed seconds 6 or more) that holds, or
// null when the record passes.
const char* ProcItemVerdict(const ProcItem& item, long elapsedSeconds);

// Samples pid (0: the calling process) twice, one second apart, prints the figures and the
// verdict. 1 when the record passes, else 0.
int ProcItemTest(long pid);

#endif  // VELMAR_OSLIB_OSTEST_H_
