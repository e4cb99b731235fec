// Manager sessions: registration bytes, login against the manager peer (tests/peer/peer.py, an
// independent Python implementation of the manager), failover, and the authentication of a
// manager that connects, over real loopback connections.
#include "session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"
#include "msgcode.h"
#include "runtime/scratch_dir.h"
#include "sockth.h"
#include "testutil/linkvalues.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

using testutil::PeerProcess;

namespace {

// ---- address texts and credentials ----

TEST(ManagerAddressText, LongAddressesGetTheInterfaceAsScope) {
  // An address of 16 characters or fewer comes back unchanged; from 17 characters on, '%' and the
  // interface are appended. The lengths here are 8, 18, 17, 16 and 21.
  EXPECT_EQ(ManagerAddressText("10.0.0.5", "eth1"), "10.0.0.5");
  EXPECT_EQ(ManagerAddressText("fe80::20c:29ff:fe0", "eth1"), "fe80::20c:29ff:fe0%eth1");  // 17
  EXPECT_EQ(ManagerAddressText("fe80::20c:29ff:fe", "eth1"), "fe80::20c:29ff:fe%eth1");    // 16+1
  EXPECT_EQ(ManagerAddressText("fe80::20c:29ff:f", "eth1"), "fe80::20c:29ff:f");           // 16
  EXPECT_EQ(ManagerAddressText("fe80::20c:29ff:fe00:1", "eth1"), "fe80::20c:29ff:fe00:1%eth1");
}

// IPv4-mapped IPv6 becomes plain IPv4 and IPv6 takes its compressed lowercase form; host names and
// the empty text pass through unchanged.
TEST(CanonicalAddress, NumericFormsCompareAsOneAddress) {
  struct Row {
    const char* text;
    const char* canonical;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80:0::0001", "fe80::1"},
      {"manager.example", "manager.example"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(CanonicalAddress(r.text), r.canonical) << r.text;
  // SameManagerAddress compares canonical forms, so the mapped and plain loopback addresses count
  // as one.
  EXPECT_TRUE(SameManagerAddress("127.0.0.1", "::ffff:127.0.0.1"));
  EXPECT_TRUE(SameManagerAddress("::1", "0::1"));
  EXPECT_FALSE(SameManagerAddress("127.0.0.2", "127.0.0.1"));
  EXPECT_FALSE(SameManagerAddress("", ""));  // an empty configured address matches no peer
}

// Copies at most the size of each field; the {} start leaves the rest zero, so a shorter text ends
// in a NUL.
sManagerCredentials Creds(const std::string& id, const std::string& pw, bool valid = true) {
  sManagerCredentials c{};
  memcpy(c.id, id.data(), std::min(id.size(), sizeof c.id));
  memcpy(c.password, pw.data(), std::min(pw.size(), sizeof c.password));
  c.valid = valid;
  return c;
}

TEST(CredentialsMatch, Table) {
  // 31 characters is the longest id these rows accept. The comparison is case-sensitive, a pair
  // refused on the wire never matches, and neither does an empty id or password.
  const std::string id31(31, 'i');
  struct Row {
    sManagerCredentials wire;
    std::string id;
    std::string pw;
    bool match;
  } rows[] = {
      {Creds("mgr", "secret"), "mgr", "secret", true},
      {Creds("mgr", "secreT"), "mgr", "secret", false},
      {Creds("mgr", "secret"), "mgr", "secret2", false},
      {Creds("mgr", "secret", false), "mgr", "secret", false},  // refused on the wire
      {Creds(id31, "p"), id31, "p", true},
      {Creds("", ""), "", "", false},  // an empty configured pair never matches
      {Creds("", "secret"), "", "secret", false},
      {Creds("mgr", ""), "mgr", "", false},
      {Creds(id31, "p"), id31 + "i", "p", false},  // a configured text that cannot fit
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CredentialsMatch(r.wire, r.id, r.pw), r.match) << r.id << "/" << r.pw;
  }
}

// Whatever the credentials, a refused address gives kReplyRefusedAddress; only with the address
// accepted do the credentials choose between OK and error.
TEST(AuthStatus, AddressRefusalWinsOverCredentials) {
  EXPECT_EQ(AuthStatus(true, true), kReplyOk);
  EXPECT_EQ(AuthStatus(false, true), kReplyError);
  EXPECT_EQ(AuthStatus(true, false), kReplyRefusedAddress);
  EXPECT_EQ(AuthStatus(false, false), kReplyRefusedAddress);
}

TEST(ResultText, RowsAndGaps) {
  // Codes with no text, such as 4, 9, 21, 25 and negatives, give nullptr rather than a string, so
  // callers must check before printing.
  EXPECT_STREQ(ResultText(0), "NONE");
  EXPECT_STREQ(ResultText(2), "ERROR");
  EXPECT_STREQ(ResultText(16), "UNSUPPORT");
  EXPECT_STREQ(ResultText(20), "COMPLETE");
  EXPECT_EQ(ResultText(4), nullptr);
  EXPECT_EQ(ResultText(9), nullptr);
  EXPECT_EQ(ResultText(21), nullptr);
  EXPECT_EQ(ResultText(25), nullptr);
  EXPECT_EQ(ResultText(-3), nullptr);
}

// ---- reading frames written by the peer ----

// Plain frame bytes from the peer's encoder.
std::string PeerFrame(const std::string& json) {
  // Runs the peer's encoder and reads its output to end of file before waiting for it; the frame
  // comes as hex in the JSON "frame" field. A failed spawn gives "", which callers assert against.
  int out = -1;
  pid_t pid = testutil::SpawnWithPipe(
      {testutil::kPython, testutil::PeerScriptPath(), "encode", json}, &out);
  if (pid < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out);
  waitpid(pid, nullptr, 0);
  Json::Value event;
  std::istringstream(text) >> event;
  return testutil::Unhex(event.get("frame", "").asString());
}

// A plain socket pair: the agent's InetSocket on one end, raw bytes on the other.
struct PlainPair {
  PlainPair() {
    int sv[2];
    // When socketpair fails, both ends stay unset.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      agent.SetSocket(sv[0]);
      other = testutil::Fd(sv[1]);
    }
  }
  InetSocket agent;
  testutil::Fd other;
};

class PeerFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
  }
};

TEST_F(PeerFrames, CredentialStringsOf32BytesOrWithAZeroAreRefused) {
  // A 31-character id is accepted; 32 characters in either field is refused, as are a string
  // holding a zero byte, a missing password and an int32 where a string belongs.
  struct Row {
    const char* fields;
    bool valid;
    const char* id;
  } rows[] = {
      {R"([["string","mgr"],["string","pw"]])", true, "mgr"},
      {R"([["string","0123456789012345678901234567890"],["string","pw"]])", true,
       "0123456789012345678901234567890"},
      {R"([["string","01234567890123456789012345678901"],["string","pw"]])", false, ""},
      {R"([["string","mgr"],["string","01234567890123456789012345678901"]])", false, "mgr"},
      {R"([["string_hex","6d670072"],["string","pw"]])", false, ""},
      {R"([["string","mgr"]])", false, "mgr"},  // the password is missing
      {R"([["int32",-1],["string","pw"]])", false, ""},
  };
  for (const Row& r : rows) {
    PlainPair pair;
    const std::string frame =
        PeerFrame(std::string(R"({"code":10001,"sub":0,"fields":)") + r.fields + "}");
    ASSERT_FALSE(frame.empty());
    ASSERT_TRUE(testutil::WriteAll(pair.other.get(), frame));
    int code = 0;
    // 32 is the header's size; the fields follow it.
    ASSERT_EQ(pair.agent.RecvHeader(&code), 32);
    sManagerCredentials creds;
    ReadManagerCredentials(creds, pair.agent);
    EXPECT_EQ(creds.valid, r.valid) << r.fields;
    // The id is compared only for valid rows; the ids listed for refused rows are not checked.
    if (r.valid) {
      EXPECT_STREQ(creds.id, r.id) << r.fields;
    }
  }
}

TEST_F(PeerFrames, LoginReplyFieldsInWireOrder) {
  PlainPair pair;
  const std::string frame =
      PeerFrame(R"({"code":1,"sub":0,"fields":[["int64",9000000001],["int32",-5],["float",2.5],)"
                R"(["int32",1700000000],["int32",2],["int32",1],["int32",1],["int32",1]]})");
  ASSERT_TRUE(testutil::WriteAll(pair.other.get(), frame));
  int code = 0;
  ASSERT_EQ(pair.agent.RecvHeader(&code), 32);
  sLoginReply r{};
  ReadLoginReply(r, pair.agent);
  EXPECT_EQ(r.myid, 9000000001LL);
  EXPECT_EQ(r.cycle, -5);
  EXPECT_FLOAT_EQ(r.mgrversion, 2.5f);
  EXPECT_EQ(r.dbtime, 1700000000);
  EXPECT_EQ(r.act, 2);
  EXPECT_EQ(r.lang, 1);
  EXPECT_EQ(r.self, 1);
  EXPECT_EQ(r.topalert, 1);
}

// ---- registration ----

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentInfo& a = env.agent;
    velstrncpy(a.m_szUserId, "admin", sizeof a.m_szUserId);
    velstrncpy(a.m_szDbTns, "mydb", sizeof a.m_szDbTns);
    a.m_nHostPort = 5061;
    a.m_nDbTnsPort = 20300;
    a.SetHostName("dbhost");
    a.SetIp("10.1.2.3");
    a.SetMac("00:11:22:33:44:55");
    a.SetOsText("GNU Debian Linux 12.5 64bit");
    a.SetDbVersion("7.3.0.1");
    a.SetDbUptime(3600);
    a.SetDbId(501);
    a.SetManagerIp(0, "192.168.1.10");
    a.SetManagerPort(0, 5062);
    a.SetManagerPort(1, 5063);
    // A fake clock with a fixed value, so nothing in the registration depends on the real time.
    env.fakeClock = true;
    env.clock = 0x65000000;
  }

  // The body of a registration message as the agent writes it.
  std::string Body(const sRegistInfo& reg) {
    // Writes a login header and the registration through a socket pair, then takes the 32-byte
    // header off the far end.
    PlainPair pair;
    pair.agent.SendHeader(DBMSMSG_LOGIN, 0);
    WriteRegistration(reg, pair.agent);
    if (pair.agent.SendFlush() <= 0) return "";
    const std::string header = testutil::ReadN(pair.other.get(), 32);
    if (header.size() != 32) return "";
    // Header bytes 16 to 19 hold the body length, big-endian: bytes 00 00 01 2c, for example, give
    // 300.
    const uint32_t bodyLen = static_cast<uint32_t>(static_cast<uint8_t>(header[16])) << 24 |
                             static_cast<uint32_t>(static_cast<uint8_t>(header[17])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(header[18])) << 8 |
                             static_cast<uint8_t>(header[19]);
    return testutil::ReadN(pair.other.get(), bodyLen);
  }

  FakeLinkEnv env;
};

TEST_F(Registration, GoldenBytesFieldByField) {
  CSession session(env);
  sRegistInfo reg;
  FillRegistration(session, kSessMonitor, 1, reg, 0);
  // The send time is overwritten after filling, so the expected bytes need not follow the clock.
  reg.sendTime = 0x65000001;
  // Strings are a four-byte length and their bytes; numbers are four bytes, DBID eight. The
  // numbers follow SetUp: DBID 0x1f5 is 501, PORT 0x13c5 is 5061, MGRPORT1 and MGRPORT2 are 5062
  // and 5063, DBTNSPORT 0x4f4c is 20300, UPTIME 0xe10 is 3600. The unset second manager address is
  // an empty string.
  const std::vector<std::pair<const char*, const char*>> fields = {
      {"SESSTYPE", "00000001"},
      {"DBID", "00000000000001f5"},
      {"USERID", "00000005 61646d696e"},
      {"HOST", "00000006 6462686f7374"},
      {"IP", "00000008 31302e312e322e33"},
      {"MAC", "00000011 30303a31313a32323a33333a34343a3535"},
      {"OSNAME",
       "0000001b 474e552044656269616e204c696e75782031322e352036346269"
       "74"},
      {"DBTYPE", "00000007"},
      {"DBINST", "00000004 6d796462"},
      {"DBNAME", "00000007 372e332e302e31"},
      {"UPTIME", "00000e10"},
      {"ALERT", "00000000"},
      {"CONF", "00000001"},
      {"VER", "00000006 372e31303030"},
      {"BUILD", "00000402"},
      {"FILE", "00000010 766462612d6162352d766576332d3634"},
      {"PORT", "000013c5"},
      {"MGRIP1", "0000000c 3139322e3136382e312e3130"},
      {"MGRPORT1", "000013c6"},
      {"MGRIP2", "00000000"},
      {"MGRPORT2", "000013c7"},
      {"DBTNSPORT", "00004f4c"},
      {"RESERVED_TEXT", "00000000"},
      {"RESERVED_INT", "00000001"},
      {"SENDTIME", "65000001"},
  };
  std::string expected;
  for (const auto& f : fields) expected += testutil::Unhex(f.second);
  const std::string body = Body(reg);
  ASSERT_EQ(testutil::Hex(body), testutil::Hex(expected));
}

TEST_F(Registration, LocalIpLongTextsAndStoredDbId) {
  // A local IP, when set, goes into the registration instead of the agent's IP.
  velstrncpy(env.agent.m_szLocalIp, "172.16.0.9", sizeof env.agent.m_szLocalIp);
  env.agent.SetOsText(std::string(100, 'o').c_str());
  env.agent.SetDbId(-1);
  // The stored setting "0x1f" is read as hexadecimal, so the registration carries 31.
  env.dbIdSetting = "0x1f";
  CSession session(env);
  sRegistInfo reg;
  FillRegistration(session, kSessEvent, 0, reg, 3);
  EXPECT_STREQ(reg.ip, "172.16.0.9");
  // A 100-character OS text is cut to 63 characters.
  EXPECT_EQ(strlen(reg.osName), 63u);
  EXPECT_EQ(reg.dbId, 31);
  EXPECT_EQ(reg.sessType, kSessEvent);
  EXPECT_EQ(reg.conf, 0u);
  EXPECT_EQ(session.m_nInstNo, 3);
  // On the wire the OS text keeps 63 bytes.
  const std::string body = Body(reg);
  const size_t osAt = 4 + 8 + (4 + 5) + (4 + 6) + (4 + 10) + (4 + 17);
  ASSERT_GT(body.size(), osAt + 4);
  // 0x3f is 63.
  EXPECT_EQ(testutil::Hex(body.substr(osAt, 4)), "0000003f");
}

TEST_F(Registration, MissingIdentityIsDetectedAgain) {
  env.agent.SetIp("");
  env.agent.SetOsText("");
  CSession session(env);
  sRegistInfo reg;
  FillRegistration(session, kSessMonitor, 0, reg, 0);
  // Empty IP and OS texts are found again while filling, and the registration takes the new IP.
  EXPECT_FALSE(env.agent.GetIp().empty());
  EXPECT_FALSE(env.agent.GetOsText().empty());
  EXPECT_STREQ(reg.ip, env.agent.GetIp().c_str());
}

// ---- login applied ----

TEST(ApplyLoginReply, Table) {
  struct Row {
    const char* name;
    sLoginReply reply;
    int32_t cycleAfter;
    size_t persisted;
  } rows[] = {
      {"new cycle and id", {777, 45, 2.5f, 0, 2, 1, 1, 1}, 45, 1},
      {"same cycle, same id", {501, 30, 1.0f, 0, 1, 0, 0, 0}, 30, 0},
      {"cycle 0 ignored", {501, 0, 1.0f, 0, 1, 0, 0, 0}, 30, 0},
      {"negative cycle ignored", {501, -7, 1.0f, 0, 1, 0, 0, 0}, 30, 0},
  };
  // The reply fields are myid, cycle, manager version, database time, act, lang, self and top
  // alert. The id is always taken but persisted only when it differs from the 501 passed in; a
  // cycle of zero or less leaves 30 in place.
  for (const Row& r : rows) {
    FakeLinkEnv env;
    env.agent.SetCycle(30);
    env.agent.SetDbId(501);
    CSession session(env);
    ApplyLoginReply(session, r.reply, 501);
    EXPECT_EQ(env.agent.GetCycle(), r.cycleAfter) << r.name;
    EXPECT_EQ(env.agent.GetDbId(), r.reply.myid) << r.name;
    EXPECT_EQ(env.Persisted().size(), r.persisted) << r.name;
    EXPECT_EQ(env.act.load(), r.reply.act) << r.name;
    EXPECT_EQ(env.self.load(), r.reply.self) << r.name;
    EXPECT_FLOAT_EQ(env.agent.GetManagerVersion(), r.reply.mgrversion) << r.name;
    EXPECT_FLOAT_EQ(session.m_fMgrVersion, r.reply.mgrversion) << r.name;
  }
}

class PersistDbIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Fixed patterns, 1, 8, 15, ... and 2, 5, 8, ..., so a reloaded store deciphers with the same
    // key and IV.
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < sizeof iv; ++i) iv[i] = static_cast<uint8_t>(i * 3 + 2);
    VLogger* logger = CreateLogger("agent", "agent.log");
    logger->SetLogDir((dir.path() + "/").c_str());
  }
  void TearDown() override {
    SetProfileStore(nullptr);
    DestroyLogger();
  }

  // The DBID in the settings file of the directory as a fresh store loads it; "" when it does
  // not load.
  std::string StoredDbId(const std::string& where) {
    CVini reloaded(where + "/agent.eini", where + "/agent.ini", key, iv);
    std::string text;
    // A file that does not load leaves the text empty.
    if (reloaded.Load()) reloaded.GetString("DBID", text);
    return text;
  }
  std::string Log(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ScratchDir dir;
  uint8_t key[CVini::kKeyBytes];
  uint8_t iv[CVini::kIvBytes];
};

TEST_F(PersistDbIdTest, WritesAndSavesTheSettingsFile) {
  CVini store(dir / "agent.eini", dir / "agent.ini", key, iv);
  SetProfileStore(&store);
  FakeLinkEnv env;
  // The qualified calls run CLinkEnv's own PersistDbId and ReadDbIdSetting rather than any
  // override in FakeLinkEnv, so the real store is written and read.
  EXPECT_TRUE(env.CLinkEnv::PersistDbId(9000000001LL));
  EXPECT_EQ(env.CLinkEnv::ReadDbIdSetting(), "9000000001");
  EXPECT_EQ(StoredDbId(dir.path()), "9000000001");
}

// Another user of the store that reloads the file can come before or after the write and its
// save, never between them: a reload there would drop the new DBID before the save.
TEST_F(PersistDbIdTest, NoReloadComesBetweenTheWriteAndTheSave) {
  // Every save is flushed to disk: on tmpfs, where there is one, the rounds take little time.
  char shm[] = "/dev/shm/velmar-dbid-XXXXXX";
  // mkdtemp fills in the XXXXXX of shm in place; when /dev/shm cannot be used, the scratch
  // directory serves.
  const std::string where = mkdtemp(shm) != nullptr ? shm : dir.path();
  CVini store(where + "/agent.eini", where + "/agent.ini", key, iv);
  SetProfileStore(&store);
  FakeLinkEnv env;
  // A first write gives the file a DBID before the reloader starts.
  ASSERT_TRUE(env.CLinkEnv::PersistDbId(0));
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    // Loads the file over and over until done, so a reload can fall at any point of a write.
    while (!done) {
      store.Load();
      std::this_thread::yield();
    }
  });
  int64_t lost = 0;
  // Up to 2000 ids; the first one not found in the file after its write is kept in lost and ends
  // the loop.
  for (int64_t id = 1; id <= 2000 && lost == 0; ++id) {
    if (!env.CLinkEnv::PersistDbId(id) || StoredDbId(where) != std::to_string(id)) lost = id;
  }
  done = true;
  reloader.join();
  SetProfileStore(nullptr);
  // Only the /dev/shm directory made above is removed here.
  if (where != dir.path()) std::filesystem::remove_all(where);
  EXPECT_EQ(lost, 0) << "the settings file lost the DBID of this write";
}

TEST_F(PersistDbIdTest, FailedSaveIsReported) {
  // The gone directory does not exist, so the save cannot write the file.
  CVini store(dir / "gone/agent.eini", dir / "gone/agent.ini", key, iv);
  SetProfileStore(&store);
  FakeLinkEnv env;
  EXPECT_FALSE(env.CLinkEnv::PersistDbId(42));
  EXPECT_EQ(env.CLinkEnv::ReadDbIdSetting(), "42");  // kept for the next save
  // The failure is logged with the path of the file that could not be written.
  EXPECT_NE(Log("agent.log").find("Failed to write '" + dir / "gone/agent.eini'\n"),
            std::string::npos);
}

// A DBID that could not be saved leaves an error line; a saved one does not.
TEST_F(PersistDbIdTest, LoginReplyWithAnUnsavedDbIdLogsAnError) {
  for (const bool saves : {true, false}) {
    SCOPED_TRACE(saves);
    FakeLinkEnv env;
    // The fake's persist returns this result for DBID 777, which differs from the current 501 and
    // so is written.
    env.persistResult = saves;
    CSession session(env);
    ApplyLoginReply(session, sLoginReply{777, 30, 1.0f, 0, 1, 0, 0, 0}, 501);
    ASSERT_EQ(env.Persisted(), std::vector<int64_t>{777});
    const std::string line = "|E| SOCKET SESS:FAIL:SAVE:DBID:777\n";
    for (const char* file : {"agent_sess.log", "agent_error.log"}) {
      // The error line appears in both the session log and the error log when the save fails, and
      // in neither when it succeeds.
      EXPECT_EQ(Log(file).find(line) != std::string::npos, !saves) << file;
    }
  }
}

// ---- sessions over loopback with the manager peer ----

class PeerSession : public LinkFixture {
 protected:
  // One monitor-session login, and the dispatcher when it succeeded.
  bool LoginOnce(uint32_t conf = 1) {
    CSession session(env);
    // The dispatcher runs only after a successful login; the link is closed either way.
    const bool ok = LoginToManager(session, kSessMonitor, conf, 0);
    if (ok) SockProto(session);
    session.CloseLink();
    return ok;
  }
};

TEST_F(PeerSession, RegistrationDecodedByThePeerAndLoginApplied) {
  PeerProcess peer;
  // --gap 100 must arrive as 99 to 101 in env.gap; the check allows one either side.
  const int port =
      StartManager(peer, {"--cycle", "45", "--myid", "501", "--gap", "100", "--act", "2", "--lang",
                          "1", "--self", "1", "--top", "1", "--mgr-version", "2.5"});
  ASSERT_GT(port, 0);
  env.agent.SetManagerIp(0, "127.0.0.1");
  env.agent.SetManagerPort(0, port);
  const time_t before = time(nullptr);
  ASSERT_TRUE(LoginOnce());
  const time_t after = time(nullptr);
  EXPECT_EQ(peer.Finish(), 0);

  const auto regs = peer.Events("registration");
  ASSERT_EQ(regs.size(), 1u);
  const Json::Value& f = regs[0]["fields"];
  EXPECT_EQ(regs[0]["problems"].size(), 0u) << regs[0]["problems"];
  EXPECT_EQ(f["SESSTYPE"].asInt(), 1);
  // The fixture sets no DBID, so the registration carries 0 before the reply assigns 501.
  EXPECT_EQ(f["DBID"].asInt64(), 0);
  EXPECT_EQ(f["HOST"].asString(), "dbhost");
  EXPECT_EQ(f["IP"].asString(), "10.1.2.3");
  EXPECT_EQ(f["CONF"].asInt(), 1);
  EXPECT_EQ(f["MGRIP1"].asString(), "127.0.0.1");
  EXPECT_EQ(f["MGRPORT1"].asInt(), port);
  // SENDTIME follows the real clock here, so it lies between the times read around the login.
  EXPECT_GE(f["SENDTIME"].asInt64(), before);
  EXPECT_LE(f["SENDTIME"].asInt64(), after);
  const auto acks = peer.Events("login_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0]["ok"].asBool());

  EXPECT_EQ(env.agent.GetCycle(), 45);
  EXPECT_EQ(env.agent.GetDbId(), 501);
  // 501 differs from the 0 the agent started with, so it was persisted once.
  EXPECT_EQ(env.Persisted(), std::vector<int64_t>{501});
  EXPECT_GE(env.gap.load(), 99);
  EXPECT_LE(env.gap.load(), 101);
  EXPECT_EQ(env.act.load(), 2);
  EXPECT_EQ(env.lang.load(), 1);
  EXPECT_EQ(env.self.load(), 1);
  EXPECT_EQ(env.top.load(), 1);
  EXPECT_FLOAT_EQ(env.agent.GetManagerVersion(), 2.5f);
  const std::string log = Log("agent_sess.log");
  EXPECT_NE(log.find("CHG:CYCLE:30->45\n"), std::string::npos) << log;
  EXPECT_NE(log.find("inst:0 CHG:DBID:0->501\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SESS:CONN:FIRST:MGR:127.0.0.1:PORT:"), std::string::npos) << log;
}

TEST_F(PeerSession, CycleOfZeroOrLessIsIgnoredAndTheSameIdIsNotWritten) {
  // A cycle of 0 or -5 must leave the fixture's 30, and an id equal to the agent's 501 must not be
  // persisted.
  for (const char* cycle : {"0", "-5"}) {
    PeerProcess peer;
    const int port = StartManager(peer, {"--cycle", cycle, "--myid", "501"});
    ASSERT_GT(port, 0);
    env.agent.SetDbId(501);
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
    // conf 0 is passed in, and the registration must carry it.
    ASSERT_TRUE(LoginOnce(0));
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_EQ(env.agent.GetCycle(), 30) << cycle;
    const auto regs = peer.Events("registration");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0]["fields"]["DBID"].asInt64(), 501);
    EXPECT_EQ(regs[0]["fields"]["CONF"].asInt(), 0);
  }
  EXPECT_TRUE(env.Persisted().empty());
  EXPECT_EQ(Log("agent_sess.log").find("CHG:CYCLE"), std::string::npos);
}

TEST_F(PeerSession, RefusedLoginsReturnFalseWithTheirResultText) {
  // Each refusal code is logged with its text and number, and the login returns false.
  struct Row {
    const char* code;
    const char* line;
  } rows[] = {
      {"2", "FAIL:CONN:MGR:127.0.0.1 Error MSG:ERROR (2) \n"},
      {"25", "FAIL:CONN:MGR:127.0.0.1 Error MSG:UNSUPPORT (25) \n"},
  };
  for (const Row& r : rows) {
    PeerProcess peer;
    const int port = StartManager(peer, {"--login-code", r.code});
    ASSERT_GT(port, 0);
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
    EXPECT_FALSE(LoginOnce());
    peer.Finish();
    EXPECT_NE(Log("agent_sess.log").find(r.line), std::string::npos) << r.code;
  }
  // Refused logins change neither the cycle nor the stored id.
  EXPECT_EQ(env.agent.GetCycle(), 30);
  EXPECT_TRUE(env.Persisted().empty());
}

TEST_F(PeerSession, FirstManagerDownThreeTriesThenTheSecond) {
  PeerProcess peer;
  const int port = StartManager(peer, {});
  ASSERT_GT(port, 0);
  env.agent.SetManagerIp(0, "127.0.0.1");
  // RefusedPort gives a port nothing listens on, so each try at the first manager is refused.
  env.agent.SetManagerPort(0, RefusedPort());
  env.agent.SetManagerIp(1, "127.0.0.1");
  env.agent.SetManagerPort(1, port);
  ASSERT_TRUE(LoginOnce());
  EXPECT_EQ(peer.Finish(), 0);
  EXPECT_EQ(env.sleeps.load(), 2);  // a second between the three tries
  const std::string log = Log("agent_sess.log");
  for (const char* line : {"TRY0\n", "TRY1\n", "TRY2\n", "CANT:CONN:MGR:1:127.0.0.1\n",
                           "SESS:CONN:SECOND:MGR:127.0.0.1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(PeerSession, StopFlagEndsTheTriesAndTheFailover) {
  // Both managers refuse; the stop flag set during the first pause ends the tries and skips the
  // second manager.
  env.agent.SetManagerIp(0, "127.0.0.1");
  env.agent.SetManagerPort(0, RefusedPort());
  env.agent.SetManagerIp(1, "127.0.0.1");
  env.agent.SetManagerPort(1, RefusedPort());
  env.stopOnSleep = true;  // the stop comes while the first try's pause runs
  EXPECT_FALSE(LoginOnce());
  const std::string log = Log("agent_sess.log");
  EXPECT_NE(log.find("TRY0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("TRY1\n"), std::string::npos) << log;
  EXPECT_EQ(env.sleeps.load(), 1);
}

// ---- authentication of a manager that connects ----

class Authentication : public PeerSession {
 protected:
  void SetUp() override {
    PeerSession::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function; this check keeps the rest from
    // running when the peer is unavailable.
    if (IsSkipped()) return;
    env.agent.SetManagerIp(0, "127.0.0.1");
    ASSERT_GT(listener.Open(0), 0);  // "::", IPv4 peers as plain IPv4
    char text[64];
    // GetSockName reports the port the system chose.
    ASSERT_EQ(listener.GetSockName(text, sizeof text, &port), 0);
  }

  struct Outcome {
    bool accepted = false;
    std::string peer;
    int lastCode = -1;
  };

  // Runs the peer's connect with the options against one accepted connection.
  Outcome Connect(PeerProcess& peer, std::vector<std::string> options) {
    Outcome out;
    // The agent side runs on its own thread: it accepts one connection, authenticates it and runs
    // the dispatcher when accepted. The peer starts after the thread, so Accept waits for that
    // connection.
    std::thread agent([&] {
      char text[64] = "";
      int peerPort = 0;
      const int fd = listener.Accept(text, &peerPort, sizeof text);
      if (fd <= 0) return;
      CSession session(env);
      session.SetSocket(fd);
      out.peer = text;
      out.accepted = AuthenticateManager(session, text);
      if (out.accepted) out.lastCode = SockProto(session);
      session.CloseLink();
    });
    StartConnect(peer, port, options);
    // The thread writes out by reference, so it must be joined before out is returned.
    agent.join();
    peer.Finish();
    return out;
  }

  STcpSock6 listener;
  int port = 0;
};

TEST_F(Authentication, TableOverLoopback) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> replies;
  } rows[] = {
      {"right credentials", {}, {1}},
      {"wrong credentials", {"--wrong-credentials"}, {2}},
      {"not a manager", {"--source", "127.0.0.2"}, {30}},
      {"not a manager, wrong credentials", {"--source", "127.0.0.2", "--wrong-credentials"}, {30}},
      {"10000 first", {"--auth-code", "10000"}, {16, 30}},
      {"32-byte id", {"--manager-id", env.managerId + std::string(32, 'x')}, {2}},
  };
  for (const Row& r : rows) {
    PeerProcess peer;
    std::vector<std::string> options = r.options;
    const Outcome out = Connect(peer, options);
    const auto auth = peer.Events("auth");
    ASSERT_EQ(auth.size(), 1u) << r.name;
    std::vector<int> replies;
    for (const Json::Value& c : auth[0]["replies"]) replies.push_back(c.asInt());
    EXPECT_EQ(replies, r.replies) << r.name;
    EXPECT_EQ(out.accepted, r.replies.back() == 1) << r.name;
    const auto drains = peer.Events("drain");
    // The peer drains the connection afterwards and must see it closed, accepted or not.
    ASSERT_FALSE(drains.empty()) << r.name;
    EXPECT_TRUE(drains.back()["closed"].asBool()) << r.name;
  }
  const std::string log = Log("agent_sess.log");
  EXPECT_NE(log.find("SESS:OK:MGRVER:"), std::string::npos) << log;
  // The manager password must never appear in the session log.
  EXPECT_EQ(log.find(env.managerPassword), std::string::npos);
}

TEST_F(Authentication, SecondManagerAddressAndEmptyConfiguredPair) {
  env.agent.SetManagerIp(0, "127.0.0.9");
  env.agent.SetManagerIp(1, "::ffff:127.0.0.2");
  {
    PeerProcess peer;
    const Outcome out = Connect(peer, {"--source", "127.0.0.2"});
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.peer, "127.0.0.2");
  }
  env.managerId.clear();
  env.managerPassword.clear();
  {
    PeerProcess peer;
    // With the configured pair empty, even empty credentials from a matching address are refused
    // with code 2.
    const Outcome out =
        Connect(peer, {"--source", "127.0.0.2", "--manager-id", "", "--manager-password", ""});
    EXPECT_FALSE(out.accepted);
    const auto auth = peer.Events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["code"].asInt(), 2);
  }
  const std::string log = Log("agent_sess.log");
  // The log notes that the peer's address differs from the first manager address.
  EXPECT_NE(log.find("SESS:FAIL:DIFF:MGRIP1:127.0.0.2\n"), std::string::npos) << log;
}

}  // namespace
