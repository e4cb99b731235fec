// upgraderecv.h
//
// CUpgradeRecv takes a new agent program from a manager (request 10008) and hands over to it.
// The manager sends the file in chunks (sUpgradeChunk, header code 1 each) and ends the
// transfer with another code (normally 5). The receiver
//
//  - creates the upgrade file "<program dir>/<program name>.upgrade" afresh: an old file of that
//    name (or a link planted there) is unlinked, then the file is made with O_EXCL|O_NOFOLLOW,
//    so no write ever lands in a file that a link points to;
//  - writes the chunks in sequence; the first chunk fixes the total size (1 byte to 256 MiB),
//    a chunk that announces another total ends the transfer;
//  - once the whole file is there: mode 0755, its SHA-256 logged, its ELF header checked, and a
//    trial run "<file> -v" through the child runner (no shell, a time limit) that must exit 0;
//  - after the manager's end header, asks the service frame for the hand-off
//    (CSvcApp::PrepareUpgrade), which stops the worker so that the watchdog runs the new file.
//
// One transfer runs at a time: a 10008 that arrives while another runs is refused (2) at its
// open step. Every reply is a header with code 1 (accepted) or 2 (refused), sub-code 0, no body.
// Lines go to "agent_upgrade.log" with the tag "UPGRADE".
#ifndef VELMAR_SRC_UPGRADERECV_H_
#define VELMAR_SRC_UPGRADERECV_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "session.h"

// The body of one chunk message, in wire order.
struct sUpgradeChunk {
  static constexpr int32_t kDataSize = 1024;
  float version;     // version of the sent program; logged as its integer part
  int32_t unused;    // not used
  int32_t total;     // size of the whole file in bytes
  int32_t sequence;  // 1 for the first chunk, then +1 per chunk
  int32_t length;    // data bytes in this chunk, 1 to 1024
  uint8_t data[kDataSize];

  void Read(InetSocket& sock);
};

class CUpgradeRecv {
 public:
  static constexpr int64_t kMaxTotal = 256LL * 1024 * 1024;
  static constexpr char kLogFile[] = "agent_upgrade.log";

  // The upgrade file's path and the hand-off. Without them the service frame's are used:
  // "<program dir>/<upgrade file name>" and CSvcApp::PrepareUpgrade.
  struct Host {
    std::string path;
    std::function<int(const char* upgradeFile)> handOff;
  };

  CUpgradeRecv() = default;
  explicit CUpgradeRecv(Host host) : m_host(std::move(host)) {}
  CUpgradeRecv(const CUpgradeRecv&) = delete;
  CUpgradeRecv& operator=(const CUpgradeRecv&) = delete;

  // The handler of request 10008.
  void ReceiveUpgrade(CSession& session);
  // 1 when the whole file was stored and passed its trial run; 0 otherwise.
  int ReceiveUpgradeFile(CSession& session);

  // How long the trial run may take (30 seconds at start).
  void SetTrialLimit(std::chrono::milliseconds limit) { m_trialLimitMs = limit.count(); }
  // True while a transfer runs.
  bool Busy() const { return m_bBusy.load(); }

 private:
  std::string UpgradePath() const;
  int HandOff() const;

  Host m_host;
  std::atomic<bool> m_bBusy{false};
  std::atomic<int64_t> m_trialLimitMs{30000};
};

// The dispatcher's receiver of 10008 (null: 10008 is answered 16). The application registers
// its own for the time its sessions run.
void SetUpgradeReceiver(CUpgradeRecv* receiver);
CUpgradeRecv* GetUpgradeReceiver();

#endif  // VELMAR_SRC_UPGRADERECV_H_
