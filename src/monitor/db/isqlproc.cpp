// isqlproc.cpp
//
// The isql child: its argument list and time limit; the child runner (childrun.h) spawns it
// without a shell, reads it and kills it with its process group when the budget is spent or the
// agent stops.
#include "isqlproc.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "cmdmask.h"

namespace {

constexpr char kIsqlProgram[] = "isql";

std::atomic<int64_t> g_nIsqlTimeLimitMs{300000};

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void SetIsqlTimeLimit(std::chrono::milliseconds limit) { g_nIsqlTimeLimitMs = limit.count(); }

std::chrono::milliseconds GetIsqlTimeLimit() {
  return std::chrono::milliseconds(g_nIsqlTimeLimitMs.load());
}

std::vector<std::string> IsqlArguments(const sIsqlLogin& login, const char* path) {
  return {kIsqlProgram,        "-s", OrEmpty(login.host),     "-u",
          OrEmpty(login.user), "-p", OrEmpty(login.password), "-f",
          OrEmpty(path)};
}

std::string MaskedIsqlCommand(const sIsqlLogin& login, const char* path) {
  std::vector<std::string> args = IsqlArguments(login, path);
  MaskPasswordArgs(args);
  return JoinArgs(args);
}

int CIsqlProcess::Start(const sIsqlLogin& login, const char* path) {
  std::vector<std::string> words = IsqlArguments(login, path);
  const int started = m_child.Start(words, CChildRun::kSearchPath, GetIsqlTimeLimit());
  const int error = errno;
  for (std::string& word : words) OPENSSL_cleanse(word.data(), word.size());  // the password
  errno = error;
  return started;
}
