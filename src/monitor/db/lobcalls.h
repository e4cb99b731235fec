// lobcalls.h
//
// The LOB calls of the database vendor's ODBC client, which the standard driver manager does
// not offer. These stand-ins let the LOB handle (ablob.h) build against unixODBC: each one
// returns SQL_ERROR, writes nothing through its pointers and posts no diagnostic record.
// Nothing on the agent's road calls them.
#ifndef VELMAR_MONITOR_LOBCALLS_H_
#define VELMAR_MONITOR_LOBCALLS_H_

#include <sql.h>
#include <sqlext.h>

// The C type of a LOB locator in a column bind.
inline constexpr SQLSMALLINT kLobLocatorCType = 31;

namespace vendorlob {

// The length in bytes of the LOB behind locator.
SQLRETURN SQLGetLobLength(SQLHSTMT stmt, SQLUBIGINT locator, SQLSMALLINT locator_type,
                          SQLUINTEGER* length);
// Reads up to size bytes from offset into buffer as target_type; *read gets the byte count.
SQLRETURN SQLGetLob(SQLHSTMT stmt, SQLSMALLINT locator_type, SQLUBIGINT locator, SQLUINTEGER offset,
                    SQLUINTEGER size, SQLSMALLINT target_type, SQLPOINTER buffer,
                    SQLLEN buffer_size, SQLLEN* read);
// Writes size bytes of data (as source_type) at offset, replacing replaced bytes.
SQLRETURN SQLPutLob(SQLHSTMT stmt, SQLSMALLINT locator_type, SQLUBIGINT locator, SQLUINTEGER offset,
                    SQLUINTEGER replaced, SQLSMALLINT source_type, SQLPOINTER data, SQLLEN size);
// Releases the locator.
SQLRETURN SQLFreeLob(SQLHSTMT stmt, SQLUBIGINT locator);

}  // namespace vendorlob

#endif  // VELMAR_MONITOR_LOBCALLS_H_
