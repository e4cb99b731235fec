// dbstop.h
//
// The database layer's part in a stop of the agent. Every statement handle a cursor holds is
// listed here from its allocation to its release, so that another thread can cancel what runs
// on it: SQLCancel is the ODBC call meant to be made from a thread other than the one waiting in
// the driver. The list's lock is held while a cancel runs and while a cursor takes its handle
// out of the list before freeing it, so a cancel never reaches a freed handle.
//
// Once DbStopBegin has run, CABMgr::Open refuses to connect and CABCursor::Exec refuses to run,
// so no thread starts a database wait that the stop would then have to end. A statement whose
// execution began just before that is caught by the next cancel round: the stop cancels every
// listed statement every kCancelRoundMillis until DbStopEnd.
//
// A cancel can itself wait on a database that stopped answering (the driver sends its cancel
// request over a connection of its own and waits for the server's answer). The rounds therefore
// run on a thread of their own, which the stop never waits for.
#ifndef VELMAR_MONITOR_DBSTOP_H_
#define VELMAR_MONITOR_DBSTOP_H_

#include <sql.h>

// Lists a freshly allocated statement handle.
void DbStopRegister(SQLHSTMT stmt);
// Takes a statement handle out of the list; the caller frees it afterwards. Waits while a cancel
// of that handle runs.
void DbStopUnregister(SQLHSTMT stmt);
// True from DbStopBegin on.
bool DbStopping();
// SQLCancel on every listed statement; the number of handles it reached.
int DbCancelAll();
// Marks the layer stopping and starts the cancel rounds (once; later calls do nothing).
void DbStopBegin();
// Ends the cancel rounds after their current one. The layer stays stopping.
void DbStopEnd();
// The number of statements now listed.
int DbStatementCount();
// Back to running after DbStopEnd (tests that stop the layer and go on).
void DbStopReset();

constexpr int kCancelRoundMillis = 200;

#endif  // VELMAR_MONITOR_DBSTOP_H_
