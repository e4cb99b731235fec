// cmdmodesql.h
//
// The query files of command mode. In command mode the monitors do not use ODBC: they run the
// database's isql tool on fixed SQL files and parse its output. Each query selects its columns
// as one text per row, the fields separated by "|^" and the row ended by "|^$", which is how the
// output parser finds fields and rows. Every file holds one query ending in ";", a line end and
// "exit; " (no line end after it). The placeholders %d and %s of the tablespace queries stay in
// the files as they are; the monitors that need a bound value write their own query files.
//
// The agent writes the 21 files into "cmdmode_sql/" of its work directory at start-up, before
// any thread runs (the directory itself is created when the process is prepared).
#ifndef VELMAR_SRC_CMDMODESQL_H_
#define VELMAR_SRC_CMDMODESQL_H_

// Directory of the query files, relative to the work directory.
inline constexpr char kCmdModeSqlDir[] = "cmdmode_sql/";

// Writes text, as it is, as the whole content of "<workDir>/cmdmode_sql/<name>" (an existing
// file is truncated; a final symbolic link is not followed) and gives the file mode 0755. false
// when the path would exceed 511 characters or the file could not be written.
bool WriteSqlFile(const char* workDir, const char* name, const char* text);

// Writes the 21 query files in their fixed order. A file that cannot be written is skipped:
// the monitor that needs it finds no file and reports that itself. Returns the number written.
int WriteCommandSqlFiles(const char* workDir);

#endif  // VELMAR_SRC_CMDMODESQL_H_
