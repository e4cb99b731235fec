// abmgr.h
//
// The connection side of the database access layer. CVDBBase is the database-neutral
// connection interface; CABMgr implements it over ODBC (the unixODBC driver manager).
//
// Each thread that talks to the database owns its own CABMgr for the time of its work; the
// layer takes no locks. Open connects with the connection string
//
//   DSN=<host>;UID=<user>;PWD=<password>;CONNTYPE=1;NLS_USE=<nls>;PORT_NO=<port>
//
// where the host (not the data source name) names the ODBC data source. A value holding ';',
// '{' or '}' is sent in braces with each '}' doubled, so that such passwords connect. Every
// failure is written to standard error and the database log (dberror.h) with the password
// shown as "****", goes to the error sink when the driver gives a native error number, and
// leaves the object closed.
//
// Callers pass the agent's settings DBTNS, DBUSER, the deciphered DBPASS, DBHOST, DBTNSPORT
// and DBNLS as plain texts (AgentInfo's getters), so the layer needs nothing of the agent.
//
// Results: Open 1 connected, 0 failed; Commit and Rollback the ODBC result (0 on success).
#ifndef VELMAR_MONITOR_ABMGR_H_
#define VELMAR_MONITOR_ABMGR_H_

#include <sql.h>

#include <string>

class CVDBBase {
 public:
  CVDBBase();
  virtual ~CVDBBase() = default;

  CVDBBase(const CVDBBase&) = delete;
  CVDBBase& operator=(const CVDBBase&) = delete;

  virtual int Open(const char* dsn, const char* user, const char* password, const char* host,
                   int port, const char* nls) = 0;
  virtual bool IsOpen() const = 0;
  virtual int Commit() = 0;
  virtual int Rollback() = 0;
  virtual void Close() = 0;

  // The autocommit flag for connections constructed later (1 at start).
  static void SetDefaultAutoCommit(int flag);
  int GetAutoCommit() const { return m_bAutoCommit; }

 protected:
  int m_bAutoCommit;
};

class CABMgr : public CVDBBase {
 public:
  static constexpr int kDefaultPort = 20300;
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr const char* kDefaultNls = "KO16KSC5601";
  // Seconds a connect may take (SQL_ATTR_LOGIN_TIMEOUT); short enough that a connect waiting on
  // a database that stopped answering ends within the agent's stop.
  static constexpr int kLoginTimeoutSeconds = 5;

  CABMgr();
  ~CABMgr() override;  // closes and wipes the stored password

  // Stores the settings (at most 63 characters each; an empty host gives "127.0.0.1", a port
  // of 0 or below keeps the stored one, 20300 at first; a null nls gives "KO16KSC5601") and
  // connects within kLoginTimeoutSeconds. An open connection is left as it is and gives 0; once
  // the layer is stopping (dbstop.h) nothing connects and the result is 0.
  int Open(const char* dsn, const char* user, const char* password, const char* host, int port,
           const char* nls) override;
  // Open with the stored settings and a null nls.
  int Reopen();
  bool IsOpen() const override { return m_hDbc != SQL_NULL_HDBC; }
  int Commit() override;
  int Rollback() override;
  // Disconnects and frees both handles; harmless when closed. The stored settings stay.
  void Close() override;

  SQLHDBC GetConnHandle() const { return m_hDbc; }

 private:
  int EndTran(SQLSMALLINT completion);
  void SetLoginTimeout();
  int FailOpen(SQLRETURN rc, const char* shown);

  char m_szDsn[64] = {};
  char m_szUser[64] = {};
  char m_szPassword[64] = {};
  char m_szHost[64] = {};
  int m_nPort = kDefaultPort;
  SQLHENV m_hEnv = SQL_NULL_HENV;
  SQLHDBC m_hDbc = SQL_NULL_HDBC;
};

// The connection string of Open; with mask set the password is written as "****".
std::string FormatConnString(const char* host, const char* user, const char* password,
                             const char* nls, int port, bool mask);

#endif  // VELMAR_MONITOR_ABMGR_H_
