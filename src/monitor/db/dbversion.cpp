// dbversion.cpp
#include "dbversion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abcursor.h"
#include "abmgr.h"
#include "agentinfo.h"
#include "debugtrace.h"
#include "velstrncpy.h"

namespace {

constexpr int kVersionSize = 128;
// Caps the major-version text at 15 characters before atoi reads it.
constexpr size_t kMajorDigits = 15;
// Majors up to and including 4 are refused: "4.3.9" gives "4", which is not above 4.
constexpr int kOldestRefusedMajor = 4;

void PrintBanner(const char* version, FILE* out) {
  const std::string rule(68, '#');
  fprintf(out, "%s\n", rule.c_str());
  fprintf(out, "DB Version: %s\nAgent File: %s\n", version, kAgentBuildTag);
  fprintf(out, "Stop Program...\n");
  fprintf(out, "%s\n", rule.c_str());
  fflush(out);
}

}  // namespace

void ReadProductVersion(CABMgr& db, char* version, int size) {
  char text[kVersionSize] = {};
  // Cursor teardown runs even when SetQuery fails, so the connection is never left holding an open
  // statement.
  CABCursor cursor(nullptr, CVDBCursorBase::kDefaultStatementSize);
  cursor.Open(&db);
  cursor.SetTag("v$version read");
  if (cursor.SetQuery(kProductVersionQuery)) {
    cursor.Bind(1, text, sizeof(text));
    cursor.Exec();
    if (cursor.Fetch()) {
      DebugTrace("Get version complete. (%s)\n", text);
    } else {
      DebugTrace("Fail to get version of Altibase.\n");
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  velstrncpy(version, text, static_cast<size_t>(size));
}

int JudgeDbVersion(const char* version, FILE* out) {
  if (version == nullptr || *version == '\0') return -1;
  const char* dot = strchr(version, '.');
  if (dot == nullptr) return 0;
  // The major is the text before the first '.': "5.5.1" gives "5", and 5 > 4 returns 1 with no
  // output.
  const std::string major(version, std::min(static_cast<size_t>(dot - version), kMajorDigits));
  if (atoi(major.c_str()) > kOldestRefusedMajor) return 1;
  PrintBanner(version, out);
  return 0;
}

int CheckDbVersion(const AgentInfo& info, FILE* out) {
  CABMgr db;
  // A return below 1 counts as a failed connect and yields -1, which the header's table handles
  // like an unreadable version.
  if (db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
              info.GetDbTnsPort(), info.GetDbNls()) < 1) {
    fprintf(out, "Can't open database\n");
    fflush(out);
    return -1;
  }
  char version[kVersionSize] = {};
  ReadProductVersion(db, version, sizeof(version));
  db.Close();
  return JudgeDbVersion(version, out);
}
