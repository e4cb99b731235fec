// querytext.h
//
// The text side of a user query in command mode: what the agent lets the isql tool run, the
// text it writes to the query file, and how it finds the query's value in the tool's output.
//
// The isql tool reads its file line by line and runs a line that starts with '!' as a shell
// command, '@' as a script and '/' as a repeat of the last statement; it also runs every
// statement of the file, not only the first. A user query in command mode is therefore run only
// when it is one SELECT (or WITH ... SELECT) statement and no line of it starts with one of
// those characters (CheckCmdQueryText). DB mode sends the text to the driver as one statement and
// needs no such check.
//
// The output of a run, as the tool prints it:
//
//   SQL> SELECT status            <- the statement echoed as written, its first line here
//        FROM v$instance;
//   STATUS                        <- column heading
//   ------------------------      <- ruler
//   OK                            <- the first row: the value
//   1 row selected.               <- row-count trailer
//
// CQueryOutputReader finds the echo by the first line of the written text (a multi-line query
// is echoed over several lines), waits for the ruler and takes the next line as the value; a
// row-count trailer in its place means the query gave no row.
#ifndef VELMAR_MONITOR_QUERYTEXT_H_
#define VELMAR_MONITOR_QUERYTEXT_H_

#include <string>
#include <string_view>

// Why a query text is not run in command mode; nullptr when it may run.
const char* CheckCmdQueryText(std::string_view sql);

// The text written to the query file: the query with a final ';' appended unless its last
// ';' is already its last character.
std::string CmdQueryFileText(std::string_view sql);

// Reads the tool's output for one query, line by line (each line trimmed).
class CQueryOutputReader {
 public:
  enum State {
    kSeekQuery,  // before the echo of the query
    kSeekRuler,  // echo seen, heading not yet ruled
    kSeekValue,  // ruler seen: the next line without "-----" is the value
    kDone,       // the value (or the row-count trailer) was read
  };

  // written: the text of the query file (CmdQueryFileText).
  explicit CQueryOutputReader(std::string_view written);

  // Takes one trimmed output line; false once reading can stop.
  bool AddLine(std::string_view line);

  State GetState() const { return m_state; }
  // True once the query's result was reached: a value, or the trailer of an empty result.
  bool Reached() const { return m_state == kDone; }
  // True when a value was read; Value() holds it.
  bool HasValue() const { return m_bValue; }
  const std::string& Value() const { return m_value; }

  // True for a row-count trailer line such as "0 rows selected.", "1 row selected." or
  // "No rows selected.".
  static bool IsRowCountTrailer(std::string_view line);

 private:
  std::string m_firstLine;
  State m_state = kSeekQuery;
  bool m_bValue = false;
  std::string m_value;
};

#endif  // VELMAR_MONITOR_QUERYTEXT_H_
