// upgraderecv.cpp
//
// The self-upgrade receiver: the chunk loop, the staging file, its checks and the trial run.
#include "upgraderecv.h"

#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "childrun.h"
#include "linklog.h"
#include "msgcode.h"
#include "svcapp.h"

namespace {

constexpr char kTag[] = "UPGRADE";
constexpr const char* kLog = CUpgradeRecv::kLogFile;
// Bound on the kept length of the trial run's first line.
constexpr size_t kTrialLineMax = 1023;

// The receiver registered with SetUpgradeReceiver; atomic, so it may be set and read from
// different threads.
std::atomic<CUpgradeRecv*> g_pUpgradeReceiver{nullptr};

#if defined(__x86_64__)
// Compared with e_machine in IsOwnElfProgram, so a staged program built for another machine is
// refused before it is run; a build for any other machine fails at compile time.
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#else
#error "the ELF machine of this build is not known"
#endif

// A header with the code and no body, flushed so the peer gets the answer at once.
void Reply(CSession& session, int32_t code) {
  session.SendHeader(code, 0);
  session.SendFlush();
}

// The upgrade file being received: created afresh, hashed as it is written.
class StagingFile {
 public:
  // Closes the descriptor on any early return; the file itself stays on disk until the next Create
  // removes it.
  ~StagingFile() { Close(); }

  // Unlinks whatever has the name (a file, or a link planted there) and creates a new file
  // that only the owner may use; false when that fails.
  bool Create(const std::string& path) {
    // Removing the name first lets O_EXCL succeed. With O_EXCL and O_NOFOLLOW, anything that
    // reappears under the name before open makes open fail instead of being written through. Mode
    // 0700 holds while receiving, and Complete widens it.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (m_fd < 0) return false;
    m_digest.reset(EVP_MD_CTX_new());
    return m_digest != nullptr && EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) == 1;
  }

  bool Write(const uint8_t* data, size_t length) {
    if (m_fd < 0) return false;
    // Loops over short writes and retries on EINTR; a write of zero bytes is taken as failure so
    // the loop cannot spin. The digest is updated only once every byte has been written.
    for (size_t done = 0; done < length;) {
      const ssize_t n = write(m_fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return EVP_DigestUpdate(m_digest.get(), data, length) == 1;
  }

  // Mode 0755 and the file closed; false when either fails.
  bool Complete() {
    // fchmod needs the open descriptor, so it runs before Close; Close still runs when fchmod
    // failed.
    const bool moded = fchmod(m_fd, 0755) == 0;
    return Close() && moded;
  }

  // The SHA-256 of what was written, as hex text.
  std::string Sha256Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (m_digest == nullptr || EVP_DigestFinal_ex(m_digest.get(), md, &len) != 1) return "";
    std::string hex;
    char two[3];
    // Each digest byte becomes two lowercase hex digits, so SHA-256's 32 bytes give 64 characters;
    // an empty string means the digest failed.
    for (unsigned int i = 0; i < len; ++i) {
      snprintf(two, sizeof two, "%02x", md[i]);
      hex += two;
    }
    return hex;
  }

  bool IsOpen() const { return m_fd >= 0; }

  bool Close() {
    if (m_fd < 0) return true;
    const bool ok = close(m_fd) == 0;
    // Cleared even when close fails, so the descriptor is never closed twice.
    m_fd = -1;
    return ok;
  }

 private:
  struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  int m_fd = -1;
  std::unique_ptr<EVP_MD_CTX, DigestFree> m_digest;
};

// True when path is an executable ELF file for the machine this agent runs on.
bool IsOwnElfProgram(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  // A file shorter than the 64-bit header fails the count check. Otherwise the header must show
  // the ELF magic, 64-bit class, little-endian data, an executable or position-independent type,
  // and this build's machine.
  const ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  return n == static_cast<ssize_t>(sizeof header) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == kOwnMachine;
}

}  // namespace

void sUpgradeChunk::Read(InetSocket& sock) {
  *this = sUpgradeChunk{};
  sock.GetFloat(version);
  sock.GetInt(unused);
  sock.GetInt(total);
  sock.GetInt(sequence);
  sock.GetInt(length);
  sock.GetBytes(data, kDataSize);
}

void SetUpgradeReceiver(CUpgradeRecv* receiver) { g_pUpgradeReceiver.store(receiver); }
CUpgradeRecv* GetUpgradeReceiver() { return g_pUpgradeReceiver.load(); }

std::string CUpgradeRecv::UpgradePath() const {
  // An explicit host path wins; with neither that nor an application the path is empty, which
  // ReceiveUpgradeFile refuses.
  if (!m_host.path.empty()) return m_host.path;
  if (g_pSvcApp == nullptr) return "";
  return std::string(g_pSvcApp->GetProgramDir()) + "/" + g_pSvcApp->GetUpgradeFile();
}

int CUpgradeRecv::HandOff() const {
  // A host hand-off hook takes precedence and is called with null; ReceiveUpgrade counts only 1 as
  // success.
  if (m_host.handOff) return m_host.handOff(nullptr);
  if (g_pSvcApp == nullptr) return 0;
  // A copy: the frame stores the name it is given into the buffer that GetUpgradeFile shows.
  const std::string name = g_pSvcApp->GetUpgradeFile();
  return g_pSvcApp->PrepareUpgrade(name.c_str());
}

void CUpgradeRecv::ReceiveUpgrade(CSession& session) {
  const std::string path = UpgradePath();
  LINK_LOG(kLog, VLOG_INFO, kTag, "[I] Upgrade Process Start:(%s) \n", path.c_str());
  bool idle = false;
  // Only the caller that moves the flag from false to true proceeds. The flag stays set through
  // the hand-off, so a second transfer is refused until the file has been handed over.
  if (!m_bBusy.compare_exchange_strong(idle, true)) {
    // Another transfer owns the upgrade file: this one is refused at its open step.
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:FAIL:BUSY: another transfer is running\n");
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Recv Error Upgrade file.. \n");
  } else {
    if (ReceiveUpgradeFile(session) == 0) {
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Recv Error Upgrade file.. \n");
    } else if (HandOff() == 1) {
      LINK_LOG(kLog, VLOG_INFO, kTag, "[I] Svcapp->Upgrade Succes..\n");
    } else {
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Svcapp->Upgrade Fail..\n");
    }
    m_bBusy.store(false);
  }
  LINK_LOG(kLog, VLOG_INFO, kTag, "[I] Upgrade Process End.... \n");
}

namespace {

// Runs "<path> -v" as a trial: 1 when it ran and exited 0; 0 after a refusal (replied 2, the
// reason logged).
int TrialRun(CSession& session, const std::string& path, const char* versionText,
             std::chrono::milliseconds limit) {
  const std::string command = path + " -v";
  // The header is checked before anything is executed, so a file that is not a program for this
  // machine is never started.
  if (!IsOwnElfProgram(path)) {
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Upgrade failed : %s is not an ELF program\n",
             path.c_str());
    return 0;
  }
  CChildRun trial;
  // The trial is stopped when the session's environment stops running.
  trial.WatchStop([&session] { return !session.Env().IsRunning(); });
  if (trial.Start({path, "-v"}, CChildRun::kExactPath, limit) == 0) {
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_ERROR, kTag, "UPGRADE:ERROR:FILE:OPEN:CMD:%s\n", command.c_str());
    return 0;
  }
  LINK_LOG(kLog, VLOG_INFO, kTag, "OK FILE:OPEN:%s:VER:%s\n", "", versionText);
  LINK_LOG(kLog, VLOG_INFO, kTag, "OK Upgrade:%s ChkCm:%s\n", path.c_str(), command.c_str());
  std::string line;
  trial.ReadLine(&line);  // the first line is read and not examined
  if (line.size() > kTrialLineMax) line.resize(kTrialLineMax);
  // The rest is read to its end too: a pipe closed early would end a good program with SIGPIPE.
  std::string rest;
  while (trial.ReadLine(&rest) == 1) {
  }
  const int status = trial.Finish();
  // Tested before the exit status, because a child ended by the limit or by the stop would
  // otherwise be reported only by its signal.
  if (trial.TimedOut() || trial.Stopped()) {
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Upgrade failed : the trial run of %s did not end\n",
             command.c_str());
    return 0;
  }
  // The log shows the exit code, or the signal negated: a child killed by signal 9 logs -9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] Upgrade failed : the trial run of %s ended with %d\n",
             command.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    return 0;
  }
  return 1;
}

}  // namespace

int CUpgradeRecv::ReceiveUpgradeFile(CSession& session) {
  const std::string path = UpgradePath();
  LINK_LOG(kLog, VLOG_INFO, kTag, "[I] ExecFile:[%s] \n", path.c_str());
  StagingFile file;
  if (path.empty() || !file.Create(path)) {
    Reply(session, kReplyError);
    LINK_LOG(kLog, VLOG_INFO, kTag, "[I] UPGRADE:FAIL:FILE:OPEN\n");
    return 0;
  }
  // This kReplyOk answers the open step; each accepted chunk later gets its own.
  Reply(session, kReplyOk);
  LINK_LOG(kLog, VLOG_INFO, kTag, "[I] UPGRADE:START:RECV:FILE\n");
  int32_t count = 0;
  int64_t received = 0;
  int32_t total = 0;  // fixed by the first chunk
  char versionText[32] = "";
  int result = 0;
  auto chunk = std::make_unique<sUpgradeChunk>();
  int code = 0;
  // Each round is a header and, when its code is kReplyOk, one chunk. Any other code is the peer's
  // end of the transfer and leaves result as it stands: 0 unless the file was completed and passed
  // its trial.
  while (session.RecvHeader(&code) > 0) {
    if (code != kReplyOk) {
      LINK_LOG(kLog, VLOG_INFO, kTag, "[I] UPGRADE:END:RECV:FILE:VER:(%s):SIZE(%d) \n", versionText,
               static_cast<int>(received));
      break;
    }
    chunk->Read(session);
    // The float version is truncated for the log only; the range test keeps the conversion to int
    // defined, so 3.7 gives "3", while NaN or 3e9 give "0".
    const float whole = std::trunc(chunk->version);
    snprintf(versionText, sizeof versionText, "%d",
             std::isfinite(whole) && std::fabs(whole) < 2e9f ? static_cast<int>(whole) : 0);
    if (count == 0) total = chunk->total;
    // Every chunk must repeat the first chunk's total, which must lie in 1..kMaxTotal.
    if (chunk->total != total || total < 1 || total > kMaxTotal) {
      Reply(session, kReplyError);
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:ERROR:FILE:TOTAL:%d:%d\n", chunk->total, total);
      result = 0;
      break;
    }
    // The data is written before the sequence check below, so a chunk out of order still reaches
    // the file before the transfer ends.
    if (chunk->length < 1 || chunk->length > sUpgradeChunk::kDataSize ||
        !file.Write(chunk->data, static_cast<size_t>(chunk->length))) {
      Reply(session, kReplyError);
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:FAIL:WRITE:FILE\n");
      break;
    }
    ++count;
    // After the increment, count is the chunk's expected position: the first chunk must carry 1,
    // the second 2.
    if (chunk->sequence != count) {
      Reply(session, kReplyError);
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:ERROR:SEQ:STREAM:%d:%d\n", chunk->sequence,
               count);
      break;
    }
    // A 64-bit sum of lengths, compared with total as a byte count. For example, with total 10000,
    // chunks of 4000, 4000 and 2000 reach 4000, 8000 and 10000, and the third completes the file.
    received += chunk->length;
    if (received > total) {
      Reply(session, kReplyError);
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:ERROR:FILE:RECV:%d:TOTAL:%d\n",
               static_cast<int>(received), total);
      break;
    }
    if (received == total) {
      // Complete closes the file, so any further chunk fails at Write and is answered with an
      // error while result stays 1.
      if (!file.Complete()) {
        Reply(session, kReplyError);
        LINK_LOG(kLog, VLOG_ERROR, kTag, "[E] UPGRADE:FAIL:WRITE:FILE\n");
        break;
      }
      LINK_LOG(kLog, VLOG_INFO, kTag, "[I] UPGRADE:SHA256:%s:SIZE(%d)\n", file.Sha256Hex().c_str(),
               total);
      // TrialRun sends its own error reply when it refuses, so the loop only breaks.
      if (TrialRun(session, path, versionText, std::chrono::milliseconds(m_trialLimitMs.load())) ==
          0) {
        break;
      }
      result = 1;
    }
    // For the completing chunk, this kReplyOk tells the peer the file passed its trial.
    Reply(session, kReplyOk);
  }
  // Does nothing when Complete already closed the file.
  file.Close();
  return result;
}
