// The worker's settings loader, run on settings files written and read back with the openssl
// command (ARIA-256-CBC without padding, the document zero-filled to 16 bytes; the table of
// cases uses the OpenSSL library for speed), so that what the loader wrote is checked
// independently of the store's own reader. The stored password is checked against openssl's
// DES-CBC.
#include "agentconfig.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agentinfo.h"
#include "link/netns.h"
#include "osdesc.h"
#include "runtime/scratch_dir.h"
#include "testutil/hextext.h"
#include "vini.h"
#include "vlog.h"

namespace {

// Copies the whole file as bytes into a string. A file that cannot be opened gives an empty
// string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the openssl version subcommand with all output discarded and treats a zero exit status as
// present. SetUp skips every fixture test when this is false.
bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// A stored entry: value and comment (no comment member when empty).
struct Entry {
  std::string value;
  std::string comment;
  // The defaulted equality compares both value and comment, so EXPECT_EQ on whole Entries maps
  // checks comments as well as values.
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

// Lets gtest print a mismatching entry as {"value", "comment"} in failure messages.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{\"" << entry.value << "\", \"" << entry.comment << "\"}";
}

class AgentConfigTest : public ::testing::Test {
 protected:
  // Each test gets a fresh random ARIA key and IV, so its files can be read only with that test's
  // key. Every openssl command is given the same key and IV in hex.
  void SetUp() override {
    if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
    ASSERT_TRUE(dir_.ok());
    RAND_bytes(key_, sizeof(key_));
    RAND_bytes(iv_, sizeof(iv_));
    uint8_t random[16];
    RAND_bytes(random, sizeof(random));
    // The 16 random bytes are split 12 and 4. The password key is "k" plus 24 hex characters and
    // the default key is "d" plus 8, so the two keys share no random bytes.
    passKey_ = "k" + testutil::HexOf(random, 12);  // 25 characters
    defaultPassKey_ = "d" + testutil::HexOf(random + 12, 4);
    // passKeys_ keeps c_str pointers into the two string members. Those strings must stay
    // unchanged for as long as passKeys_ is used.
    passKeys_ = {passKey_.c_str(), defaultPassKey_.c_str()};
    // The store pairs the enciphered settings file with a plain one, both inside the scratch
    // directory.
    store_ = std::make_unique<CVini>(dir_ / "agent.eini", dir_ / "agent.ini", key_, iv_);
    CreateLogger("agentconfig_test", "svc.log");
    // Logs are written inside the scratch directory, so the password-cut test can read them from
    // there.
    GetLogger()->SetLogDir((dir_.path() + "/").c_str());
  }
  void TearDown() override { DestroyLogger(); }

  // ARIA-256-CBC without padding under the test's key, by the OpenSSL library: the fast road
  // for the table; the openssl command checks the same files in the other tests.
  std::string AriaCbc(bool encrypt, const std::string& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding off, EVP_CipherFinal_ex writes at most one block, so 16 spare bytes are enough.
    // An input that is not a whole number of blocks fails the chain, fails the expectation and
    // returns an empty string.
    std::string out(in.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    // The && chain stops at the first step that fails. The context is freed on either outcome.
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aria_256_cbc(), nullptr, key_, iv_, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(ok ? static_cast<size_t>(n + tail) : 0);
    return out;
  }

  bool Openssl(const std::string& args) {
    // With -K and -iv, openssl uses the raw key and IV directly and derives nothing from a
    // passphrase. Only the exit status is reported; stderr is discarded.
    const std::string command = "openssl enc " + args + " -aria-256-cbc -nopad -K " +
                                testutil::HexOf(key_, sizeof(key_)) + " -iv " +
                                testutil::HexOf(iv_, sizeof(iv_)) + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

  // Writes the settings file from entries, enciphered by openssl, and loads it into the store.
  void WriteSettings(const Entries& entries) {
    // Each entry becomes a member named by its key, holding id, value and a comment only when it
    // is non-empty. This is the same shape that SavedEntries reads back.
    Json::Value root(Json::objectValue);
    for (const auto& [key, entry] : entries) {
      Json::Value& member = root[key];
      member["id"] = key;
      member["value"] = entry.value;
      if (!entry.comment.empty()) member["comment"] = entry.comment;
    }
    Json::StreamWriterBuilder writer;
    // Empty indentation makes the JSON text compact, with no indents.
    writer["indentation"] = "";
    std::string text = Json::writeString(writer, root);
    // Zero-fills the text up to a whole number of 16-byte blocks, because -nopad needs whole
    // blocks. For example, 37 bytes give (37+15)/16*16 = 48, adding 11 zero bytes, while a 32-byte
    // text stays 32.
    text.resize((text.size() + 15) / 16 * 16, '\0');
    if (useCommand_) {
      // The plain text goes to a mode-0600 file, which openssl then enciphers into agent.eini.
      ASSERT_TRUE(dir_.WriteFile("plain.in", text, 0600));
      ASSERT_TRUE(Openssl("-e -in " + (dir_ / "plain.in") + " -out " + (dir_ / "agent.eini")));
    } else {
      ASSERT_TRUE(dir_.WriteFile("agent.eini", AriaCbc(true, text), 0600));
    }
    // The store reads agent.eini back, so the loader starts from exactly this text.
    ASSERT_TRUE(store_->Load());
  }

  // The saved settings file deciphered by openssl: every entry that is not null.
  Entries SavedEntries() {
    std::string text;
    if (useCommand_) {
      // openssl deciphers what the loader saved, independently of the store's own reader.
      EXPECT_TRUE(Openssl("-d -in " + (dir_ / "agent.eini") + " -out " + (dir_ / "plain.out")));
      text = ReadWhole(dir_ / "plain.out");
    } else {
      text = AriaCbc(false, ReadWhole(dir_ / "agent.eini"));
    }
    // Drops the zero fill by cutting at the first zero byte. The whole plain text is kept so a
    // test can search it for a password.
    savedText_ = text.substr(0, text.find('\0'));
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(savedText_);
    EXPECT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << errors;
    Entries entries;
    for (const std::string& key : root.getMemberNames()) {
      const Json::Value& member = root[key];
      // A member that is null counts as absent, so a key stored as null appears in no expected
      // map.
      if (member.isNull()) continue;
      // Every member's id must equal its member name.
      EXPECT_EQ(member["id"].asString(), key);
      // A missing comment reads as empty, matching the Entry convention used by WriteSettings.
      entries[key] = {member["value"].asString(), member.get("comment", "").asString()};
    }
    return entries;
  }

  // What the worker does at the start of its run.
  bool Load() {
    // Limits are loaded before the rest of the settings, in the same order the settings table
    // uses. The result is LoadConfig's.
    LoadAgentLimits(*store_, settings_, info_);
    return LoadConfig(*store_, info_, settings_, passKeys_);
  }

  // openssl's DES-CBC of text padded with carriage returns, under the first 8 bytes of the
  // password key, as lower-case hexadecimal.
  std::string StoredPassword(std::string text) {
    // Pads with carriage returns to a multiple of 8. "secret" (6 bytes) gains 2 and enciphers as
    // one block of 16 hex characters. "hunter2!xy" (10 bytes) gains 6 and gives two blocks, 32 hex
    // characters.
    if (text.size() % 8 != 0) text.append(8 - text.size() % 8, '\r');
    if (!dir_.WriteFile("pass.in", text, 0600)) return "";
    // DES needs the legacy provider in OpenSSL 3. The key is the first 8 characters of passKey_ in
    // hex, with an all-zero IV.
    const std::string command =
        "openssl enc -e -des-cbc -nopad -provider legacy -provider "
        "default -iv 0000000000000000 -K " +
        testutil::HexOf(passKey_.data(), 8) + " -in " + (dir_ / "pass.in") + " -out " +
        (dir_ / "pass.out") + " 2>/dev/null";
    // Any failure returns an empty string, which the callers take as "no DES" and use to skip.
    if (std::system(command.c_str()) != 0) return "";
    const std::string cipher = ReadWhole(dir_ / "pass.out");
    return testutil::HexOf(cipher.data(), cipher.size());
  }

  ScratchDir dir_;
  uint8_t key_[32];
  uint8_t iv_[16];
  std::string passKey_;
  std::string defaultPassKey_;
  // Holds pointers into passKey_ and defaultPassKey_; it is filled in SetUp.
  DbPassKeys passKeys_;
  std::unique_ptr<CVini> store_;
  AgentInfo info_;
  AgentSettings settings_;
  // The plain text of the last saved file, with the block fill removed.
  std::string savedText_;
  // The table tests set this to false and use the OpenSSL library instead.
  bool useCommand_ = true;  // the openssl command enciphers and deciphers the files
};

constexpr char kLogLevelComment[] =
    "LOG_LEVEL:FATAL(1),ERROR(2),WARN(3),INFO(4),DEBUG(5),TRACE(6) DEFAULT:INFO";
constexpr char kLogSizeComment[] = "Log file size: 5(Default) 5-50(MB)";

TEST_F(AgentConfigTest, AnEmptyFileGetsEveryDefaultWrittenBack) {
  // The level is set to 2 first, so the check below shows that a missing LOG_LEVEL leaves the
  // level alone even though 4 is written back.
  GetLogger()->SetLevel(2);
  ASSERT_TRUE(Load());

  const Entries expected = {
      {"AGENT_CPU_LIMIT", {"50", ""}},
      {"AGENT_MEM_LIMIT", {"0", ""}},
      {"AGENT_CPUTIME_LIMIT", {"10", ""}},
      {"THREAD_HANGTIME", {"600", ""}},
      {"COLLECT_TYPE", {"0", "0:DB, 1:Commad"}},
      {"DBTNSPORT", {"20300", ""}},
      {"DBPASS_TYPE", {"0", "pass : 0(Default) 1(special string)"}},
      {"LOCALIP", {"", ""}},
      {"USERID", {"admin", ""}},
      {"HOSTPORT", {"5061", ""}},
      {"MANAGERIP1", {"", ""}},
      {"MANAGERPORT1", {"5062", ""}},
      {"MANAGERIP2", {"", ""}},
      {"MANAGERPORT2", {"5062", ""}},
      {"MAXLOCK", {"10", ""}},
      {"MAXSESS", {"10", ""}},
      {"IFNAME", {"", ""}},
      {"DBNLS", {"KO16KSC5601", ""}},
      {"LOCALE", {"KO", ""}},
      {"LOG_LEVEL", {"4", kLogLevelComment}},
      {"LOG_SIZE", {"5", kLogSizeComment}},
      {"WRITE_COMMAND_SQLFILE", {"1", " 1:write"}},
      {"USE_CHECKDBVERSION", {"1", ""}},
      {"CYCLE_WATCH", {"60", "watch(db down, service down, log) check cycle - default:60"}},
      {"CYCLE_DBCHECK", {"60", "DB check cycle - default:60"}},
  };
  // Comparing whole maps also proves that no extra keys were written.
  EXPECT_EQ(SavedEntries(), expected);

  // An absent LOG_LEVEL leaves the level as the service frame set it.
  EXPECT_EQ(GetLogger()->GetLevel(), 2);
  // The default LOG_SIZE of 5 MB reaches g_nLogSize as 5 × 1,000,000 bytes.
  EXPECT_EQ(g_nLogSize.load(), 5000000);
  EXPECT_EQ(info_.GetHostPort(), 5061);
  EXPECT_STREQ(info_.GetUserId(), "admin");
  EXPECT_EQ(info_.GetManager(0).port, 5062);
  EXPECT_EQ(info_.GetManager(1).port, 5062);
  // DBID and DBHOST get no saved defaults, so the record keeps 0 and an empty host.
  EXPECT_EQ(info_.GetDbId(), 0);
  EXPECT_STREQ(info_.GetDbHost(), "");
  EXPECT_STREQ(info_.GetDbNls(), "KO16KSC5601");
  EXPECT_EQ(settings_.m_nMaxLock, 10);
  EXPECT_EQ(settings_.m_nMaxSess, 10);
  EXPECT_EQ(settings_.m_nWriteCmdSql, 1);
  EXPECT_EQ(settings_.m_nUseCheckDbVersion, 1);
  EXPECT_EQ(settings_.m_nCycleWatch, 60);
  EXPECT_EQ(settings_.m_nCycleDbCheck, 60);
  EXPECT_EQ(settings_.m_fCpuLimit, 50.0f);
  EXPECT_EQ(settings_.m_nThreadHangTime, 600);
}

// One settings file, what the saved file must hold afterwards (a comment of "*" is not
// checked), which keys it must not hold, and what the loader must have taken.
struct SettingsCase {
  // Only the keys listed in saved are compared; other keys may also be present in the file.
  const char* name;
  Entries input;
  Entries saved;
  std::vector<std::string> gone;
  std::function<void(const AgentInfo&, const AgentSettings&)> check;
};

const SettingsCase kSettingsCases[] = {
    {"AgentPortMovesToHostPort",
     {{"AGENTPORT", {"7000", ""}}},
     {{"HOSTPORT", {"7000", ""}}},
     {},
     [](const AgentInfo& info, const AgentSettings&) { EXPECT_EQ(info.GetHostPort(), 7000); }},
    {"HostPortWinsAndAnUnreadAgentPortGoes",
     {{"HOSTPORT", {"6000", "mine"}}, {"AGENTPORT", {"7000", ""}}},
     {{"HOSTPORT", {"6000", "mine"}}},
     {"AGENTPORT"},
     [](const AgentInfo& info, const AgentSettings&) { EXPECT_EQ(info.GetHostPort(), 6000); }},
    {"LogSizeInBytesBecomesMegabytes",
     {{"LOG_SIZE", {"5000000", "old"}}},
     {{"LOG_SIZE", {"5", kLogSizeComment}}},
     {},
     [](const AgentInfo&, const AgentSettings&) { EXPECT_EQ(g_nLogSize.load(), 5000000); }},
    {"LogSizeAbove50Becomes50",
     {{"LOG_SIZE", {"120", ""}}},
     {{"LOG_SIZE", {"50", kLogSizeComment}}},
     {},
     [](const AgentInfo&, const AgentSettings&) { EXPECT_EQ(g_nLogSize.load(), 50000000); }},
    {"LogSizeZeroBecomes5",
     {{"LOG_SIZE", {"0", ""}}},
     {{"LOG_SIZE", {"5", kLogSizeComment}}},
     {},
     nullptr},
    {"LogSizeBelow5Becomes5",
     {{"LOG_SIZE", {"3", ""}}},
     {{"LOG_SIZE", {"5", kLogSizeComment}}},
     {},
     [](const AgentInfo&, const AgentSettings&) { EXPECT_EQ(g_nLogSize.load(), 5000000); }},
    {"LogSizeInRangeIsNotRewritten",
     {{"LOG_SIZE", {"20", "mine"}}},
     {{"LOG_SIZE", {"20", "mine"}}},
     {},
     [](const AgentInfo&, const AgentSettings&) { EXPECT_EQ(g_nLogSize.load(), 20000000); }},
    {"LimitsAreClampedInMemoryOnly",
     {{"AGENT_CPU_LIMIT", {"2", ""}},
      {"AGENT_MEM_LIMIT", {"30", ""}},
      {"AGENT_CPUTIME_LIMIT", {"5", ""}},
      {"THREAD_HANGTIME", {"5", ""}}},
     {{"AGENT_CPU_LIMIT", {"2", ""}},
      {"AGENT_MEM_LIMIT", {"30", ""}},
      {"AGENT_CPUTIME_LIMIT", {"5", ""}},
      {"THREAD_HANGTIME", {"5", ""}}},
     {},
     [](const AgentInfo&, const AgentSettings& settings) {
       // CPU limit 2 is raised to 5, memory 30 to 200, and CPU time 5 to 10, while hang time 5 is
       // kept. The file still holds 2, 30, 5 and 5, so the clamping happens in memory only.
       EXPECT_EQ(settings.m_fCpuLimit, 5.0f);
       EXPECT_EQ(settings.m_nMemLimit, 200);
       EXPECT_EQ(settings.m_nCpuTimeLimit, 10);
       EXPECT_EQ(settings.m_nThreadHangTime, 5);
     }},
    {"LimitsTakeTheLeadingInteger",
     {{"AGENT_CPU_LIMIT", {"80.7", ""}},
      {"AGENT_MEM_LIMIT", {"-1", ""}},
      {"AGENT_CPUTIME_LIMIT", {"30", ""}}},
     {{"AGENT_CPU_LIMIT", {"80.7", ""}}},
     {},
     [](const AgentInfo&, const AgentSettings& settings) {
       // "80.7" gives 80. A memory limit of -1 stays -1, while 30 is raised to 200.
       EXPECT_EQ(settings.m_fCpuLimit, 80.0f);
       EXPECT_EQ(settings.m_nMemLimit, -1);
       EXPECT_EQ(settings.m_nCpuTimeLimit, 30);
     }},
    {"MemoryLimitOf50IsKept",
     {{"AGENT_MEM_LIMIT", {"50", ""}}},
     {},
     {},
     [](const AgentInfo&, const AgentSettings& s) { EXPECT_EQ(s.m_nMemLimit, 50); }},
    {"UnknownKeysAreRemovedAndReadOnlyKeysKept",
     {{"FOO", {"1", "old key"}},
      {"DBTNS", {"mydb", ""}},
      {"DBUSER", {"sys", ""}},
      {"DBHOST", {"dbhost", ""}},
      {"MANAGERTYPE", {"3", ""}},
      {"DBID", {"42", ""}}},
     {{"DBTNS", {"mydb", ""}},
      {"DBUSER", {"sys", ""}},
      {"DBHOST", {"dbhost", ""}},
      {"MANAGERTYPE", {"3", ""}},
      {"DBID", {"42", ""}}},
     {"FOO"},
     [](const AgentInfo& info, const AgentSettings&) {
       // MANAGERTYPE and DBID are read from the file and also kept in it.
       EXPECT_EQ(info.GetManagerType(), 3);
       EXPECT_EQ(info.GetDbId(), 42);
     }},
    {"EmptyValuesOfReadOnlyKeysGo",
     {{"DBTNS", {"", ""}}, {"DBID", {"", ""}}},
     {},
     {"DBTNS", "DBID"},
     nullptr},
    {"TrailingWhiteSpaceIsCutLeadingKept",
     {{"DBTNS", {"  mydb \t ", ""}},
      {"DBUSER", {"sys ", ""}},
      {"DBHOST", {"db1\n", ""}},
      {"LOCALIP", {"10.0.0.9 ", ""}},
      {"MANAGERIP1", {"10.0.0.5\t", ""}},
      {"MANAGERIP2", {" 10.0.0.6  ", ""}}},
     {{"DBTNS", {"  mydb \t ", ""}}, {"LOCALIP", {"10.0.0.9 ", ""}}},
     {},
     [](const AgentInfo& info, const AgentSettings&) {
       // Only trailing white space is cut, and only in memory: "  mydb \t " becomes "  mydb",
       // while the saved file keeps the text as written.
       EXPECT_STREQ(info.GetDbTns(), "  mydb");
       EXPECT_STREQ(info.GetDbUser(), "sys");
       EXPECT_STREQ(info.GetDbHost(), "db1");
       EXPECT_STREQ(info.GetLocalIp(), "10.0.0.9");
       EXPECT_EQ(info.GetManagerIp(0), "10.0.0.5");
       // The second manager address keeps its leading space.
       EXPECT_EQ(info.GetManagerIp(1), " 10.0.0.6");
     }},
    {"ManagersAndLocalIpAreTaken",
     {{"LOCALIP", {"192.168.7.7", ""}},
      {"MANAGERIP1", {"fe80::20c:29ff:fe00:1", ""}},
      {"MANAGERPORT1", {"7001", ""}},
      {"MANAGERIP2", {"10.1.1.2", ""}},
      {"MANAGERPORT2", {"7002", ""}},
      {"USERID", {"operator", ""}}},
     {{"LOCALIP", {"192.168.7.7", ""}}, {"MANAGERPORT2", {"7002", ""}}},
     {},
     [](const AgentInfo& info, const AgentSettings&) {
       EXPECT_STREQ(info.GetLocalIp(), "192.168.7.7");
       // An IPv6 manager address is accepted whole.
       EXPECT_EQ(info.GetManager(0).ip, "fe80::20c:29ff:fe00:1");
       EXPECT_EQ(info.GetManager(0).port, 7001);
       EXPECT_EQ(info.GetManager(1).ip, "10.1.1.2");
       EXPECT_EQ(info.GetManager(1).port, 7002);
       EXPECT_STREQ(info.GetUserId(), "operator");
     }},
    {"LocalIpIsCutTo31Characters",
     {{"LOCALIP", {"fe80:0000:0000:0000:020c:29ff:fe00:0001", ""}}},
     {},
     {},
     [](const AgentInfo& info, const AgentSettings&) {
       // A 39-character address keeps its first 31 characters.
       EXPECT_STREQ(info.GetLocalIp(), "fe80:0000:0000:0000:020c:29ff:f");
     }},
    {"InterfaceNameHoldsFifteenCharacters",
     {{"IFNAME", {"enp0s31f6abcdef", ""}}},
     {{"IFNAME", {"enp0s31f6abcdef", ""}}},
     {},
     [](const AgentInfo&, const AgentSettings& settings) {
       // 15 characters fit whole.
       EXPECT_STREQ(settings.m_szIfName, "enp0s31f6abcdef");
     }},
    {"LongerInterfaceNameIsCut",
     {{"IFNAME", {"enp0s31f6abcdefghij", ""}}},
     {},
     {},
     [](const AgentInfo&, const AgentSettings& settings) {
       // A 19-character name keeps its first 15 characters.
       EXPECT_STREQ(settings.m_szIfName, "enp0s31f6abcdef");
     }},
    {"DbIdInHexadecimal",
     {{"DBID", {"0x1F", ""}}},
     {},
     {},
     [](const AgentInfo& info, const AgentSettings&) { EXPECT_EQ(info.GetDbId(), 31); }},
    {"DbIdInOctal",
     {{"DBID", {"017", ""}}},
     {},
     {},
     [](const AgentInfo& info, const AgentSettings&) { EXPECT_EQ(info.GetDbId(), 15); }},
    {"DbIdNotANumberIsZero",
     {{"DBID", {"abc", ""}}},
     {{"DBID", {"abc", ""}}},
     {},
     [](const AgentInfo& info, const AgentSettings&) { EXPECT_EQ(info.GetDbId(), 0); }},
    {"CommandModeDefaultsTheDatabaseHost",
     {{"COLLECT_TYPE", {"1", ""}}},
     {{"COLLECT_TYPE", {"1", ""}}},
     {"DBHOST"},
     [](const AgentInfo& info, const AgentSettings& settings) {
       EXPECT_EQ(settings.m_nCollectType, 1);
       EXPECT_STREQ(info.GetDbHost(), "127.0.0.1");
     }},
    {"StoredValuesReachTheSettings",
     {{"DBTNSPORT", {"20301", ""}},
      {"DBNLS", {"UTF8", ""}},
      {"MAXLOCK", {"3", ""}},
      {"MAXSESS", {"4", ""}},
      {"WRITE_COMMAND_SQLFILE", {"0", " 1:write"}},
      {"USE_CHECKDBVERSION", {"0", ""}},
      {"CYCLE_WATCH", {"30", ""}},
      {"CYCLE_DBCHECK", {"90", ""}}},
     {{"WRITE_COMMAND_SQLFILE", {"0", " 1:write"}}, {"CYCLE_WATCH", {"30", ""}}},
     {},
     [](const AgentInfo& info, const AgentSettings& settings) {
       // Each stored value is checked in its field of the record or the settings.
       EXPECT_EQ(info.GetDbTnsPort(), 20301);
       EXPECT_STREQ(info.GetDbNls(), "UTF8");
       EXPECT_EQ(settings.m_nMaxLock, 3);
       EXPECT_EQ(settings.m_nMaxSess, 4);
       EXPECT_EQ(settings.m_nWriteCmdSql, 0);
       EXPECT_EQ(settings.m_nUseCheckDbVersion, 0);
       EXPECT_EQ(settings.m_nCycleWatch, 30);
       EXPECT_EQ(settings.m_nCycleDbCheck, 90);
     }},
};

TEST_F(AgentConfigTest, SettingsTable) {
  // Uses the library cipher for speed; the other tests use the openssl command on the same kind of
  // file.
  useCommand_ = false;
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so no entry from an earlier case carries over.
    store_ = std::make_unique<CVini>(dir_ / "agent.eini", dir_ / "agent.ini", key_, iv_);
    WriteSettings(c.input);
    // A fresh record and fresh settings for each case, so a case's checks see only its own load.
    AgentInfo info;
    AgentSettings settings;
    // A marker value that no case expects, so a check on g_nLogSize sees what this load set rather
    // than a leftover.
    g_nLogSize = 1234567;
    LoadAgentLimits(*store_, settings, info);
    ASSERT_TRUE(LoadConfig(*store_, info, settings, passKeys_));
    const Entries saved = SavedEntries();
    for (const auto& [key, entry] : c.saved) {
      // A missing key stops the whole table, since the comparison on the next line would throw on
      // it.
      ASSERT_TRUE(saved.count(key)) << key;
      EXPECT_EQ(saved.at(key), entry) << key;
    }
    for (const std::string& key : c.gone) EXPECT_FALSE(saved.count(key)) << key;
    // A case with a null check tests only the saved file.
    if (c.check) c.check(info, settings);
  }
}

TEST_F(AgentConfigTest, AgentPortIsDroppedOnTheNextLoad) {
  WriteSettings({{"AGENTPORT", {"7000", ""}}});
  ASSERT_TRUE(Load());
  // Reloading the store from the file the first load saved makes the second pass start from what
  // the first one wrote.
  ASSERT_TRUE(store_->Load());
  AgentInfo info;
  AgentSettings settings;
  ASSERT_TRUE(LoadConfig(*store_, info, settings, passKeys_));
  const Entries saved = SavedEntries();
  EXPECT_EQ(saved.at("HOSTPORT").value, "7000");
  EXPECT_FALSE(saved.count("AGENTPORT"));
  EXPECT_EQ(info.GetHostPort(), 7000);
}

TEST_F(AgentConfigTest, KeysTheServiceFrameMarkedSurvive) {
  WriteSettings({{"LOG_DIR", {"/var/log/agent/", "new log directory"}},
                 {"SVC_NAME", {"agent", ""}},
                 {"OLD_KEY", {"x", ""}}});
  // The key is marked as used before loading. Only LOG_DIR survives, with its comment; unmarked
  // keys are removed.
  store_->MarkUsed("LOG_DIR");
  ASSERT_TRUE(Load());
  const Entries saved = SavedEntries();
  EXPECT_EQ(saved.at("LOG_DIR"), (Entry{"/var/log/agent/", "new log directory"}));
  EXPECT_FALSE(saved.count("SVC_NAME"));
  EXPECT_FALSE(saved.count("OLD_KEY"));
}

TEST_F(AgentConfigTest, LogLevelOutsideOneToSixCountsAsFour) {
  // 9 and 0 fall outside 1 to 6 and give 4; 6 and 1 are kept.
  const std::pair<const char*, int> cases[] = {{"9", 4}, {"0", 4}, {"6", 6}, {"1", 1}};
  useCommand_ = false;
  for (const auto& [stored, level] : cases) {
    SCOPED_TRACE(stored);
    // Resetting to 2 on each round keeps one round's level from showing in the next.
    GetLogger()->SetLevel(2);
    WriteSettings({{"LOG_LEVEL", {stored, ""}}});
    ASSERT_TRUE(Load());
    EXPECT_EQ(GetLogger()->GetLevel(), level);
    // The stored value is not rewritten, even when it is out of range.
    EXPECT_EQ(SavedEntries().at("LOG_LEVEL").value, stored);
  }
}

TEST_F(AgentConfigTest, PlainPasswordIsWrittenBackScrambled) {
  const std::string stored = StoredPassword("secret");
  if (stored.empty()) GTEST_SKIP() << "openssl offers no DES";
  // DBPASS_TYPE 1 marks the value as plain text.
  WriteSettings({{"DBPASS", {"secret", ""}}, {"DBPASS_TYPE", {"1", ""}}});
  ASSERT_TRUE(Load());

  const Entries saved = SavedEntries();
  // The password is saved as openssl's DES-CBC hex under the password key, and its type is set to
  // 0.
  EXPECT_EQ(saved.at("DBPASS"), (Entry{stored, ""}));
  EXPECT_EQ(saved.at("DBPASS_TYPE").value, "0");
  EXPECT_STREQ(info_.GetDbPass(), "secret");
  // The plain password must appear nowhere in the saved text.
  EXPECT_EQ(savedText_.find("secret"), std::string::npos);

  // The next load takes the stored form as it is.
  ASSERT_TRUE(store_->Load());
  AgentInfo again;
  ASSERT_TRUE(LoadConfig(*store_, again, settings_, passKeys_));
  EXPECT_STREQ(again.GetDbPass(), "secret");
  EXPECT_EQ(SavedEntries().at("DBPASS").value, stored);
}

TEST_F(AgentConfigTest, StoredPasswordIsUnscrambled) {
  const std::string stored = StoredPassword("hunter2!xy");
  if (stored.empty()) GTEST_SKIP() << "openssl offers no DES";
  // 10 characters padded to 16 bytes give two blocks, so 32 hex characters.
  ASSERT_EQ(stored.size(), 32u);
  WriteSettings({{"DBPASS", {stored, ""}}, {"DBPASS_TYPE", {"0", ""}}});
  ASSERT_TRUE(Load());
  EXPECT_STREQ(info_.GetDbPass(), "hunter2!xy");
  EXPECT_EQ(SavedEntries().at("DBPASS").value, stored);
}

TEST_F(AgentConfigTest, PasswordOfWrongLengthIsUsedAsItStands) {
  // A 10-character value with no DBPASS_TYPE is used as written.
  WriteSettings({{"DBPASS", {"0123456789", ""}}});
  ASSERT_TRUE(Load());
  EXPECT_STREQ(info_.GetDbPass(), "0123456789");
}

// A plain password too long for its stored form stays plain and marked plain, rather than
// being lost or stored as something else.
TEST_F(AgentConfigTest, PasswordTooLongToScrambleStaysPlain) {
  const std::string plain(128, 'p');
  WriteSettings({{"DBPASS", {plain, ""}}, {"DBPASS_TYPE", {"1", ""}}});
  ASSERT_TRUE(Load());
  const Entries saved = SavedEntries();
  EXPECT_EQ(saved.at("DBPASS").value, plain);
  EXPECT_EQ(saved.at("DBPASS_TYPE").value, "1");
  // Memory keeps only the first 63 of the 128 characters.
  EXPECT_EQ(std::string(info_.GetDbPass()), plain.substr(0, 63));
}

// The connection takes at most 63 characters of the password; a longer one is cut, and the cut
// is logged with the length only.
TEST_F(AgentConfigTest, APasswordCutTo63CharactersIsLoggedWithoutThePassword) {
  // Skipped where openssl offers no DES.
  if (StoredPassword("probe").empty()) GTEST_SKIP() << "openssl offers no DES";
  // The lengths sit on both sides of 63: 63 gives no warning, while 64, 120 and 128 do.
  for (size_t length : {63u, 64u, 120u, 128u}) {
    uint8_t random[64];
    RAND_bytes(random, sizeof(random));
    // 64 random bytes give 128 hex characters, cut to the length under test.
    const std::string plain = testutil::HexOf(random, sizeof(random)).substr(0, length);
    WriteSettings({{"DBPASS", {plain, ""}}, {"DBPASS_TYPE", {"1", ""}}});
    AgentInfo info;
    // LoadConfig is called on its own here, without the limits.
    ASSERT_TRUE(LoadConfig(*store_, info, settings_, passKeys_));
    EXPECT_EQ(std::string(info.GetDbPass()), plain.substr(0, 63)) << length;

    const std::string log = ReadWhole(dir_ / "agent_config.log");
    const std::string warning =
        "DBPASS: the password has " + std::to_string(length) + " characters; only the first 63";
    // The warning, naming only the length, appears exactly when the length is above 63.
    EXPECT_EQ(log.find(warning) != std::string::npos, length > 63) << length << "\n" << log;
    // Random hex makes a chance match of the first 16 characters unlikely, so a hit means the
    // password was logged.
    EXPECT_EQ(log.find(plain.substr(0, 16)), std::string::npos) << "the password reached the log";
  }
}

TEST_F(AgentConfigTest, HostIdentityIsFilled) {
  ASSERT_TRUE(Load());
  char osText[128] = "";
  // The same 128-byte buffer gives the expected OS text.
  GetOsDescription(osText, sizeof(osText));
  EXPECT_EQ(info_.GetOsText(), osText);
  EXPECT_FALSE(info_.GetOsText().empty());
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  // The host name is the node name, cut to 63 characters.
  EXPECT_EQ(info_.GetHostName(), std::string(names.nodename).substr(0, 63));
  EXPECT_FALSE(info_.GetIp().empty());
}

TEST(LoadHostIdentityTest, OnlyTheLoopbackReportsLocalhostAndNoMac) {
  // Runs in a fresh network namespace where only loopback is brought up.
  NetNamespaceRun run("link set lo up\n", [] {
    AgentInfo info;
    LoadHostIdentity(info);
    // All four fields are joined with '|' so one comparison checks them; a final "0" means the OS
    // text is not empty.
    return info.GetIp() + "|" + info.GetMac() + "|" + info.GetHostName() + "|" +
           std::to_string(info.GetOsText().empty());
  });
  // The namespace run reports why it could not run, and the test is skipped with that reason.
  if (!run.Skipped().empty()) GTEST_SKIP() << run.Skipped();
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(run.Output(), "127.0.0.1||" + std::string(names.nodename).substr(0, 63) + "|0");
}

TEST(TrimFieldEndTest, CutsTrailingWhiteSpaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"}, {"abc  ", "abc"}, {" a b\t\r\n", " a b"}, {"   ", ""}, {"", ""}};
  for (const auto& [in, out] : cases) {
    // A 16-byte field, big enough for every case.
    char field[16];
    snprintf(field, sizeof(field), "%s", in);
    // Returns 0 on success.
    EXPECT_EQ(TrimFieldEnd(field, sizeof(field)), 0);
    EXPECT_STREQ(field, out) << '"' << in << '"';
  }
  // A null field or a zero size returns -1 and leaves the field untouched.
  EXPECT_EQ(TrimFieldEnd(nullptr, 8), -1);
  char field[4] = "a ";
  EXPECT_EQ(TrimFieldEnd(field, 0), -1);
  EXPECT_STREQ(field, "a ");
}

TEST(TrimFieldEndTest, LooksNoFurtherThanTheFieldSize) {
  // The text is longer than the size given: only its first size - 1 characters count.
  char field[] = "abc  def";
  // Size 6 looks only at the first 5 characters, "abc  ". Trimming ends the text after "abc",
  // which also drops "def".
  EXPECT_EQ(TrimFieldEnd(field, 6), 0);
  EXPECT_STREQ(field, "abc");
}

TEST(ParseDbIdTest, ReadsTheNumberForms) {
  EXPECT_EQ(ParseDbId("123"), 123);
  // A leading 0x means hexadecimal and a leading 0 means octal.
  EXPECT_EQ(ParseDbId("0x1f"), 31);
  EXPECT_EQ(ParseDbId("017"), 15);
  // The leading digits are taken; text with no number, or empty text, gives 0.
  EXPECT_EQ(ParseDbId("12abc"), 12);
  EXPECT_EQ(ParseDbId("abc"), 0);
  EXPECT_EQ(ParseDbId(""), 0);
  // The result holds the largest 64-bit value.
  EXPECT_EQ(ParseDbId("9223372036854775807"), INT64_MAX);
}

}  // namespace
