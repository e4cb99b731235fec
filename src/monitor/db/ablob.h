// ablob.h
//
// LOB handles on a cursor. CVDBLobBase is the database-neutral handle (its own operations only
// count bytes); CABLob reads and writes a LOB through its locator with the vendor's LOB calls
// (lobcalls.h), which the standard driver manager lacks, so every CABLob transfer fails here
// and is reported like any failed ODBC call. Nothing in the agent creates a LOB handle.
//
// A CABLob uses the statement of the cursor it is attached to: free it (Free or destruction)
// before that cursor closes.
#ifndef VELMAR_MONITOR_ABLOB_H_
#define VELMAR_MONITOR_ABLOB_H_

#include <sql.h>

class CVDBCursorBase;

class CVDBLobBase {
 public:
  CVDBLobBase() = default;
  virtual ~CVDBLobBase() = default;

  CVDBLobBase(const CVDBLobBase&) = delete;
  CVDBLobBase& operator=(const CVDBLobBase&) = delete;

  // The SQL text of an empty LOB.
  virtual const char* EmptyExpr() const { return "EMPTY_BLOB()"; }
  // Starts over: position and length 0. Returns 1.
  virtual int Attach(CVDBCursorBase* cursor);
  virtual unsigned GetLength() { return 0; }
  // Position 0 and the length from GetLength, which it returns.
  virtual unsigned Open();
  virtual unsigned Read(void* buffer, unsigned size);
  // Position 0 and the given length, for writing.
  virtual void Prepare(unsigned length);
  virtual unsigned Write(const void* buffer, unsigned size);
  virtual void Flush() {}
  virtual unsigned GetSize() const { return m_nLength; }
  virtual int Close() { return 0; }
  virtual void Free() {}

  unsigned GetPosition() const { return m_nPosition; }

 protected:
  unsigned m_nPosition = 0;  // bytes transferred so far
  unsigned m_nLength = 0;
};

class CABLob : public CVDBLobBase {
 public:
  // Read transfers at most this many bytes per call.
  static constexpr unsigned kReadChunk = 256;

  CABLob() = default;
  ~CABLob() override;  // Free

  // Takes the statement and connection of a CABCursor. 1, or 0 for any other cursor.
  int Attach(CVDBCursorBase* cursor) override;
  // The LOB's length; 0 when it cannot be told (the failure is reported).
  unsigned GetLength() override;
  // Up to kReadChunk bytes from the position; the position advances. 0 without a statement,
  // for an empty LOB or on failure.
  unsigned Read(void* buffer, unsigned size) override;
  // size bytes at the position; the position advances. 0 on failure.
  unsigned Write(const void* buffer, unsigned size) override;
  // Releases the locator and detaches from the statement.
  void Free() override;

  SQLUBIGINT* LocatorAddress() { return &m_nLocator; }

 private:
  SQLUBIGINT m_nLocator = 0;
  SQLHDBC m_hDbc = SQL_NULL_HDBC;
  SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};

#endif  // VELMAR_MONITOR_ABLOB_H_
