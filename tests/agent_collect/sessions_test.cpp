// Session rows of the real agent as the manager peer decodes them: the seed sessions with the
// outer-join row of a statement without a session, the 64-bit client pid, a long EUC-KR
// statement cut on a character boundary, and the MAXSESS + 1 row limit with more output than a
// pipe holds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

enum SessField {
  kId = 0,
  kState = 1,
  kProgram = 2,
  kPid32 = 3,
  kUser = 4,
  kIdleStart = 5,
  kStatement = 6,
  kPid64 = 7,
  kTime = 8,
  kRest = 9,
};

// "가" in EUC-KR.
const std::string kGa = "\xB0\xA1";

class SessionRows : public CollectAgent, public ::testing::WithParamInterface<int> {
 protected:
  // Statements 7000.. without sessions.
  static void AddStatements(int count, const std::string& text) {
    std::string sql;
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO v$statement VALUES (" + std::to_string(7000 + i) + ", 0, 0, '" + text +
             "');";
    }
    ASSERT_EQ(StandinSql(sql), 0);
  }

  // The rows of the snapshot of a pass that began after now.
  std::vector<Json::Value> FetchAfterNextPasses() {
    EXPECT_TRUE(WaitPasses(PassCount() + 2));
    const auto events =
        Connect(R"([{"request":10005,"sub":17003,"decode":")" + kSessDecode + "\"}]");
    const auto replies = ReplyCodes(events);
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
      EXPECT_EQ(replies[0].back(), 5);
    }
    return Records(events);
  }
};

TEST_P(SessionRows, SeedsOuterJoinRow64BitPidAndACutMultibyteStatement) {
  StartManager({});
  // 1021 ASCII bytes, then two-byte characters: a cut at 1022 bytes would split the first one.
  AddStatements(1, std::string(1021, 'a') + kGa + kGa);
  StartAgent(GetParam(), {{"MAXSESS", "40"}});
  const std::vector<Json::Value> rows = FetchAfterNextPasses();
  ASSERT_EQ(rows.size(), 5u);
  const time_t now = time(nullptr);
  int noSession = 0, pid64 = 0, cut = 0;
  for (const Json::Value& r : rows) {
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[kRest][1].asString(), "") << "bytes after the last field";
    EXPECT_EQ(IntField(r, kTime), IntField(rows[0], kTime));  // one pass
    EXPECT_NEAR(static_cast<double>(IntField(r, kTime)), static_cast<double>(now), 600);
    if (r[kStatement][0].asString() == "string_hex") {
      ++cut;  // EUC-KR bytes are no UTF-8: the peer shows them as hex
      std::string hex;
      for (int i = 0; i < 1021; ++i) hex += "61";
      EXPECT_EQ(r[kStatement][1].asString(), hex) << "not cut before the split character";
      continue;
    }
    if (r[kStatement][1].asString().starts_with("aaaa")) {
      ++cut;
      EXPECT_EQ(r[kStatement][1].asString(), std::string(1021, 'a'));
      continue;
    }
    if (IntField(r, kId) == 0) {
      ++noSession;  // statement 41 has no session: the outer join gives NULLs
      EXPECT_EQ(r[kState][1].asString(), "");
      EXPECT_EQ(r[kProgram][1].asString(), "");
      EXPECT_EQ(IntField(r, kPid32), 0);
      EXPECT_EQ(r[kUser][1].asString(), "");
      EXPECT_EQ(IntField(r, kIdleStart), 0);
      EXPECT_EQ(r[kStatement][1].asString(), "SELECT COUNT(*) FROM orders");
      EXPECT_EQ(IntField(r, kPid64), 0);
    }
    if (IntField(r, kId) == 2) {
      ++pid64;
      EXPECT_EQ(r[kState][1].asString(), "SERVICE");
      EXPECT_EQ(r[kProgram][1].asString(), "batch-loader");
      EXPECT_EQ(IntField(r, kPid32), 5);  // the low 32 bits of 4294967301
      EXPECT_EQ(r[kUser][1].asString(), "APPUSER");
      EXPECT_EQ(IntField(r, kIdleStart), 1700000100);
      EXPECT_EQ(r[kStatement][1].asString(), "UPDATE orders SET qty = 0 WHERE order_id = 7");
      EXPECT_EQ(IntField(r, kPid64), 4294967301LL);
    }
  }
  EXPECT_EQ(noSession, 1);
  EXPECT_EQ(pid64, 1);
  EXPECT_EQ(cut, 1);
}

// MAXSESS 1 keeps two rows, also when the statements fill more than a pipe holds.
TEST_P(SessionRows, KeepsMaxSessPlusOneRows) {
  StartManager({});
  AddStatements(100, std::string(900, 'q'));
  StartAgent(GetParam(), {{"MAXSESS", "1"}});
  EXPECT_EQ(FetchAfterNextPasses().size(), 2u);
  EXPECT_EQ(FetchAfterNextPasses().size(), 2u);  // and the passes go on
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionRows, ::testing::Values(kDbMode, kCommandMode), ModeName);

}  // namespace
}  // namespace collecttest
