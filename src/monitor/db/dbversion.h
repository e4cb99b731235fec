// dbversion.h
//
// The start-up check of the database version. In DB mode, while the manager has not assigned a
// DBID and USE_CHECKDBVERSION is 1, the worker reads the product version once and refuses to
// run against a database whose major version is 4 or below:
//
//   version text   result   standard output
//   "4.3.9"        0        the banner below: the worker ends with status 0
//   "5.5.1"        1        nothing: the worker goes on
//   "10"           0        nothing (no '.'): the worker ends with status 0
//   ""             -1       nothing: no version could be read, handled like a database that
//                           cannot be opened (the worker restarts after 10 seconds)
//
//   ####################################################################
//   DB Version: 4.3.9
//   Agent File: vdba-ab5-vev3-64
//   Stop Program...
//   ####################################################################
#ifndef VELMAR_MONITOR_DBVERSION_H_
#define VELMAR_MONITOR_DBVERSION_H_

#include <cstdio>

#include "buildtag.h"

class AgentInfo;
class CABMgr;

inline constexpr const char* kProductVersionQuery = "SELECT product_version FROM v$version ";

// Reads kProductVersionQuery on the open connection into version (size
// bytes, at most 128 used): the first row's text, "" when none was read.
void ReadProductVersion(CABMgr& db, char* version, int size);

// The verdict on a version text (see the table above); the banner goes to out.
int JudgeDbVersion(const char* version, FILE* out);

// Connects with DBTNS, DBUSER, DBPASS, DBHOST, DBTNSPORT and DBNLS of info, reads the version
// and judges it. -1 with "Can't open database" on out when the connection fails.
int CheckDbVersion(const AgentInfo& info, FILE* out = stdout);

#endif  // VELMAR_MONITOR_DBVERSION_H_
