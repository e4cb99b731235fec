// nsfixture.h
//
// The namespaces of the traffic tests. "home" is where the code under test runs; it reaches:
//   peer    10.9.1.2 and 10.9.1.3, fd09:1::2: a host whose kernel answers echoes
//   quiet   10.9.3.9, fd09:3::9: a host whose kernel ignores echoes (a test may answer in its
//           place, and observes what arrives there)
//   silent  10.9.1.4 to 10.9.1.9, fd09:1::9: no host at all; packets leave home and are dropped
// home's own addresses are 10.9.1.1, 10.9.3.1, fd09:1::1, fd09:3::1 and the loopback ones.
#ifndef VELMAR_TESTS_NETNS_NSFIXTURE_H_
#define VELMAR_TESTS_NETNS_NSFIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testutil/netns.h"

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testutil::NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    home = std::make_unique<testutil::NetNs>("home");
    peer = std::make_unique<testutil::NetNs>("peer");
    quiet = std::make_unique<testutil::NetNs>("quiet");
    ASSERT_TRUE(home->ok() && peer->ok() && quiet->ok());
    std::string toPeer;
    ASSERT_TRUE(home->Link(*peer, 1, {"10.9.1.1/24", "fd09:1::1/64"},
                           {"10.9.1.2/24", "10.9.1.3/24", "fd09:1::2/64"}, &toPeer));
    ASSERT_TRUE(
        home->Link(*quiet, 2, {"10.9.3.1/24", "fd09:3::1/64"}, {"10.9.3.9/24", "fd09:3::9/64"}));
    for (int i = 4; i <= 9; ++i) ASSERT_TRUE(home->Silent("10.9.1." + std::to_string(i), toPeer));
    ASSERT_TRUE(home->Silent("fd09:1::9", toPeer));
    ASSERT_TRUE(quiet->Sysctl("net/ipv4/icmp_echo_ignore_all", "1"));
    ASSERT_TRUE(quiet->Sysctl("net/ipv6/icmp/echo_ignore_all", "1"));
  }

  std::unique_ptr<testutil::NetNs> home;
  std::unique_ptr<testutil::NetNs> peer;
  std::unique_ptr<testutil::NetNs> quiet;
};

#endif  // VELMAR_TESTS_NETNS_NSFIXTURE_H_
