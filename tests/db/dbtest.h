// Fixture of the database tests: the stand-in's settings, a scratch directory as the current
// directory (the layer's log file lands there) and an error sink that records what it gets.
#ifndef VELMAR_TESTS_DB_DBTEST_H_
#define VELMAR_TESTS_DB_DBTEST_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "abmgr.h"
#include "dberror.h"
#include "monitor/cwd_scratch.h"
#include "standin/standin.h"

class RecordingSink : public CDbErrorSink {
 public:
  struct Event {
    int type;
    int extra;
    std::string text;
    std::string detail;
  };

  void AddDbAbnormal(int type, int extra, const char* text, const char* detail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{type, extra, text, detail});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.entered());
    dsn_ = Env("VELMAR_STANDIN_DSN");
    user_ = Env("VELMAR_STANDIN_USER");
    password_ = Env("VELMAR_STANDIN_PASSWORD");
    SetDbErrorSink(&sink_);
  }
  void TearDown() override { SetDbErrorSink(nullptr); }

  static std::string Env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  }
  // A name no other test process uses.
  static std::string Unique(const std::string& stem) {
    return stem + "_" + std::to_string(getpid());
  }

  // Opens db on the stand-in the way the agent does: DBHOST names the data source.
  int OpenDb(CABMgr& db) {
    return db.Open("tns", user_.c_str(), password_.c_str(), dsn_.c_str(), 0, nullptr);
  }
  std::string Log() const { return dir_.Read(kDbLogFile); }

  CwdScratch dir_;
  RecordingSink sink_;
  std::string dsn_;
  std::string user_;
  std::string password_;
};

#endif  // VELMAR_TESTS_DB_DBTEST_H_
