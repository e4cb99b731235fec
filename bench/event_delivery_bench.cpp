// Delivery of a full alert-event queue over an enciphered loopback link: 10000 queued events
// answered to one 10004 sub-code 1 request (SendEvents), while the manager's end receives and
// deciphers every record and the end frame on its own thread. Reported per batch of 10000, with
// items_per_second the events delivered per second; the goal is well under one second a batch.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <future>

#include "evtth.h"
#include "msgcode.h"
#include "tcpssl.h"
#include "velstrncpy.h"

namespace {

class QuietEnv : public CEventEnv {
 public:
  int32_t Gap() const override { return 0; }
  int32_t SelfDiagOn() const override { return 0; }
};

// Receives records up to the end frame; the number of records, or -1.
int ReceiveAll(CTcpSSL& link) {
  int records = 0;
  int code = 0;
  while (link.RecvHeader(&code) == 32) {
    if (code != kReplyOk) return code == kReplyEnd ? records : -1;
    int64_t myid = 0;
    link.GetInt64(myid);
    ++records;
  }
  return -1;
}

void BM_DeliverQueuedEvents(benchmark::State& state) {
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  InitCipherKeys(key, sizeof key, "BENCHMARK-BANNER!");
  STcpSSL listener;
  listener.Open(0, "127.0.0.1");
  char text[64];
  int port = 0;
  listener.GetSockName(text, sizeof text, &port);
  CTcpSSL agent;
  CTcpSSL manager;
  manager.Open("127.0.0.1", port, 30, 65536, 65536);
  agent.SetSocket(listener.Accept(nullptr, nullptr, 0));
  auto agentSide = std::async(std::launch::async, [&] { return HandshakeServer(agent, "v"); });
  if (HandshakeClient(manager, "h") != 1 || agentSide.get() != 1) {
    state.SkipWithError("handshake failed");
    FreeCipherKeys();
    return;
  }
  QuietEnv env;
  CEventMgr events(nullptr, &env);
  sEvent e{};
  e.ID = 103;
  velstrncpy(e.EVENT, "session count", sizeof e.EVENT);
  velstrncpy(e.msg, "Value: 120, Threshold: 100.00 High", sizeof e.msg);
  const int kEvents = static_cast<int>(CEventMgr::kMaxQueued);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kEvents; ++i) {
      e.MYID = i;
      events.AddEvent(e);
    }
    state.ResumeTiming();
    auto received = std::async(std::launch::async, [&] { return ReceiveAll(manager); });
    const int sent = events.SendEvents(agent);
    if (received.get() != kEvents || sent != kEvents) {
      state.SkipWithError("delivery incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  FreeCipherKeys();
}

BENCHMARK(BM_DeliverQueuedEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
