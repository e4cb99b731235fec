// Fuzz target for what the manager sends in a session: the configuration list (request 10002,
// CMonMgr::RecvConfig), the alert definitions (10003, CAlertMgr::RecvAlertItem), the
// self-diagnosis items (10030, CSelfDiagMgr::Recvselfdiag) and the login reply (ReadLoginReply
// and ApplyLoginReply). The frames travel enciphered over a socket pair to a CSession after a
// real server handshake.
//
// Input: one byte of flags, then the data.
//   bits 0-1  0 configuration, 1 alert definitions, 2 self-diagnosis items, 3 login reply
//   bit 2     0: the data is a list of bodies separated by kSeparator; each becomes a frame of
//                code 1 and the list ends with a frame of code 5, as the manager sends it (the
//                lists twice, so that the second replaces the first);
//             1: the data is the plaintext byte stream itself, frames and all
// A list of well-formed frames is always read whole; what the store keeps stays within it and
// its texts are terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alertmgr.h"
#include "fuzz_link.h"
#include "link/fake_linkenv.h"
#include "mainapp.h"
#include "monmgr.h"
#include "selfdiagmgr.h"
#include "session.h"
#include "velstrncpy.h"

namespace {

using fuzzlink::Check;

constexpr std::string_view kSeparator("\xde\xad\xbe\xef", 4);
constexpr int32_t kListEnd = 5;

enum List { kConfig, kAlerts, kSelfDiag, kLoginReply };

std::vector<std::string_view> Split(std::string_view data) {
  std::vector<std::string_view> pieces;
  for (size_t at = data.find(kSeparator); at != std::string_view::npos;
       at = data.find(kSeparator)) {
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  pieces.push_back(data);
  return pieces;
}

// The frames of the bodies: code 1 each, then the end of the list, repeated times times.
std::string ListFrames(const std::vector<std::string_view>& bodies, int times) {
  std::string out;
  uint32_t seq = 0;
  for (int t = 0; t < times; ++t) {
    for (std::string_view body : bodies) out += fuzzlink::Frame(1, ++seq, body);
    out += fuzzlink::Frame(kListEnd, ++seq, {});
  }
  return out;
}

template <size_t N>
bool Terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

uint32_t WordAt(std::string_view body, size_t at) {
  uint32_t net = 0;
  if (body.size() >= at + 4) memcpy(&net, body.data() + at, 4);
  return NetToHost32(net);
}

void Config(CSession& session, bool framed, size_t bodies) {
  AgentInfo& info = GetApp()->GetAgentInfo();
  for (int i = 0; i < AgentInfo::kManagerCount; ++i) {
    info.SetManagerIp(i, "");
    info.SetManagerPort(i, 0);
  }
  info.SetManagerType(0);
  CMonMgr mgr;
  const int end = mgr.RecvConfig(&session);
  if (framed) Check(end == kListEnd && mgr.GetConfigCount() == static_cast<int>(bodies));
  for (int i = 0; i < AgentInfo::kManagerCount; ++i) Check(info.GetManagerIp(i).size() < 64);
}

void CheckAlerts(CAlertMgr& mgr, const std::vector<std::string_view>& bodies) {
  Check(mgr.GetAlertCount() <= bodies.size());
  std::vector<sAlert> copies;
  for (std::string_view body : bodies) {
    copies.clear();
    mgr.GetAlertItems(static_cast<int>(WordAt(body, 8)), copies);
    for (const sAlert& a : copies) {
      Check(Terminated(a.name) && Terminated(a.str1) && Terminated(a.str2) && Terminated(a.str3) &&
            Terminated(a.str4) && Terminated(a.str5) && Terminated(a.str6) && Terminated(a.str7) &&
            Terminated(a.str8));
      Check((a.altopt & kAlertOptOff) == 0);
    }
  }
}

void Alerts(CSession& session, bool framed, const std::vector<std::string_view>& bodies) {
  CAlertMgr mgr;
  mgr.RecvAlertItem(session);
  if (!framed) return;
  CheckAlerts(mgr, bodies);
  mgr.RecvAlertItem(session);  // the same list again: every definition stays over
  CheckAlerts(mgr, bodies);
  Check(session.IsOpen());
}

void CheckSelfDiag(CSelfDiagMgr& mgr, const std::vector<std::string_view>& bodies) {
  Check(mgr.GetItemCount() <= bodies.size());
  for (int32_t type : {kSelfDiagDatabase, kSelfDiagTablespace}) {
    sSelfDiag r{};
    r.mytype = type;
    if (mgr.GetSelfDiagItem(r) == 0) continue;
    Check(r.mytype == type && Terminated(r.myname) && Terminated(r.mymsg) && Terminated(r.myip) &&
          Terminated(r.szStr1) && Terminated(r.szStr2));
  }
}

void SelfDiag(CSession& session, bool framed, const std::vector<std::string_view>& bodies) {
  CSelfDiagMgr mgr;
  mgr.Recvselfdiag(session);
  if (!framed) return;
  CheckSelfDiag(mgr, bodies);
  mgr.Recvselfdiag(session);
  CheckSelfDiag(mgr, bodies);
  Check(session.IsOpen());
}

void LoginReply(CSession& session, FakeLinkEnv& env, bool framed) {
  constexpr int32_t kCycle = 30;
  constexpr int64_t kDbId = 7;
  env.agent.SetCycle(kCycle);
  env.agent.SetDbId(kDbId);
  int code = 0;
  if (session.RecvHeader(&code) != kFrameHeaderSize) {
    Check(!framed);
    return;
  }
  sLoginReply reply{};
  ReadLoginReply(reply, session);
  ApplyLoginReply(session, reply, kDbId);
  Check(env.agent.GetCycle() == (reply.cycle > 0 ? reply.cycle : kCycle));
  Check(env.agent.GetDbId() == reply.myid);
  Check(env.Persisted().size() == (reply.myid != kDbId ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);
  fuzzlink::LinkStream::Init();
  (void)CMainApp::GetInstance();  // the configuration list sets the application's settings
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > fuzzlink::kMaxStream / 2) return 0;
  const List list = static_cast<List>(data[0] & 3);
  const bool framed = (data[0] & 4) == 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> bodies;
  std::string plain;
  if (framed) {
    bodies = Split(rest);
    if (list == kLoginReply) {
      plain = fuzzlink::Frame(1, 1, bodies[0]);
    } else {
      plain = ListFrames(bodies, list == kConfig ? 1 : 2);
    }
    if (plain.size() > fuzzlink::kMaxStream) return 0;
  } else {
    plain = rest;
  }

  FakeLinkEnv env;
  fuzzlink::StreamPair pair(fuzzlink::LinkStream::Stream(plain, true));
  CSession session(env);
  Check(fuzzlink::LinkStream::Open(session, pair));
  switch (list) {
    case kConfig:
      Config(session, framed, bodies.size());
      break;
    case kAlerts:
      Alerts(session, framed, bodies);
      break;
    case kSelfDiag:
      SelfDiag(session, framed, bodies);
      break;
    case kLoginReply:
      LoginReply(session, env, framed);
      break;
  }
  return 0;
}
