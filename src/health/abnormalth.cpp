// abnormalth.cpp
#include "abnormalth.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "agentinfo.h"
#include "healthhost.h"
#include "inetsock.h"
#include "linklog.h"
#include "msgcode.h"
#include "svcfiles.h"

// A levelled line to the thread's own log file.
#define ABN_LOG(level, tag, ...) LINK_LOG(m_strLogFile.c_str(), level, tag, __VA_ARGS__)

// The single instance, published atomically so GetAbnormalTh can be called from any thread.
std::atomic<CAbnormalTh*> CAbnormalTh::s_pInstance{nullptr};

namespace {

constexpr char kMemoryLog[] = "memory_check.log";
constexpr char kProbeFile[] = "abnormal_mon.log";
constexpr int kProbeLine = 292;
// Reason code of the watchdog's record of a crashed worker.
constexpr int kWatchdogCrash = 100;
constexpr size_t kItemNameSize = 64;
// Upper bound on the comma-joined item names of a restart event. ReadCollectItems keeps the joined
// text below it.
constexpr size_t kJoinedItemsLimit = 256;
// With 4, after a check at second 100 the next one runs at second 105 or later.
constexpr int64_t kCheckGap = 4;  // the hang check runs when more seconds than this passed

// The host's running flag; without a host only the thread's own flag counts.
bool HostRunning() {
  CHealthHost* host = HealthHost();
  return host == nullptr || host->IsRunning();
}

// Trailing CR and LF are stripped so each collect-file line logs as a single line.
std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Builds one reply-1 record of the event list, with fields in the order the manager reads them.
// The time is shifted by the clock gap; for example, time 1000 with gap -5 goes out as 995 through
// unsigned wraparound.
void PutEvent(InetSocket& sock, const sAbnormal& ev, int32_t gap) {
  sock.SendHeader(kReplyOk, 0);
  sock.PutInt64(ev.dbid);
  sock.PutInt(static_cast<uint32_t>(ev.time + static_cast<uint32_t>(gap)));
  sock.PutInt64(ev.type);
  sock.PutString(ev.ip, sizeof ev.ip);
  sock.PutString(ev.host, sizeof ev.host);
  sock.PutString(ev.message, sizeof ev.message);
  sock.PutString(ev.detail, sizeof ev.detail);
  sock.PutString(ev.item, sizeof ev.item);
  sock.PutInt(ev.delay);
  sock.PutInt(ev.cycle);
}

}  // namespace

CAbnormalTh* GetAbnormalTh() { return CAbnormalTh::s_pInstance.load(); }

// Returns the existing instance if there is one. If two threads create at once, compare_exchange
// lets only one publish its object; the other deletes its own copy and returns the published one.
CAbnormalTh* CAbnormalTh::CreateInstance() {
  CAbnormalTh* existing = s_pInstance.load();
  if (existing != nullptr) return existing;
  auto* created = new CAbnormalTh();
  if (!s_pInstance.compare_exchange_strong(existing, created)) {
    delete created;
    return existing;
  }
  return created;
}

// The pointer is cleared before the delete, so GetAbnormalTh returns nullptr from then on.
void CAbnormalTh::DeleteInstance() { delete s_pInstance.exchange(nullptr); }

CAbnormalTh::CAbnormalTh() = default;

CAbnormalTh::~CAbnormalTh() = default;

// Names the log and collect-item files after the instance number; for example, 2 gives
// abnormalth_2.log and collectitem_2.ab. The collect file's path is set under m_mutCollect because
// collection calls use that file under the same lock.
void CAbnormalTh::SetInstNo(int32_t n) {
  m_nInstNo = n;
  char name[64];
  snprintf(name, sizeof name, "abnormalth_%d.log", n);
  m_strLogFile = name;
  snprintf(name, sizeof name, "collectitem_%d.ab", n);
  CMutextGuard lock(m_mutCollect);
  m_collectFile.SetPath(name);
}

// Every time this class uses comes from this clock, in seconds and milliseconds, and so does the
// loop's pause.
void CAbnormalTh::SetClock(SelfClock clock) { m_clock = std::move(clock); }

// ---- Item names ----

void CAbnormalTh::GetItemName(int32_t id, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Console worker ids are named by their offset from kConsoleFirst, so kConsoleFirst + 2 gives
  // "CONSOL WORKTH 2". Other ids take the host's monitor name, or "Unknown ID:n" when there is
  // none.
  if (id >= kConsoleFirst && id <= kConsoleLast) {
    snprintf(buffer, size, "CONSOL WORKTH %d", id - kConsoleFirst);
    return;
  }
  CHealthHost* host = HealthHost();
  const std::string name = host != nullptr ? host->GetMonitorName(id) : std::string();
  if (name.empty()) {
    snprintf(buffer, size, "Unknown ID:%d", id);
  } else {
    snprintf(buffer, size, "%s", name.c_str());
  }
}

// ---- Collection timing ----

void CAbnormalTh::CollectBegin(int32_t id) {
  char name[kItemNameSize];
  GetItemName(id, name, sizeof name);
  ABN_LOG(VLOG_INFO, "[BEGIN]", "ItemID[%d] Name[%s]\n", id, name);

  CMutextGuard lock(m_mutCollect);
  // operator[] creates the entry on the first begin of an id. Later begins reuse its probe and
  // relabel it with the current name.
  CollectEntry& entry = m_mapCollectList[id];
  if (entry.probe == nullptr) {
    entry.probe = std::make_unique<CFuncTime>(name, kProbeFile, kProbeLine);
  } else {
    entry.probe->SetInfo(name, kProbeFile, kProbeLine);
  }
  entry.probe->Begin();
  // The start time is kept for CollectEnd, which measures elapsed milliseconds against it.
  entry.beginMs = m_clock.milliseconds();
  // Begin and End bracket each collection in the collect file. After a restart, ReadCollectItems
  // names what TakeItems still returns from that file. The lines returned here are only logged.
  for (const std::string& line : m_collectFile.Begin(id, m_clock.seconds())) {
    ABN_LOG(VLOG_TRACE, "[ W ]", "CollectItemGet W [%s]\n", WithoutLineEnd(line).c_str());
  }
}

void CAbnormalTh::CollectEnd(int32_t id, int32_t cycle) {
  char name[kItemNameSize];
  GetItemName(id, name, sizeof name);
  ABN_LOG(VLOG_INFO, "[END]", "ItemID[%d] Name[%s] Cycle[%d]\n", id, name, cycle);

  // cycle is in seconds, so a cycle of 5 is compared as 5000 ms.
  const int64_t cycleMs = static_cast<int64_t>(cycle) * 1000;
  bool late = false;
  int32_t lateId = 0;
  int64_t lateMs = 0;
  {
    CMutextGuard lock(m_mutCollect);
    // Closes the collect-file bracket even for an id that has no map entry.
    m_collectFile.End(id);
    int64_t total = 0;
    auto it = m_mapCollectList.find(id);
    // An id ended without a matching begin finds no entry and counts as 0 ms, so it cannot trigger
    // the delay check.
    if (it != m_mapCollectList.end()) {
      it->second.probe->End();
      it->second.elapsedMs = m_clock.milliseconds() - it->second.beginMs;
      total = it->second.elapsedMs;
    }
    // Only the whole-collection id is compared with the cycle. For example, a total of 7200 ms
    // against a 5000 ms cycle sends the search to the slowest single item.
    if (id == kCollectAll && cycleMs < total) {
      ABN_LOG(VLOG_INFO, "[MON ITEM]", "CHECK => tc:[%ld], cycle:[%ld] \n",
              static_cast<long>(total), static_cast<long>(cycleMs));
      // Runs under m_mutCollect because it walks m_mapCollectList.
      late = FindLateItem(&lateId, &lateMs);
    }
  }
  // The delay event is raised after m_mutCollect is released; AddSelfAbnormal takes only
  // m_mutSelfAbnormal.
  if (!late) return;
  char lateName[kItemNameSize];
  GetItemName(lateId, lateName, sizeof lateName);
  // The delay is the slowest item's time beyond the cycle. For example, 7200 ms against 5000 ms
  // gives 2200 ms, which AddSelfAbnormal reports as 2 seconds.
  const int64_t over = lateMs - cycleMs;
  ABN_LOG(VLOG_INFO, "[CHECK]", "CollectCheck ItemId[%d][%s] Cycle[%ld] over. TC[%ld]\n",
          kCollectAll, lateName, static_cast<long>(cycleMs), static_cast<long>(over));
  AddSelfAbnormal(kAbnormalCollectDelay, lateName, nullptr, nullptr, over, cycle);
}

// Keeps the largest elapsed time among ids from the host's collect base through kCollectIdLast.
// Only a strictly larger time replaces the best, and the map is ordered by id, so among equal
// times the lowest id wins.
bool CAbnormalTh::FindLateItem(int32_t* id, int64_t* elapsedMs) {
  CHealthHost* host = HealthHost();
  const int32_t base = host != nullptr ? host->CollectIdBase() : 0;
  int32_t bestId = 0;
  int64_t bestMs = 0;
  for (const auto& [itemId, entry] : m_mapCollectList) {
    if (itemId < base || itemId > kCollectIdLast || entry.elapsedMs <= bestMs) continue;
    bestId = itemId;
    bestMs = entry.elapsedMs;
    ABN_LOG(VLOG_INFO, "[MON ITEM]", "CHECK => ID:[%lld], ELP:[%ld] \n",
            static_cast<long long>(bestId), static_cast<long>(bestMs));
  }
  *id = bestId;
  *elapsedMs = bestMs;
  return bestId >= base;
}

size_t CAbnormalTh::CollectCount() const {
  CMutextGuard lock(m_mutCollect);
  return m_mapCollectList.size();
}

// ---- Events ----

void CAbnormalTh::AddDbAbnormal(int type, int, const char* text, const char* detail) {
  // Query errors carry no item name. Connection errors put the agent's DBTNS (empty without a
  // host) into the item placeholder of template 12106. Other types are only logged.
  if (type == kAbnormalQueryError) {
    AddSelfAbnormal(kAbnormalQueryError, "", text, detail, 0, 0);
  } else if (type == kAbnormalConnectError) {
    CHealthHost* host = HealthHost();
    const char* tns = host != nullptr ? host->GetAgentInfo().GetDbTns() : "";
    AddSelfAbnormal(kAbnormalConnectError, tns, text, detail, 0, 0);
  } else {
    ABN_LOG(VLOG_INFO, "[D]", "AbnormalType unknown (%d)\n", type);
  }
}

void CAbnormalTh::AddSelfAbnormal(int64_t type, const char* item, const char* text,
                                  const char* detail, int64_t elapsedMs, int32_t cycle) {
  auto ev = std::make_unique<sAbnormal>();  // all zero
  CHealthHost* host = HealthHost();
  int32_t lang = 0;
  if (host != nullptr) {
    AgentInfo& info = host->GetAgentInfo();
    ev->dbid = info.GetDbId();
    // The local address is used when it is set; otherwise the configured address is used.
    const std::string ip = info.GetLocalIp()[0] != '\0' ? info.GetLocalIp() : info.GetIp();
    CopyEucKr(ev->ip, sizeof ev->ip, ip.c_str());
    CopyEucKr(ev->host, sizeof ev->host, info.GetHostName().c_str());
    // Without a host, lang stays 0, so the Korean template is used.
    lang = host->Lang();
  }
  ev->type = type;
  ev->time = static_cast<uint32_t>(m_clock.seconds());
  int32_t delay = 0;
  if (type == kAbnormalCollectDelay) {
    // Whole seconds, truncated, so 2999 ms gives 2.
    delay = static_cast<int32_t>(elapsedMs / 1000);
    ev->delay = delay;
    ev->cycle = cycle;
  }
  // The message comes back already cut to sizeof ev->message - 1 bytes on a character boundary, so
  // the copy keeps it whole.
  const std::string message =
      FormatAbnormalMessage(type, lang, item, text, delay, cycle, sizeof ev->message);
  CopyEucKr(ev->message, sizeof ev->message, message.c_str());
  // An empty item or detail leaves its field zero.
  if (item != nullptr && *item != '\0') CopyEucKr(ev->item, sizeof ev->item, item);
  if (detail != nullptr && *detail != '\0') CopyEucKr(ev->detail, sizeof ev->detail, detail);
  {
    CMutextGuard lock(m_mutSelfAbnormal);
    // Keyed by type, so a newer event of a type replaces one not yet sent. At most one event per
    // type waits.
    m_mapSelfAbnormal[type] = *ev;
  }
  ABN_LOG(VLOG_INFO, "[D]", "ID:[%lld],DT:[%u],ITEM:[%lld],IP:[%s],HOST:[%s],MSG:[%s] \n",
          static_cast<long long>(ev->dbid), ev->time, static_cast<long long>(ev->type), ev->ip,
          ev->host, ev->message);
}

size_t CAbnormalTh::PendingCount() const {
  CMutextGuard lock(m_mutSelfAbnormal);
  return m_mapSelfAbnormal.size();
}

bool CAbnormalTh::GetPending(int64_t type, sAbnormal* out) const {
  CMutextGuard lock(m_mutSelfAbnormal);
  auto it = m_mapSelfAbnormal.find(type);
  if (it == m_mapSelfAbnormal.end()) return false;
  *out = it->second;
  return true;
}

// ---- Request 10033 ----

int CAbnormalTh::OnRequest(InetSocket* sock) {
  if (sock == nullptr) return 1;
  // Only the list sub-code is served; any other sub-code gets reply 16 straight away.
  if (sock->GetSubMsg() == DBMSMSG_ABNORMAL_LIST) {
    ABN_LOG(VLOG_INFO, "[SOCK]", "SelfAbnormalSock Send Call.\n");
    SelfAbnormalSockSend(sock);
  } else {
    ABN_LOG(VLOG_INFO, "[SOCK]", "SelfAbnormalSock Unsupport.\n");
    sock->SendHeader(kReplyUnsupported, 0);
    sock->SendFlush();
  }
  // Returns 1 whatever happened to the send.
  return 1;
}

int CAbnormalTh::SelfAbnormalSockSend(InetSocket* sock) {
  ABN_LOG(VLOG_INFO, "[SEND]", "SelfAbnormalSockSend Start..\n");
  // The whole pending map is swapped out, so the lock is not held during network writes. Events
  // added meanwhile go into the fresh map.
  std::map<int64_t, sAbnormal> taken;
  {
    CMutextGuard lock(m_mutSelfAbnormal);
    taken.swap(m_mapSelfAbnormal);
  }
  CHealthHost* host = HealthHost();
  const int32_t gap = host != nullptr ? host->Gap() : 0;
  int sent = 0;
  for (auto it = taken.begin(); it != taken.end(); ++it) {
    PutEvent(*sock, it->second, gap);
    // Each event is flushed on its own. On the first failed flush, the current event and all
    // events after it go back through Restore, while those flushed earlier count as delivered.
    if (sock->SendFlush() <= 0) {
      Restore(std::map<int64_t, sAbnormal>(it, taken.end()));
      ABN_LOG(VLOG_INFO, "[SEND]", "SelfAbnormalSockSend Fail Count [%d]\n", sent);
      return -1;
    }
    ABN_LOG(VLOG_INFO, "[SEND]", "ITEM:%lld IP:%s Msg:%s\n",
            static_cast<long long>(it->second.type), it->second.ip, it->second.message);
    ++sent;
  }
  // Reply 5 ends the list. If the end flush fails the result is -1, but the events already sent
  // are not restored.
  sock->SendHeader(kReplyEnd, 0);
  const bool ended = sock->SendFlush() > 0;
  ABN_LOG(VLOG_INFO, "[SEND]", "SelfAbnormalSockSend End Count [%d]\n", sent);
  return ended ? sent : -1;
}

void CAbnormalTh::Restore(const std::map<int64_t, sAbnormal>& unsent) {
  CMutextGuard lock(m_mutSelfAbnormal);
  // emplace does not overwrite, so an event of the same type added during the send is kept over
  // the unsent one.
  for (const auto& [type, ev] : unsent) m_mapSelfAbnormal.emplace(type, ev);
}

// ---- Restart reason ----

void CAbnormalTh::CheckRestartReason() {
  CHealthHost* host = HealthHost();
  if (host == nullptr) return;
  int code = 0;
  char text[kAbnTextSize + 1] = "";
  long when = 0;
  // Nothing is reported when the host gives no abnormal record.
  if (!host->ReadAbnormalFile(&code, text, &when)) return;
  // The watchdog's record of a crashed worker is reported as a collection error.
  if (code == kWatchdogCrash) code = kAbnormalCollectError;
  // The items still left in the collect file fill the item placeholder of the restart event.
  const std::string items = ReadCollectItems();
  ABN_LOG(VLOG_INFO, "[D]", "Abnormal status occur. Type[%d] Item[%s] Msg[%s] Time[%u]\n", code,
          items.c_str(), text, static_cast<unsigned>(when));
  // Only these three types are raised from the restart record; any other code is only logged.
  switch (code) {
    case kAbnormalCollectError:
    case kAbnormalOveruse:
    case kAbnormalThreadStopped:
      AddSelfAbnormal(code, items.c_str(), text, nullptr, 0, 0);
      break;
    default:
      ABN_LOG(VLOG_INFO, "[D]", "AbnormalType unknown (%d)\n", code);
      break;
  }
}

std::string CAbnormalTh::ReadCollectItems() {
  CHealthHost* host = HealthHost();
  const int32_t base = host != nullptr ? host->CollectIdBase() : 0;
  std::string joined;
  // The lock is held across TakeItems and every name lookup.
  CMutextGuard lock(m_mutCollect);
  for (const auto& [id, started] : m_collectFile.TakeItems()) {
    ABN_LOG(VLOG_TRACE, "[READ]", "CollectItemGet Read [%d][%u]\n", id, started);
    // Ids below the collect base and the whole-collection id are not named.
    if (id < base || id == kCollectAll) continue;
    char name[kItemNameSize];
    GetItemName(id, name, sizeof name);
    std::string next = joined.empty() ? std::string(name) : joined + "," + name;
    // Stops at the first name that would bring the text to 256 bytes or more. For example, 250
    // joined bytes plus ",ABCDEF" (7 bytes) make 257, so that name and all names after it are
    // dropped.
    if (next.size() >= kJoinedItemsLimit) break;
    joined = std::move(next);
  }
  if (!joined.empty()) ABN_LOG(VLOG_INFO, "[READ]", "ITEM BUFF [%s]\n", joined.c_str());
  return joined;
}

// ---- Thread ----

void CAbnormalTh::Run() {
  bool first = true;
  int64_t lastCheck = 0;
  // The loop ends as soon as either this thread or the host stops running.
  while (IsRunning() && HostRunning()) {
    // The restart record is checked once, on the first pass.
    if (first) {
      CheckRestartReason();
      first = false;
    }
    const int64_t now = m_clock.seconds();
    // now < lastCheck catches a clock that went backwards. Without it, the next check would wait
    // until the clock caught up again.
    if (now - lastCheck > kCheckGap || now < lastCheck) {
      // Hang detection of the other threads is left to the host, which receives this thread's
      // current time.
      if (CHealthHost* host = HealthHost()) host->CheckThreadHang(now);
      lastCheck = now;
      LINK_LOG(kMemoryLog, VLOG_INFO, "abnormalth", "m_mapCollectList:%d, m_mapSelfAbnormal:%d\n",
               static_cast<int>(CollectCount()), static_cast<int>(PendingCount()));
    }
    // The pause length comes from the clock; the loop has no sleep of its own.
    m_clock.pause();
  }
}
