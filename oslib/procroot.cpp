// procroot.cpp
#include "procroot.h"

#include <atomic>

namespace {

std::string g_strProcRoot = "/proc";
std::atomic<unsigned> g_nProcRootGeneration{0};

}  // namespace

void SetProcRoot(const char* root) {
  g_strProcRoot = (root == nullptr || root[0] == '\0') ? "/proc" : root;
  // Bumping the generation makes cached values such as TotalMemory's re-read from the new tree.
  g_nProcRootGeneration.fetch_add(1);
}

const std::string& ProcRoot() { return g_strProcRoot; }

unsigned ProcRootGeneration() { return g_nProcRootGeneration.load(); }

// Root "/proc" and rel "1/stat" give "/proc/1/stat".
std::string ProcPath(const std::string& rel) { return g_strProcRoot + "/" + rel; }
