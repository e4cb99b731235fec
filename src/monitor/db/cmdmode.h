// cmdmode.h
//
// Command mode: instead of using ODBC, a collector runs the database's isql tool on one of the
// SQL files in "cmdmode_sql/" of the work directory and reads the rows from its output. Each
// query prints one line per row, the fields joined by "|^" and the row ended by "|^$":
//
//   RunCmdModeSql("velmar_df.sql", "GET DF", "Gathering.log", 9,
//                 [&](const CmdFields& f) { ...atoi(f[0].c_str())...; return true; });
//
// The procedure (RunCmdModeSql):
//   - the path is "<work dir>/cmdmode_sql/<file>"; a missing or empty file logs
//     "file not exist path[%s]\n" at level 2 and gives no rows;
//   - isql runs as CIsqlProcess describes (no shell, time limit, killed when the agent stops);
//     "Popen buf[%s]\n" with the password shown as "****" is logged at level 4 before the run,
//     "error popen\n" at level 2 when it cannot start;
//   - every output line is trimmed (CMonitorHost::Trim); a line without "|^" (a banner, a heading,
//     a blank line) is skipped; a line with "|^" but without "|^$" continues the row on the next
//     line; a line with "|^$" ends the row with the text before it;
//   - a row is split at "|^" (SplitString); a row that splits into at most 501 fields and at
//     least the minimum count goes to the row handler with each field trimmed; other rows are
//     skipped;
//   - a row is kept in a growable buffer of at most kMaxRow bytes; a longer row is skipped with
//     a level-3 line (statement texts in session and lock rows can be long); a line longer than
//     CIsqlProcess::kMaxLine arrives in pieces, each handled as a line.
//
// The row handler returns true to go on and false to stop reading (the collectors that want
// only the first complete row). Logging goes to the given log file with the given tag.
#ifndef VELMAR_MONITOR_CMDMODE_H_
#define VELMAR_MONITOR_CMDMODE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdmodesql.h"
#include "isqlproc.h"

inline constexpr char kFieldSeparator[] = "|^";
inline constexpr char kRowEnd[] = "|^$";
inline constexpr size_t kMaxCmdPath = 511;
inline constexpr size_t kMaxCmdFields = 501;

// Results of a command-mode run.
enum CmdModeResult {
  kCmdFileMissing = -1,  // no file, or an empty one: nothing ran
  kCmdNotRun = 0,        // isql could not be started, or was killed at the time limit
  kCmdRan = 1,           // isql ran to the end of its output (or the handler stopped it)
};

using CmdFields = std::vector<std::string>;
// One row's fields, trimmed; false stops reading the output.
using CmdRowHandler = std::function<bool(const CmdFields& fields)>;
// One trimmed output line; false stops reading the output.
using CmdLineHandler = std::function<bool(std::string_view line)>;

// Appends to fields every piece of text between separators, in order, then the remainder
// after the last separator (the whole text when there is none; an empty text gives one empty
// field). After the 501st piece that a separator ended, stops (the rest is dropped) and
// returns 0; otherwise returns 1.
int SplitString(std::string_view text, std::string_view separator, CmdFields& fields);

// Gathers output lines into rows.
class CCmdRowParser {
 public:
  static constexpr size_t kMaxRow = 64 * 1024;

  enum LineResult {
    kNoRow,       // the line was skipped or continues a row
    kRow,         // the line ended a row: Row() holds its text
    kRowTooLong,  // the line ended a row of more than kMaxRow bytes, which is dropped
  };

  // Takes one trimmed output line.
  LineResult AddLine(std::string_view line);
  // The text of the row that the last AddLine ended (before its "|^$").
  const std::string& Row() const { return m_row; }

 private:
  std::string m_row;
  bool m_bTooLong = false;
  bool m_bEnded = false;
};

// The line handler of a command-mode run: gathers trimmed output lines into rows
// (CCmdRowParser), splits a row into fields (SplitString), and hands a row of minFields to 501
// fields to the row handler with each field trimmed. A row over CCmdRowParser::kMaxRow bytes is
// logged at level 3 (naming path) and skipped, as are rows of other field counts.
class CCmdRowReader {
 public:
  CCmdRowReader(size_t minFields, CmdRowHandler handler, const char* tag, const char* logFile,
                const char* path);

  // One trimmed output line; false when the row handler stopped the reading.
  bool AddLine(std::string_view line);

 private:
  CCmdRowParser m_parser;
  CmdFields m_fields;
  size_t m_minFields;
  CmdRowHandler m_handler;
  const char* m_tag;
  const char* m_logFile;
  const char* m_path;
};

// Where command mode finds its files, how it starts isql, and how a run learns that the agent
// is stopping (no check: a run ends only at its output's end or its time limit).
struct sCmdModeEnv {
  const char* workDir;
  sIsqlLogin login;
  IsqlStopCheck stopping = nullptr;
};

// "<work dir>/cmdmode_sql/<file>"; empty when it would exceed kMaxCmdPath characters.
std::string CmdModeSqlPath(const char* workDir, const char* file);

// Runs isql on path and hands every trimmed output line to handler until the output ends or
// the handler returns false, then waits for the child. Logs the command line at level 4 and the
// start and time-limit failures at level 2 to logFile with tag. Once the agent is stopping no
// run starts, and a running one is killed (a level-3 line). kCmdRan or kCmdNotRun.
int RunIsqlLines(const sCmdModeEnv& env, const char* path, const char* tag, const char* logFile,
                 const CmdLineHandler& handler);

// The command-mode procedure (see the top of this file) with the given environment.
int RunCmdModeSql(const sCmdModeEnv& env, const char* file, const char* tag, const char* logFile,
                  size_t minFields, const CmdRowHandler& handler);

// The agent's environment: its work directory, the DBHOST, DBUSER and DBPASS settings, and its
// stop flag.
sCmdModeEnv AppCmdModeEnv();
// The procedure in the agent's environment; every collector calls this one.
int RunCmdModeSql(const char* file, const char* tag, const char* logFile, size_t minFields,
                  const CmdRowHandler& handler);

#endif  // VELMAR_MONITOR_CMDMODE_H_
