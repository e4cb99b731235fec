// The real velmar-agent's own settings: a legacy settings file with an old port key, a plain
// database password, limits out of range, an unknown key and each form of LOG_SIZE goes through
// a start and a stop; the saved file, deciphered with the openssl command, holds the migrated,
// normalised and written-back table, the password only in its scrambled form.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentrig.h"

namespace {

using namespace agenttest;

constexpr char kDbPass[] = "Plain-Db-Pass-93c1";  // 18 bytes: three DES blocks once padded
constexpr char kLogSizeComment[] = "Log file size: 5(Default) 5-50(MB)";

struct Entry {
  std::string value;
  std::string comment;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{\"" << e.value << "\", \"" << e.comment << "\"}";
}

// The settings file's JSON: every entry's value and comment by name, and apart the names whose
// member is null (read while absent, which leaves a null member behind); empty when unreadable.
std::map<std::string, Entry> Entries(const std::string& json, std::vector<std::string>* nulls) {
  std::map<std::string, Entry> entries;
  Json::Value root;
  std::istringstream in(json);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) || !root.isObject()) {
    return entries;
  }
  for (const std::string& name : root.getMemberNames()) {
    if (root[name].isNull()) {
      nulls->push_back(name);
      continue;
    }
    entries[name] = {root[name].get("value", "").asString(),
                     root[name].get("comment", "").asString()};
  }
  return entries;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The settings file deciphered by the openssl command (ARIA-256-CBC, zero padding, key and
// initialisation vector of the key file), up to its first zero byte.
std::string DecipherSettings(const AgentRig& rig) {
  auto keys = ReadKeyFile(rig.keyFile());
  const std::string out = rig.scratchDir() + "/settings.json";
  const Result r = rig.Tool({"/usr/bin/openssl", "enc", "-d", "-aria-256-cbc", "-nopad", "-K",
                             keys["SETTINGS_KEY"], "-iv", keys["SETTINGS_IV"], "-in",
                             rig.work() + "/vagent.eini", "-out", out});
  if (r.status != 0) return "";
  const std::string plain = Slurp(out);
  return plain.substr(0, plain.find('\0'));
}

// The stored form of a password by the openssl command: DES-CBC from a zero chaining value
// under the first 8 bytes of the password key, the text padded with carriage returns to whole
// blocks, in lower-case hexadecimal. Empty when openssl offers no DES.
std::string StoredPassword(const AgentRig& rig, std::string plain) {
  const std::string passKey = ReadKeyFile(rig.keyFile())["DBPASS_KEY"];
  if (passKey.size() < 8) return "";
  if (plain.size() % 8 != 0) plain.append(8 - plain.size() % 8, '\r');
  const std::string in = rig.scratchDir() + "/pass.in";
  const std::string out = rig.scratchDir() + "/pass.out";
  Put(in, plain);
  const Result r = rig.Tool({"/usr/bin/openssl", "enc", "-e", "-des-cbc", "-nopad", "-provider",
                             "legacy", "-provider", "default", "-iv", "0000000000000000", "-K",
                             Hex(passKey.substr(0, 8)), "-in", in, "-out", out});
  return r.status == 0 ? Hex(Slurp(out)) : "";
}

struct LogSizeCase {
  const char* name;
  const char* stored;  // null: no LOG_SIZE in the file
  Entry saved;
};

void PrintTo(const LogSizeCase& c, std::ostream* out) { *out << "LOG_SIZE " << c.name; }

class AgentSettings : public ::testing::TestWithParam<LogSizeCase> {};

TEST_P(AgentSettings, LegacyFileIsMigratedNormalisedAndCleaned) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command";
  const LogSizeCase& c = GetParam();
  AgentRig rig;
  ASSERT_GT(rig.hostPort(), 0);
  const std::string stored = StoredPassword(rig, kDbPass);
  if (stored.empty()) GTEST_SKIP() << "openssl offers no DES";
  const std::string port = std::to_string(rig.hostPort());
  const std::string managerPort = std::to_string(FreePort());
  std::string legacy = "# the port of older agents\nAGENTPORT = " + port +
                       "\nCOLLECT_TYPE = 1\nMANAGERIP1 = 127.0.0.1\nMANAGERPORT1 = " + managerPort +
                       "\nDBPASS = " + kDbPass +
                       "\nDBPASS_TYPE = 1\nAGENT_CPU_LIMIT = 2\nAGENT_MEM_LIMIT = 30\n"
                       "AGENT_CPUTIME_LIMIT = 5\nLOG_LEVEL = 9\n# kept by nothing\n"
                       "NOT_A_SETTING = leftover\n";
  if (c.stored != nullptr) legacy += std::string("LOG_SIZE = ") + c.stored + "\n";
  Put(rig.work() + "/vagent.ini", legacy);

  ASSERT_TRUE(rig.Start()) << rig.startResult().err;
  // The port of AGENTPORT is the one the agent listens on.
  ASSERT_TRUE(rig.WaitListening()) << rig.ServiceLog();
  // AGENT_MEM_LIMIT 30 counts as 200 megabytes: the self-watch names its limit in bytes.
  EXPECT_TRUE(WaitUntil(
      [&] { return rig.Log("watch.log").find("/209715200 B") != std::string::npos; }, kHangMs))
      << rig.Log("watch.log");
  ASSERT_EQ(rig.Stop(), 0) << rig.ServiceLog();

  EXPECT_FALSE(fs::exists(rig.work() + "/vagent.ini")) << "the legacy file stays beside";
  const std::string json = DecipherSettings(rig);
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.find(kDbPass), std::string::npos) << "the password was saved in clear";
  std::vector<std::string> nulls;
  const std::map<std::string, Entry> saved = Entries(json, &nulls);

  const std::map<std::string, Entry> expected = {
      // Migrated: the old key stays (it was read), the new one is written without comment.
      {"AGENTPORT", {port, " the port of older agents"}},
      {"HOSTPORT", {port, ""}},
      // Scrambled and marked stored.
      {"DBPASS", {stored, ""}},
      {"DBPASS_TYPE", {"0", ""}},
      // Present values stay as written, whatever the clamp makes of them in memory.
      {"AGENT_CPU_LIMIT", {"2", ""}},
      {"AGENT_MEM_LIMIT", {"30", ""}},
      {"AGENT_CPUTIME_LIMIT", {"5", ""}},
      {"LOG_LEVEL", {"9", ""}},
      {"COLLECT_TYPE", {"1", ""}},
      {"MANAGERIP1", {"127.0.0.1", ""}},
      {"MANAGERPORT1", {managerPort, ""}},
      {"LOG_SIZE", c.saved},
      // Absent keys written back with their defaults and comments.
      {"THREAD_HANGTIME", {"600", ""}},
      {"DBTNSPORT", {"20300", ""}},
      {"LOCALIP", {"", ""}},
      {"USERID", {"admin", ""}},
      {"MANAGERIP2", {"", ""}},
      {"MANAGERPORT2", {"5062", ""}},
      {"MAXLOCK", {"10", ""}},
      {"MAXSESS", {"10", ""}},
      {"IFNAME", {"", ""}},
      {"DBNLS", {"KO16KSC5601", ""}},
      {"LOCALE", {"KO", ""}},
      {"WRITE_COMMAND_SQLFILE", {"1", " 1:write"}},
      {"USE_CHECKDBVERSION", {"1", ""}},
      {"CYCLE_WATCH", {"60", "watch(db down, service down, log) check cycle - default:60"}},
      {"CYCLE_DBCHECK", {"60", "DB check cycle - default:60"}},
  };
  for (const auto& [name, entry] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(saved.count(name), 1u) << json;
    EXPECT_EQ(saved.at(name), entry);
  }
  // The service frame's own keys survive; keys that are only read stay absent (null); the
  // unknown key is gone.
  std::vector<std::string> names;
  for (const auto& [name, entry] : saved) {
    if (expected.count(name) == 0) names.push_back(name);
  }
  const std::vector<std::string> kFrameKeys = {"LOG_DIR", "SVC_NAME", "USE_WATCHDOG"};
  EXPECT_EQ(names, kFrameKeys) << json;
  const std::vector<std::string> kOnlyRead = {"DBHOST", "DBID", "DBTNS", "DBUSER", "MANAGERTYPE"};
  EXPECT_EQ(nulls, kOnlyRead) << json;
  ExpectNoSecrets(rig.WrittenFiles(), Secrets(rig.keyFile(), kDbPass));
}

INSTANTIATE_TEST_SUITE_P(
    LogSize, AgentSettings,
    ::testing::Values(LogSizeCase{"bytes", "5000000", {"5", kLogSizeComment}},
                      LogSizeCase{"aboveFifty", "120", {"50", kLogSizeComment}},
                      LogSizeCase{"belowFive", "3", {"5", kLogSizeComment}},
                      LogSizeCase{"inRange", "20", {"20", ""}},
                      LogSizeCase{"absent", nullptr, {"5", kLogSizeComment}}),
    [](const ::testing::TestParamInfo<LogSizeCase>& info) { return info.param.name; });

}  // namespace
