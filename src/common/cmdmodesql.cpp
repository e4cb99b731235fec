// cmdmodesql.cpp
#include "cmdmodesql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "uniquefd.h"

namespace {

// Writes a fixed set of query scripts into a subdirectory of a working directory. Each kSqlFiles
// entry pairs a file name with its script text, and WriteCommandSqlFiles walks every entry in
// order. For each one, WriteSqlFile joins workDir, kCmdModeSqlDir and the name into a path,
// creates or truncates the file, writes the whole text through WriteAll and then sets its mode.
// Texts containing %d or %s are written verbatim, because this code never formats them. Each query
// concatenates its columns with '|' and '^' and ends every row with '^$', and each script closes
// with exit.
struct SqlFile {
  // File name only; WriteSqlFile prefixes the working directory and kCmdModeSqlDir.
  const char* name;
  // Written byte for byte, up to but not including its terminating NUL.
  const char* text;
};

// clang-format off
constexpr SqlFile kSqlFiles[] = {
    {"velmar_dbchk.sql",
     "SELECT '1' || '|' || '^$';\nexit; "},
    {"velmar_ver.sql",
     "SELECT TO_CHAR(product_version)|| '|' || '^$' as product_version FROM v$version;\nexit; "},
    {"velmar_uptime.sql",
     "SELECT TO_CHAR(working_time_sec)|| '|' || '^$' as working_time_sec FROM v$instance;\nexit; "},
    {"velmar_sysstat.sql",
     "SELECT TO_CHAR(name)|| '|' || '^' || TO_CHAR(value)|| '|' || '^$' as value FROM v$sysstat;\nexit; "},
    {"velmar_sesscnt.sql",
     "SELECT TO_CHAR(task_state)|| '|' || '^' || TO_CHAR(count(task_state))|| '|' || '^$' FROM v$session GROUP BY task_state;\nexit; "},
    {"velmar_sesscnt_active.sql",
     "SELECT TO_CHAR(count(*)) || '|' || '^$' FROM v$session where ACTIVE_FLAG = 1 ;\nexit; "},
    {"velmar_memstat.sql",
     "SELECT TO_CHAR(name)|| '|' || '^' || TO_CHAR(alloc_size)|| '|' || '^' || TO_CHAR(alloc_count)|| '|' || '^' || TO_CHAR(max_total_size)|| '|' || '^$' as max_total_size FROM v$memstat;\nexit; "},
    {"velmar_memstatsum.sql",
     "SELECT TO_CHAR(SUM(max_total_size))|| '|' || '^$' as max_total_size FROM v$memstat;\nexit; "},
    {"velmar_sess.sql",
     "SELECT TO_CHAR(a.id)|| '|' || '^' || TO_CHAR(a.comm_name)|| '|' || '^' || TO_CHAR(a.client_pid)|| '|' || '^' || TO_CHAR(a.db_username)|| '|' || '^' || TO_CHAR(a.idle_start_time)|| '|' || '^' || TO_CHAR(substrb(b.query, 1, 1022))|| '|' || '^' || TO_CHAR(a.session_state)|| '|' || '^$' as session_state FROM v$statement b left outer join v$session a on b.id = a.current_stmt_id;\nexit; "},
    {"velmar_ts.sql",
     "SELECT TO_CHAR(id)|| '|' || '^' || TO_CHAR(name)|| '|' || '^' || TO_CHAR(state)|| '|' || '^' || TO_CHAR(datafile_count)|| '|' || '^' || TO_CHAR(total_page_count)|| '|' || '^' || TO_CHAR(extent_page_count)|| '|' || '^' || TO_CHAR(allocated_page_count)|| '|' || '^' || TO_CHAR(page_size)|| '|' || '^' || TO_CHAR(next_file_id)|| '|' || '^' || TO_CHAR(type)|| '|' || '^$' as type FROM v$tablespaces;\nexit; "},
    {"velmar_tssize.sql",
     "SELECT TO_CHAR(MAX(maxsize))|| '|' || '^' || TO_CHAR(SUM(currsize))|| '|' || '^$' as currsize FROM v$datafiles WHERE spaceid = %d;\nexit; "},
    {"velmar_tssizeusage.sql",
     "SELECT TO_CHAR(DECODE(%d,7,ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) FROM V$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT)FROM V$TSSEGS)) / D.MAX * 100,2), ROUND(ALLOCATED_PAGE_COUNT / D.MAX * 100, 2)))|| '|' || '^$' FROM V$TABLESPACES T, (SELECT SPACEID, SUM(DECODE(MAXSIZE, 0, CURRSIZE, MAXSIZE)) AS MAX FROM V$DATAFILES GROUP BY SPACEID) D WHERE T.ID = D.SPACEID AND D.SPACEID = %d;\nexit; "},
    {"velmar_memtssize.sql",
     "SELECT TO_CHAR(DECODE(MAXSIZE,140737488322560, ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * T.PAGE_SIZE /D.MEM_MAX_DB_SIZE * 100,2), ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * T.PAGE_SIZE /MAXSIZE * 100,2)))|| '|' || '^$' FROM V$DATABASE D, V$TABLESPACES T, V$MEM_TABLESPACES M WHERE T.ID = M.SPACE_ID AND M.SPACE_ID = %d;\nexit; "},
    {"velmar_memts.sql",
     "SELECT TO_CHAR(space_id)|| '|' || '^' || TO_CHAR(autoextend_mode)|| '|' || '^' || TO_CHAR(autoextend_nextsize)|| '|' || '^' || %s|| '|' || '^' || TO_CHAR(current_size)|| '|' || '^' || TO_CHAR(dbfile_size)|| '|' || '^' || TO_CHAR(alloc_page_count)|| '|' || '^' || TO_CHAR(free_page_count)|| '|' || '^' || TO_CHAR(restore_type)|| '|' || '^' || TO_CHAR(high_limit_page)|| '|' || '^' || TO_CHAR(page_count_per_file)|| '|' || '^' || TO_CHAR(page_count_in_disk)|| '|' || '^' || TO_CHAR(space_status)|| '|' || '^$' as space_status FROM v$mem_tablespaces;\nexit; "},
    {"velmar_memtsv4.sql",
     "SELECT TO_CHAR(a.tablespace_id)|| '|' || '^' || TO_CHAR(b.name)|| '|' || '^' || TO_CHAR(SUM(a.fixed_alloc_mem) / 1024)|| '|' || '^' || TO_CHAR(SUM(a.fixed_used_mem) / 1024)|| '|' || '^' || TO_CHAR(SUM(a.var_alloc_mem) / 1024)|| '|' || '^' || TO_CHAR(SUM(a.var_used_mem) / 1024)|| '|' || '^' || TO_CHAR(COUNT(*))|| '|' || '^$' FROM v$memtbl_info a, v$tablespaces b WHERE a.tablespace_id = b.id GROUP BY a.tablespace_id, b.name;\nexit; "},
    {"velmar_memtsstat.sql",
     "SELECT TO_CHAR(status)|| '|' || '^' || TO_CHAR(status_desc)|| '|' || '^$' as status_desc from v$mem_tablespace_status_desc;\nexit; "},
    {"velmar_df.sql",
     "SELECT TO_CHAR(spaceid)|| '|' || '^' || TO_CHAR(name)|| '|' || '^' || TO_CHAR(nextsize)|| '|' || '^' || TO_CHAR(maxsize)|| '|' || '^' || TO_CHAR(initsize)|| '|' || '^' || TO_CHAR(currsize)|| '|' || '^' || TO_CHAR(autoextend)|| '|' || '^' || TO_CHAR(iocount)|| '|' || '^' || TO_CHAR(state)|| '|' || '^$' as state FROM v$datafiles;\nexit; "},
    {"velmar_locktime.sql",
     "SELECT TO_CHAR(trunc(sysdate - to_date('19700101', 'yyyymmdd')) * 60 * 60 * 24 - (9 * 60 * 60) + to_char(sysdate,'sssss'))|| '|' || '^$' as unixtime from dual;\nexit; "},
    {"velmar_lock.sql",
     "SELECT  TO_CHAR(TX.ID)|| '|' || '^' || TO_CHAR(LW.WAIT_FOR_TRANS_ID)|| '|' || '^' || TO_CHAR(DECODE(TX.FIRST_UPDATE_TIME, 0, '0', TX.FIRST_UPDATE_TIME ))|| '|' || '^' || TO_CHAR(DECODE(TX.FIRST_UNDO_NEXT_LSN_FILENO, -1, '-', TX.FIRST_UNDO_NEXT_LSN_FILENO))|| '|' || '^' || TO_CHAR(DECODE(TX.LOG_TYPE, 0, SUBSTR(ST.QUERY, 1, 1022), 'REMOTE TX_ID '||REMOTE_TID))|| '|' || '^$' FROM V$TRANSACTION TX, V$LOCK L LEFT OUTER JOIN ( SELECT ST.SESSION_ID, ST.ID, ST.TX_ID, ST.QUERY FROM   V$STATEMENT ST, V$SESSION SS WHERE  SS.ID = ST.SESSION_ID AND SS.CURRENT_STMT_ID = ST.ID ) ST ON L.TRANS_ID = ST.TX_ID LEFT OUTER JOIN V$REPRECEIVER_TRANSTBL RT ON L.TRANS_ID = RT.LOCAL_TID LEFT OUTER JOIN V$REPRECEIVER RR ON RT.REP_NAME = RR.REP_NAME LEFT OUTER JOIN V$LOCK_WAIT LW ON L.TRANS_ID = LW.TRANS_ID WHERE TX.ID = L.TRANS_ID AND TX.STATUS != 6 ORDER BY TX.ID, ST.ID, TX.FIRST_UPDATE_TIME DESC;\nexit; "},
    {"velmar_param.sql",
     "SELECT TO_CHAR(name)|| '|' || '^' || TO_CHAR(nvl(min, '-'))|| '|' || '^' || TO_CHAR(nvl(max, '-'))|| '|' || '^' || TO_CHAR(nvl(value1, '-'))|| '|' || '^' || TO_CHAR(nvl(value2, '-'))|| '|' || '^' || TO_CHAR(nvl(value3, '-'))|| '|' || '^$' as value3 FROM v$property;\nexit; "},
    {"velmar_rep.sql",
     "SELECT TO_CHAR(a.rep_name)|| '|' || '^' || TO_CHAR(a.status)|| '|' || '^' || TO_CHAR(a.sender_ip)|| '|' || '^' || TO_CHAR(a.sender_port)|| '|' || '^' || TO_CHAR(a.peer_ip)|| '|' || '^' || TO_CHAR(a.peer_port)|| '|' || '^' || TO_CHAR(b.rep_gap)|| '|' || '^$' as rep_gap FROM v$repsender a, v$repgap b WHERE a.rep_name = b.rep_name;\nexit; "},
};
// clang-format on

constexpr size_t kMaxPathLength = 511;

// Writes every byte of data, or reports failure.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    // A write interrupted by a signal before writing anything is retried.
    if (n < 0 && errno == EINTR) continue;
    // Errors other than EINTR fail, and so does a zero-byte write, because otherwise the loop
    // could spin without progress.
    if (n <= 0) return false;
    // A partial write moves forward by the count actually written, and the loop sends the rest.
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteSqlFile(const char* workDir, const char* name, const char* text) {
  char path[kMaxPathLength + 1];
  // snprintf returns the length it would have needed. Anything above 511 means the path was cut,
  // and a cut path is refused rather than opened.
  int length = snprintf(path, sizeof(path), "%s/%s%s", workDir, kCmdModeSqlDir, name);
  // A negative result means snprintf itself failed.
  if (length < 0 || static_cast<size_t>(length) > kMaxPathLength) return false;

  // O_TRUNC replaces any earlier content. O_NOFOLLOW makes open fail when the final path component
  // is a symbolic link. O_CREAT does not create missing directories, so the directory must already
  // exist.
  UniqueFd file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  // A negative descriptor means open failed, for example because the directory is missing or not
  // writable.
  if (file.Get() < 0) return false;
  bool written = WriteAll(file.Get(), text, strlen(text));
  // The creation mode is narrowed by the process's file mode mask; the query files are meant
  // to be readable and runnable by the database's own tools.
  bool moded = fchmod(file.Get(), 0755) == 0;
  // fchmod runs even when the write failed. Success needs both steps, so a file that is complete
  // but has the wrong mode still counts as a failure.
  return written && moded;
}

// Returns how many files were written successfully; with all 21 entries written, it returns 21.
int WriteCommandSqlFiles(const char* workDir) {
  int count = 0;
  for (const SqlFile& file : kSqlFiles) {
    // One failed file does not stop the others, so the count can fall anywhere between 0 and the
    // number of entries.
    if (WriteSqlFile(workDir, file.name, file.text)) ++count;
  }
  return count;
}
