// proclist.h
//
// The process table: every running process with its figures, kept up to date pass by
// pass, and stopping a process after checking its name. The command lines in the table are
// read with their password argument already masked (cmdmask.h), so neither the table nor a log
// line made from it holds another process's password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "cmdmask.h"
#include "procitem.h"

// Processes by pid, in ascending order. Owned by the caller and kept across passes, which
// are not locked: one table belongs to one thread.
using ProcList = std::map<int64_t, ProcItem>;

struct ProcStopItem {
  uint32_t pid;
  char name[256];  // the name the caller expects the process to have
  char msg[1023];  // result text
};

// Samples every process into the table: known pids in place (so rates cover the time
// since the last pass), new ones added, ones that could not be sampled this pass erased;
// sets each entry's parent name. flag has no effect. Returns the number of processes
// sampled.
int OsProcListGet(ProcList* list, int flag);

// Decides from a process's command line (the text its full would hold) whether to keep it.
using ProcKeep = std::function<bool(const char* full)>;

// The same pass over only the processes that keep accepts: each command line is read first
// (with the short name when it is empty) and only the accepted processes are sampled; the
// others leave the table. Kernel threads (kthreads.h) are passed over without a name. Parent names
// come from the entries kept. Returns the number of processes sampled.
int OsProcListGetMatching(ProcList* list, const ProcKeep& keep);

// Sends SIGKILL to req->pid when its sampled name (masked as the table's) equals req->name.
// Returns 1 when the signal was sent, 0 when the process was not found or its name differs, -1 when
// sending failed; req->msg says which.
int OsProcStop(ProcStopItem* req);
