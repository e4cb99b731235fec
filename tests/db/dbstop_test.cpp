// The database layer's part in a stop, against the stand-in through the real driver manager and
// driver: a cancel from another thread ends a running statement, a stopping layer starts no
// connect and no statement, and a connect to a server that never answers ends at the login
// time-out.
#include "dbstop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "abcursor.h"
#include "db/dbtest.h"
#include "testutil/bounded.h"
#include "testutil/silentport.h"

namespace {

using Clock = std::chrono::steady_clock;

class DbStop : public DbTest {
 protected:
  void TearDown() override {
    DbStopEnd();
    DbStopReset();
    DbTest::TearDown();
  }
};

// A statement that would sleep 60 seconds ends as soon as another thread cancels it; the cursor
// stays listed until it is closed.
TEST_F(DbStop, ACancelFromAnotherThreadEndsARunningStatement) {
  CABMgr db;
  ASSERT_EQ(OpenDb(db), 1);
  const int listed = DbStatementCount();
  CABCursor cursor(&db);
  ASSERT_TRUE(cursor.IsOpen());
  EXPECT_EQ(DbStatementCount(), listed + 1);
  ASSERT_TRUE(cursor.SetQuery("SELECT 1 FROM pg_sleep(60)"));
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done) {
      DbCancelAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(cursor.Exec(), 0);
  done = true;
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // a hang bound only
  cursor.Close();
  EXPECT_EQ(DbStatementCount(), listed);
  EXPECT_NE(Log().find("pg_sleep(60)"), std::string::npos) << Log();
}

// Once the layer is stopping, the cancel rounds end a statement that was already running, no
// statement starts, and no connect is made.
TEST_F(DbStop, AStoppingLayerCancelsWhatRunsAndStartsNothing) {
  CABMgr db;
  ASSERT_EQ(OpenDb(db), 1);
  CABCursor running(&db);
  ASSERT_TRUE(running.SetQuery("SELECT 1 FROM pg_sleep(60)"));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    DbStopBegin();
  });
  const auto start = Clock::now();
  EXPECT_EQ(running.Exec(), 0);
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // a hang bound only
  EXPECT_TRUE(DbStopping());

  CABCursor next(&db);
  ASSERT_TRUE(next.SetQuery("SELECT 1"));
  EXPECT_EQ(next.Exec(), 0);
  CABMgr other;
  EXPECT_EQ(OpenDb(other), 0);
  EXPECT_FALSE(other.IsOpen());
}

// A server that takes the connection and never answers (as one whose processes were stopped):
// the connect gives up at the login time-out instead of waiting for ever.
TEST_F(DbStop, AConnectToAServerThatNeverAnswersEndsAtTheLoginTimeout) {
  testutil::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  silent.Answer();  // connects are taken into the queue and never served
  std::ifstream in(Env("ODBCINI"));
  std::stringstream ini;
  ini << in.rdbuf();
  std::string text = ini.str();
  const size_t head = text.find('[' + dsn_ + ']');
  ASSERT_NE(head, std::string::npos) << text;
  std::string section = text.substr(head, text.find("\n[", head + 1) - head);
  section.replace(0, dsn_.size() + 2, "[silentdb]");
  const size_t port = section.find("\nPort=");
  ASSERT_NE(port, std::string::npos) << section;
  section.replace(port + 6, section.find('\n', port + 1) - port - 6, std::to_string(silent.port()));
  ASSERT_TRUE(dir_.WriteFile("odbc.ini", text + "\n" + section + "\n"));
  const std::string saved = Env("ODBCINI");
  setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);

  CABMgr db;
  int opened = -1;
  const auto start = Clock::now();
  // Without the login time-out the open waits in the driver for ever: closing the port ends it.
  const bool returned = testutil::ReturnsWithin(
      "the open of a database that never answers",
      [&] { opened = db.Open("tns", user_.c_str(), password_.c_str(), "silentdb", 0, nullptr); },
      [&] { silent.Close(); });
  const auto took = Clock::now() - start;
  setenv("ODBCINI", saved.c_str(), 1);
  ASSERT_TRUE(returned);
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_GE(took, std::chrono::seconds(CABMgr::kLoginTimeoutSeconds - 1));
}

}  // namespace
