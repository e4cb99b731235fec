// The manager link on an environment of the test's own, in a program without the application:
// the environment set with SetLinkHost serves every link class given none, the event queues read
// its clock gap and self-diagnosis switch, and without one nothing runs.
#include "linkenv.h"

#include <gtest/gtest.h>

#include "evtth.h"
#include "link/fake_linkenv.h"
#include "sockth.h"
#include "udpth.h"
#include "webth.h"

namespace {

class LinkHostTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLinkHost(nullptr); }
};

TEST_F(LinkHostTest, WithoutOneNothingRunsAndNothingIsKept) {
  SetLinkHost(nullptr);
  CLinkEnv& env = LinkHost();
  env.SetGap(100);
  env.SetSelf(1);
  env.DetectHostIdentity();
  EXPECT_FALSE(env.IsRunning());
  EXPECT_FALSE(env.SessionBegin());
  EXPECT_EQ(env.Gap(), 0);
  EXPECT_EQ(env.SelfDiagOn(), 0);
  EXPECT_EQ(env.GetAlertMgr(), nullptr);
  EXPECT_EQ(env.Agent().GetIp(), "");
  EXPECT_EQ(env.LinkHello(), "");
  EXPECT_EQ(env.ManagerPassword(), "");
}

TEST_F(LinkHostTest, TheSetEnvironmentServesTheLinkClassesGivenNone) {
  FakeLinkEnv fake;
  CSessMgr server;
  CUdpMgr probe;
  CWebMgr starter;
  CEventMgr events;
  SetLinkHost(&fake);
  EXPECT_EQ(&server.Env(), &fake);
  EXPECT_EQ(&probe.Env(), &fake);
  EXPECT_EQ(&starter.Env(), &fake);
  EXPECT_EQ(&events.Link(), &fake);

  SetLinkHost(nullptr);
  EXPECT_NE(&server.Env(), &fake);
  EXPECT_FALSE(events.Link().IsRunning());
}

TEST_F(LinkHostTest, TheQueuesDefaultsReadTheGapAndSwitchOfTheEnvironment) {
  FakeLinkEnv fake;
  fake.gap = 100;
  fake.self = 1;
  SetLinkHost(&fake);
  const CEventEnv defaults;
  EXPECT_EQ(defaults.Gap(), 100);
  EXPECT_EQ(defaults.SelfDiagOn(), 1);

  fake.gap = -7;
  fake.self = 0;
  EXPECT_EQ(defaults.Gap(), -7);
  EXPECT_EQ(defaults.SelfDiagOn(), 0);
}

}  // namespace
