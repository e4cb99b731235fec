// The logger: line format and limits, level files, paths, rotation and concurrent writers.

#include "vlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Matches "yy/mm/dd hh:mm:ss " as 18 characters: 8 for the date, a blank, 8 for the time and a
// blank.
const std::regex kStamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A trailing line end adds no empty entry, but a last line without one is still included.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of text is a stamp followed by want.
void ExpectOnlyLine(const fs::path& path, const std::string& want) {
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty()) << path;
  std::smatch m;
  // match_continuous anchors the stamp at the very start of the file. Because everything after the
  // first 18 characters must equal want, a second line fails the check.
  ASSERT_TRUE(std::regex_search(text, m, kStamp, std::regex_constants::match_continuous)) << text;
  EXPECT_EQ(text.substr(18), want) << path;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The trailing slash matters because the logger joins directory and file name directly.
    logger_.SetLogDir((dir_.string() + "/").c_str());
  }
  void TearDown() override {
    // SetLogSize is a free function, so the size is reset here. The next test then starts from
    // 5000000, the value SettersRefuseOutOfRangeValues expects.
    SetLogSize(5000000);
    fs::remove_all(dir_);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
  // Level copies go to files named after "prog", such as prog_error.log.
  VLogger logger_{"prog", "prog.log"};
};

TEST_F(LogTest, LineIsStampBlankText) {
  // A fixed UTC zone makes the stamp independent of the machine's time zone.
  setenv("TZ", "UTC0", 1);
  tzset();
  // 86400 * 365 is one non-leap year after the epoch, and 3661 seconds is 1h 1m 1s, giving
  // 71/01/01 01:01:01.
  logger_.Log(86400 * 365 + 3661, "plain.log", "hello\n");
  EXPECT_EQ(ReadFile(Path("plain.log")), "71/01/01 01:01:01 hello\n");
}

struct LevelCase {
  int logger_level;
  int level;
  bool in_file;
  const char* copy;  // level file that also gets the line, or nullptr
  const char* letter;
};

TEST_F(LogTest, LevelFilteringAndLevelFiles) {
  // Levels 1 to 6 carry the letters F, E, W, I, D and T. A line is written only when its level is
  // between 1 and the logger's level, and levels 1 to 3 are also copied to a level file.
  const LevelCase rows[] = {
      {4, 5, false, nullptr, ""},
      {4, 0, false, nullptr, ""},
      {4, 4, true, nullptr, "|I| "},
      {4, 3, true, "prog_warn.log", "|W| "},
      {4, 2, true, "prog_error.log", "|E| "},
      {4, 1, true, "prog_fatal.log", "|F| "},
      {6, 6, true, nullptr, "|T| "},
      {5, 5, true, nullptr, "|D| "},
      {5, 6, false, nullptr, ""},
  };
  int n = 0;
  for (const LevelCase& row : rows) {
    // A fresh directory per row keeps level files from earlier rows out of the existence checks.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_TRUE(logger_.SetLevel(row.logger_level));
    const std::string file = "area" + std::to_string(n++) + ".log";
    logger_.LogLevel(file.c_str(), row.level, "TAG", "value %d\n", 42);

    const std::string want = std::string(row.letter) + "TAG value 42\n";
    if (row.in_file) {
      ExpectOnlyLine(Path(file), want);
    } else {
      EXPECT_FALSE(fs::exists(Path(file))) << row.level;
    }
    for (const char* level_file : {"prog_fatal.log", "prog_error.log", "prog_warn.log"}) {
      if (row.copy && std::string(row.copy) == level_file) {
        ExpectOnlyLine(Path(level_file), want);
        // Identical bytes show that the copy shares the main line's time stamp.
        EXPECT_EQ(ReadFile(Path(level_file)), ReadFile(Path(file)));  // same time stamp
      } else {
        EXPECT_FALSE(fs::exists(Path(level_file))) << row.level << " " << level_file;
      }
    }
  }
}

TEST_F(LogTest, PreparedLevelledText) {
  logger_.LogLevelText("a.log", VLOG_NONE, "TAG", "no letter\n");
  ExpectOnlyLine(Path("a.log"), "TAG no letter\n");
  // An out-of-range level such as -1 is written with the info letter.
  logger_.LogLevelText("b.log", -1, "TAG", "other\n");
  ExpectOnlyLine(Path("b.log"), "|I| TAG other\n");
  // VLOG_DEBUG is above the default info level, so nothing is written.
  logger_.LogLevelText("c.log", VLOG_DEBUG, "TAG", "above\n");
  EXPECT_FALSE(fs::exists(Path("c.log")));
}

TEST_F(LogTest, SettersRefuseOutOfRangeValues) {
  EXPECT_EQ(logger_.GetLevel(), VLOG_INFO);
  // Only levels 1 to 6 are accepted, and a refused value leaves the level unchanged.
  EXPECT_FALSE(logger_.SetLevel(0));
  EXPECT_FALSE(logger_.SetLevel(7));
  EXPECT_EQ(logger_.GetLevel(), VLOG_INFO);
  EXPECT_TRUE(logger_.SetLevel(1));
  EXPECT_EQ(logger_.GetLevel(), 1);

  const std::string before = logger_.GetLogDir();
  // An empty directory is ignored.
  logger_.SetLogDir("");
  EXPECT_EQ(logger_.GetLogDir(), before);

  // Sizes below 1000000 are refused.
  EXPECT_FALSE(SetLogSize(999999));
  EXPECT_EQ(logger_.GetLogSize(), 5000000);
  EXPECT_TRUE(SetLogSize(1000000));
  EXPECT_EQ(logger_.GetLogSize(), 1000000);
}

TEST_F(LogTest, DirectoryAndNameAreConcatenated) {
  fs::create_directory(Path("logs"));
  logger_.SetLogDir(Path("logs").c_str());
  logger_.LogFile("agent_sess.log", "a\n");
  // Without a trailing slash, "logs" and the name join into a file in dir_ itself.
  EXPECT_TRUE(fs::exists(Path("logsagent_sess.log")));
  logger_.SetLogDir((Path("logs").string() + "/").c_str());
  logger_.LogFile("agent_sess.log", "b\n");
  EXPECT_TRUE(fs::exists(Path("logs/agent_sess.log")));
}

TEST_F(LogTest, PathLongerThanTheLimitIsRefused) {
  const std::string prefix = dir_.string() + "/";
  // The name is sized so that the full path is exactly 127 characters.
  const std::string name127(127 - prefix.size(), 'n');
  logger_.LogFile(name127.c_str(), "fits\n");
  EXPECT_TRUE(fs::exists(prefix + name127));

  // The refused path, cut to the limit, would be the path of the file above: it gets nothing.
  const std::string name128 = name127 + "x";
  logger_.LogFile(name128.c_str(), "too long\n");
  // Only the first file exists, so the refused line was not appended to it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  ExpectOnlyLine(prefix + name127, "fits\n");
}

TEST_F(LogTest, LongTextIsCutButKeepsItsLineEnd) {
  const std::string text(5000, 'x');
  logger_.LogFile("cut.log", "%s\n", text.c_str());
  const std::string line = ReadFile(Path("cut.log"));
  // A line is capped at 1022 bytes: the 18-byte stamp, 1003 characters of text and the line end.
  ASSERT_EQ(line.size(), 1022u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(18, 1003), text.substr(0, 1003));

  logger_.LogLevel("cutlevel.log", VLOG_ERROR, "TAG", "%s\n", text.c_str());
  const std::string levelled = ReadFile(Path("cutlevel.log"));
  ASSERT_EQ(levelled.size(), 1022u);
  // The level prefix counts toward the same cap.
  EXPECT_EQ(levelled.substr(18, 8), "|E| TAG ");
  EXPECT_EQ(levelled.back(), '\n');

  logger_.LogDefault("%s\n", text.c_str());
  // The default log file gets the same cap.
  EXPECT_EQ(ReadFile(Path("prog.log")).size(), 1022u);

  // A line that just fits is kept whole.
  const std::string fits(1022 - 18 - 1, 'y');
  logger_.LogFile("fits.log", "%s\n", fits.c_str());
  EXPECT_EQ(ReadFile(Path("fits.log")).substr(18), fits + "\n");
}

// A 29-byte line: the stamp with its blank (18) and 11 characters.
constexpr char kText11[] = "0123456789\n";

TEST_F(LogTest, RotatesWhenTheFileReachesTheSize) {
  SetLogSize(1000000);
  const fs::path file = Path("rot.log");
  const fs::path old = Path("rot.log.1");
  // 1000000 - 30 = 999970 bytes. One 29-byte line brings it to 999999.
  std::ofstream(file) << std::string(1000000 - 30, 'p');
  std::ofstream(old) << "older generation\n";

  logger_.LogFile("rot.log", "%s", kText11);  // 999999 bytes: below the size
  EXPECT_EQ(fs::file_size(file), 999999u);
  EXPECT_EQ(ReadFile(old), "older generation\n");

  // The line is written first and the file is then renamed once it holds at least the size, so .1
  // holds all 1000028 bytes.
  logger_.LogFile("rot.log", "%s", kText11);  // 1000028: moved to .1, replacing the old one
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fs::file_size(old), 1000028u);

  logger_.LogFile("rot.log", "%s", kText11);  // a fresh file
  ExpectOnlyLine(file, kText11);
}

// When the rename fails the file stays and every later line tries again.
TEST_F(LogTest, FailedRotationIsRetried) {
  SetLogSize(1000000);
  const fs::path file = Path("stuck.log");
  // A non-empty directory named rot's ".1" path makes the rename fail.
  fs::create_directories(Path("stuck.log.1/blocker"));
  std::ofstream(file) << std::string(1000000, 'p');

  logger_.LogFile("stuck.log", "%s", kText11);
  logger_.LogFile("stuck.log", "%s", kText11);
  // Both lines were appended, giving 1000000 + 58, since a failed rename keeps the file.
  EXPECT_EQ(fs::file_size(file), 1000000u + 2 * 29);

  fs::remove_all(Path("stuck.log.1"));
  logger_.LogFile("stuck.log", "%s", kText11);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fs::file_size(Path("stuck.log.1")), 1000000u + 3 * 29);
}

// WriteLog returns the byte count written, or -1 for a zero length, a null text or a file that
// cannot be opened.
TEST_F(LogTest, WriteLogResults) {
  VLogfile file(Path("direct.log").string());
  EXPECT_EQ(file.WriteLog("abc\n", 4, false), 4);
  EXPECT_EQ(file.WriteLog("abc\n", 0, false), -1);
  EXPECT_EQ(file.WriteLog(nullptr, 4, false), -1);
  EXPECT_EQ(file.WriteLog("de\n", 3, true), 3);
  EXPECT_EQ(ReadFile(Path("direct.log")), "abc\nde\n");

  VLogfile missing(Path("no/such/dir.log").string());
  EXPECT_EQ(missing.WriteLog("abc\n", 4, false), -1);
}

TEST_F(LogTest, FilesAreOpenedCloseOnExec) {
  logger_.LogFile("cloexec.log", "x\n");
  const fs::path target = fs::canonical(Path("cloexec.log"));
  int found = 0;
  // Each entry links to the file its descriptor has open. Exactly one match shows that the logger
  // keeps the file open after writing, and that its descriptor has FD_CLOEXEC set.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != target) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

// Eight threads write across one rotation; every line arrives whole, exactly once, in the
// file or its ".1" generation.
TEST_F(LogTest, ConcurrentWritersAcrossRotationKeepLinesWhole) {
  SetLogSize(1000000);
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;  // about 1.2 MB in all: one rotation
  // Carries the logger and thread number through the void* argument of the thread start.
  struct Work {
    VLogger* logger;
    int id;
  };
  std::vector<Work> work;
  for (int i = 0; i < kThreads; ++i) work.push_back({&logger_, i});
  std::vector<CThread> threads(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The test expects StartWith to return 1 when the thread starts.
    ASSERT_EQ(threads[i].StartWith(
                  [](void* arg) -> void* {
                    const auto* w = static_cast<Work*>(arg);
                    const std::string pad(60, static_cast<char>('a' + w->id));
                    for (int n = 0; n < kLines; ++n) {
                      // Each line is 93 bytes: 18 for the stamp, 10 for "Tn Lnnnnn ", 60 pad bytes
                      // and " END\n". 12000 lines make 1116000 bytes, so the file passes 1000000
                      // once but not twice.
                      w->logger->LogFile("mt.log", "T%d L%05d %s END\n", w->id, n, pad.c_str());
                    }
                    return nullptr;
                  },
                  &work[i]),
              1);
  }
  for (auto& t : threads) t.Join();

  // The backreference requires all 60 pad bytes to match the first, so a line mixed from two
  // threads fails to match.
  const std::regex line_re(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d T(\d) L(\d{5}) ([a-h])\3{59} END)");
  std::set<std::pair<int, int>> seen;
  size_t total = 0;
  for (const char* name : {"mt.log.1", "mt.log"}) {
    for (const std::string& line : Lines(ReadFile(Path(name)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << name << ": " << line;
      const int id = std::stoi(m[1]);
      EXPECT_EQ(m[3].str()[0], 'a' + id);
      seen.insert({id, std::stoi(m[2])});
      ++total;
    }
  }
  EXPECT_GE(fs::file_size(Path("mt.log.1")), 1000000u);
  // An equal total and set size mean that no line was lost or written twice.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The process-wide logger and the free functions.
TEST_F(LogTest, GlobalLoggerAndFreeFunctions) {
  // Any logger left by an earlier test is destroyed first, so the free functions start with none.
  DestroyLogger();
  ASSERT_EQ(GetLogger(), nullptr);
  LogToFile("none.log", "x %d\n", 1);  // no logger: nothing happens
  LogText("none.log", "x\n");
  SvcLog("x\n");

  VLogger* logger = CreateLogger("app", "app.log");
  ASSERT_NE(logger, nullptr);
  // A second CreateLogger returns the existing logger, and its own names are ignored.
  EXPECT_EQ(CreateLogger("other", "other.log"), logger);
  EXPECT_EQ(GetLogger(), logger);
  logger->SetLogDir((dir_.string() + "/").c_str());

  SvcLog("service %s\n", "up");
  LogToFile("area.log", "value %d\n", 7);
  LogText("text.log", "prepared\n");
  logger->LogLevel("area.log", VLOG_ERROR, "T", "bad\n");
  ExpectOnlyLine(Path("app.log"), "service up\n");
  ExpectOnlyLine(Path("text.log"), "prepared\n");
  ExpectOnlyLine(Path("app_error.log"), "|E| T bad\n");
  // area.log holds the LogToFile line and the error line. The error line is also copied to
  // app_error.log.
  EXPECT_EQ(Lines(ReadFile(Path("area.log"))).size(), 2u);

  DestroyLogger();
  EXPECT_EQ(GetLogger(), nullptr);
  SvcLog("after\n");
  EXPECT_EQ(ReadFile(Path("app.log")).find("after"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("none.log")));
  // With no logger, nothing was written either in the test directory or in the working directory.
  EXPECT_FALSE(fs::exists("none.log"));
}

}  // namespace
