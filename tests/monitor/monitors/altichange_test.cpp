// The parameter and replication monitors in command mode, with a fake isql that prints the SQL
// file as its output: the comparison with the state file, the queue that a request takes
// once, the state file's line format and what happens to it when a line cannot be read, a
// write fails or a pass collects nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "altiparam.h"
#include "altirep.h"
#include "monitor/cmdmode_app.h"
#include "testutil/loopback.h"

namespace {

// One received frame: its code and, for a record, its fields as text.
struct Frame {
  int code;
  std::vector<std::string> fields;
};

enum Kind { kInt, kInt64, kText };

const std::vector<Kind> kParamLayout = {kInt, kText, kText, kText, kText, kText, kText, kInt, kInt};
const std::vector<Kind> kRepLayout = {kText, kText, kText, kInt, kText, kInt, kInt64, kInt, kInt};

// A property output row of the command-mode file.
std::string ParamRow(const std::string& name, const std::string& value1,
                     const std::string& min = "1", const std::string& max = "9") {
  return name + "|^" + min + "|^" + max + "|^" + value1 + "|^-|^-|^$\n";
}

std::string RepRow(const std::string& name, int status, long long gap = 42) {
  return name + "|^" + std::to_string(status) + "|^10.0.0.1|^35001|^10.0.0.2|^35000|^" +
         std::to_string(gap) + "|^$\n";
}

class ChangeMonitorTest : public CmdModeAppTest {
 protected:
  void SetUp() override {
    CmdModeAppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nAct = 1;
    param_.Init();
    rep_.Init();
  }

  // One pass over monitor with file's output, as the collection pass runs it.
  void Pass(CMonitor& monitor, const char* file, const std::string& output) {
    ASSERT_TRUE(dir_.WriteSql(file, output));
    auto lock = monitor.LockForPass();
    monitor.Collect(nullptr);
    monitor.Analyze();
    monitor.CheckAlert(0);
  }
  void ParamPass(const std::string& output) { Pass(param_, "velmar_param.sql", output); }
  void RepPass(const std::string& output) { Pass(rep_, "velmar_rep.sql", output); }

  // One data request: the frames the monitor sends, read back with layout.
  static std::vector<Frame> Fetch(CMonitor& monitor, const std::vector<Kind>& layout) {
    auto [a, b] = testutil::TcpPair();
    InetSocket agent(a.release());
    InetSocket manager(b.release());
    manager.SetTimeout(5);
    monitor.Send(&agent);
    std::vector<Frame> frames;
    int code = 0;
    while (manager.RecvHeader(&code) > 0) {
      frames.push_back({code, {}});
      if (code != kReplyRecord) break;
      for (Kind kind : layout) {
        if (kind == kText) {
          char text[512] = {};
          manager.GetString(text, sizeof(text));
          frames.back().fields.push_back(text);
        } else if (kind == kInt64) {
          int64_t value = 0;
          manager.GetInt64(value);
          frames.back().fields.push_back(std::to_string(value));
        } else {
          int32_t value = 0;
          manager.GetInt(value);
          frames.back().fields.push_back(std::to_string(value));
        }
      }
    }
    return frames;
  }
  std::vector<Frame> FetchParam() { return Fetch(param_, kParamLayout); }
  std::vector<Frame> FetchRep() { return Fetch(rep_, kRepLayout); }

  static std::vector<int> Codes(const std::vector<Frame>& frames) {
    std::vector<int> codes;
    for (const Frame& f : frames) codes.push_back(f.code);
    return codes;
  }
  // name -> change mark of the records.
  static std::map<std::string, std::string> Marks(const std::vector<Frame>& frames, int nameAt,
                                                  int changeAt) {
    std::map<std::string, std::string> marks;
    for (const Frame& f : frames) {
      if (f.code == kReplyRecord) marks[f.fields[nameAt]] = f.fields[changeAt];
    }
    return marks;
  }

  std::string State(const char* name) const { return CollectText(dir_ / name); }
  static std::string CollectText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::vector<int> kEndOnly{kReplyEnd};

  CAltiParam param_;
  CAltiRep rep_;
};

// ---- parameters ----

TEST_F(ChangeMonitorTest, ParamFirstPassQueuesEveryPropertyOnceAndWritesTheStateFile) {
  const std::string output = ParamRow("PORT_NO", "20300", "1024", "65535") +
                             ParamRow("MAX_CLIENT", "1000") +
                             "LOGFILE_DIR|^-|^-|^/data/logs|^/data/logs2|^-|^$\n";
  ParamPass(output);
  EXPECT_EQ(State("altiparam.out"),
            "1 PORT_NO 1024 65535 20300 - - 0\n"
            "2 MAX_CLIENT 1 9 1000 - - 0\n"
            "3 LOGFILE_DIR - - /data/logs /data/logs2 - 0\n");
  const std::vector<Frame> first = FetchParam();
  ASSERT_EQ(Codes(first), (std::vector<int>{1, 1, 1, 5}));
  EXPECT_EQ(first[2].fields, (std::vector<std::string>{"3", "LOGFILE_DIR", "-", "-", "/data/logs",
                                                       "/data/logs2", "-", "0", "1700000000"}));
  EXPECT_EQ(Codes(FetchParam()), kEndOnly);  // taken once

  ParamPass(output);  // nothing changed
  EXPECT_EQ(Codes(FetchParam()), kEndOnly);
  EXPECT_NE(dir_.Log("altiparam.log").find("PARAM READFILE:3:FILEREAD\n"), std::string::npos);
  EXPECT_NE(dir_.Log("altiparam.log").find("PARAM WRITEFILE:3:FILEWRITED\n"), std::string::npos);
  EXPECT_NE(dir_.Log("Sending.log").find("PARAM [2] MAX_CLIENT / 1 / 9 / 1000 / - / - / 0\n"),
            std::string::npos);
}

TEST_F(ChangeMonitorTest, ParamChangedValueMarksOnlyThatPropertyAndANewOneMarksNothing) {
  ParamPass(ParamRow("A", "1") + ParamRow("B", "2"));
  FetchParam();
  ParamPass(ParamRow("A", "1") + ParamRow("B", "2") + ParamRow("NEW", "5"));
  EXPECT_EQ(Codes(FetchParam()), kEndOnly) << "a new property alone is no change";

  ParamPass(ParamRow("A", "1") + ParamRow("B", "3") + ParamRow("NEW", "5"));
  const std::vector<Frame> marked = FetchParam();
  EXPECT_EQ(Marks(marked, 1, 7),
            (std::map<std::string, std::string>{{"A", "0"}, {"B", "1"}, {"NEW", "0"}}));
  EXPECT_NE(State("altiparam.out").find("2 B 1 9 3 - - 1\n"), std::string::npos);

  // Not fetched before the next pass: that pass's list replaces the queued one, its marks 0
  // since the state file already holds the new values.
  ParamPass(ParamRow("A", "1") + ParamRow("B", "4", "0"));
  ParamPass(ParamRow("A", "1") + ParamRow("B", "4", "0"));
  const std::vector<Frame> replaced = FetchParam();
  EXPECT_EQ(Codes(replaced), (std::vector<int>{1, 1, 5}));
  EXPECT_EQ(Marks(replaced, 1, 7), (std::map<std::string, std::string>{{"A", "0"}, {"B", "0"}}));
}

// A value with a blank gives its state line more fields than a row has: that line is skipped,
// and the lines after it are still compared.
TEST_F(ChangeMonitorTest, ParamLineWithABlankIsSkippedAndTheLinesAfterItAreCompared) {
  // "a b" with numeric values after it would read as eight fields with one left over.
  const std::string blanks =
      "SPACED|^-|^-|^/data/my logs|^-|^-|^$\n"
      "SHIFTED|^-|^-|^a b|^1|^2|^$\n";
  ParamPass(ParamRow("FIRST", "1") + blanks + ParamRow("LAST", "1"));
  FetchParam();
  EXPECT_NE(State("altiparam.out").find("2 SPACED - - /data/my logs - - 0\n"), std::string::npos);
  ParamPass(ParamRow("FIRST", "1") + blanks + ParamRow("LAST", "1"));
  EXPECT_EQ(Codes(FetchParam()), kEndOnly) << "an unreadable line marks nothing";
  EXPECT_NE(dir_.Log("altiparam.log").find("READFILE:2:FILEREAD\n"), std::string::npos);

  ParamPass(ParamRow("FIRST", "1") + blanks + ParamRow("LAST", "2"));
  EXPECT_EQ(Marks(FetchParam(), 1, 7),
            (std::map<std::string, std::string>{
                {"FIRST", "0"}, {"SPACED", "0"}, {"SHIFTED", "0"}, {"LAST", "1"}}));
}

// A full disk while the state file is written: the old copy stays whole, no temporary file is
// left, and the failure is logged at level 2.
TEST_F(ChangeMonitorTest, ParamFailedStateWriteKeepsTheOldFile) {
  std::string output;
  for (int i = 0; i < 150; ++i) output += ParamRow("PROPERTY_" + std::to_string(i), "100");
  ParamPass(output);
  FetchParam();
  const std::string before = State("altiparam.out");
  ASSERT_GT(before.size(), 2048u);

  std::string changed = output;
  changed.replace(changed.find("|^100|^"), 7, "|^200|^");
  ASSERT_TRUE(dir_.WriteSql("velmar_param.sql", changed));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1024;
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    auto lock = param_.LockForPass();
    param_.Collect(nullptr);
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(State("altiparam.out"), before);
  EXPECT_NE(dir_.Log("altiparam.log").find("|E| PARAM WRITEFILE:FAIL\n"), std::string::npos)
      << dir_.Log("altiparam.log");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("altiparam.out.")) << entry.path();
  }
  EXPECT_EQ(Marks(FetchParam(), 1, 7)["PROPERTY_0"], "1");  // the change is still reported
}

// A pass that collects no row leaves the queued rows and the state file as they were.
struct EmptyCase {
  const char* name;
  const char* isql;    // the fake tool; nullptr keeps the printing one
  bool removeFile;     // the command file is missing
  const char* output;  // the file's output otherwise
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyPassTest : public ChangeMonitorTest, public ::testing::WithParamInterface<EmptyCase> {
 protected:
  void EmptyPass(CMonitor& monitor, const char* file) {
    const EmptyCase& c = GetParam();
    if (c.isql != nullptr) {
      ASSERT_TRUE(dir_.WriteFile("bin/isql", c.isql, 0755));
    }
    if (c.removeFile) {
      ASSERT_EQ(unlink((dir_ / (std::string("cmdmode_sql/") + file)).c_str()), 0);
      auto lock = monitor.LockForPass();
      monitor.Collect(nullptr);
    } else {
      Pass(monitor, file, c.output);
    }
    if (c.isql != nullptr) {
      ASSERT_TRUE(dir_.WriteFile("bin/isql", kCatIsql, 0755));
    }
  }
};

TEST_P(EmptyPassTest, ParamKeepsItsQueueAndStateFile) {
  ParamPass(ParamRow("A", "1") + ParamRow("B", "2"));
  const std::string state = State("altiparam.out");
  EmptyPass(param_, "velmar_param.sql");
  EXPECT_EQ(State("altiparam.out"), state);
  EXPECT_EQ(Codes(FetchParam()), (std::vector<int>{1, 1, 5}));
}

TEST_P(EmptyPassTest, RepKeepsItsQueueAndStateFile) {
  RepPass(RepRow("R1", 1) + RepRow("R2", 1));
  RepPass(RepRow("R1", 0) + RepRow("R2", 1));
  const std::string state = State("altirep.out");
  EmptyPass(rep_, "velmar_rep.sql");
  EXPECT_EQ(State("altirep.out"), state);
  EXPECT_EQ(Codes(FetchRep()), (std::vector<int>{1, 1, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyPassTest,
    ::testing::Values(EmptyCase{"NoRows", nullptr, false, "no rows selected.\n"},
                      EmptyCase{"MissingFile", nullptr, true, ""},
                      EmptyCase{"StatementFails", "#!/bin/sh\necho failed >&2\nexit 1\n", false,
                                "A|^1|^$\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- replication ----

TEST_F(ChangeMonitorTest, RepFirstPassRecordsTheStatusesWithoutOfferingThem) {
  RepPass(RepRow("REP_A", 1) + RepRow("REP_B", 2, 5000000000LL));
  EXPECT_EQ(State("altirep.out"),
            "REP_A RUN 10.0.0.1 35001 10.0.0.2 35000 42 0\n"
            "REP_B RETRY 10.0.0.1 35001 10.0.0.2 35000 5000000000 0\n");
  EXPECT_EQ(Codes(FetchRep()), kEndOnly);
  EXPECT_NE(dir_.Log("altirep.log").find("REP WRITEFILE:2:FILEWRITED\n"), std::string::npos);

  RepPass(RepRow("REP_A", 1, 99) + RepRow("REP_B", 2) + RepRow("REP_NEW", 0));
  EXPECT_EQ(Codes(FetchRep()), kEndOnly) << "a gap or a new replication is no change";
}

TEST_F(ChangeMonitorTest, RepStatusChangeIsQueuedWithEveryRowUntilARequestTakesIt) {
  RepPass(RepRow("REP_A", 1) + RepRow("REP_B", 1));
  RepPass(RepRow("REP_A", 0) + RepRow("REP_B", 1));
  EXPECT_NE(State("altirep.out").find("REP_A STOP "), std::string::npos);
  RepPass(RepRow("REP_A", 0) + RepRow("REP_B", 1));
  RepPass(RepRow("REP_A", 0) + RepRow("REP_B", 1));
  // Three copies, oldest first; only the first carries the mark.
  const std::vector<Frame> frames = FetchRep();
  ASSERT_EQ(Codes(frames), (std::vector<int>{1, 1, 1, 1, 1, 1, 5}));
  EXPECT_EQ(frames[0].fields,
            (std::vector<std::string>{"REP_A", "STOP", "10.0.0.1", "35001", "10.0.0.2", "35000",
                                      "42", "1", "1700000000"}));
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(frames[i].fields[7], "0") << i;
  EXPECT_EQ(Codes(FetchRep()), kEndOnly);
  EXPECT_NE(dir_.Log("Sending.log").find("REP [REP_A] STOP 10.0.0.1 35001 10.0.0.2 35000 42 \n"),
            std::string::npos);
}

TEST_F(ChangeMonitorTest, RepWithActTwoLogsAndDropsTheQueueButSendsOnlyTheEnd) {
  RepPass(RepRow("REP_A", 1));
  RepPass(RepRow("REP_A", 2));
  app_->m_nAct = 2;
  EXPECT_EQ(Codes(FetchRep()), kEndOnly);
  app_->m_nAct = 1;
  EXPECT_EQ(rep_.QueuedCount(), 0);
  EXPECT_NE(dir_.Log("Sending.log").find("REP [REP_A] RETRY "), std::string::npos);
}

// An unknown status number has an empty text: the state line holds "-" in its place and reads
// back as the empty text, so the lines keep their fields and the status still compares.
TEST_F(ChangeMonitorTest, RepUnknownStatusIsStoredAsADashAndStillCompared) {
  RepPass(RepRow("REP_ODD", 7) + RepRow("REP_B", 1));
  EXPECT_NE(State("altirep.out").find("REP_ODD - 10.0.0.1 35001 10.0.0.2 35000 42 0\n"),
            std::string::npos);
  RepPass(RepRow("REP_ODD", 8) + RepRow("REP_B", 1));
  EXPECT_EQ(Codes(FetchRep()), kEndOnly) << "two unknown numbers are the same empty text";

  RepPass(RepRow("REP_ODD", 1) + RepRow("REP_B", 1));
  const std::vector<Frame> toRun = FetchRep();
  EXPECT_EQ(Marks(toRun, 0, 7),
            (std::map<std::string, std::string>{{"REP_ODD", "1"}, {"REP_B", "0"}}));

  RepPass(RepRow("REP_ODD", 9) + RepRow("REP_B", 0));
  const std::vector<Frame> toUnknown = FetchRep();
  EXPECT_EQ(Marks(toUnknown, 0, 7),
            (std::map<std::string, std::string>{{"REP_ODD", "1"}, {"REP_B", "1"}}));
  ASSERT_FALSE(toUnknown.empty());
  EXPECT_EQ(toUnknown[0].fields[1], "");  // the empty text on the wire
}

TEST(RepStateText, AppendsTheTextOfTheKnownNumbers) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "x STOP"}, Case{1, "x RUN"}, Case{2, "x RETRY"}, Case{3, "x "}, Case{-1, "x "}}) {
    char text[16] = "x ";
    CAltiRep::StateToText(text, sizeof(text), c.status);
    EXPECT_STREQ(text, c.text) << c.status;
  }
  char small[5] = "ab";
  CAltiRep::StateToText(small, sizeof(small), 2);
  EXPECT_STREQ(small, "abRE");
}

}  // namespace
