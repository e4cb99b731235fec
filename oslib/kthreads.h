// kthreads.h
//
// The kernel's own threads, known without opening a file per thread. Every kernel thread but
// kthreadd (pid 2) is started by kthreadd and stays its child, so kthreadd's children list
// (/proc/2/task/2/children) names them all in one read. Pid 2 only counts as kthreadd when its
// stat flags mark a kernel thread (PF_KTHREAD): in a process namespace of its own, pid 2 is an
// ordinary process. A program that the kernel starts in user mode (a helper such as modprobe)
// is also kthreadd's child, but it runs a command line of its own, which a kernel thread never
// has.
#pragma once

#include <vector>

// kthreadd and its children as listed now, in ascending order; empty when pid 2 is not a kernel
// thread or its files cannot be read. The list is read in one go and may miss a thread started
// meanwhile: a caller treats a pid that is not listed as any other process.
std::vector<long> KernelThreadPids();

// True when pid is in pids (ascending, as KernelThreadPids gives them).
bool ListsPid(const std::vector<long>& pids, long pid);
