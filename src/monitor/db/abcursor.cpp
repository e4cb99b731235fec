// abcursor.cpp: the cursor's statements, literal and column binds, execution and fetching.
#include "abcursor.h"

#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ablob.h"
#include "dberror.h"
#include "dbstop.h"
#include "lobcalls.h"
#include "sqltext.h"
#include "velstrncpy.h"

// Both flags start false, so WriteJournal returns at once until the first is set while the second
// stays clear.
std::atomic<bool> g_bWriteJournal{false};
std::atomic<bool> g_bNoJournal{false};

namespace {

// Literal text of a placeholder bind, quotes included, at most this long.
constexpr size_t kMaxLiteral = 4095;

// Upper-cases at most the first 10 characters into a zeroed buffer and compares the first 6 with
// SELECT. No whitespace is skipped, so " select 1" counts as not a select. A text shorter than 6
// characters fails on its terminating zero. The answer sets m_bNotSelect, which chooses the branch
// that ExecArray takes.
bool BeginsWithSelect(const char* text) {
  char head[11] = {};
  for (size_t i = 0; i < 10 && text[i] != '\0'; ++i) {
    head[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  }
  return strncmp(head, "SELECT", 6) == 0;
}

}  // namespace

// ---- CVDBCursorBase ----

CVDBCursorBase::CVDBCursorBase(int statement_size)
    : m_vStatement(statement_size > 0 ? statement_size : kDefaultStatementSize, '\0'),
      m_nStatementSize(static_cast<int>(m_vStatement.size())),
      m_szBaseName{"NULL", "NULL"},
      m_tCreated(time(nullptr)) {}

// Only stores the flag; no driver is involved, which is why the result is always 0.
int CVDBCursorBase::SetAutoCommit(int flag) {
  m_bAutoCommit = flag;
  return 0;
}

// The whole buffer is zeroed before the copy, so nothing of an earlier, longer statement remains
// after the new terminator.
void CVDBCursorBase::SetStatement(const char* text) {
  std::fill(m_vStatement.begin(), m_vStatement.end(), '\0');
  velstrncpy(m_vStatement.data(), text, m_vStatement.size());
}

// Builds one "name:value " item per recorded parameter, up to m_nParamCount and never past the
// table. A parameter without a name is shown by its position, so the second becomes "2th:...". An
// unknown type yields an empty item and adds nothing. Items stop once the line would reach 2048
// characters, and the "\n" is appended in every case, so an empty table gives just "\n".
std::string CVDBCursorBase::FormatRecordedParams() const {
  std::string line;
  for (unsigned i = 0; i < m_nParamCount && i < m_aParam.size(); ++i) {
    const RecordedParam& p = m_aParam[i];
    char name[80];
    if (p.name[0] != '\0') {
      velstrncpy(name, p.name, sizeof(name));
    } else {
      SafeSnprintf(name, sizeof(name), "%dth", static_cast<int>(i + 1));
    }
    char item[512] = {};
    switch (p.type) {
      case kDbTypeInt:
      case 3:  // a 32-bit type of earlier records
      case kDbTypeLong:
        SafeSnprintf(item, sizeof(item), "%s:%d ", name, static_cast<int>(p.value.integer));
        break;
      case kDbTypeUInt:
        SafeSnprintf(item, sizeof(item), "%s:%u ", name,
                     static_cast<unsigned>(p.value.unsigned_integer));
        break;
      case kDbTypeFloat:
      case kDbTypeDouble:
        SafeSnprintf(item, sizeof(item), "%s:%g ", name, p.value.real);
        break;
      case kDbTypeInt64:
        SafeSnprintf(item, sizeof(item), "%s:%lld ", name, static_cast<long long>(p.value.integer));
        break;
      case kDbTypeText:
        SafeSnprintf(item, sizeof(item), "%s:%s ", name,
                     p.value.text != nullptr ? p.value.text : "");
        break;
      default:
        break;
    }
    if (line.size() + strlen(item) >= 2048) break;
    line.append(item);
  }
  line.append("\n");
  return line;
}

// ---- CABCursor: opening and closing ----

CABCursor::CABCursor(CABMgr* db, int statement_size) : CVDBCursorBase(statement_size) {
  // A failed Open leaves the cursor closed, and every later call then takes its not-open path.
  if (db != nullptr) Open(db);
}

// On an already closed cursor, Close only resets members, so an explicit Close before destruction
// is harmless.
CABCursor::~CABCursor() { Close(); }

SQLHDBC CABCursor::GetConnHandle() const {
  return m_pDb != nullptr ? m_pDb->GetConnHandle() : SQL_NULL_HDBC;
}

int CABCursor::SetAutoCommit(int flag) {
  // ODBC takes integer attributes in the pointer argument itself, so the value is cast instead of
  // pointed to; the length 0 is ignored for such attributes.
  const SQLULEN value = flag != 0 ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  return SQLSetConnectAttr(GetConnHandle(), SQL_ATTR_AUTOCOMMIT,
                           reinterpret_cast<SQLPOINTER>(value), 0);
}

int CABCursor::Open(CVDBBase* db) {
  // An open cursor keeps its statement handle; to move it to another connection, Close it first.
  if (IsOpen()) {
    velfprintf(stderr, "CABCursor::Open already open...\n");
    return 0;
  }
  // Only a CABMgr supplies an ODBC connection handle, so any other CVDBBase is refused with 0, as
  // is a connection that is not open.
  auto* connection = dynamic_cast<CABMgr*>(db);
  if (connection == nullptr || !connection->IsOpen()) return 0;
  if (SQLAllocStmt(connection->GetConnHandle(), &m_hStmt) != SQL_SUCCESS) {
    // Restores the null handle so that IsOpen stays false after a failed allocation.
    m_hStmt = SQL_NULL_HSTMT;
    return 0;
  }
  DbStopRegister(m_hStmt);  // a stop can cancel what runs on it from now on
  // The journal connection is the cursor's own connection; WriteJournal opens its second cursor
  // there.
  m_pDb = m_pJournalDb = connection;
  // The new statement follows the connection's auto-commit setting.
  SetAutoCommit(connection->GetAutoCommit());
  return 1;
}

int CABCursor::Close() {
  if (IsOpen()) {
    // CloseCursor also unbinds the columns, so the driver holds no buffer addresses when the
    // handle is dropped.
    CloseCursor();
    DbStopUnregister(m_hStmt);  // waits for a cancel that reaches the handle right now
    // The handle is dropped only after unregistering, so the stop can no longer reach it once
    // freed.
    SQLFreeStmt(m_hStmt, SQL_DROP);
    m_hStmt = SQL_NULL_HSTMT;
  }
  // The kept text, the status arrays and both connection pointers are reset even when the cursor
  // was not open; the result is 1 in every case.
  m_strSubst.reset();
  m_vRowStatus.clear();
  m_vParamStatus.clear();
  m_pDb = m_pJournalDb = nullptr;
  return 1;
}

// ---- statements ----

int CABCursor::Query(const char* text, int mode) {
  if (!IsOpen()) return -1;
  // A null text is treated as an empty statement.
  if (text == nullptr) text = "";
  SetStatement(text);
  // Any result set left by the previous statement is closed before the handle is reused. The
  // result is ignored because none may be open.
  SQLCloseCursor(m_hStmt);
  // Column binds of the last statement are dropped so that no fetch writes into their buffers, and
  // the recorded parameters start again from zero.
  ForgetBinds();
  m_nParamCount = 0;
  m_bNotSelect = BeginsWithSelect(m_vStatement.data()) ? 0 : 1;

  int result = -1;
  bool executed = false;
  // Mode 1 prepares and runs the fixed buffer now; no placeholder is ever substituted in this
  // mode. A prepare that returns SQL_SUCCESS_WITH_INFO also counts as failure, while a failed Exec
  // after a good prepare still leaves Query at 0.
  if (mode == 1) {
    m_nQueryMode = 1;
    m_strSubst.reset();
    result = SQLPrepare(m_hStmt, reinterpret_cast<SQLCHAR*>(m_vStatement.data()), SQL_NTS);
    // Exec reports its own failure; the query itself has succeeded.
    if (result == SQL_SUCCESS) executed = Exec() == 1;
  } else if (mode == 2) {
    // Mode 2 only keeps a copy for literal binds. The driver sees nothing until Exec, so Query
    // succeeds here even for text the server would reject.
    m_nQueryMode = 2;
    m_strSubst = std::string(m_vStatement.data());
    result = 0;
  } else {
    // Any other mode leaves result at -1 and is reported as a failed query below.
    velfprintf(stderr, "Unknown query type: %s\n", text);
  }
  if (result != 0) {
    velfprintf(stderr, "ERR: Query %s\n", text);
    AppendDbLog(kDbLogFile, FormatDbLine(2048, "ERR: Query %s\n", text).c_str());
    return -1;
  }
  // Mode 2 statements are journaled by Exec instead, so each executed statement is copied once.
  if (executed) WriteJournal(m_vStatement.data());
  return 0;
}

bool CABCursor::SetQuery(const char* text) { return Query(text, 2) == 0; }

std::string CABCursor::ExecutedText() const {
  // In mode 2 the kept text with its substituted literals is run. After Close has reset it, an
  // empty text is returned.
  if (m_nQueryMode == 2) return m_strSubst.value_or(std::string());
  return m_vStatement.data();
}

int CABCursor::Exec() {
  if (!IsOpen()) return -1;
  // The agent is stopping: no statement starts a wait that the stop would have to cancel.
  if (DbStopping()) return 0;
  // A copy is taken because the kept text is restored below, after the run.
  const std::string text = ExecutedText();
  SQLRETURN rc;
  // Mode 2 prepares on every run, since each set of literal binds makes a different text. Mode 1
  // executes what Query prepared.
  if (m_nQueryMode == 2) {
    rc = SQLPrepare(m_hStmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(rc)) rc = SQLExecute(m_hStmt);
  } else {
    rc = SQLExecute(m_hStmt);
  }
  // The statement labels the report; "Exec" is used when the text is empty.
  const int result = CheckExecResult(rc, text.empty() ? "Exec" : text.c_str());
  // The copy holds the literals, e.g. "DELETE FROM t WHERE myid=42", and is written only after
  // success.
  if (result == 1 && m_nQueryMode == 2) WriteJournal(text);
  // The kept text starts afresh, so that the same statement can be bound and run again.
  if (m_strSubst.has_value()) m_strSubst = std::string(m_vStatement.data());
  // Recorded parameters belong to a single run.
  m_nParamCount = 0;
  return result;
}

// SQL_NO_DATA (a statement that touched no row) and warnings count as success; every other
// result is a failure.
int CABCursor::CheckExecResult(SQLRETURN rc, const char* text) {
  switch (rc) {
    case SQL_SUCCESS:
    case SQL_NO_DATA:
      return 1;
    case SQL_SUCCESS_WITH_INFO:
      ReportOdbcWarning(GetConnHandle(), m_hStmt, "Exec", text);
      return 1;
    default:
      ReportOdbcError(GetConnHandle(), m_hStmt, rc, text, 0, 0);
      // Besides the ODBC diagnostics, the statement and the recorded parameter line go to the
      // report.
      ReportExecError();
      return 0;
  }
}

int CABCursor::Fetch() {
  if (!IsOpen()) return 0;
  // Zeroing before SQLFetch makes a NULL column, which the driver leaves unwritten, read as 0 or
  // "" instead of the previous row's value.
  ClearBoundColumns();
  const SQLRETURN rc = SQLFetch(m_hStmt);
  switch (rc) {
    case SQL_SUCCESS:
      return 1;
    case SQL_NO_DATA:
      return 0;
    case SQL_SUCCESS_WITH_INFO:
      // A text longer than its buffer: the row is there, cut to the buffer.
      ReportOdbcWarning(GetConnHandle(), m_hStmt, "Fetch", m_vStatement.data());
      return 1;
    default:
      // An error ends a fetch loop the same way as running out of rows; only the log tells them
      // apart.
      ReportOdbcError(GetConnHandle(), m_hStmt, rc, m_vStatement.data(), 0, 0);
      return 0;
  }
}

int CABCursor::CloseCursor() {
  // A closed cursor gets SQL_INVALID_HANDLE without any driver call.
  if (!IsOpen()) return SQL_INVALID_HANDLE;
  ForgetBinds();
  return SQLCloseCursor(m_hStmt);
}

int CABCursor::ResetBinds() {
  // Also refuses when the connection has been closed under the cursor. On success the column binds
  // and recorded parameters are cleared but the kept text stays, so literals bound after SetQuery
  // survive.
  if (!IsOpen() || m_pDb == nullptr || !m_pDb->IsOpen()) return 0;
  ForgetBinds();
  m_nParamCount = 0;
  return 1;
}

// Example: "v$sysstat read" gives "V$SYSSTAT". A null or empty text, or one starting with
// whitespace, gives an empty tag. The copy stops at 63 characters, so the terminator always fits.
void CABCursor::SetTag(const char* text) {
  size_t i = 0;
  for (; text != nullptr && i + 1 < sizeof(m_szTag) && text[i] != '\0' &&
         isspace(static_cast<unsigned char>(text[i])) == 0;
       ++i) {
    m_szTag[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  }
  m_szTag[i] = '\0';
}

// ---- literal binds ----

template <typename T>
int CABCursor::BindLiteral(const char* name, const char* format, T value, const char* type_name) {
  // Formats into a 4096-byte buffer; "REAL'%.2f'" turns 3.14159 into REAL'3.14'. A negative result
  // from SafeSnprintf is reported as a bind error.
  if (!IsOpen()) return 0;
  char literal[kMaxLiteral + 1];
  if (SafeSnprintf(literal, sizeof(literal), format, value) < 0) {
    ReportBindError("Name", type_name, name != nullptr ? name : "");
    return 0;
  }
  return SubstituteLiteral(name, literal, type_name);
}

int CABCursor::SubstituteLiteral(const char* name, const char* literal, const char* type_name) {
  if (name == nullptr) name = "";
  // The literal replaces the placeholder only in mode 2. After a mode 1 Query there is no kept
  // text, so nothing changes, yet a name starting with ':' still returns 1.
  if (m_strSubst.has_value()) m_strSubst = SubstituteNamedParam(*m_strSubst, name, literal);
  // The name is checked after the substitution, so a name without ':' is still replaced and only
  // the result shows the report.
  if (name[0] != ':') {
    ReportBindError("Name", type_name, name);
    return 0;
  }
  return 1;
}

int CABCursor::Bind(const char* name, int value) { return BindLiteral(name, "%d", value, "int"); }
int CABCursor::Bind(const char* name, unsigned int value) {
  return BindLiteral(name, "%u", value, "UINT");
}
int CABCursor::Bind(const char* name, long value) {
  return BindLiteral(name, "%ld", value, "long");
}
int CABCursor::Bind(const char* name, unsigned long value) {
  return BindLiteral(name, "%lu", value, "ULONG");
}
int CABCursor::Bind(const char* name, float value) {
  return BindLiteral(name, "REAL'%.2f'", value, "float");
}
int CABCursor::Bind(const char* name, double value) {
  return BindLiteral(name, "REAL'%.2f'", value, "double");
}
int CABCursor::Bind(const char* name, long long value) {
  return BindLiteral(name, "%lld", value, "myint64");
}
int CABCursor::Bind(const char* name, unsigned long long value) {
  return BindLiteral(name, "%llu", value, "umyint64");
}

int CABCursor::Bind(const char* name, const char* value) {
  if (!IsOpen()) return 0;
  // Inner quotes are doubled and the whole is wrapped in single quotes, so it's becomes 'it''s'; a
  // null value becomes ''.
  const std::string literal = "'" + EscapeQuotes(value != nullptr ? value : "") + "'";
  // The limit counts both outer quotes and any doubled ones: 4093 plain characters fit, 4094 do
  // not.
  if (literal.size() > kMaxLiteral) {
    ReportBindError("Name", "char[]", name != nullptr ? name : "");
    return 0;
  }
  return SubstituteLiteral(name, literal.c_str(), "char[]");
}

// ---- column binds ----

bool CABCursor::CheckColumn(int column) const {
  // Columns count from 1 as in ODBC, and index m_aBind and m_aInd at column - 1.
  if (column <= 0) {
    velfprintf(stderr, "CABCursor::Bind() nIndex MUST be greater than 0\n");
    return false;
  }
  if (column > kMaxColumns) {
    velfprintf(stderr, "CABCursor::Bind() nIndex MUST be at most %d\n", kMaxColumns);
    return false;
  }
  return true;
}

int CABCursor::BindColumn(int column, SQLSMALLINT c_type, void* buffer, int size, DbTypeCode type,
                          const char* type_name) {
  if (!CheckColumn(column) || !IsOpen()) return 0;
  ++m_nBindCount;
  const size_t slot = static_cast<size_t>(column - 1);
  // Recorded before the driver call so ClearBoundColumns can find the buffer, and removed again on
  // failure.
  m_aBind[slot] = ColumnBind{type, buffer, size};
  // Only text needs a buffer length; fixed-size C types are written at their own size, so 0 is
  // passed for them.
  const SQLLEN length = type == kDbTypeText ? size : 0;
  const SQLRETURN rc =
      SQLBindCol(m_hStmt, static_cast<SQLUSMALLINT>(column), c_type, buffer, length, &m_aInd[slot]);
  if (rc != SQL_SUCCESS) {
    // A failed bind is unrecorded, so Fetch does not zero a buffer the driver never writes.
    m_aBind[slot] = ColumnBind{};
    if (type == kDbTypeLob) {
      ReportBindError("Var", type_name, "Index");
    } else {
      ReportColumnBindError("Var", type_name, column);
    }
    return 0;
  }
  return 1;
}

int CABCursor::Bind(int column, int* buffer) {
  return BindColumn(column, SQL_C_SLONG, buffer, sizeof(*buffer), kDbTypeInt, "int");
}
int CABCursor::Bind(int column, unsigned int* buffer) {
  return BindColumn(column, SQL_C_ULONG, buffer, sizeof(*buffer), kDbTypeUInt, "UINT");
}
int CABCursor::Bind(int column, long* buffer) {
  return BindColumn(column, SQL_C_SBIGINT, buffer, sizeof(*buffer), kDbTypeLong, "long");
}
int CABCursor::Bind(int column, unsigned long* buffer) {
  return BindColumn(column, SQL_C_UBIGINT, buffer, sizeof(*buffer), kDbTypeLong, "ULONG");
}
int CABCursor::Bind(int column, float* buffer) {
  return BindColumn(column, SQL_C_FLOAT, buffer, sizeof(*buffer), kDbTypeFloat, "float");
}
int CABCursor::Bind(int column, double* buffer) {
  return BindColumn(column, SQL_C_DOUBLE, buffer, sizeof(*buffer), kDbTypeDouble, "double");
}
int CABCursor::Bind(int column, long long* buffer) {
  return BindColumn(column, SQL_C_SBIGINT, buffer, sizeof(*buffer), kDbTypeInt64, "myint64");
}
int CABCursor::Bind(int column, unsigned long long* buffer) {
  return BindColumn(column, SQL_C_UBIGINT, buffer, sizeof(*buffer), kDbTypeUInt64, "umyint64");
}
int CABCursor::Bind(int column, char* buffer, int size) {
  return BindColumn(column, SQL_C_CHAR, buffer, size, kDbTypeText, "char*");
}
int CABCursor::Bind(int column, unsigned char* buffer, int size) {
  // Byte buffers of any signedness bind as SQL_C_CHAR text through the char overload.
  return Bind(column, reinterpret_cast<char*>(buffer), size);
}
int CABCursor::Bind(int column, signed char* buffer, int size) {
  return Bind(column, reinterpret_cast<char*>(buffer), size);
}
int CABCursor::Bind(int column, std::byte* buffer, int size) {
  return Bind(column, reinterpret_cast<char*>(buffer), size);
}

int CABCursor::Bind(int column, CVDBLobBase* lob) {
  // A lob that is not a CABLob gives 0 without any report.
  auto* ab_lob = dynamic_cast<CABLob*>(lob);
  if (ab_lob == nullptr) return 0;
  // The locator's address is bound, not the data; the kDbTypeLob type keeps ClearBoundColumns from
  // zeroing it.
  return BindColumn(column, kLobLocatorCType, ab_lob->LocatorAddress(),
                    static_cast<int>(ab_lob->GetSize()), kDbTypeLob, "CABLob");
}

// Forgets the column binds here and in the driver, so that no later fetch writes into a
// buffer that was bound for an earlier statement.
void CABCursor::ForgetBinds() {
  m_nBindCount = 0;
  m_aBind.fill(ColumnBind{});
  // A closed cursor has no driver binds, so only the local table is cleared.
  if (IsOpen()) SQLFreeStmt(m_hStmt, SQL_UNBIND);
}

void CABCursor::ClearBoundColumns() {
  // Walks all kMaxColumns slots but touches only recorded ones; text buffers are zeroed over their
  // full bound size.
  for (size_t i = 0; i < m_aBind.size(); ++i) {
    const ColumnBind& bind = m_aBind[i];
    if (bind.buffer == nullptr) continue;
    // A LOB slot holds a locator, not data, so only its indicator is reset.
    if (bind.type != kDbTypeLob && bind.size > 0) memset(bind.buffer, 0, bind.size);
    m_aInd[i] = 0;
  }
}

// ---- error reports ----

void CABCursor::ReportBindError(const char* label, const char* type_name,
                                const char* detail) const {
  // Label, type name, detail and current statement go out as one line of at most 2048 characters.
  DbReport(FormatDbLine(2048, "ERR: Bind %s - %s %s SQL %s\n", label, type_name, detail,
                        m_vStatement.data())
               .c_str());
}

void CABCursor::ReportColumnBindError(const char* label, const char* type_name, int column) const {
  char detail[32];
  // Column 3 gives the detail "3 th".
  SafeSnprintf(detail, sizeof(detail), "%d th", column);
  ReportBindError(label, type_name, detail);
}

void CABCursor::ReportExecError() const {
  // Sized to the statement buffer plus room for the prefix, so a full statement is not cut; the
  // parameter line follows as a second report.
  DbReport(
      FormatDbLine(m_vStatement.size() + 16, "ERR: Exec SQL %s\n", m_vStatement.data()).c_str());
  DbReport(FormatRecordedParams().c_str());
}
