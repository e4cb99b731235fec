// The self-abnormal thread on a host of the test's own, in a program without the application:
// the events carry the host's identity and language, the items its names, the sent time its
// clock gap, and the restart reason comes from its record; without a host the thread has none
// of them.
#include "healthhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "abnormalth.h"
#include "agentinfo.h"
#include "inetsock.h"
#include "testutil/loopback.h"
#include "velstrncpy.h"

namespace {

// Answers every host query from public fields, so a test sets the identity, monitor names,
// language, clock gap and a pending restart record directly. ReadAbnormalFile is the only override
// that changes state; CheckThreadHang does nothing.
class TestHealthHost : public CHealthHost {
 public:
  bool IsRunning() const override { return true; }
  AgentInfo& GetAgentInfo() override { return info; }
  std::string GetMonitorName(int32_t id) const override {
    auto it = names.find(id);
    return it != names.end() ? it->second : std::string();
  }
  int32_t CollectIdBase() const override { return 0; }
  int32_t Lang() const override { return lang; }
  int32_t Gap() const override { return gap; }
  // Hands out the record once: recordCode 0 means there is none, and after a read it is reset to
  // 0, so a later CheckRestartReason finds nothing. The text is copied with a bound of 256 and the
  // time is always 0.
  bool ReadAbnormalFile(int* code, char* text, long* time) override {
    if (recordCode == 0) return false;
    *code = recordCode;
    velstrncpy(text, recordText.c_str(), 256);
    *time = 0;
    recordCode = 0;
    return true;
  }
  void CheckThreadHang(int64_t) override {}

  AgentInfo info;
  std::map<int32_t, std::string> names;
  int32_t lang = 1;
  int32_t gap = 0;
  int recordCode = 0;
  std::string recordText;
};

class HealthHostTest : public ::testing::Test {
 protected:
  // Each test gets its own thread instance; TearDown deletes it and clears the host pointer, so a
  // host that lived on a finished test's stack is never reached by a later test.
  void SetUp() override { abnormal_ = CAbnormalTh::CreateInstance(); }
  void TearDown() override {
    CAbnormalTh::DeleteInstance();
    SetHealthHost(nullptr);
  }
  // When no event of the type is pending, the EXPECT_TRUE fails the test and a zeroed event is
  // returned, so the field checks that follow also fail instead of reading garbage.
  sAbnormal Pending(int64_t type) const {
    sAbnormal ev{};
    EXPECT_TRUE(abnormal_->GetPending(type, &ev));
    return ev;
  }

  CAbnormalTh* abnormal_ = nullptr;
};

// The record code 12102 becomes the type of the queued event, its dbid, ip and host come from the
// host's AgentInfo, the record text ends up inside the message, and item name 7 is looked up in
// the host's names.
TEST_F(HealthHostTest, EventsCarryTheHostsIdentityAndNames) {
  TestHealthHost host;
  host.info.SetDbId(4242);
  host.info.SetIp("192.0.2.10");
  host.info.SetHostName("dbhost");
  host.names[7] = "ALTI SESSION";
  host.recordCode = 12102;
  host.recordText = "Memory 1byte(Limit:0byte)";
  SetHealthHost(&host);

  char name[64] = "";
  CAbnormalTh::GetItemName(7, name, sizeof name);
  EXPECT_STREQ(name, "ALTI SESSION");
  abnormal_->CheckRestartReason();
  const sAbnormal ev = Pending(12102);
  EXPECT_EQ(ev.dbid, 4242);
  EXPECT_STREQ(ev.ip, "192.0.2.10");
  EXPECT_STREQ(ev.host, "dbhost");
  EXPECT_NE(strstr(ev.message, "Memory 1byte(Limit:0byte)"), nullptr) << ev.message;
}

TEST_F(HealthHostTest, TheSentTimeAddsTheHostsClockGap) {
  TestHealthHost host;
  host.gap = 100;
  SetHealthHost(&host);
  // Only the seconds source is replaced, with a fixed 1700000000, so the time the thread sends is
  // predictable: plus the gap of 100 it is 1700000100.
  SelfClock clock = SelfClock::System();
  clock.seconds = [] { return int64_t{1700000000}; };
  abnormal_->SetClock(clock);
  abnormal_->AddSelfAbnormal(kAbnormalConnectError, "DB", "down", nullptr, 0, 0);

  // The socket wraps one end of a loopback TCP pair, so the test reads from the other end exactly
  // the bytes the thread wrote; the send is expected to report 1 for the one queued event.
  auto [agentEnd, managerEnd] = testutil::TcpPair();
  InetSocket sock(agentEnd.release());
  ASSERT_EQ(abnormal_->SelfAbnormalSockSend(&sock), 1);
  // A 32-byte header, the 64-bit DBID, then the time as a big-endian word.
  const std::string head = testutil::ReadN(managerEnd.get(), 44);
  ASSERT_EQ(head.size(), 44u);
  EXPECT_EQ(testutil::Hex(head.substr(40, 4)), "6553f164");  // 1700000000 + 100
}

// With no host, GetItemName falls back to "Unknown ID:" followed by the id, CheckRestartReason
// queues nothing, and a DB event is still queued but with dbid 0 and an empty ip and item.
TEST_F(HealthHostTest, WithoutAHostTheThreadHasNoIdentityNamesOrRecord) {
  SetHealthHost(nullptr);
  char name[64] = "";
  CAbnormalTh::GetItemName(7, name, sizeof name);
  EXPECT_STREQ(name, "Unknown ID:7");
  abnormal_->CheckRestartReason();
  EXPECT_EQ(abnormal_->PendingCount(), 0u);
  abnormal_->AddDbAbnormal(kAbnormalConnectError, 0, "connect failed", "");
  const sAbnormal ev = Pending(kAbnormalConnectError);
  EXPECT_EQ(ev.dbid, 0);
  EXPECT_STREQ(ev.ip, "");
  EXPECT_STREQ(ev.item, "");
}

}  // namespace
