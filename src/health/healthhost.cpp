// healthhost.cpp
//
// The process's self-health host.
#include "healthhost.h"

#include <atomic>

namespace {

std::atomic<CHealthHost*> g_pHost{nullptr};

}  // namespace

void SetHealthHost(CHealthHost* host) { g_pHost.store(host); }

CHealthHost* HealthHost() { return g_pHost.load(); }
