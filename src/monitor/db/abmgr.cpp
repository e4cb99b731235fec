// abmgr.cpp
#include "abmgr.h"

#include <openssl/crypto.h>
#include <sqlext.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "dberror.h"
#include "dbstop.h"
#include "safeprintf.h"
#include "velstrncpy.h"

namespace {

std::atomic<int> g_bDefaultAutoCommit{1};

// Appends "key=value;" (no ';' after the last pair). A value holding ';', '{' or '}' goes in
// braces with each '}' doubled, as ODBC connection strings quote such values.
void AppendPair(std::string& out, const char* key, const char* value, bool last) {
  out.append(key).append("=");
  if (strpbrk(value, ";{}") == nullptr) {
    out.append(value);
  } else {
    out.append("{");
    for (const char* c = value; *c != '\0'; ++c) {
      out.push_back(*c);
      if (*c == '}') out.push_back('}');
    }
    out.append("}");
  }
  if (!last) out.append(";");
}

// Copies at most 63 characters of src (empty for null) into dst through a scratch buffer, so
// that src may be dst itself (Reopen).
void StoreText(char (&dst)[64], const char* src) {
  char scratch[64];
  velstrncpy(scratch, src != nullptr ? src : "", sizeof(scratch));
  memcpy(dst, scratch, sizeof(dst));
  OPENSSL_cleanse(scratch, sizeof(scratch));
}

// A connection string that is wiped when it goes out of scope (it holds the password).
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

CVDBBase::CVDBBase() : m_bAutoCommit(g_bDefaultAutoCommit.load()) {}

void CVDBBase::SetDefaultAutoCommit(int flag) { g_bDefaultAutoCommit.store(flag); }

std::string FormatConnString(const char* host, const char* user, const char* password,
                             const char* nls, int port, bool mask) {
  std::string out;
  // Room for every field at its longest, so that no copy of the password is left behind by a
  // reallocation.
  out.reserve(1024);
  char port_text[16];
  SafeSnprintf(port_text, sizeof(port_text), "%d", port);
  AppendPair(out, "DSN", host, false);
  AppendPair(out, "UID", user, false);
  AppendPair(out, "PWD", mask ? "****" : password, false);
  AppendPair(out, "CONNTYPE", "1", false);
  AppendPair(out, "NLS_USE", nls, false);
  AppendPair(out, "PORT_NO", port_text, true);
  return out;
}

CABMgr::CABMgr() = default;

CABMgr::~CABMgr() {
  Close();
  OPENSSL_cleanse(m_szPassword, sizeof(m_szPassword));
}

int CABMgr::Reopen() { return Open(m_szDsn, m_szUser, m_szPassword, m_szHost, m_nPort, nullptr); }

int CABMgr::Open(const char* dsn, const char* user, const char* password, const char* host,
                 int port, const char* nls) {
  if (IsOpen()) {
    AppendDbLog(kDbLogFile, "CABMgr already open\n");
    return 0;
  }
  // The agent is stopping: no connect starts a wait that the stop would have to end.
  if (DbStopping()) return 0;
  StoreText(m_szDsn, dsn);
  StoreText(m_szUser, user);
  StoreText(m_szPassword, password);
  StoreText(m_szHost, host != nullptr && host[0] != '\0' ? host : kDefaultHost);
  if (port > 0) m_nPort = port;
  char nls_name[64];
  velstrncpy(nls_name, nls != nullptr ? nls : kDefaultNls, sizeof(nls_name));

  SQLRETURN rc = SQLAllocEnv(&m_hEnv);
  if (rc != SQL_SUCCESS) {
    velfprintf(stderr, "SQLAllocEnv Failed to connect to database err[%d] [%s] \n", rc, "");
    return FailOpen(rc, "");
  }
  rc = SQLAllocConnect(m_hEnv, &m_hDbc);
  if (rc != SQL_SUCCESS) {
    velfprintf(stderr, "SQLAllocConnect Failed to connect to database err[%d] [%s] \n", rc, "");
    return FailOpen(rc, "");
  }
  SetLoginTimeout();
  SecretText conn{FormatConnString(m_szHost, m_szUser, m_szPassword, nls_name, m_nPort, false)};
  rc = SQLDriverConnect(m_hDbc, nullptr, reinterpret_cast<SQLCHAR*>(conn.text.data()), SQL_NTS,
                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (rc == SQL_SUCCESS) return 1;
  // Any other result, SQL_SUCCESS_WITH_INFO included, is a failure.
  const std::string shown =
      FormatConnString(m_szHost, m_szUser, m_szPassword, nls_name, m_nPort, true);
  return FailOpen(rc, shown.c_str());
}

// A connect to a database that accepts and never answers ends at the login time-out instead of
// waiting for ever (the driver maps it to its own connect time-out).
void CABMgr::SetLoginTimeout() {
  SQLSetConnectAttr(m_hDbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kLoginTimeoutSeconds)), 0);
}

int CABMgr::FailOpen(SQLRETURN rc, const char* shown) {
  char line[2048];
  SafeSnprintf(line, sizeof(line), "Failed to connect to database err[%d] [%s] \n",
               static_cast<int>(rc), shown);
  DbReport(line);
  ReportOdbcError(m_hDbc, SQL_NULL_HSTMT, rc, "SQLDriverConnect", 1, 0);
  Close();
  return 0;
}

int CABMgr::EndTran(SQLSMALLINT completion) {
  return SQLEndTran(SQL_HANDLE_DBC, m_hDbc, completion);
}

int CABMgr::Commit() { return EndTran(SQL_COMMIT); }

int CABMgr::Rollback() { return EndTran(SQL_ROLLBACK); }

void CABMgr::Close() {
  if (m_hDbc != SQL_NULL_HDBC) {
    SQLDisconnect(m_hDbc);
    SQLFreeConnect(m_hDbc);
    m_hDbc = SQL_NULL_HDBC;
  }
  if (m_hEnv != SQL_NULL_HENV) {
    SQLFreeEnv(m_hEnv);
    m_hEnv = SQL_NULL_HENV;
  }
}
