// The real velmar-agent restarted by its watchdog for its own health, and the next worker's
// report of why: a collection that hangs (12105), a worker that dies of SIGSEGV in the middle of
// a collect item (12101 naming the item), a worker over its memory limit (12102 with the
// reason text). The manager peer pulls the events with request 10033.
//
// The watchdog waits its fixed 30 seconds before it starts the next worker, so each of these
// tests takes that long at least.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_health/healthrig.h"

namespace {

using namespace healthtest;

// Names of the collect items the agent collects in command mode.
const std::map<int, std::string> kItemNames{{0, "System_Statistics"},
                                            {1, "Memory_Statistics"},
                                            {2, "Session_Infomation"},
                                            {3, "Tablespace"},
                                            {4, "Memory_Tablespace"},
                                            {5, "Datafile"},
                                            {6, "Lock"},
                                            {7, "Parameter"},
                                            {9, "Replication"}};

struct AbnormalFile {
  bool read = false;
  int code = 0;
  long time = 0;
  std::string text;
};

// The abnormal-exit file "<code> <time> <text>".
AbnormalFile ReadAbnormalFile(const std::string& path) {
  AbnormalFile f;
  std::istringstream in(Slurp(path));
  f.read = static_cast<bool>(in >> f.code >> f.time);
  in.get();
  std::getline(in, f.text);
  return f;
}

// Item ids in the collect item file (lines "<id> <time>").
std::vector<int> CollectItems(const std::string& path) {
  std::vector<int> ids;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    int id = -1;
    if (sscanf(line.c_str(), "%d", &id) == 1) ids.push_back(id);
  }
  return ids;
}

// The item text of a restart report: the names of the items in progress, in file order.
std::string ItemText(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) {
    if (id == 31000) continue;
    const auto it = kItemNames.find(id);
    const std::string name =
        it != kItemNames.end() ? it->second : "Unknown ID:" + std::to_string(id);
    text += (text.empty() ? "" : ",") + name;
  }
  return text;
}

// VmRSS of a process in bytes; -1 when it cannot be read.
int64_t RssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      int64_t kb = -1;
      in >> kb;
      return kb * 1024;
    }
  }
  return -1;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0; }

// A manager plan whose first session sends request 10003 with count alert definitions of item
// code 999 (fields in wire order, texts empty) once the file gate exists, after the
// self-abnormal pull of every session.
bool WriteDefinitionsPlan(const std::string& path, int count, const std::string& gate) {
  Json::Value then(Json::arrayValue);
  for (int i = 1; i <= count; ++i) {
    Json::Value fields(Json::arrayValue);
    auto add = [&](const char* kind, const Json::Value& value) {
      Json::Value field(Json::arrayValue);
      field.append(kind);
      field.append(value);
      fields.append(field);
    };
    add("int64", i);
    add("uint32", 999);
    add("string", "definition " + std::to_string(i));
    for (int k = 0; k < 4; ++k) add("uint32", 0);   // severe, alert, alertstate, cycle
    add("float", 0.0);                              // thr
    add("uint32", 0);                               // compare
    for (int k = 0; k < 3; ++k) add("string", "");  // str1 to str3
    for (int k = 0; k < 3; ++k) add("float", 0.0);  // num1 to num3
    for (int k = 0; k < 3; ++k) add("string", "");  // str4 to str6
    for (int k = 0; k < 3; ++k) add("float", 0.0);  // num4 to num6
    add("int32", 0);                                // starthour
    add("int32", 23);                               // endhour
    for (int k = 0; k < 3; ++k) add("uint32", 0);   // altopt, count, dur
    for (int k = 0; k < 2; ++k) add("string", "");  // str7, str8
    Json::Value record;
    record["code"] = 1;
    record["fields"] = fields;
    then.append(record);
  }
  Json::Value end;
  end["code"] = 5;
  then.append(end);
  Json::Value step;
  step["request"] = 10003;
  step["then"] = then;
  step["reply"] = "none";
  Json::Value hold;
  hold["hold_until_file"] = gate;
  Json::Value first;
  first["script"].append(hold);
  first["script"].append(step);
  Json::Value plan(Json::arrayValue);
  plan.append(first);
  plan.append(Json::Value(Json::objectValue));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  Put(path, Json::writeString(writer, plan));
  return fs::file_size(path) > 0;
}

class RestartEvents : public HealthTest {
 protected:
  std::string AbnormalPath() const { return rig_.work() + "/vagent.abn"; }
  // What the abnormal-exit file held once the worker has ended. The next worker takes the file
  // when it starts (30 seconds after the end) and logs "Abnormal Read [code][text][time]" with
  // what it held: a test that comes later than that on a loaded machine reads the line.
  AbnormalFile WaitAbnormalReason() const {
    static const std::regex kRead(R"(Abnormal Read \[(-?\d+)\]\[(.*)\]\[(\d+)\]\n)");
    AbnormalFile f;
    WaitUntil(
        [&] {
          f = ReadAbnormalFile(AbnormalPath());
          if (f.read) return true;
          const std::string log = rig_.ServiceLog();
          std::smatch m;
          if (!std::regex_search(log, m, kRead)) return false;
          f = {true, std::stoi(m[1]), std::stol(m[3]), m[2]};
          return true;
        },
        kHangMs);
    return f;
  }
  std::string CollectPath() const { return rig_.work() + "/collectitem.ab"; }

  // The item text of what was in progress when the worker ended. The next worker takes the
  // collect item file after its "Abnormal Read" line and logs what the file held ("Abnormal
  // status occur. Type[..] Item[..]"): a read of the file that no such line preceded is the
  // ended worker's; a test that comes later than that on a loaded machine reads the line.
  std::string EndItems() const {
    const std::string items = ItemText(CollectItems(CollectPath()));
    if (rig_.ServiceLog().find("Abnormal Read [") == std::string::npos) return items;
    static const std::regex kTaken(R"(Abnormal status occur\. Type\[-?\d+\] Item\[([^\]\n]*)\])");
    std::string taken;
    WaitUntil(
        [&] {
          const std::string log = rig_.Log("abnormalth.log");
          std::smatch m;
          if (!std::regex_search(log, m, kTaken)) return false;
          taken = m[1];
          return true;
        },
        kHangMs);
    return taken;
  }

  // The held run of the session monitor's file has begun and the collect item file lists the
  // session item as in progress.
  bool InsideSessionItem(const IsqlWrapper& isql) {
    return WaitUntil(
        [&] {
          const std::vector<int> ids = CollectItems(CollectPath());
          return isql.Started() && std::find(ids.begin(), ids.end(), 2) != ids.end();
        },
        kHangMs);
  }
};

// A collect item that never ends (its isql is held) stops the collector's busy marks; with
// THREAD_HANGTIME 40 (above the 30-second marks of the loops that go on) the hang check names
// the collector alone, asks for the restart and the watchdog kills the worker. The next worker
// reports 12105 with the thread's name and the item that was running.
TEST_F(RestartEvents, HungCollectionRestartsTheWorkerAndReports12105) {
  IsqlWrapper isql("velmar_sess.sql", 120);
  isql.Hold();
  StartManager(0, 30);
  Configure({{"THREAD_HANGTIME", "40"}});
  rig_.SetEnv(isql.PathEntry());
  StartAgent();
  const pid_t first = rig_.worker();
  ASSERT_TRUE(InsideSessionItem(isql)) << rig_.Log("agent_monitor.log");

  ASSERT_TRUE(WaitUntil([&] { return Gone(first); }, kHangMs)) << rig_.Log("threadstat.log");
  const AbnormalFile reason = WaitAbnormalReason();
  ASSERT_TRUE(reason.read) << rig_.ServiceLog();
  EXPECT_EQ(reason.code, 12105);
  EXPECT_EQ(reason.text, "monmgr");
  const std::string stat = rig_.Log("threadstat.log");
  EXPECT_NE(stat.find("Thread [monmgr]\t id [4] stime ["), std::string::npos) << stat;
  EXPECT_NE(stat.find("chkcycle [40] No processing...\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Thread hanguped.. Child process restart now...\n"), std::string::npos);
  for (const char* healthy : {"Thread [webth]\t", "Thread [eventth]\t"}) {
    EXPECT_EQ(stat.find(healthy), std::string::npos) << stat;
  }
  // The watchdog logs the worker's end after it has reaped it.
  const std::string pid = std::to_string(first);
  EXPECT_TRUE(
      rig_.WaitServiceLog("Child " + pid + " abnormally terminated due to signal WTERMSIG(9)"))
      << rig_.ServiceLog();
  const std::string log = rig_.ServiceLog();
  EXPECT_NE(log.find("+++++ WATCHDOG RESTART++++++ (cpid " + pid + ")"), std::string::npos) << log;
  const std::string items = EndItems();
  EXPECT_EQ(items, "Session_Infomation");

  isql.Release();
  ASSERT_TRUE(rig_.WaitNewWorker(kHangMs)) << rig_.ServiceLog();
  AbnormalRecord r;
  ASSERT_TRUE(WaitRecord(12105, kRecordMillis, &r)) << Records();
  EXPECT_EQ(r.message, Fill(Template(12105, "ko"), "monmgr"));
  EXPECT_EQ(r.item, items);
  ExpectRestartRecord(r, reason.time);
  EXPECT_FALSE(fs::exists(AbnormalPath()));
  StopAgent();
}

// SIGSEGV to the worker while it is inside the session item: the watchdog records the crash
// (code 100, its status text) and restarts the worker 30 seconds later; the collect item file
// still lists the item, and the next worker reports 12101 naming it.
TEST_F(RestartEvents, CrashInsideACollectItemReports12101WithTheItem) {
  IsqlWrapper isql("velmar_sess.sql", 120);
  isql.Hold();
  StartManager(0, 30);
  Configure({});
  rig_.SetEnv(isql.PathEntry());
  // The signal must end the process, not the address sanitizer's report.
  rig_.SetEnv("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
  StartAgent();
  const pid_t first = rig_.worker();
  ASSERT_TRUE(InsideSessionItem(isql)) << rig_.Log("agent_monitor.log");

  ASSERT_EQ(kill(first, SIGSEGV), 0);
  ASSERT_TRUE(WaitUntil([&] { return Gone(first); }, kHangMs));
  const std::string crash =
      "Child " + std::to_string(first) + " abnormally terminated due to signal WTERMSIG(11)";
  const AbnormalFile reason = WaitAbnormalReason();
  ASSERT_TRUE(reason.read) << rig_.ServiceLog();
  EXPECT_EQ(reason.code, 100);
  EXPECT_EQ(reason.text, crash);
  // The watchdog ends its report with this line, after the abnormal file.
  EXPECT_TRUE(rig_.WaitServiceLog("Abnormally terminated (signal 11, exit 0)\n"))
      << rig_.ServiceLog();
  const std::string log = rig_.ServiceLog();
  EXPECT_NE(log.find(crash + "\n"), std::string::npos) << log;
  EXPECT_EQ(EndItems(), "Session_Infomation");

  isql.Release();
  ASSERT_TRUE(rig_.WaitNewWorker(kHangMs)) << rig_.ServiceLog();
  AbnormalRecord r;
  ASSERT_TRUE(WaitRecord(12101, kRecordMillis, &r)) << Records();
  EXPECT_EQ(r.message, Fill(Template(12101, "ko"), "Session_Infomation", crash.c_str()));
  EXPECT_EQ(r.item, "Session_Infomation");
  ExpectRestartRecord(r, reason.time);
  StopAgent();
}

// The first monitor session gives the agent 5000 alert definitions of an item code that no check
// evaluates: the worker holds them (each record is kept whole) and is over AGENT_MEM_LIMIT at
// its smallest, 50 megabytes. The next sample asks for the restart (the flag is 1 until a CPU
// overuse sets it) with the reason in bytes; /proc of the worker is the reference for its
// resident size. The session holds the definitions back until the test has seen the worker
// (it ends a sample later). The next worker, given no definitions, stays below the limit and
// reports 12102 with the reason text.
TEST_F(RestartEvents, MemoryOverTheLimitRestartsAndReports12102) {
  TempDir plan;
  const std::string definitions = plan.path() + "/definitions";
  ASSERT_TRUE(WriteDefinitionsPlan(plan.path() + "/plan.json", 5000, definitions));
  StartManager(0, 30, {"--plan", plan.path() + "/plan.json"});
  Configure({{"AGENT_MEM_LIMIT", "50"}});
  rig_.SetEnv(StandinPathEntry());
  StartAgent();
  const pid_t first = rig_.worker();
  Put(definitions, "");
  int64_t seenRss = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int64_t rss = RssOf(first);
        if (rss > 0) seenRss = rss;
        return Gone(first);
      },
      kHangMs))
      << rig_.Log("watch.log");

  const AbnormalFile reason = WaitAbnormalReason();
  ASSERT_TRUE(reason.read) << rig_.ServiceLog();
  EXPECT_EQ(reason.code, 12102);
  long long rss = 0;
  long long limit = 0;
  ASSERT_EQ(sscanf(reason.text.c_str(), "Memory %lldbyte(Limit:%lldbyte)", &rss, &limit), 2)
      << reason.text;
  EXPECT_EQ(reason.text, "Memory " + std::to_string(rss) + "byte(Limit:52428800byte)");
  EXPECT_GT(rss, 52428800);
  EXPECT_GT(rss, seenRss / 2) << seenRss;
  EXPECT_LT(rss, seenRss * 2) << seenRss;
  const std::string watch = rig_.Log("watch.log");
  EXPECT_NE(watch.find("CPU High [0] MEM High [1]"), std::string::npos) << watch;
  EXPECT_NE(watch.find("RESTART [YES] COUNT [0/3]\n"), std::string::npos) << watch;
  EXPECT_TRUE(std::regex_search(watch, std::regex("Watchdog kill cpid " + std::to_string(first) +
                                                  R"( \([^)\n]*/vagent\) ret 0\n)")))
      << watch;
  const std::string log = rig_.ServiceLog();
  EXPECT_NE(log.find("+++++ WATCHDOG RESTART++++++ (cpid " + std::to_string(first) + ")"),
            std::string::npos)
      << log;
  const std::string items = EndItems();

  ASSERT_TRUE(rig_.WaitNewWorker(kHangMs)) << rig_.ServiceLog();
  AbnormalRecord r;
  ASSERT_TRUE(WaitRecord(12102, kRecordMillis, &r)) << Records();
  EXPECT_EQ(r.message, Fill(Template(12102, "ko"), reason.text.c_str()));
  EXPECT_EQ(r.item, items);
  ExpectRestartRecord(r, reason.time);
  StopAgent();
}

}  // namespace
