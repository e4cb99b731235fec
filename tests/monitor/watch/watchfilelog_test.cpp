// Tests of the log-file watch: scans of real files in a scratch directory (the current directory,
// where the state file lies), evaluated by a real alert manager whose events a recording sink
// keeps, the thread loop on a test clock.
#include "watchfilelog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentinfo.h"
#include "linescan.h"
#include "monhost.h"
#include "monitor/alerts/alerttest.h"
#include "monitor/cwd_scratch.h"
#include "oslib/logcapture.h"
#include "selfdiagmgr.h"
#include "testutil/bounded.h"
#include "velstrncpy.h"

namespace {

using alerttest::FakeEnv;
using alerttest::RecordingSink;

class TestHost : public CMonitorHost {
 public:
  explicit TestHost(CAlertMgr* alerts) : alerts_(alerts) {}
  AgentInfo& GetAgentInfo() override { return info_; }
  CAlertMgr* GetAlertMgr() const override { return alerts_; }
  CSelfDiagMgr& GetSelfDiagMgr() override { return selfDiag_; }
  int32_t CollectType() const override { return 0; }
  int32_t MaxSess() const override { return 10; }
  int32_t MaxLock() const override { return 10; }
  int32_t GetFirstConf() const override { return 0; }
  const char* GetWorkDir() const override { return "./"; }
  bool IsRunning() const override { return running.load(); }
  void MarkThreadBusy(int32_t id) override {
    if (id == CWatchFilelogth::kThreadId) ++busyMarks;
    if (onBusy) onBusy();
  }

  std::atomic<bool> running{true};
  std::atomic<int> busyMarks{0};
  std::function<void()> onBusy;

 private:
  CAlertMgr* alerts_;
  AgentInfo info_;
  CSelfDiagMgr selfDiag_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lines of filler that match no search text, count bytes in all (each line ends in '\n').
std::string Filler(size_t count, size_t lineSize = 100) {
  std::string text;
  while (text.size() < count) {
    const size_t n = std::min(lineSize, count - text.size());
    text.append(n - 1, 'n').push_back('\n');
  }
  return text;
}

class WatchFileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.entered());
    mgr_.Init(&sink_, &env_);
    watch_.Init(&host_, dir_ / "agent.key");
    watch_.Clock().SetNow([this] { return env_.now.load(); });
  }

  // Stores item-5 definitions (id, path, search texts), replacing the list like a new 10003.
  void Define(const std::vector<std::tuple<int64_t, std::string, std::string>>& defs) {
    std::vector<sAlert> list;
    for (const auto& [id, path, texts] : defs) {
      auto a = alerttest::MakeAlert(id, kAlertLogText, 0.0f, 0, 3);
      velstrncpy(a->str1, path.c_str(), sizeof a->str1);
      velstrncpy(a->str2, texts.c_str(), sizeof a->str2);
      list.push_back(*a);
    }
    mgr_.ReplaceAlertItems(std::move(list));
  }
  void Define(int64_t id, const std::string& path, const std::string& texts = "ERROR;;FATAL") {
    Define({{id, path, texts}});
  }

  // One scan of every definition, a cycle after the previous one.
  void Pass() {
    env_.now += 31;
    watch_.CheckAlerts(env_.now);
  }

  // A pass that must not block. Should it still run 10 seconds later (only a blocking open of a
  // FIFO can do that), a writer opens the FIFO to release it; false then.
  bool PassWithoutBlocking(const std::string& fifo) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::atomic<bool> released{false};
    std::thread guard([&] {
      while (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        released = true;
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
    });
    Pass();
    done.set_value();
    guard.join();
    return !released;
  }

  std::unique_ptr<sAlert> Stored(int64_t id) { return alerttest::Stored(mgr_, kAlertLogText, id); }
  std::string Log() const { return logs_.File(CWatchFilelogth::kLogFile); }
  std::string State() const { return dir_.Read(CWatchFilelogth::kStateFile); }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // The events so far as "A:<match>" (alert) or "R:<match>" (recovery).
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < sink_.Count(); ++i) {
      const sEvent e = sink_.At(i);
      out.push_back((e.nRecover != 0 ? "R:" : "A:") + std::string(e.szResVal));
    }
    return out;
  }

  LogCapture logs_;
  CwdScratch dir_;
  FakeEnv env_;
  RecordingSink sink_;
  CAlertMgr mgr_;
  TestHost host_{&mgr_};
  CWatchFilelogth watch_;
};

using Ev = std::vector<std::string>;

// A new definition starts at the end of the file; later lines that match raise the alert with the
// last matching line, lines that do not match leave it, and a scan without a match clears it.
TEST_F(WatchFileLog, NewLinesRaiseAndAScanWithoutMatchClears) {
  const std::string log = Path("db.log");
  Put(log, "ERROR before the watch\n" + Filler(10000 - 23));
  Define(1, log);

  Pass();
  EXPECT_EQ(Events(), Ev{});
  EXPECT_EQ(Stored(1)->readoffset, 10000);
  EXPECT_EQ(State(), "1 = " + log + "|10000|\n");

  Append(log, "all good\nerror in lower case\n");
  Pass();
  EXPECT_EQ(Events(), Ev{});

  Append(log, "x ERROR one\n\nnothing here\nFATAL disk full\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:FATAL disk full"}));
  EXPECT_EQ(sink_.At(0).ID, kAlertLogText);
  EXPECT_EQ(Stored(1)->alert, 3u);
  EXPECT_NE(Log().find("WATCH:LOG:FIND:FILE:LOG:" + log + "\n"), std::string::npos);

  Pass();
  EXPECT_EQ(Events(), (Ev{"A:FATAL disk full", "R:"}));
  EXPECT_EQ(Stored(1)->alert, 0u);
}

// A line whose writer is not done at a scan is read whole by the next one; a last line without a
// line end counts once the file kept its size for a whole cycle.
TEST_F(WatchFileLog, LineWrittenInTwoPiecesIsReadWhole) {
  const std::string log = Path("db.log");
  Put(log, "start\n");
  Define(1, log);
  Pass();

  Append(log, "db ERR");
  Pass();
  EXPECT_EQ(Events(), Ev{});
  EXPECT_EQ(Stored(1)->readoffset, 6);

  Append(log, "OR here\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:db ERROR here"}));
  EXPECT_EQ(Stored(1)->readoffset, 20);

  Append(log, "FATAL at the end");
  Pass();  // the size changed since the previous scan: the line may go on
  EXPECT_EQ(Events(), (Ev{"A:db ERROR here", "R:"}));
  EXPECT_EQ(Stored(1)->readoffset, 20);
  Pass();  // the same size a cycle later: the line is complete
  EXPECT_EQ(Events(), (Ev{"A:db ERROR here", "R:", "A:FATAL at the end"}));
  EXPECT_EQ(Stored(1)->readoffset, 36);
}

// A definition refreshed with another path starts at the end of the new file; one refreshed with
// the same path keeps its offset.
TEST_F(WatchFileLog, RefreshKeepsTheOffsetOnlyForTheSamePath) {
  const std::string a = Path("a.log");
  const std::string b = Path("b.log");
  Put(a, "start\n");
  // The old offset (17) lies before a match in b.
  Put(b, std::string(17, '-') + "\nFATAL already in b\n");
  Define(1, a);
  Pass();
  Append(a, "ERROR in a\n");
  Define(1, a);
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR in a"}));

  Define(1, b);
  Pass();
  EXPECT_EQ(Stored(1)->readoffset, 37);
  EXPECT_EQ(Events(), (Ev{"A:ERROR in a"}));  // a new list starts with the alert down
  Append(b, "FATAL in b\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR in a", "A:FATAL in b"}));
}

// The definitions are refreshed with another path while a scan of the old file is under way (after
// the watch took its copy): the offset that scan reached in the old file is not carried into the
// new definition, whose file is read from its end, not from a foreign offset.
TEST_F(WatchFileLog, OffsetOfTheOldPathIsNotCarriedIntoARefreshedPath) {
  const std::string a = Path("a.log");
  const std::string b = Path("b.log");
  Put(a, Filler(40));
  Put(b, Filler(100) + "FATAL already in b\n");
  Define(1, a);
  Pass();
  Append(a, Filler(60));
  bool refreshed = false;
  host_.onBusy = [&] {
    if (!std::exchange(refreshed, true)) Define(1, b);
  };
  Pass();  // reads a up to byte 100 while the stored definition already names b
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(Stored(1)->readoffset, -1);

  Pass();
  EXPECT_EQ(Stored(1)->readoffset, 119);
  EXPECT_EQ(Events(), Ev{});
  Append(b, "FATAL in b\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:FATAL in b"}));
}

// Rotation by rename and create: the new file is read from its start even though it is already
// longer than the old offset.
TEST_F(WatchFileLog, RotatedToALongerFileIsReadFromItsStart) {
  const std::string log = Path("db.log");
  Put(log, Filler(100));
  Define(1, log);
  Pass();
  ASSERT_EQ(Stored(1)->readoffset, 100);

  ASSERT_EQ(rename(log.c_str(), Path("db.log.1").c_str()), 0);
  Put(log, "ERROR right after the rotation\n" + Filler(300));
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR right after the rotation"}));
  EXPECT_EQ(Stored(1)->readoffset, 331);
}

// Rotation by truncation: a file smaller than the offset is read from its start, also when it was
// empty at a scan.
TEST_F(WatchFileLog, TruncatedFileIsReadFromItsStart) {
  const std::string log = Path("db.log");
  Put(log, Filler(5000));
  Define(1, log);
  Pass();

  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  Append(log, "ERROR after truncation\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR after truncation"}));

  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  Pass();
  EXPECT_EQ(Stored(1)->readoffset, 0);
  EXPECT_EQ(Events(), (Ev{"A:ERROR after truncation", "R:"}));
  Append(log, "FATAL into the empty file\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR after truncation", "R:", "A:FATAL into the empty file"}));
}

// After a restart (a new definition, no offset yet) the scan continues at the state file's offset
// when the entry names the same path, and at the end of the file otherwise. The offset is the
// number between the last two '|', so a path containing '|' keeps its offset.
TEST_F(WatchFileLog, RestartResumesAtTheStateFileOffset) {
  const struct {
    const char* name;
    const char* file;
    bool samePath;
    bool resumes;
  } kCases[] = {
      {"same path", "db.log", true, true},
      {"another path", "db.log", false, false},
      {"path with a bar", "db|2.log", true, true},
  };
  int64_t id = 41;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sink_.Reset();
    const std::string key = std::to_string(++id);
    const std::string log = Path(key + c.file);
    const std::string head = "ERROR before the stop\n";
    Put(log, head + Filler(3000 - head.size()) + "ERROR while stopped\n");
    const std::string stored = c.samePath ? log : Path("other.log");
    Put(CWatchFilelogth::kStateFile, "# log-file watch\n" + key + " = " + stored + "|3000|\n");
    Define(id, log);
    Pass();
    EXPECT_EQ(Events(), c.resumes ? Ev{"A:ERROR while stopped"} : Ev{});
    EXPECT_EQ(State(), "# log-file watch\n" + key + " = " + log + "|3020|\n");
  }
}

// Offsets beyond 4 GiB are read from the state file, written back and logged whole.
TEST_F(WatchFileLog, OffsetsBeyond4GiBStayWhole) {
  const std::string log = Path("big.log");
  const int64_t far = 5000000000;
  {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string tail = "ERROR far away\n";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), far), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  Put(CWatchFilelogth::kStateFile, "7 = " + log + "|5000000000|\n");
  Define(7, log);
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR far away"}));
  EXPECT_EQ(Stored(7)->readoffset, far + 15);
  EXPECT_EQ(State(), "7 = " + log + "|5000000015|\n");
  EXPECT_NE(Log().find(":5000000000:0\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find(":5000000015:1\n"), std::string::npos) << Log();
}

// What is not a readable regular file is logged and not evaluated: the raised alert stays raised,
// the offset and the state file stay as they were, and nothing blocks.
TEST_F(WatchFileLog, OtherKindsAndMissingFilesKeepTheAlert) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* line;
  } kCases[] = {
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
       "WATCH:LOG:FAIL:FILE:NOTREGULAR:"},
      {"/dev/zero", [](const std::string& p) { EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "WATCH:LOG:FAIL:FILE:NOTREGULAR:"},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); },
       "WATCH:LOG:FAIL:FILE:NOTREGULAR:"},
      {"missing", [](const std::string&) {}, "WATCH:LOG:INCOMP:FILE:STAT:"},
  };
  int64_t id = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sink_.Reset();
    const std::string log = Path("watched" + std::to_string(++id));
    Put(log, "start\n");
    Define(id, log);
    Pass();
    Append(log, "ERROR raised\n");
    Pass();
    ASSERT_EQ(Events(), (Ev{"A:ERROR raised"}));
    const std::string state = State();

    ASSERT_EQ(unlink(log.c_str()), 0);
    c.make(log);
    EXPECT_TRUE(PassWithoutBlocking(log));
    EXPECT_TRUE(PassWithoutBlocking(log));
    EXPECT_EQ(Events(), (Ev{"A:ERROR raised"}));
    EXPECT_EQ(Stored(id)->alert, 3u);
    EXPECT_EQ(Stored(id)->readoffset, 19);
    EXPECT_EQ(State(), state);
    EXPECT_NE(Log().find(c.line + log + "\n"), std::string::npos) << Log();
  }
}

// A watched path that resolves to the agent's key file is refused: its lines never reach an event.
TEST_F(WatchFileLog, KeyFileIsRefused) {
  const std::string key = Path("agent.key");
  Put(key, "LINK_HELLO=hello\n");
  const std::string link = Path("innocent.log");
  ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
  Define(1, link, "ERROR;LINK");
  Pass();
  Append(key, "LINK_KEY=ERROR0123\n");
  Pass();
  EXPECT_EQ(Events(), Ev{});
  EXPECT_STREQ(watch_.GetMatchText(), "");
  EXPECT_EQ(State(), "");
  EXPECT_NE(Log().find("|E| WATCH WATCH:LOG:FAIL:FILE:KEYFILE:" + link + "\n"), std::string::npos)
      << Log();
}

// A path with a line end is watched but not written to the state file, whose lines it would break.
TEST_F(WatchFileLog, PathWithALineEndIsNotWrittenToTheStateFile) {
  const std::string log = Path("two\nlines.log");
  Put(log, "start\n");
  Define({{1, log, "ERROR"}, {2, Path("plain.log"), "ERROR"}});
  Put(Path("plain.log"), "");
  Pass();
  Append(log, "ERROR still watched\n");
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR still watched"}));
  EXPECT_EQ(State(), "2 = " + Path("plain.log") + "|0|\n");
}

// A backlog larger than 64 MiB is read in 64 MiB steps that end at a line end, one step a scan.
TEST_F(WatchFileLog, ABacklogIsReadAtMost64MiBAScan) {
  const std::string log = Path("db.log");
  Put(log, "start\n");
  Define({{1, log, "ERROR"}, {2, Path("other.log"), "ERROR"}});
  Pass();
  Append(log, Filler(CWatchFilelogth::kMaxScanBytes + 5000, 1000) + "ERROR at the end\n");
  host_.busyMarks = 0;
  Pass();
  EXPECT_EQ(host_.busyMarks.load(), 2);  // one before each definition
  EXPECT_EQ(Events(), Ev{});
  EXPECT_EQ(Stored(1)->readoffset, 6 + CWatchFilelogth::kMaxScanBytes / 1000 * 1000);
  Pass();
  EXPECT_EQ(Events(), (Ev{"A:ERROR at the end"}));
}

// The thread scans at once and then every 31 seconds, marks itself busy, and ends when its run
// flag or the agent's is cleared.
TEST_F(WatchFileLog, ThreadScansEvery31Seconds) {
  const std::string log = Path("db.log");
  Put(log, "start\n");
  Define(1, log);
  const int64_t start = env_.now.load();
  std::vector<int64_t> scans;
  watch_.Clock().SetSleep([&] {
    const int64_t checked = Stored(1)->checktime;
    if (scans.empty() || scans.back() != checked) scans.push_back(checked);
    if (++env_.now > start + 70) host_.running = false;
  });
  ASSERT_EQ(watch_.Start(), 1);
  // Only the agent's stop ends the loop; past the bound the thread's own flag is cleared.
  testutil::ReturnsWithin(
      "the join of the log-file watch after the agent's stop", [this] { watch_.Join(); },
      [this] { watch_.Stop(); });
  EXPECT_EQ(scans, (std::vector<int64_t>{start, start + 31, start + 62}));
  EXPECT_EQ(host_.busyMarks.load(), 6);  // three beats, and one before each scan of the file
  EXPECT_NE(Log().find("##### CWatchFilelogth Thread Start ##### \n"), std::string::npos);
  EXPECT_NE(Log().find(" ##### CWatchFilelogth Thread End ##### \n"), std::string::npos);

  // A stop between definitions leaves the rest for the next scan.
  Define({{1, log, "ERROR"}, {2, log, "ERROR"}});
  host_.running = true;
  CWatchFilelogth other;
  other.Init(&host_, "");
  other.Clock().SetNow([this] { return env_.now.load(); });
  host_.onBusy = [&other] { other.Stop(); };
  std::vector<sAlert> copies;
  mgr_.GetAlertItems(kAlertLogText, copies);
  other.CheckEachAlert(copies);
  EXPECT_EQ(Stored(1)->checktime, env_.now.load());
  EXPECT_EQ(Stored(2)->checktime, 0);
}

// The state file keeps comments and other keys in order, drops lines that begin with a blank or
// '=', replaces the key's line in place or appends it, and is replaced whole (a rename).
TEST(WatchState, WriteKeepsTheRestAndReplacesTheFile) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  const char* file = CWatchFilelogth::kStateFile;
  const std::string old =
      "# head\n## note\n7 = a|1|\n = junk\n  indented\n42 = old|5|\n42 = older|4|\n9 = b|2|";
  Put(file, old);
  ASSERT_EQ(link(file, "before"), 0);
  EXPECT_EQ(CWatchFilelogth::WriteStateValue(file, "42", "new|6|"), 1);
  EXPECT_EQ(dir.Read(file), "# head\n## note\n7 = a|1|\n42 = new|6|\n9 = b|2|\n");
  EXPECT_EQ(dir.Read("before"), old);  // a new file took the name; the old one was not written
  EXPECT_EQ(CWatchFilelogth::WriteStateValue(file, "50", "c|3|"), 1);
  EXPECT_EQ(dir.Read(file), "# head\n## note\n7 = a|1|\n42 = new|6|\n9 = b|2|\n50 = c|3|\n");

  EXPECT_EQ(CWatchFilelogth::WriteStateValue("fresh.out", "1", "p|0|"), 1);
  EXPECT_EQ(dir.Read("fresh.out"), "1 = p|0|\n");
  EXPECT_EQ(CWatchFilelogth::WriteStateValue("no-such-dir/x.out", "1", "p|0|"), 0);
}

TEST(WatchState, ReadTakesTheFirstLineWithAValue) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  Put("s.out", "#42 = comment\n42\n42=first\n42 = second\n");
  char out[16] = "x";
  EXPECT_EQ(CWatchFilelogth::ReadStateValue("s.out", "42", out, sizeof out, "dflt"), 1);
  EXPECT_STREQ(out, "first");
  EXPECT_EQ(CWatchFilelogth::ReadStateValue("s.out", "4", out, sizeof out, "dflt"), 0);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(CWatchFilelogth::ReadStateValue("none.out", "42", out, sizeof out, nullptr), 0);
  EXPECT_STREQ(out, "");
  char small[4];
  EXPECT_EQ(CWatchFilelogth::ReadStateValue("s.out", "42", small, sizeof small, nullptr), 1);
  EXPECT_STREQ(small, "fir");
}

TEST(WatchState, ParseStateValueTakesTheNumberBetweenTheLastTwoBars) {
  const struct {
    const char* value;
    bool ok;
    const char* path;
    int64_t offset;
  } kCases[] = {
      {"/data/db.log|3000|", true, "/data/db.log", 3000},
      {"/data/a|b.log|12|", true, "/data/a|b.log", 12},
      {"/big|5000000000|", true, "/big", 5000000000},
      {"|7|", true, "", 7},
      {"/data/db.log|3000", false, "", 0},
      {"/data/db.log3000|", false, "", 0},
      {"/data/db.log|x|", false, "", 0},
      {"/data/db.log||", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string path;
    int64_t offset = 0;
    ASSERT_EQ(CWatchFilelogth::ParseStateValue(c.value, &path, &offset), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(WatchState, SplitTextSkipsEmptyRuns) {
  std::vector<std::string> runs;
  CWatchFilelogth::SplitText(";ERROR;;FATAL;", ";", runs);
  EXPECT_EQ(runs, (std::vector<std::string>{"ERROR", "FATAL"}));
  char first[CWatchFilelogth::kSplitTextSize] = "keep";
  char last[CWatchFilelogth::kSplitTextSize] = "keep";
  CWatchFilelogth::SplitFirstLast("||", "|", first, last);
  EXPECT_STREQ(first, "keep");
  CWatchFilelogth::SplitFirstLast("/a/b|12|", "|", first, last);
  EXPECT_STREQ(first, "/a/b");
  EXPECT_STREQ(last, "12");
}

// ScanLines reads up to the end it is given (the size at the start of a scan), stops after the
// last line end and hands long lines over in pieces.
TEST(LineScan, StopsAtTheGivenEndAndAfterTheLastLineEnd) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  Put("f", "one\ntwo\nthr" + std::string(10, 'x') + "\nfour");
  const int fd = open("f", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };

  EXPECT_EQ(ScanLines(fd, 0, 10, 2047, false, keep), 8);  // "thr" lies beyond the end it was given
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
  lines.clear();
  EXPECT_EQ(ScanLines(fd, 8, 26, 2047, false, keep), 22);
  EXPECT_EQ(lines, (std::vector<std::string>{"thrxxxxxxxxxx\n"}));
  lines.clear();
  EXPECT_EQ(ScanLines(fd, 22, 26, 2047, true, keep), 26);
  EXPECT_EQ(lines, (std::vector<std::string>{"four"}));
  lines.clear();
  EXPECT_EQ(ScanLines(fd, 8, 22, 5, false, keep), 22);
  EXPECT_EQ(lines, (std::vector<std::string>{"thrxx", "xxxxx", "xxx\n"}));
  close(fd);
}

TEST(WatchInstance, OneProcessWideInstanceThatOtherInstancesEnd) {
  CWatchFilelogth* one = CWatchFilelogth::GetInstance();
  EXPECT_EQ(CWatchFilelogth::GetInstance(), one);
  EXPECT_EQ(CWatchFilelogth::Instance(), one);
  CWatchFilelogth::DeleteInstance();
  EXPECT_EQ(CWatchFilelogth::Instance(), nullptr);
  CWatchFilelogth::GetInstance();
  { CWatchFilelogth member; }
  EXPECT_EQ(CWatchFilelogth::Instance(), nullptr);
  CWatchFilelogth::DeleteInstance();
}

}  // namespace
