// msgcode.h
//
// Message and reply codes of the manager protocol (header word 2), and the result texts that
// login failures are logged with. A message code names what the manager asks for; a reply code
// is the agent's answer: 1 a record or acceptance, 2 refusal, 5 the end of a list (a 5 from the
// manager ends the session), 16 an unsupported request, 30 a peer that is not a configured
// manager.
#ifndef VELMAR_SRC_MSGCODE_H_
#define VELMAR_SRC_MSGCODE_H_

#include <cstdint>

// Requests on an established session, and the login message.
inline constexpr int32_t DBMSMSG_LOGIN = 10001;    // registration (agent) or credentials (manager)
inline constexpr int32_t DBMSMSG_CONF = 10002;     // configuration
inline constexpr int32_t DBMSMSG_ALERT = 10003;    // alert definitions
inline constexpr int32_t DBMSMSG_EVENT = 10004;    // events: sub-code 1 alert, 10 self-diagnosis
inline constexpr int32_t DBMSMSG_MONITOR = 10005;  // monitor data
inline constexpr int32_t DBMSMSG_MON_QUERY = 10007;    // user-query monitor data
inline constexpr int32_t DBMSMSG_UPGRADE = 10008;      // new program file
inline constexpr int32_t DBMSMSG_SELFDIAG = 10030;     // self-diagnosis items
inline constexpr int32_t DBMSMSG_LOGDATA = 10032;      // log-data lines, sub-code 20
inline constexpr int32_t DBMSMSG_ABNORMAL = 10033;     // self-abnormal events, sub-code 30001
inline constexpr int32_t DBMSMSG_ALT_SYSSTAT = 17001;  // sub-code of 10005: system statistics

// Codes without a protocol name.
inline constexpr int32_t kMsgOldLogin = 10000;  // answered 16 during authentication
inline constexpr int32_t kMsgLogFile = 10009;   // log-file message of a session
inline constexpr int32_t kMsgLogUploadSettings = 51010;
inline constexpr int32_t kMsgLogUploadList = 51020;
inline constexpr int32_t kMsgLogUploadFiles = 51030;
inline constexpr int32_t kMsgLogUploadEnd = 51040;

// Reply codes.
inline constexpr int32_t kReplyOk = 1;
inline constexpr int32_t kReplyError = 2;
inline constexpr int32_t kReplyEnd = 5;
inline constexpr int32_t kReplyUnsupported = 16;
inline constexpr int32_t kReplyRefusedAddress = 30;

// The result text of a code ("OK", "ERROR", ...); nullptr for a code without one.
const char* ResultText(int32_t code);

#endif  // VELMAR_SRC_MSGCODE_H_
