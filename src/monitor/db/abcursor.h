// abcursor.h
//
// The statement side of the database access layer. CVDBCursorBase is the database-neutral
// cursor interface; CABCursor runs statements over ODBC on an open CABMgr and fetches their
// rows into bound buffers.
//
// Every collector runs the same sequence on a cursor of its own, one pass long:
//
//   CABCursor cursor(nullptr, 4096);
//   cursor.Open(&db);                       // 0 when db is not open: every later call fails
//   cursor.SetTag("v$sysstat read");
//   if (cursor.SetQuery("SELECT name, value FROM v$sysstat")) {
//     cursor.Bind(1, name, sizeof(name));   // columns from 1, after the query
//     cursor.Bind(2, &value);
//     if (cursor.Exec() > 0) {
//       while (cursor.Fetch()) { ... }      // each bound buffer is zeroed before every fetch,
//     }                                     // so NULL reads as 0 or "" and no text lingers
//     cursor.CloseCursor();
//   }
//   cursor.Finish();
//   cursor.Close();
//
// Query mode 1 prepares and executes at once; mode 2 (SetQuery) keeps the text so that named
// placeholders (":name") can be replaced by literals before Exec. Query, CloseCursor and
// ResetBinds forget the column binds, in the driver too.
//
// While the cursor is open its statement handle is listed for the stop (dbstop.h), which may
// cancel it from another thread; once the layer is stopping, Exec runs nothing and gives 0.
//
// Failures return 0 (-1 where noted) and leave the cursor usable. Bind and query failures are
// written to standard error and the database log; execution and fetch failures go through
// ReportOdbcError, which also hands errors with a native number to the error sink. A fetch
// warning (a truncated text) is logged and the row still counts.
//
// A cursor belongs to the thread that created it; the layer takes no locks.
#ifndef VELMAR_MONITOR_ABCURSOR_H_
#define VELMAR_MONITOR_ABCURSOR_H_

#include <sql.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abmgr.h"

class CVDBLobBase;

// Type codes of the column-bind and recorded-parameter tables.
enum DbTypeCode : int32_t {
  kDbTypeInt = 1,
  kDbTypeUInt = 2,
  kDbTypeLong = 4,  // long and unsigned long
  kDbTypeFloat = 5,
  kDbTypeDouble = 6,
  kDbTypeInt64 = 7,
  kDbTypeUInt64 = 8,
  kDbTypeText = 9,
  kDbTypeLob = 10,
};

// The write journal: copies of DELETE and DROP statements into a journal table. Nothing in
// the agent switches it on.
extern std::atomic<bool> g_bWriteJournal;
extern std::atomic<bool> g_bNoJournal;  // disables the journal even when switched on

class CVDBCursorBase {
 public:
  static constexpr int kMaxColumns = 128;
  static constexpr int kDefaultStatementSize = 4096;

  // A statement buffer of statement_size bytes (4096 for 0 or less).
  explicit CVDBCursorBase(int statement_size);
  virtual ~CVDBCursorBase() = default;

  CVDBCursorBase(const CVDBCursorBase&) = delete;
  CVDBCursorBase& operator=(const CVDBCursorBase&) = delete;

  virtual int SetAutoCommit(int flag);  // keeps the flag; returns 0
  virtual int Open(CVDBBase* db) = 0;
  virtual int Close() = 0;

  // Named placeholders: the placeholder (":name") in the kept text becomes the value's literal.
  virtual int Bind(const char* name, int value) = 0;
  virtual int Bind(const char* name, unsigned int value) = 0;
  virtual int Bind(const char* name, long value) = 0;
  virtual int Bind(const char* name, unsigned long value) = 0;
  virtual int Bind(const char* name, float value) = 0;
  virtual int Bind(const char* name, double value) = 0;
  virtual int Bind(const char* name, long long value) = 0;
  virtual int Bind(const char* name, unsigned long long value) = 0;
  virtual int Bind(const char* name, const char* value) = 0;

  // Result columns, numbered from 1 (at most kMaxColumns).
  virtual int Bind(int column, int* buffer) = 0;
  virtual int Bind(int column, unsigned int* buffer) = 0;
  virtual int Bind(int column, long* buffer) = 0;
  virtual int Bind(int column, unsigned long* buffer) = 0;
  virtual int Bind(int column, float* buffer) = 0;
  virtual int Bind(int column, double* buffer) = 0;
  virtual int Bind(int column, long long* buffer) = 0;
  virtual int Bind(int column, unsigned long long* buffer) = 0;
  virtual int Bind(int column, char* buffer, int size) = 0;
  virtual int Bind(int column, unsigned char* buffer, int size) = 0;
  virtual int Bind(int column, signed char* buffer, int size) = 0;
  virtual int Bind(int column, std::byte* buffer, int size) = 0;
  virtual int Bind(int column, CVDBLobBase* lob) = 0;

  virtual int Query(const char* text, int mode) = 0;  // 0, or -1 on failure
  virtual bool SetQuery(const char* text) = 0;        // Query in mode 2
  virtual int Exec() = 0;                             // 1 executed, 0 failed, -1 not open
  virtual int Fetch() = 0;                            // 1 a row, 0 no more rows or an error
  virtual int CloseCursor() = 0;

  // One-column selects: the first column of the first row into out.
  virtual int SelectInt(const char* text, int* out) = 0;
  virtual int SelectUInt(const char* text, unsigned int* out) = 0;
  virtual int SelectLong(const char* text, long* out) = 0;
  virtual int SelectULong(const char* text, unsigned long* out) = 0;
  virtual int SelectInt64(const char* text, long long* out) = 0;
  virtual int SelectText(const char* text, char* buffer, int size) = 0;

  virtual void SetTag(const char* text) = 0;
  virtual void Finish() = 0;
  virtual const char* NextvalExpr() = 0;
  virtual long long CurrvalSelect() = 0;
  virtual int ResetBinds() = 0;

  const char* GetStatement() const { return m_vStatement.data(); }
  time_t GetCreateTime() const { return m_tCreated; }

 protected:
  struct ColumnBind {
    int32_t type = 0;
    void* buffer = nullptr;
    int32_t size = 0;
  };
  // A parameter recorded for the execution error report; nothing records any yet.
  struct RecordedParam {
    char name[64] = {};
    int32_t type = 0;
    union {
      int64_t integer;
      uint64_t unsigned_integer;
      double real;
      const char* text;
    } value{};
  };

  // Copies at most size - 1 characters of text into the cleared statement buffer.
  void SetStatement(const char* text);
  // The parameter line of the execution error report, ending in "\n".
  std::string FormatRecordedParams() const;

  std::vector<char> m_vStatement;
  int m_nStatementSize;
  char m_szBaseName[2][64];  // "NULL"; the first selects the journal table
  unsigned m_nQueryMode = 2;
  int m_bAutoCommit = 0;
  std::array<ColumnBind, kMaxColumns> m_aBind{};
  int m_nBindCount = 0;
  std::array<RecordedParam, kMaxColumns> m_aParam{};
  unsigned m_nParamCount = 0;
  time_t m_tCreated;
};

class CABCursor : public CVDBCursorBase {
 public:
  // Process-wide values of the sequence expressions.
  static constexpr unsigned m_nMyMul = 100;
  static constexpr unsigned m_nMomId = 0;

  // Opens on db when one is given.
  explicit CABCursor(CABMgr* db = nullptr, int statement_size = kDefaultStatementSize);
  ~CABCursor() override;

  // SQL_ATTR_AUTOCOMMIT of the connection; the ODBC result.
  int SetAutoCommit(int flag) override;
  // Allocates a statement on db, which must be an open CABMgr. 1 opened, 0 not (also when the
  // cursor is already open).
  int Open(CVDBBase* db) override;
  int Close() override;  // 1
  bool IsOpen() const { return m_hStmt != SQL_NULL_HSTMT; }

  // Literals: "%d", "%u", "%ld", "%lu", "REAL'%.2f'" for float and double, "%lld", "%llu", and
  // text in single quotes with its quotes doubled. A placeholder that does not begin with ':'
  // is reported (the substitution happens all the same) and gives 0; a text literal longer than
  // 4095 characters is refused.
  int Bind(const char* name, int value) override;
  int Bind(const char* name, unsigned int value) override;
  int Bind(const char* name, long value) override;
  int Bind(const char* name, unsigned long value) override;
  int Bind(const char* name, float value) override;
  int Bind(const char* name, double value) override;
  int Bind(const char* name, long long value) override;
  int Bind(const char* name, unsigned long long value) override;
  int Bind(const char* name, const char* value) override;

  int Bind(int column, int* buffer) override;
  int Bind(int column, unsigned int* buffer) override;
  int Bind(int column, long* buffer) override;
  int Bind(int column, unsigned long* buffer) override;
  int Bind(int column, float* buffer) override;
  int Bind(int column, double* buffer) override;
  int Bind(int column, long long* buffer) override;
  int Bind(int column, unsigned long long* buffer) override;
  int Bind(int column, char* buffer, int size) override;
  int Bind(int column, unsigned char* buffer, int size) override;
  int Bind(int column, signed char* buffer, int size) override;
  int Bind(int column, std::byte* buffer, int size) override;
  int Bind(int column, CVDBLobBase* lob) override;  // a CABLob's locator

  int Query(const char* text, int mode) override;
  bool SetQuery(const char* text) override;
  int Exec() override;
  int Fetch() override;
  int CloseCursor() override;  // the ODBC result of SQLCloseCursor

  int SelectInt(const char* text, int* out) override;
  int SelectUInt(const char* text, unsigned int* out) override;
  int SelectLong(const char* text, long* out) override;
  int SelectULong(const char* text, unsigned long* out) override;
  int SelectInt64(const char* text, long long* out) override;
  int SelectText(const char* text, char* buffer, int size) override;

  // Keeps the first word of text (at most 63 characters), upper-cased.
  void SetTag(const char* text) override;
  void Finish() override {}
  // "<m_nMyMul>*<tag>_pk.nextval+<m_nMomId>" while open, else "".
  const char* NextvalExpr() override;
  // The value of "SELECT <m_nMyMul>*<tag>_pk.currval+<m_nMomId> FROM dual"; 0 when not open.
  long long CurrvalSelect() override;
  int ResetBinds() override;  // 1 when open on an open connection, else 0

  // Array parameters (column-wise, count elements each, for ExecArray) and array columns.
  int BindArrayP(int index, int* values);
  int BindArrayP(int index, unsigned int* values);
  int BindArrayP(int index, long* values);
  int BindArrayP(int index, unsigned long* values);
  int BindArrayP(int index, float* values);
  int BindArrayP(int index, double* values);
  int BindArrayP(int index, long long* values);
  int BindArrayP(int index, unsigned long long* values);
  int BindArrayP(int index, char* values, int element_size);
  int BindArray(int column, int* values);
  int BindArray(int column, unsigned int* values);
  int BindArray(int column, long* values);
  int BindArray(int column, unsigned long* values);
  int BindArray(int column, float* values);
  int BindArray(int column, double* values);
  int BindArray(int column, long long* values);
  int BindArray(int column, unsigned long long* values);
  int BindArray(int column, char* values, int element_size);
  // Executes the kept text with its placeholders turned into parameter markers, for count
  // parameter sets (non-SELECT) or with a row-status array (SELECT). 1, 0 or -1 as Exec.
  int ExecArray(int count);
  // Fetch; the number of rows fetched, 0 when the fetch gave none.
  int FetchArray();

  const char* GetTag() const { return m_szTag; }
  SQLHSTMT GetStmtHandle() const { return m_hStmt; }
  SQLHDBC GetConnHandle() const;

 private:
  template <typename T>
  int BindLiteral(const char* name, const char* format, T value, const char* type_name);
  int SubstituteLiteral(const char* name, const char* literal, const char* type_name);
  int BindColumn(int column, SQLSMALLINT c_type, void* buffer, int size, DbTypeCode type,
                 const char* type_name);
  bool CheckColumn(int column) const;
  template <typename T>
  int SelectOne(const char* text, T* out);
  template <typename T>
  int BindArrayParam(int index, SQLSMALLINT c_type, SQLSMALLINT sql_type, T* values,
                     const char* type_name);
  template <typename T>
  int BindArrayColumn(int column, SQLSMALLINT c_type, T* values, const char* type_name);
  void ForgetBinds();
  void ClearBoundColumns();
  int CheckExecResult(SQLRETURN rc, const char* text);
  std::string ExecutedText() const;
  void ReportBindError(const char* label, const char* type_name, const char* detail) const;
  void ReportColumnBindError(const char* label, const char* type_name, int column) const;
  void ReportExecError() const;
  void WriteJournal(const std::string& text);

  CABMgr* m_pDb = nullptr;
  CABMgr* m_pJournalDb = nullptr;
  char m_szTag[64] = {};
  char m_szExpr[64] = {};
  long long m_nCurrval = 0;
  unsigned m_bNotSelect = 0;
  SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
  std::array<SQLLEN, kMaxColumns> m_aInd{};
  std::optional<std::string> m_strSubst;  // the kept text of query mode 2
  std::vector<SQLUSMALLINT> m_vRowStatus;
  SQLULEN m_nRowsFetched = 0;
  std::vector<SQLUSMALLINT> m_vParamStatus;
  SQLULEN m_nParamsProcessed = 0;
};

#endif  // VELMAR_MONITOR_ABCURSOR_H_
