// Event sessions against the manager peer over loopback: the event thread logs in as an event
// session when something is queued, and the manager pulls alert events (10004 sub-code 1),
// self-diagnosis events (sub-code 10) and log data (10032 sub-code 20), decoding every field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evtth.h"
#include "functime.h"
#include "link_fixture.h"
#include "msgtbl.h"
#include "selfdiagmgr.h"
#include "sockth.h"
#include "velstrncpy.h"

using testutil::PeerProcess;

namespace {

// A fixed environment: the clock always reads 1700000000, the gap is 0 and self-diagnosis is
// switched on. This is why the expected self-diagnosis records carry the uint32 value 1700000000.
class SwitchedEventEnv : public CEventEnv {
 public:
  int64_t Now() const override { return 1700000000; }
  int32_t Gap() const override { return 0; }
  int32_t SelfDiagOn() const override { return 1; }
};

// These are the kinds the peer uses to decode an alert event, one per field in wire order. There
// are 21 of them, one for each expected entry in the first test, from MYID (int64) to szSubVal
// (string).
constexpr char kEventKinds[] =
    "int64,uint32,string,string,uint32,uint32,float,string,string,string,int32,uint32,int32,"
    "int32,float,float,float,float,string,string,string";
// These are the 17 decode kinds of a self-diagnosis record, in wire order. Field 11 is the uint32
// time, fields 12 and 13 are nUp and nin, and the last field is fCurVal as a float.
constexpr char kSelfDiagKinds[] =
    "string,int32,int32,int32,int32,int32,double,int32,int32,string,string,uint32,int32,int32,"
    "string,string,float";

class EventSessions : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    // A skipped fixture has no manager peer, so nothing else is set up; TearDown checks the same
    // condition before joining.
    if (IsSkipped()) return;
    InitFuncTime();
    events.Init();
    // A short wait keeps the event thread's passes quick enough for the tests' deadlines.
    events.SetWaitMs(20);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      // Clearing running comes before Join, so the event thread is told to stop before it is
      // waited for.
      env.running = false;
      events.Join();
      FreeFuncTime();
    }
    LinkFixture::TearDown();
  }
  void UseManager(int port) {
    // The event thread only looks at manager slot 0, which points at the peer on loopback.
    env.agent.SetManagerIp(0, "127.0.0.1");
    env.agent.SetManagerPort(0, port);
  }
  // The reply events of the peer: request, sub-code and the codes of the answer.
  std::vector<std::string> Replies(const PeerProcess& peer) {
    // Each reply becomes "request:sub=codes". For example, "10004:1=1,5" means request 10004,
    // sub-code 1, was answered with a code-1 frame and then code 5.
    std::vector<std::string> out;
    for (const Json::Value& r : peer.Events("reply")) {
      std::string codes;
      for (const Json::Value& c : r["codes"]) codes += (codes.empty() ? "" : ",") + c.asString();
      out.push_back(r["request"].asString() + ":" + r["sub"].asString() + "=" + codes);
    }
    return out;
  }
  // The decoded fields of the code-1 frames, in order.
  static std::vector<Json::Value> Records(const PeerProcess& peer) {
    std::vector<Json::Value> out;
    // Frames get "fields" only when the peer's script gave a decode list. An undecoded code-1
    // frame therefore never counts as a record.
    for (const Json::Value& f : peer.Events("frame")) {
      if (f["code"].asInt() == 1 && f.isMember("fields")) out.push_back(f["fields"]);
    }
    return out;
  }

  SwitchedEventEnv eventEnv;
  CEventMgr events{&env, &eventEnv};
};

// JSON text without layout, so that numbers compare by their text whatever their JSON type.
std::string Compact(const Json::Value& v) {
  // Empty indentation gives one-line output, so two values compare equal exactly when their texts
  // match.
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

sEvent RecoveryEvent() {
  // Every field gets a distinct, recognisable value, so a field that is shifted or missing in the
  // decoded record shows up as a mismatch.
  sEvent e{};
  e.MYID = 9000000001LL;
  e.ID = 103;
  velstrncpy(e.EVENT, "session count", sizeof e.EVENT);
  velstrncpy(e.msg, "clear", sizeof e.msg);
  e.severe = 3;
  e.alert = 0;
  e.thr = 50.0f;
  velstrncpy(e.value, "12.00", sizeof e.value);
  velstrncpy(e.text, "sessions 12 below 50", sizeof e.text);
  velstrncpy(e.myrecval, "12.00", sizeof e.myrecval);
  e.nRecover = 1;
  e.compare = 0;
  e.usecompare = 1;
  e.valtype = 1;
  e.fResVal = 12.0f;
  e.fThrVal = 50.0f;
  e.fSubVal = 0.5f;
  e.fSubThrVal = 0.25f;
  velstrncpy(e.szResVal, "r", sizeof e.szResVal);
  velstrncpy(e.szThreshVal, "t", sizeof e.szThreshVal);
  velstrncpy(e.szSubVal, "s", sizeof e.szSubVal);
  return e;
}

sSelfDiag DbDownEvent() {
  // mytype and alertitem both decode as int32 3 in the expected record. listid does not appear in
  // it, because field 11 carries the environment's time instead.
  sSelfDiag r{};
  velstrncpy(r.myname, "db check", sizeof r.myname);
  r.myact = 1;
  r.mytype = kSelfDiagDatabase;
  r.mytypeid = 77;
  r.myopt = 5;
  r.severe = 2;
  r.thresh = 0.5;
  r.alertitem = kSelfDiagItemDb;
  r.status = 2;
  velstrncpy(r.mymsg, "database down", sizeof r.mymsg);
  velstrncpy(r.myip, "10.0.0.9", sizeof r.myip);
  r.listid = 4242;
  r.nin = 1;
  r.nUp = 0;
  velstrncpy(r.szStr1, "10.1.2.3", sizeof r.szStr1);
  velstrncpy(r.szStr2, "ALTI", sizeof r.szStr2);
  r.fCurVal = 1.5f;
  return r;
}

TEST_F(EventSessions, TheManagerPullsEveryQueueOnAnEventSession) {
  events.AddEvent(RecoveryEvent());
  events.AddSelfDiag(DbDownEvent());
  PeerProcess peer;
  const std::string script = Script("pull.json", std::string(R"([
      {"request": 10004, "sub": 1, "decode": ")") + kEventKinds +
                                                     R"("},
      {"request": 10004, "sub": 1},
      {"request": 10004, "sub": 10, "decode": ")" + kSelfDiagKinds +
                                                     R"("},
      {"request": 10004, "sub": 7},
      {"request": 10032, "sub": 20},
      {"request": 10032, "sub": 21}])");
  // One connection runs the whole script in order. The first 10004:1 gets the event and then code
  // 5, the repeat finds the queue empty (code 5 alone), and sub 10 delivers the self-diagnosis
  // record.
  const int port = StartManager(peer, {"--count", "1", "--script", script, "--end", "5"});
  ASSERT_GT(port, 0);
  UseManager(port);
  ASSERT_EQ(events.Start(), 1);
  EXPECT_EQ(peer.Finish(30000), 0);

  const std::vector<Json::Value> reg = peer.Events("registration");
  ASSERT_EQ(reg.size(), 1u);
  // SESSTYPE 2 is the event session that the thread opens because something is queued.
  EXPECT_EQ(reg[0]["fields"]["SESSTYPE"].asInt(), 2);
  EXPECT_EQ(Replies(peer), (std::vector<std::string>{"10004:1=1,5", "10004:1=5", "10004:10=1,5",
                                                     "10004:7=16", "10032:20=5", "10032:21=16"}));
  const std::vector<Json::Value> records = Records(peer);
  ASSERT_EQ(records.size(), 2u);
  Json::Value expectEvent(Json::arrayValue);
  for (const char* v :
       {R"(["int64",9000000001])", R"(["uint32",103])",     R"(["string","session count"])",
        R"(["string","clear"])",   R"(["uint32",3])",       R"(["uint32",0])",
        R"(["float",50.0])",       R"(["string","12.00"])", R"(["string","sessions 12 below 50"])",
        R"(["string","12.00"])",   R"(["int32",1])",        R"(["uint32",0])",
        R"(["int32",1])",          R"(["int32",1])",        R"(["float",12.0])",
        R"(["float",50.0])",       R"(["float",0.5])",      R"(["float",0.25])",
        R"(["string","r"])",       R"(["string","t"])",     R"(["string","s"])"}) {
    Json::Value item;
    Json::Reader().parse(v, item);
    expectEvent.append(item);
  }
  EXPECT_EQ(Compact(records[0]), Compact(expectEvent));
  Json::Value expectDiag(Json::arrayValue);
  for (const char* v :
       {R"(["string","db check"])", R"(["int32",1])", R"(["int32",3])", R"(["int32",77])",
        R"(["int32",5])", R"(["int32",2])", R"(["double",0.5])", R"(["int32",3])", R"(["int32",2])",
        R"(["string","database down"])", R"(["string","10.0.0.9"])", R"(["uint32",1700000000])",
        R"(["int32",0])", R"(["int32",1])", R"(["string","10.1.2.3"])", R"(["string","ALTI"])",
        R"(["float",1.5])"}) {
    Json::Value item;
    Json::Reader().parse(v, item);
    expectDiag.append(item);
  }
  EXPECT_EQ(Compact(records[1]), Compact(expectDiag));
  // Both queues are empty after a delivered pull, so the entries left the queues only once the
  // manager had taken them.
  EXPECT_EQ(events.EventCount(), 0u);
  EXPECT_EQ(events.SelfDiagCount(), 0u);
}

// A refused login takes nothing out of the queue: the next pass logs in again and delivers.
TEST_F(EventSessions, ARefusedLoginKeepsTheEventsForTheNextSession) {
  for (int64_t id = 1; id <= 3; ++id) {
    sEvent e = RecoveryEvent();
    e.MYID = id;
    events.AddEvent(e);
  }
  PeerProcess peer;
  // Two connections are accepted: the first login is answered with code 2 (refused), the second
  // with 1. "int64,rest" decodes only MYID, which is why each record's first pair [kind, value]
  // gives its id at [0][1].
  const int port = StartManager(peer, {"--count", "2", "--login-code", "2,1", "--requests",
                                       "10004:1", "--decode", "int64,rest", "--end", "5"});
  ASSERT_GT(port, 0);
  UseManager(port);
  ASSERT_EQ(events.Start(), 1);
  EXPECT_EQ(peer.Finish(30000), 0);
  std::vector<int64_t> ids;
  for (const Json::Value& r : Records(peer)) ids.push_back(r[0][1].asInt64());
  // All three events arrive in order on the second session, so the refused login took none of
  // them.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(events.EventCount(), 0u);
  // The thread records a mark under its own id; waiting for that mark shows the thread kept
  // running after the refusal.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& [id, when] : env.Marks()) {
      if (id == CEventMgr::kThreadId) return true;
    }
    return false;
  }));
}

// The whole road of a self-diagnosis item: the manager sends it with 10030 on a monitor session,
// the database check starts an alarm, and the event thread's event session delivers the event.
TEST_F(EventSessions, ASelfDiagnosisItemFromTheManagerBecomesAnEvent) {
  CAlertMsgTab table;
  // The message table gives the self-diagnosis manager its texts, such as the "Connect fail"
  // message checked at the end.
  table.LoadSet(false);
  // The agent's identity from the test environment.
  class EnvIdentity : public SelfDiagIdentity {
   public:
    explicit EnvIdentity(AgentInfo& a) : agent(a) {}
    std::string Ip() const override { return agent.GetIp(); }
    std::string DbTns() const override { return "ALTI1"; }
    AgentInfo& agent;
  } identity(env.agent);
  CSelfDiagMgr items;
  items.Init(&events, &table, &identity);
  PeerProcess peer;
  // The first connection answers 10030 with one code-1 item (type 3, item 3, severe 2) and then
  // code 5. The second connection pulls sub-code 10 with full decoding.
  const std::string plan = Script("plan.json", std::string(R"([
      {"script": [{"request": 10030, "then": [
          {"code": 1, "fields": [["string", "db"], ["int32", 1], ["int32", 3], ["int32", 77],
              ["int32", 0], ["int32", 2], ["double", 0.0], ["int32", 3], ["int32", 0],
              ["string", ""], ["string", "10.0.0.9"], ["uint32", 0], ["int32", 0], ["int32", 0],
              ["string", ""], ["string", ""], ["float", 0]]},
          {"code": 5}]}]},
      {"script": [{"request": 10004, "sub": 10, "decode": ")") +
                                                   kSelfDiagKinds + R"("}]}])");
  const int port = StartManager(peer, {"--count", "2", "--plan", plan, "--end", "5"});
  ASSERT_GT(port, 0);
  UseManager(port);
  {
    CSession session(env);
    // A monitor session receives the 10030 answer. SockProto hands the item to the self-diagnosis
    // manager, which is why exactly one item is loaded afterwards.
    ASSERT_TRUE(LoginToManager(session, kSessMonitor, 0, 0));
    SockProto(session);
    session.CloseLink();
  }
  ASSERT_EQ(items.GetItemCount(), 1u);
  sSelfDiag check{};
  check.mytype = kSelfDiagDatabase;
  check.alertitem = kSelfDiagItemDb;
  // A check of the same type and item with value 1.0 must raise exactly one alarm. The alarm is
  // queued on the event manager, which gives the event thread something to send.
  ASSERT_EQ(items.SelfDiagCheckByItem(1.0f, check), 1);
  ASSERT_EQ(events.SelfDiagCount(), 1u);
  ASSERT_EQ(events.Start(), 1);
  EXPECT_EQ(peer.Finish(30000), 0);
  const std::vector<Json::Value> records = Records(peer);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0][1].asString(), "db");
  // The plan's sixth field (severe 2) becomes the status of the event.
  EXPECT_EQ(records[0][8][1].asInt(), 2);  // status: the item's severe
  // The TNS name in the message comes from EnvIdentity's DbTns.
  EXPECT_EQ(records[0][9][1].asString(), "10.1.2.3 Database (TNS:ALTI1) Connect fail");
  EXPECT_EQ(records[0][12][1].asInt(), 1);  // nUp
  EXPECT_EQ(records[0][13][1].asInt(), 1);  // nin
  EXPECT_EQ(events.SelfDiagCount(), 0u);
}

}  // namespace
