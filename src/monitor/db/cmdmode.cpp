// cmdmode.cpp
//
// The command-mode procedure: file check, isql run, row assembly and field split.
#include "cmdmode.h"

#include <utility>

#include "agentinfo.h"
#include "monhost.h"
#include "monlog.h"
#include "vlog.h"

int SplitString(std::string_view text, std::string_view separator, CmdFields& fields) {
  size_t pieces = 0;
  // The empty-separator test stops the loop, since find would match an empty separator at 0
  // forever; "a|^b|^" split at "|^" gives "a", "b", "" and 1.
  for (size_t at = text.find(separator); !separator.empty() && at != std::string_view::npos;
       at = text.find(separator)) {
    fields.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
    // After 501 pieces the remainder is dropped, not appended, and 0 tells the caller to skip the
    // row.
    if (++pieces == kMaxCmdFields) return 0;
  }
  fields.emplace_back(text);
  return 1;
}

CCmdRowParser::LineResult CCmdRowParser::AddLine(std::string_view line) {
  // The previous row's text stays readable through Row() until the next line arrives, which starts
  // a fresh row here.
  if (m_bEnded) {
    m_row.clear();
    m_bTooLong = false;
    m_bEnded = false;
  }
  // Because "|^$" contains "|^", a line holding only the row end still passes; a continuation line
  // without "|^" is left out of its row.
  if (line.find(kFieldSeparator) == std::string_view::npos) return kNoRow;
  const size_t end = line.find(kRowEnd);
  const std::string_view part = line.substr(0, end);
  // The overflow lasts until the row ends: with 60 KiB held, a 5 KiB part exceeds 64 KiB, the
  // buffer is released by swapping with an empty string, and later parts are not kept.
  if (!m_bTooLong && m_row.size() + part.size() > kMaxRow) {
    m_bTooLong = true;
    std::string().swap(m_row);
  }
  if (!m_bTooLong) m_row.append(part);
  if (end == std::string_view::npos) return kNoRow;
  m_bEnded = true;
  return m_bTooLong ? kRowTooLong : kRow;
}

CCmdRowReader::CCmdRowReader(size_t minFields, CmdRowHandler handler, const char* tag,
                             const char* logFile, const char* path)
    : m_minFields(minFields),
      m_handler(std::move(handler)),
      m_tag(tag),
      m_logFile(logFile),
      m_path(path) {}

bool CCmdRowReader::AddLine(std::string_view line) {
  switch (m_parser.AddLine(line)) {
    case CCmdRowParser::kNoRow:
      return true;
    case CCmdRowParser::kRowTooLong:
      MonLog(m_logFile, VLOG_WARN, m_tag, "row over %zu bytes skipped path[%s]\n",
             CCmdRowParser::kMaxRow, m_path);
      return true;
    case CCmdRowParser::kRow:
      break;
  }
  m_fields.clear();
  // A row with more than 501 fields or fewer than minFields is skipped silently and reading goes
  // on.
  if (SplitString(m_parser.Row(), kFieldSeparator, m_fields) == 0 ||
      m_fields.size() < m_minFields) {
    return true;
  }
  for (std::string& field : m_fields) field = std::string(CMonitorHost::Trim(field.data()));
  return m_handler(m_fields);
}

std::string CmdModeSqlPath(const char* workDir, const char* file) {
  std::string path = std::string(workDir != nullptr ? workDir : "") + "/" + kCmdModeSqlDir +
                     (file != nullptr ? file : "");
  // An over-long path comes back empty, which RunCmdModeSql reports as a missing file, naming only
  // the file.
  if (path.size() > kMaxCmdPath) path.clear();
  return path;
}

int RunIsqlLines(const sCmdModeEnv& env, const char* path, const char* tag, const char* logFile,
                 const CmdLineHandler& handler) {
  // Without a stop check the run never learns that the agent is stopping.
  if (env.stopping && env.stopping()) {
    MonLog(logFile, VLOG_WARN, tag, "isql not run, the agent is stopping path[%s]\n", path);
    return kCmdNotRun;
  }
  MonLog(logFile, VLOG_INFO, tag, "Popen buf[%s]\n", MaskedIsqlCommand(env.login, path).c_str());
  CIsqlProcess isql;
  isql.WatchStop(env.stopping);
  if (isql.Start(env.login, path) == 0) {
    MonLog(logFile, VLOG_ERROR, tag, "error popen\n");
    return kCmdNotRun;
  }
  bool stopped = false;
  std::string line;
  while (!stopped && isql.ReadLine(&line) == 1) stopped = !handler(CMonitorHost::Trim(line.data()));
  isql.Finish();
  // A stop is checked before the time limit, so a run killed for stopping is logged as a stop and
  // gives kCmdNotRun.
  if (isql.Stopped()) {
    MonLog(logFile, VLOG_WARN, tag, "isql killed, the agent is stopping path[%s]\n", path);
    return kCmdNotRun;
  }
  if (!isql.TimedOut()) return kCmdRan;
  MonLog(logFile, VLOG_ERROR, tag, "error popen timeout[%lld ms] killed path[%s]\n",
         static_cast<long long>(GetIsqlTimeLimit().count()), path);
  // After a time-out the run still counts as kCmdRan when the handler had already asked to stop,
  // since the rows it wanted had arrived.
  return stopped ? kCmdRan : kCmdNotRun;
}

int RunCmdModeSql(const sCmdModeEnv& env, const char* file, const char* tag, const char* logFile,
                  size_t minFields, const CmdRowHandler& handler) {
  const std::string path = CmdModeSqlPath(env.workDir, file);
  if (path.empty() || !CMonitorHost::FileExists(path.c_str())) {
    MonLog(logFile, VLOG_ERROR, tag, "file not exist path[%s]\n",
           path.empty() ? file : path.c_str());
    return kCmdFileMissing;
  }
  // The reader keeps path's character pointer, which stays valid because path outlives the run.
  CCmdRowReader rows(minFields, handler, tag, logFile, path.c_str());
  return RunIsqlLines(env, path.c_str(), tag, logFile,
                      [&rows](std::string_view line) { return rows.AddLine(line); });
}

sCmdModeEnv AppCmdModeEnv() {
  CMonitorHost* host = MonitorHost();
  const AgentInfo& info = host->GetAgentInfo();
  // The stop check turns true once the host is no longer running.
  return sCmdModeEnv{host->GetWorkDir(),
                     sIsqlLogin{info.GetDbHost(), info.GetDbUser(), info.GetDbPass()},
                     [host] { return !host->IsRunning(); }};
}

int RunCmdModeSql(const char* file, const char* tag, const char* logFile, size_t minFields,
                  const CmdRowHandler& handler) {
  return RunCmdModeSql(AppCmdModeEnv(), file, tag, logFile, minFields, handler);
}
