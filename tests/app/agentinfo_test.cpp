// The identity and settings record: initial values, bounded texts, manager indexes, and
// copies that stay whole while another thread changes them.
#include "agentinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(AgentInfoTest, StartsWithTheDefaultCycleAndPortAndNoIdentity) {
  AgentInfo info;
  // A new record starts with cycle 30, TNS port 20300 and tracing on. Every other number shown is
  // zero and every text shown is empty.
  EXPECT_EQ(info.GetCycle(), 30);
  EXPECT_EQ(info.GetDbTnsPort(), 20300);
  EXPECT_EQ(info.GetDbId(), 0);
  EXPECT_EQ(info.GetHostPort(), 0);
  EXPECT_EQ(info.m_bTrace, 1);
  EXPECT_EQ(info.GetManagerVersion(), 0.0f);
  EXPECT_EQ(info.GetIp(), "");
  EXPECT_EQ(info.GetMac(), "");
  EXPECT_EQ(info.GetManager(0).ip, "");
  EXPECT_EQ(info.GetManagerPort(1), 0);
}

TEST(AgentInfoTest, TextsKeepAtMostTheirSizeLessOne) {
  AgentInfo info;
  const std::string longText(300, 'x');
  // Each setter keeps at most its field size less one. OS text and database version keep 127, the
  // IP 31, and the host name, MAC and manager IP 63.
  info.SetOsText(longText.c_str());
  info.SetIp(longText.c_str());
  info.SetHostName(longText.c_str());
  info.SetMac(longText.c_str());
  info.SetManagerIp(1, longText.c_str());
  info.SetDbVersion(longText.c_str());
  EXPECT_EQ(info.GetOsText(), longText.substr(0, 127));
  EXPECT_EQ(info.GetIp(), longText.substr(0, 31));
  EXPECT_EQ(info.GetHostName(), longText.substr(0, 63));
  EXPECT_EQ(info.GetMac(), longText.substr(0, 63));
  EXPECT_EQ(info.GetManagerIp(1), longText.substr(0, 63));
  EXPECT_EQ(info.GetDbVersion(), longText.substr(0, 127));
  // A null text leaves the field empty.
  info.SetIp(nullptr);
  EXPECT_EQ(info.GetIp(), "");
}

TEST(AgentInfoTest, ManagerIndexesOtherThanZeroAndOneAreIgnored) {
  AgentInfo info;
  info.SetManagerIp(0, "10.0.0.5");
  info.SetManagerPort(0, 5062);
  info.SetManagerIp(1, "10.0.0.6");
  info.SetManagerPort(1, 5063);
  // Only indexes 0 and 1 hold a manager. Setters ignore any other index, and getters return an
  // empty address and port 0.
  info.SetManagerIp(2, "10.9.9.9");
  info.SetManagerPort(-1, 1);
  EXPECT_EQ(info.GetManager(0).ip, "10.0.0.5");
  EXPECT_EQ(info.GetManager(0).port, 5062);
  EXPECT_EQ(info.GetManagerIp(1), "10.0.0.6");
  EXPECT_EQ(info.GetManagerPort(1), 5063);
  EXPECT_EQ(info.GetManagerIp(2), "");
  EXPECT_EQ(info.GetManagerPort(-1), 0);
  EXPECT_EQ(info.GetManager(2).port, 0);
}

// A configuration request changes a manager address on a session thread while other threads
// read it: every copy must be one of the values written, never a mix of two.
TEST(AgentInfoTest, ManagerAddressCopiesAreNeverTorn) {
  AgentInfo info;
  const std::string shortIp = "10.0.0.5";
  const std::string longIp = "fe80::20c:29ff:fe00:1234:5678";
  info.SetManagerIp(0, shortIp.c_str());
  std::atomic<bool> done{false};
  // The writer switches manager 0 between two addresses and ports 20000 times while this thread
  // keeps copying it.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      info.SetManagerIp(0, (i % 2 ? longIp : shortIp).c_str());
      info.SetManagerPort(0, i % 2 ? 6000 : 5062);
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    const AgentInfo::Manager manager = info.GetManager(0);
    if (manager.ip != shortIp && manager.ip != longIp) ++torn;
    // Port 0 is allowed, since a copy taken before the writer's first port write sees the initial
    // 0.
    if (manager.port != 5062 && manager.port != 6000 && manager.port != 0) ++torn;
    const std::string ip = info.GetManagerIp(0);
    if (ip != shortIp && ip != longIp) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  // The last round is i = 19999, which is odd, so the long address and port 6000 remain.
  EXPECT_EQ(info.GetManagerIp(0), longIp);
  EXPECT_EQ(info.GetManagerPort(0), 6000);
}

}  // namespace
