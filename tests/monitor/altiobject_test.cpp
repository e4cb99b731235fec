// The monitor framework with a small list monitor: the double buffer, the collection dispatch,
// the log tables, the pass lock, and the send loop answering the manager peer over TCP.
#include "altiobject.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmdmode.h"
#include "monitor/fake_isql.h"
#include "monitor/test_host.h"
#include "monmgr.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"

namespace {

struct sTestRow {
  int32_t id;
  char name[32];
  int64_t value;
  int32_t time;
};

// Rows come from the test in DB mode and from "velmar_test.sql" in command mode.
class CTestMonitor : public CAltiListObject<sTestRow> {
 public:
  CTestMonitor()
      : CAltiListObject("TESTMON", {"[Test Status]_____\n", "[ID] [NAME] [VALUE]\n", "_____\n"}) {}

  std::vector<sTestRow> rows;  // what the next DB-mode collection finds
  int dbCollections = 0;
  int alertSnapshot = -1;  // the snapshot size CheckAlert saw
  int sendLimit = std::numeric_limits<int>::max();

  std::function<void()> duringAlertCheck;  // runs inside CheckAlert, before it looks

  void CheckAlert(int) override {
    if (duringAlertCheck) duringAlertCheck();
    alertSnapshot = SnapshotList().GetCount();
  }
  int Send(InetSocket* sock) override {
    SendSnapshot(*sock, sendLimit);
    return 0;
  }
  int CurrentCount() { return CurrentList().GetCount(); }
  // Where the monitor's mutex lies, to see a thread wait on it.
  const void* MutexAddress() const { return &m_mutex; }
  int SnapshotCount() { return SnapshotList().GetCount(); }

 protected:
  void CollectFromDb(CABMgr*) override {
    ++dbCollections;
    CurrentList().RemoveAll();
    for (sTestRow row : rows) {
      row.time = CollectTime();
      CurrentList().AddTail(row);
    }
    PrintStatus(kGatheringLog, m_nIndex);
  }
  void CollectFromCommand() override {
    CurrentList().RemoveAll();
    RunCmdModeSql("velmar_test.sql", "TESTMON", kGatheringLog, 3, [this](const CmdFields& f) {
      sTestRow row{};
      row.id = atoi(f[0].c_str());
      velstrncpy(row.name, f[1].c_str(), sizeof(row.name));
      row.value = static_cast<int64_t>(atof(f[2].c_str()));
      row.time = CollectTime();
      CurrentList().AddTail(row);
      return true;
    });
    PrintStatus(kGatheringLog, m_nIndex);
  }
  void PutRow(InetSocket& sock, const sTestRow& row) override {
    sock.PutInt(row.id);
    sock.PutString(row.name, sizeof(row.name));
    sock.PutInt64(row.value);
    sock.PutInt(row.time);
  }
  void PrintRow(const char* file, const sTestRow& row) override {
    StatusLine(file, "[%d] %s / %lld\n", row.id, row.name, static_cast<long long>(row.value));
  }
};

sTestRow Row(int32_t id, const char* name, int64_t value) {
  sTestRow row{};
  row.id = id;
  velstrncpy(row.name, name, sizeof(row.name));
  row.value = value;
  return row;
}

class AltiObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<FakeIsqlDir>();
    ASSERT_TRUE(dir_->ready());
    app_ = std::make_unique<TestMonitorHost>(dir_->path());
    app_->m_nCollectTime = 1700000000;
    SetMonitorHost(app_.get());
    monitor_.Init();
    monitor_.rows = {Row(1, "alpha", -5), Row(2, "beta", 1LL << 40), Row(3, "gamma", 0)};
  }
  void TearDown() override {
    dir_.reset();
    SetMonitorHost(nullptr);
    app_.reset();
  }

  // One pass as the collector runs it.
  void Pass() {
    auto lock = monitor_.LockForPass();
    monitor_.Collect(nullptr);
    monitor_.Analyze();
    monitor_.CheckAlert(0);
  }

  std::unique_ptr<TestMonitorHost> app_;
  std::unique_ptr<FakeIsqlDir> dir_;
  CTestMonitor monitor_;
};

TEST_F(AltiObjectTest, DoubleBufferFlipsOnAnalyze) {
  monitor_.Collect(nullptr);
  EXPECT_EQ(monitor_.CurrentCount(), 3);
  EXPECT_EQ(monitor_.SnapshotCount(), 0);
  monitor_.Analyze();
  EXPECT_EQ(monitor_.SnapshotCount(), 3);
  EXPECT_EQ(monitor_.CurrentCount(), 0);

  monitor_.rows.pop_back();
  monitor_.Collect(nullptr);  // the next pass fills the other list; the snapshot stays
  EXPECT_EQ(monitor_.SnapshotCount(), 3);
  monitor_.Analyze();
  EXPECT_EQ(monitor_.SnapshotCount(), 2);
  EXPECT_EQ(monitor_.CurrentCount(), 3);  // the unsent old snapshot, emptied by the next Collect

  monitor_.Clear();
  EXPECT_EQ(monitor_.SnapshotCount(), 0);
  EXPECT_EQ(monitor_.CurrentCount(), 0);
}

TEST_F(AltiObjectTest, CommandModeCollectsThroughIsql) {
  app_->m_nCollectType = 1;
  ASSERT_TRUE(dir_->WriteSql("velmar_test.sql", "banner\n7|^seven|^77|^$\n8|^eight|^\n88|^$\n"));
  Pass();
  EXPECT_EQ(monitor_.dbCollections, 0);
  EXPECT_EQ(monitor_.alertSnapshot, 2);
  const std::string log = dir_->Log("Gathering.log");
  EXPECT_NE(log.find("|I| TESTMON [7] seven / 77\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|I| TESTMON [8] eight / 88\n"), std::string::npos);

  app_->m_nCollectType = 0;
  Pass();
  EXPECT_EQ(monitor_.dbCollections, 1);
}

TEST_F(AltiObjectTest, GatheringTableInTheLogOrOnTheConsole) {
  Pass();
  const std::string table =
      "|I| TESTMON [Test Status]_____\n"
      "|I| TESTMON [ID] [NAME] [VALUE]\n"
      "|I| TESTMON [1] alpha / -5\n"
      "|I| TESTMON [2] beta / 1099511627776\n"
      "|I| TESTMON [3] gamma / 0\n"
      "|I| TESTMON _____\n";
  std::string log = dir_->Log("Gathering.log");
  // Each line carries the time in front; strip it to compare the texts.
  std::string texts;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    const size_t bar = log.find("|I|", at);
    texts += log.substr(bar, end + 1 - bar);
    at = end + 1;
  }
  EXPECT_EQ(texts, table);

  app_->m_nConsole = 1;
  testing::internal::CaptureStderr();
  Pass();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console,
            "[Test Status]_____\n[ID] [NAME] [VALUE]\n[1] alpha / -5\n"
            "[2] beta / 1099511627776\n[3] gamma / 0\n_____\n");
  EXPECT_EQ(dir_->Log("Gathering.log"), log);  // nothing more in the file
}

// Whether thread tid of this process waits in the kernel on a futex word that lies within the
// size bytes at begin (a thread blocked on that mutex).
bool WaitsOnFutexIn(pid_t tid, const void* begin, size_t size) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first) || number != SYS_futex) return false;
  const uintptr_t word = std::stoull(first, nullptr, 16);
  const uintptr_t from = reinterpret_cast<uintptr_t>(begin);
  return word >= from && word < from + size;
}

// A session's Send that arrives while the collection pass works on the monitor waits until the
// pass has finished its alert check: the pass (CAltiDBM::Monitor) is held inside CheckAlert,
// right after the flip, until the session thread has either sent or blocked on the monitor's
// mutex. The check then still sees the whole snapshot, and the session gets it after the pass.
TEST_F(AltiObjectTest, SendWaitsForThePassToFinishItsAlertCheck) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  InetSocket agent(fds[0]);
  testutil::Fd manager(fds[1]);
  CAltiDBM dbm;  // no connection object: DB-mode collection gets no database
  auto* monitor = new CTestMonitor();
  dbm.AddMonitor(1, monitor);
  monitor->rows = monitor_.rows;

  std::atomic<pid_t> sessionTid{0};
  std::atomic<bool> sent{false};
  bool sentDuringCheck = true;
  std::thread session;
  monitor->duringAlertCheck = [&] {
    session = std::thread([&] {
      sessionTid = static_cast<pid_t>(syscall(SYS_gettid));
      monitor->Send(&agent);
      sent = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sent && (sessionTid == 0 ||
                     !WaitsOnFutexIn(sessionTid, monitor->MutexAddress(), sizeof(CMutext)))) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the session neither sent nor waited";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sentDuringCheck = sent;
  };
  dbm.Monitor();
  if (session.joinable()) session.join();

  EXPECT_FALSE(sentDuringCheck) << "Send ran inside the pass's work on the monitor";
  EXPECT_EQ(monitor->alertSnapshot, 3) << "the alert check saw an emptied snapshot";
  EXPECT_TRUE(sent);
  EXPECT_EQ(monitor->SnapshotCount(), 0);
  // Three records and the end frame, 128 bytes each.
  char buffer[4 * 128 + 1];
  size_t got = 0;
  for (ssize_t n; got < sizeof(buffer) && (n = recv(manager.get(), buffer + got,
                                                    sizeof(buffer) - got, MSG_DONTWAIT)) > 0;) {
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, 4u * 128u);
}

// ---------------------------------------------------------------------------------------------
// The send loop against the manager peer over a real TCP connection

constexpr char kDecode[] = R"("decode":"int32,string,int64,int32,rest")";

class SendToPeer : public AltiObjectTest {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
    AltiObjectTest::SetUp();
  }

  // The peer connects as the manager and sends its requests, each after the answer to the one
  // before; this side answers every request with Send.
  void Serve(int requests) {
    std::string script = "[";
    for (int i = 0; i < requests; ++i) {
      script += std::string(i > 0 ? "," : "") + R"({"request":10005,"sub":17003,)" + kDecode + "}";
    }
    EXPECT_TRUE(dir_->WriteFile("script.json", script + "]"));
    int port = 0;
    testutil::Fd listener = testutil::Listen(AF_INET, 1, &port);
    EXPECT_GE(listener.get(), 0);
    peer_ = std::make_unique<testutil::PeerProcess>();
    EXPECT_TRUE(peer_->Start({"client", "--plain", "--host", "127.0.0.1", "--port",
                              std::to_string(port), "--script", *dir_ / "script.json"}));
    const int accepted = testutil::AcceptPeer(listener.get());
    EXPECT_GE(accepted, 0) << "the peer did not connect";
    InetSocket agent(accepted);
    agent.SetTimeout(20);
    int code = 0;
    while (agent.RecvHeader(&code) > 0 && code == 10005) monitor_.Send(&agent);
    EXPECT_EQ(peer_->Finish(), 0);
  }

  // The codes of each reply, in order.
  std::vector<std::vector<int>> ReplyCodes() const { return peer_->ReplyCodes(); }

  // The decoded fields of every record frame, as compact JSON texts.
  std::vector<std::string> Records() const {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::vector<std::string> records;
    for (const Json::Value& frame : peer_->Events("frame")) {
      if (frame["code"].asInt() == kReplyRecord) {
        records.push_back(Json::writeString(writer, frame["fields"]));
      }
    }
    return records;
  }

  std::unique_ptr<testutil::PeerProcess> peer_;
};

TEST_F(SendToPeer, RowsThenTheEndFrameAndASecondRequestGetsTheEndOnly) {
  Pass();
  Serve(2);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 1, 5}, {5}}));
  // Every record holds exactly the row's fields in wire order.
  const std::string tail = R"(,["int32",1700000000],["bytes",""]])";
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           R"([["int32",1],["string","alpha"],["int64",-5])" + tail,
                           R"([["int32",2],["string","beta"],["int64",1099511627776])" + tail,
                           R"([["int32",3],["string","gamma"],["int64",0])" + tail,
                       }));
  const std::string sending = dir_->Log("Sending.log");
  EXPECT_NE(sending.find("|I| TESTMON [2] beta / 1099511627776\n"), std::string::npos);
  EXPECT_EQ(monitor_.SnapshotCount(), 0);
}

TEST_F(SendToPeer, ActTwoGetsTheEndFrameOnlyAndStillEmptiesTheSnapshot) {
  Pass();
  app_->m_nAct = 2;
  Serve(1);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{5}}));
  EXPECT_NE(dir_->Log("Sending.log").find("|I| TESTMON [3] gamma / 0\n"), std::string::npos);
  EXPECT_EQ(monitor_.SnapshotCount(), 0);

  app_->m_nAct = 1;
  Pass();
  EXPECT_EQ(monitor_.SnapshotCount(), 3);  // the next pass offers a new snapshot
}

TEST_F(SendToPeer, RowLimitSendsTheFirstRowsAndLogsThemAll) {
  Pass();
  monitor_.sendLimit = 2;
  Serve(1);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 5}}));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_NE(dir_->Log("Sending.log").find("|I| TESTMON [3] gamma / 0\n"), std::string::npos);

  Pass();
  monitor_.sendLimit = 0;  // a limit of 0 or less sends no row
  Serve(1);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{5}}));
  EXPECT_EQ(monitor_.SnapshotCount(), 0);
}

}  // namespace
