// abcursorext.cpp: the cursor operations that the collectors do not use: one-column selects,
// sequence expressions, array binds and execution, and the write journal.
#include <sqlext.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "abcursor.h"
#include "dberror.h"
#include "dbstop.h"
#include "sqltext.h"

namespace {

// Works on a copy, passing each byte through unsigned char so negative chars reach toupper as
// valid values.
std::string ToUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// True when an upper-cased DELETE names a row id: "FROM", then "MYID", then "=" followed by
// a non-zero number.
bool DeleteNamesAnId(const std::string& text) {
  // Each search starts at the previous hit. "DELETE FROM T WHERE MYID = 42" finds FROM, MYID and
  // '=', and strtoll skips the space to read 42: true. "MYID=0" or "MYID=:ID" reads 0: false.
  const size_t from = text.find("FROM");
  if (from == std::string::npos) return false;
  const size_t myid = text.find("MYID", from);
  if (myid == std::string::npos) return false;
  const size_t equals = text.find('=', myid);
  if (equals == std::string::npos) return false;
  return strtoll(text.c_str() + equals + 1, nullptr, 10) != 0;
}

// The journal table chosen by a base name, or nullptr.
const char* JournalTable(const char* base_name) {
  // Checked in this order, so a name holding both "RT" and "MX" picks REPREAL; the constructor's
  // "NULL" matches none and selects no table.
  if (strstr(base_name, "RT") != nullptr) return "REPREAL";
  if (strstr(base_name, "MX") != nullptr) return "REPMERGE";
  if (strstr(base_name, "CX") != nullptr) return "REPCOPY";
  return nullptr;
}

}  // namespace

// ---- one-column selects ----

template <typename T>
int CABCursor::SelectOne(const char* text, T* out) {
  if (!IsOpen()) return 0;
  *out = T{};
  // out has already been zeroed, so a failed or empty select leaves 0 in it. Query mode 2 defers
  // running to Exec, and ResetBinds drops earlier column binds.
  if (Query(text, 2) != 0 || ResetBinds() == 0) return 0;
  // Overload resolution on T picks the matching column bind, e.g. long long* binds as
  // SQL_C_SBIGINT.
  Bind(1, out);
  // Only the first row is fetched; CloseCursor drops any others. Exec gives 1 or 0 here because
  // the cursor was checked open.
  const int result = Exec() != 0 ? Fetch() : 0;
  CloseCursor();
  // A select that returns no row is reported like a failed one, with its statement and parameter
  // line.
  if (result == 0) ReportExecError();
  return result;
}

int CABCursor::SelectInt(const char* text, int* out) { return SelectOne(text, out); }
int CABCursor::SelectUInt(const char* text, unsigned int* out) { return SelectOne(text, out); }
int CABCursor::SelectLong(const char* text, long* out) { return SelectOne(text, out); }
int CABCursor::SelectULong(const char* text, unsigned long* out) { return SelectOne(text, out); }
int CABCursor::SelectInt64(const char* text, long long* out) { return SelectOne(text, out); }

int CABCursor::SelectText(const char* text, char* buffer, int size) {
  if (!IsOpen() || buffer == nullptr || size <= 0) return 0;
  // The whole buffer is zeroed, so a missing or NULL value reads as "".
  memset(buffer, 0, size);
  if (Query(text, 2) != 0 || ResetBinds() == 0) return 0;
  Bind(1, buffer, size);
  const int result = Exec() != 0 ? Fetch() : 0;
  CloseCursor();
  if (result == 0) ReportExecError();
  return result;
}

// ---- sequence expressions ----

const char* CABCursor::NextvalExpr() {
  m_szExpr[0] = '\0';
  if (IsOpen()) {
    // With tag REPREAL the expression is "100*REPREAL_pk.nextval+0". It lives in m_szExpr and is
    // overwritten by the next call.
    SafeSnprintf(m_szExpr, sizeof(m_szExpr), "%u*%s_pk.nextval+%u", m_nMyMul, m_szTag, m_nMomId);
  }
  return m_szExpr;
}

long long CABCursor::CurrvalSelect() {
  if (!IsOpen()) return 0;
  char text[256];
  SafeSnprintf(text, sizeof(text), "SELECT %u*%s_pk.currval+%u FROM dual", m_nMyMul, m_szTag,
               m_nMomId);
  // SelectInt64 zeroes m_nCurrval first, so a failed select returns 0.
  SelectInt64(text, &m_nCurrval);
  return m_nCurrval;
}

// ---- array binds ----
//
// Array parameters carry no indicator: their values are never NULL, and a single indicator
// would be read once per element.

template <typename T>
int CABCursor::BindArrayParam(int index, SQLSMALLINT c_type, SQLSMALLINT sql_type, T* values,
                              const char* type_name) {
  if (!CheckColumn(index) || !IsOpen()) return 0;
  // Each value array is bound column-wise with a buffer length of 0, as the C type fixes each
  // element's size; the index follows the same 1..128 rule as columns.
  const SQLRETURN rc = SQLBindParameter(m_hStmt, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT,
                                        c_type, sql_type, 0, 0, values, 0, nullptr);
  if (rc != SQL_SUCCESS) {
    ReportColumnBindError("BindArrayP", type_name, index);
    return 0;
  }
  return 1;
}

int CABCursor::BindArrayP(int index, int* values) {
  return BindArrayParam(index, SQL_C_SLONG, SQL_INTEGER, values, "int");
}
int CABCursor::BindArrayP(int index, unsigned int* values) {
  return BindArrayParam(index, SQL_C_ULONG, SQL_INTEGER, values, "UINT");
}
int CABCursor::BindArrayP(int index, long* values) {
  return BindArrayParam(index, SQL_C_SBIGINT, SQL_BIGINT, values, "long");
}
int CABCursor::BindArrayP(int index, unsigned long* values) {
  return BindArrayParam(index, SQL_C_UBIGINT, SQL_BIGINT, values, "unsigned long");
}
int CABCursor::BindArrayP(int index, float* values) {
  return BindArrayParam(index, SQL_C_FLOAT, SQL_REAL, values, "float");
}
int CABCursor::BindArrayP(int index, double* values) {
  return BindArrayParam(index, SQL_C_DOUBLE, SQL_REAL, values, "double");
}
int CABCursor::BindArrayP(int index, long long* values) {
  return BindArrayParam(index, SQL_C_SBIGINT, SQL_BIGINT, values, "myint64");
}
int CABCursor::BindArrayP(int index, unsigned long long* values) {
  return BindArrayParam(index, SQL_C_UBIGINT, SQL_BIGINT, values, "umyint64");
}

int CABCursor::BindArrayP(int index, char* values, int element_size) {
  if (!CheckColumn(index) || !IsOpen()) return 0;
  // element_size is the distance between values, and the column size leaves one byte for the
  // terminator. With element_size 32, values start 32 bytes apart and hold at most 31 characters.
  const SQLRETURN rc = SQLBindParameter(
      m_hStmt, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR,
      element_size > 0 ? element_size - 1 : 0, 0, values, element_size, nullptr);
  if (rc != SQL_SUCCESS) {
    ReportColumnBindError("BindArrayP", "char**", index);
    return 0;
  }
  return 1;
}

template <typename T>
int CABCursor::BindArrayColumn(int column, SQLSMALLINT c_type, T* values, const char* type_name) {
  // Not recorded in m_aBind, so Fetch never zeroes these arrays, while the SQL_UNBIND in
  // ForgetBinds still releases them.
  if (!CheckColumn(column) || !IsOpen()) return 0;
  const SQLRETURN rc = SQLBindCol(m_hStmt, static_cast<SQLUSMALLINT>(column), c_type, values, 0,
                                  &m_aInd[static_cast<size_t>(column - 1)]);
  if (rc != SQL_SUCCESS) {
    ReportColumnBindError("BindArray", type_name, column);
    return 0;
  }
  return 1;
}

int CABCursor::BindArray(int column, int* values) {
  return BindArrayColumn(column, SQL_C_SLONG, values, "int");
}
int CABCursor::BindArray(int column, unsigned int* values) {
  return BindArrayColumn(column, SQL_C_ULONG, values, "UINT");
}
int CABCursor::BindArray(int column, long* values) {
  return BindArrayColumn(column, SQL_C_SBIGINT, values, "long");
}
int CABCursor::BindArray(int column, unsigned long* values) {
  return BindArrayColumn(column, SQL_C_UBIGINT, values, "unsigned long");
}
int CABCursor::BindArray(int column, float* values) {
  return BindArrayColumn(column, SQL_C_FLOAT, values, "float");
}
int CABCursor::BindArray(int column, double* values) {
  return BindArrayColumn(column, SQL_C_DOUBLE, values, "double");
}
int CABCursor::BindArray(int column, long long* values) {
  return BindArrayColumn(column, SQL_C_SBIGINT, values, "myint64");
}
int CABCursor::BindArray(int column, unsigned long long* values) {
  return BindArrayColumn(column, SQL_C_UBIGINT, values, "umyint64");
}

int CABCursor::BindArray(int column, char* values, int element_size) {
  if (!CheckColumn(column) || !IsOpen()) return 0;
  // The element size is also the per-value buffer length; no indicator is bound.
  const SQLRETURN rc = SQLBindCol(m_hStmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, values,
                                  element_size, nullptr);
  if (rc != SQL_SUCCESS) {
    ReportColumnBindError("BindArray", "char**", column);
    return 0;
  }
  return 1;
}

// ---- array execution ----

int CABCursor::ExecArray(int count) {
  if (!IsOpen()) return -1;
  if (DbStopping()) return 0;
  // In mode 2 the kept text goes through ToParameterMarkers, and the array binds then match its
  // markers by position.
  const std::string text =
      m_nQueryMode == 2 ? ToParameterMarkers(ExecutedText()) : std::string(m_vStatement.data());
  // Parameter arrays apply only to a non-SELECT with a positive count. A SELECT gets a row status
  // array instead, and a non-SELECT with count 0 or less runs once.
  const bool param_sets = m_bNotSelect != 0 && count > 0;
  if (param_sets) {
    if (SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAMSET_SIZE,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)),
                       0) != SQL_SUCCESS) {
      // A refused set size stops before the prepare and returns 0 without a report.
      return 0;
    }
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAM_BIND_TYPE,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_PARAM_BIND_BY_COLUMN)), 0);
    // The swap hands the vector's storage to the member without reallocating, so the address given
    // to the driver stays valid until the next ExecArray or Close replaces it.
    std::vector<SQLUSMALLINT> status(static_cast<size_t>(count));
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &m_nParamsProcessed, 0);
    m_vParamStatus.swap(status);
  } else if (m_bNotSelect == 0) {
    // With count 0 or less, the row status pointer is cleared instead of pointing at an empty
    // buffer.
    std::vector<SQLUSMALLINT> status(static_cast<size_t>(count > 0 ? count : 0));
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROW_STATUS_PTR, status.empty() ? nullptr : status.data(), 0);
    // FetchArray reads the row count that the driver writes here.
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_ROWS_FETCHED_PTR, &m_nRowsFetched, 0);
    m_vRowStatus.swap(status);
  }
  SQLRETURN rc =
      SQLPrepare(m_hStmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(m_hStmt);
  const int result = CheckExecResult(rc, text.empty() ? "Exec" : text.c_str());
  // The set size returns to 1, so a later Exec runs a single parameter set. Unlike Exec, ExecArray
  // writes no journal copy and leaves the kept text as it is.
  if (param_sets) {
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
  }
  return result;
}

// m_nRowsFetched is only written through the pointer that ExecArray sets for a SELECT; after a
// plain Exec it holds what the last such fetch left.
int CABCursor::FetchArray() { return Fetch() != 0 ? static_cast<int>(m_nRowsFetched) : 0; }

// ---- write journal ----

// Copies a DELETE or DROP statement into its journal table on the journal connection.
void CABCursor::WriteJournal(const std::string& text) {
  // Runs only when the journal is switched on, not disabled, and the cursor has a journal
  // connection.
  if (!g_bWriteJournal || g_bNoJournal || m_pJournalDb == nullptr) return;
  const std::string upper = ToUpper(text);
  const char* table = nullptr;
  unsigned no_id = 1;
  // Example: "delete from t where myid=42" starts with DELETE once upper-cased, takes its table
  // from m_szBaseName[0], and names an id, so no_id is 0.
  if (upper.rfind("DELETE", 0) == 0) {
    table = JournalTable(m_szBaseName[0]);
    no_id = DeleteNamesAnId(upper) ? 0 : 1;
  } else if (upper.rfind("DROP", 0) == 0 && upper.find('_') != std::string::npos) {
    table = "REPREAL";
    no_id = 0;
  }
  if (table == nullptr) return;

  // A separate cursor on the journal connection, so the caller's statement, binds and result set
  // stay untouched.
  CABCursor journal(m_pJournalDb, kDefaultStatementSize);
  // SetTag keeps only the first word, so "REPREAL WRITE" gives the tag REPREAL and the sequence
  // REPREAL_pk.
  journal.SetTag((std::string(table) + " WRITE").c_str());
  char insert[kDefaultStatementSize];
  // A statement too long for the journal line is left out rather than cut.
  if (SafeSnprintf(insert, sizeof(insert),
                   "INSERT INTO %s (myid,dt,momid,mymul,mysql) VALUES (%s,%ld,%u,%u,'%s')", table,
                   journal.NextvalExpr(), static_cast<long>(journal.GetCreateTime()), m_nMomId,
                   no_id, EscapeQuotes(upper).c_str()) > 0 &&
      journal.SetQuery(insert)) {
    // The INSERT runs in mode 2, so this Exec calls WriteJournal again; an INSERT matches neither
    // DELETE nor DROP, so no second journal row follows.
    journal.Exec();
  }
  journal.Finish();
  journal.Close();
  // The commit runs whether or not the INSERT succeeded, on the connection this cursor itself
  // uses.
  m_pJournalDb->Commit();
}
