// The CPU and memory figures of the database's processes in the real agent's statistics
// records, against a child process whose command line names the database and that burns CPU,
// with /proc as the reference: over the passes between two fetches of the history, the sum of the
// CPU rates of every process whose command line holds the name, per CPU, and the sum of their
// resident sizes against MemTotal.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_collect/collectrig.h"
#include "testutil/burner.h"

namespace collecttest {
namespace {

constexpr int kCpuField = 33;
constexpr int kMemField = 34;

struct ProcFigures {
  long long ticks = 0;  // user + system, 1/100 s
  long long rssPages = 0;
};

// Every process whose command line, lower-cased, holds the database's name.
std::map<int, ProcFigures> DatabaseProcesses() {
  std::map<int, ProcFigures> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = Slurp(entry.path().string() + "/cmdline");
    for (char& c : cmdline) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (cmdline.find("altibase") == std::string::npos) continue;
    const std::string stat = Slurp(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    ProcFigures figures;
    for (int i = 3; i <= 24 && fields >> field; ++i) {
      if (i == 14 || i == 15) figures.ticks += atoll(field.c_str());
      if (i == 24) figures.rssPages = atoll(field.c_str());
    }
    found[atoi(name.c_str())] = figures;
  }
  return found;
}

int CpuCount() {
  std::istringstream in(Slurp("/proc/stat"));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 3 && line.starts_with("cpu") && isdigit(static_cast<unsigned char>(line[3])))
      ++count;
  }
  return std::max(count, 1);
}

double MemTotalBytes() {
  std::istringstream in(Slurp("/proc/meminfo"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("MemTotal:")) return atof(line.c_str() + 9) * 1024.0;
  }
  return 0;
}

class DatabaseCpuMem : public CollectAgent {};

TEST_F(DatabaseCpuMem, FiguresOfABurningDatabaseProcessMatchProc) {
  std::mt19937 random(std::random_device{}());
  const testutil::Burner burner("altibase-burn-" + std::to_string(random()));
  ASSERT_GT(burner.pid(), 0);
  // The records cover the passes between the two fetches, which start and end a little apart
  // from the /proc readings: the burner's rate must not depend on when it is measured.
  if (geteuid() == 0) {
    ASSERT_TRUE(burner.raised()) << "the burner runs at the test's priority";
  }
  StartManager({});
  StartAgent(kDbMode);
  ASSERT_TRUE(WaitPasses(3)) << rig_.Log("agent_monitor.log");
  FetchStats();  // the history now holds only the passes of the window below

  const std::map<int, ProcFigures> start = DatabaseProcesses();
  const double t0 = testutil::UptimeSeconds();
  ASSERT_TRUE(WaitPasses(PassCount() + 4));
  const std::map<int, ProcFigures> end = DatabaseProcesses();
  const double t1 = testutil::UptimeSeconds();
  const std::vector<Json::Value> records = FetchStats();
  ASSERT_GE(records.size(), 3u);
  ASSERT_TRUE(end.count(burner.pid()) == 1) << "the burner is not seen in /proc";

  // The reference: percent of one CPU, summed over the processes alive at both ends.
  double reference = 0;
  for (const auto& [pid, figures] : end) {
    auto before = start.find(pid);
    if (before != start.end()) reference += (figures.ticks - before->second.ticks) / (t1 - t0);
  }
  double memReference = 0;
  for (const auto& [pid, figures] : end) {
    memReference += static_cast<double>(figures.rssPages) * getpagesize() * 100.0 / MemTotalBytes();
  }
  // A burner the test could not raise gets only a share of a CPU on a busy machine: the check
  // needs it to have run, and the margin below scales with what it got, so that a figure of the
  // wrong size fails at any load.
  EXPECT_GT(reference, 2.0) << "the burner did not run";

  // The agent's figure of each pass is the rate since the previous pass: the first record may
  // reach back before the first fetch, the others lie between the fetches.
  double cpuSum = 0;
  for (size_t i = 1; i < records.size(); ++i) cpuSum += records[i][kCpuField][1].asDouble();
  const double cpu = cpuSum / static_cast<double>(records.size() - 1) * CpuCount();
  EXPECT_GT(cpu, 0.0);
  EXPECT_NEAR(cpu, reference, std::max(5.0, reference * 0.35))
      << "per CPU: " << cpuSum / static_cast<double>(records.size() - 1);
  const double mem = records.back()[kMemField][1].asDouble();
  EXPECT_GT(mem, 0.0);
  EXPECT_NEAR(mem, memReference, memReference * 0.5);
}

}  // namespace
}  // namespace collecttest
