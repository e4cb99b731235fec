// ablob.cpp
#include "ablob.h"

#include <algorithm>

#include "abcursor.h"
#include "dberror.h"
#include "lobcalls.h"

// The cursor is ignored, so every call succeeds with 1 and only resets the byte counts.
int CVDBLobBase::Attach(CVDBCursorBase*) {
  m_nPosition = 0;
  m_nLength = 0;
  return 1;
}

unsigned CVDBLobBase::Open() {
  m_nPosition = 0;
  m_nLength = GetLength();
  return m_nLength;
}

unsigned CVDBLobBase::Read(void*, unsigned) { return 0; }

void CVDBLobBase::Prepare(unsigned length) {
  m_nPosition = 0;
  m_nLength = length;
}

// Reports the whole size as written without storing anything or moving the position.
unsigned CVDBLobBase::Write(const void*, unsigned size) { return size; }

CABLob::~CABLob() { Free(); }

int CABLob::Attach(CVDBCursorBase* cursor) {
  // Only a CABCursor carries the handles the LOB calls need; any other cursor gives 0 and leaves
  // the earlier handles in place.
  auto* ab_cursor = dynamic_cast<CABCursor*>(cursor);
  if (ab_cursor == nullptr) return 0;
  m_hStmt = ab_cursor->GetStmtHandle();
  m_hDbc = ab_cursor->GetConnHandle();
  m_nPosition = 0;
  m_nLength = 0;
  return 1;
}

unsigned CABLob::GetLength() {
  SQLUINTEGER length = 0;
  const SQLRETURN rc = vendorlob::SQLGetLobLength(m_hStmt, m_nLocator, kLobLocatorCType, &length);
  // Any result but SQL_SUCCESS gives 0, which looks like an empty LOB, so after Open the Read
  // calls return nothing.
  if (rc != SQL_SUCCESS) {
    ReportOdbcError(m_hDbc, m_hStmt, rc, "SQLGetLobLength", 0, 0);
    return 0;
  }
  return length;
}

unsigned CABLob::Read(void* buffer, unsigned size) {
  if (m_hStmt == SQL_NULL_HSTMT || m_nLength == 0 || m_nPosition >= m_nLength) return 0;
  // One call moves at most kReadChunk bytes and never past the end: length 1000, position 900,
  // size 4096 gives min(4096, 256, 100) = 100.
  const unsigned wanted = std::min({size, kReadChunk, m_nLength - m_nPosition});
  SQLLEN read = 0;
  const SQLRETURN rc =
      vendorlob::SQLGetLob(m_hStmt, kLobLocatorCType, m_nLocator, m_nPosition, wanted, SQL_C_BINARY,
                           buffer, static_cast<SQLLEN>(size), &read);
  if (rc != SQL_SUCCESS || read < 0) {
    ReportOdbcError(m_hDbc, m_hStmt, rc, "SQLGetLob", 0, 0);
    return 0;
  }
  // The position advances by the count the driver reports, which may be below wanted.
  m_nPosition += static_cast<unsigned>(read);
  return static_cast<unsigned>(read);
}

unsigned CABLob::Write(const void* buffer, unsigned size) {
  if (m_hStmt == SQL_NULL_HSTMT) return 0;
  const SQLRETURN rc =
      vendorlob::SQLPutLob(m_hStmt, kLobLocatorCType, m_nLocator, m_nPosition, 0, SQL_C_BINARY,
                           const_cast<void*>(buffer), static_cast<SQLLEN>(size));
  if (rc != SQL_SUCCESS) {
    ReportOdbcError(m_hDbc, m_hStmt, rc, "SQLPutLob", 0, 0);
    return 0;
  }
  m_nPosition += size;
  return size;
}

void CABLob::Free() {
  // An unattached or already freed handle does nothing, so Free followed by destruction is
  // harmless.
  if (m_hStmt == SQL_NULL_HSTMT) return;
  const SQLRETURN rc = vendorlob::SQLFreeLob(m_hStmt, m_nLocator);
  if (rc != SQL_SUCCESS) ReportOdbcError(m_hDbc, m_hStmt, rc, "SQLFreeLob", 0, 0);
  m_hStmt = SQL_NULL_HSTMT;
  m_hDbc = SQL_NULL_HDBC;
  m_nLocator = 0;
}
