// selfdiag.cpp
//
// The self-diagnosis record on the wire and in the log, and the route of request 10030.
#include "selfdiag.h"

#include <atomic>

#include "inetsock.h"
#include "linklog.h"

// The field order must match GetSelfDiag exactly, because the reader takes fields by position and
// the record has no tags. listid and fValue are not written.
void PutSelfDiag(InetSocket& sock, const sSelfDiag& r) {
  sock.PutString(r.myname, sizeof r.myname);
  sock.PutInt(r.myact);
  sock.PutInt(r.mytype);
  sock.PutInt(r.mytypeid);
  sock.PutInt(r.myopt);
  sock.PutInt(r.severe);
  sock.PutDouble(r.thresh);
  sock.PutInt(r.alertitem);
  sock.PutInt(r.status);
  sock.PutString(r.mymsg, sizeof r.mymsg);
  sock.PutString(r.myip, sizeof r.myip);
  sock.PutInt(r.lastdt);
  sock.PutInt(r.nUp);
  sock.PutInt(r.nin);
  sock.PutString(r.szStr1, sizeof r.szStr1);
  sock.PutString(r.szStr2, sizeof r.szStr2);
  sock.PutFloat(r.fCurVal);
}

void GetSelfDiag(InetSocket& sock, sSelfDiag& r) {
  // Resetting first leaves listid and fValue at zero, since the wire does not carry them.
  r = sSelfDiag{};
  sock.GetString(r.myname, sizeof r.myname);
  sock.GetInt(r.myact);
  sock.GetInt(r.mytype);
  sock.GetInt(r.mytypeid);
  sock.GetInt(r.myopt);
  sock.GetInt(r.severe);
  sock.GetDouble(r.thresh);
  sock.GetInt(r.alertitem);
  sock.GetInt(r.status);
  sock.GetString(r.mymsg, sizeof r.mymsg);
  sock.GetString(r.myip, sizeof r.myip);
  sock.GetInt(r.lastdt);
  sock.GetInt(r.nUp);
  sock.GetInt(r.nin);
  sock.GetString(r.szStr1, sizeof r.szStr1);
  sock.GetString(r.szStr2, sizeof r.szStr2);
  sock.GetFloat(r.fCurVal);
}

void LogSelfDiagItem(int stage, const sSelfDiag& r) {
  static constexpr const char* kTags[] = {"RECV", "CHK", "SEND", "CHKEND"};
  // Stages start at 1, so this range check guards the kTags index stage - 1. For example, stage 3
  // picks "SEND" and stage 0 or 5 logs nothing.
  if (stage < kSelfDiagRecv || stage > kSelfDiagCheckEnd) return;
  const char* tag = kTags[stage - 1];
  LINK_LOG(kSelfDiagLog, VLOG_TRACE, tag,
           "name[%s] myact[%d] mytype[%d] mytypeid[%d] severe[%d] thresh[%.2f] fValue[%.2f]\n",
           r.myname, r.myact, r.mytype, r.mytypeid, r.severe, r.thresh,
           static_cast<double>(r.fValue));
  LINK_LOG(kSelfDiagLog, VLOG_TRACE, tag,
           "alertitem[%d] status[%d] mymsg[%s] myip[%s] lastdt[%u] nUp[%d] nin[%d]\n", r.alertitem,
           r.status, r.mymsg, r.myip, r.lastdt, r.nUp, r.nin);
}

namespace {

// Atomic so dispatcher threads can read it while start-up or shutdown code sets or clears it. A
// raw pointer, so it does not keep the store alive.
std::atomic<SelfDiagReceiver*> g_selfDiagReceiver{nullptr};

}  // namespace

// Stores the pointer as it is; passing nullptr sends later 10030 lists to the dispatcher's drop
// path.
void SetSelfDiagReceiver(SelfDiagReceiver* receiver) { g_selfDiagReceiver = receiver; }

SelfDiagReceiver* GetSelfDiagReceiver() { return g_selfDiagReceiver.load(); }
