// Datafile, memory statistics and memory tablespace rows of the real agent as the manager peer
// decodes them, in both collection modes: a datafile with sizes beyond 32 bits and its
// autoextend flag, every memory module with its share of the sum of the maximum sizes, and the
// memory tablespaces' maximum size (MEM_MAX_DB_SIZE for a tablespace without a limit of its
// own, its own maximum otherwise) as the statement that the database version picks gives it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

constexpr long long kMemMaxDbSize = 4294967296LL;
constexpr long long kUnlimited = 140737488322560LL;
constexpr double kMemPageSize = 32768;  // v$tablespaces' page size of memory tablespaces

class StorageRows : public CollectAgent, public ::testing::WithParamInterface<int> {
 protected:
  // The records of each answer of one session that asks for the three snapshots, by sub-code.
  std::vector<std::pair<int, std::vector<Json::Value>>> FetchSnapshots() {
    const auto events = Connect(R"([{"request":10005,"sub":17002,"records":"memstat"},)"
                                R"({"request":10005,"sub":17005,"records":"memts"},)"
                                R"({"request":10005,"sub":17006,"records":"datafile"}])");
    std::vector<std::pair<int, std::vector<Json::Value>>> answers;
    std::vector<Json::Value> records;
    for (const Json::Value& e : events) {
      const std::string kind = e.get("event", "").asString();
      if (kind == "frame" && e["code"].asInt() == 1 && e.isMember("record")) {
        EXPECT_EQ(e["problems"].size(), 0u) << e["problems"];
        records.push_back(e["record"]);
      } else if (kind == "reply") {
        EXPECT_EQ(e["codes"][e["codes"].size() - 1].asInt(), 5);
        answers.emplace_back(e["sub"].asInt(), std::move(records));
        records.clear();
      }
    }
    EXPECT_EQ(answers.size(), 3u);
    return answers;
  }
};

TEST_P(StorageRows, SnapshotsMatchTheStandinRowsAndTheVersionPicksTheMaximum) {
  ASSERT_EQ(StandinSql("INSERT INTO v$datafiles VALUES (9, '/data/velmar/big001.dbf', 4294967296, "
                       "35184372088832, 8589934592, 17179869184, 1, 2147483647, 2);"
                       "INSERT INTO v$mem_tablespaces VALUES "
                       "(90, 0, 0, 0, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 3)"),
            0);
  StartManager({});
  StartAgent(GetParam());
  // The version text of each round and the maximum it gives the unlimited tablespace 0.
  const std::vector<std::pair<std::string, long long>> versions = {{"7.1.0.1", kMemMaxDbSize},
                                                                   {"5.1.1.2", kUnlimited},
                                                                   {"15.1.1", kMemMaxDbSize},
                                                                   {"5.1.10", kMemMaxDbSize}};
  bool first = true;
  for (const auto& [version, max0] : versions) {
    ASSERT_EQ(StandinSql("UPDATE v$version SET product_version = '" + version + "'"), 0);
    ASSERT_TRUE(WaitPasses(PassCount() + 2)) << rig_.ServiceLog();
    const auto answers = FetchSnapshots();
    ASSERT_EQ(answers.size(), 3u);

    const std::vector<Json::Value>& memts = answers[1].second;
    ASSERT_EQ(memts.size(), 3u) << version;
    EXPECT_EQ(memts[0]["maxsize"].asInt64(), max0) << version;
    EXPECT_EQ(memts[1]["maxsize"].asInt64(), 2147483648LL) << version;
    EXPECT_EQ(memts[0]["status_text"].asString(), "ONLINE");
    EXPECT_EQ(memts[2]["status_text"].asString(), "OFFLINE, ONLINE");
    if (!first) continue;
    first = false;

    // The used share of each memory tablespace's maximum, as the stand-in's own usage
    // statement (velmar_memtssize.sql) rounds it.
    const double usage[] = {0.09, 2.34};
    for (int i = 0; i < 2; ++i) {
      const Json::Value& r = memts[i];
      const double used =
          static_cast<double>(r["alloc_page_count"].asInt64() - r["free_page_count"].asInt64());
      EXPECT_NEAR(used * kMemPageSize / static_cast<double>(r["maxsize"].asInt64()) * 100, usage[i],
                  0.005)
          << i;
    }
    EXPECT_EQ(memts[1]["current_size"].asInt64(), 67108864);
    EXPECT_EQ(memts[1]["dbfile_size"].asDouble(), 67108864.0);

    const std::vector<Json::Value>& modules = answers[0].second;
    ASSERT_EQ(modules.size(), 3u);
    const std::vector<std::pair<std::string, long long>> allocated = {
        {"Query_Execute", 104857600},
        {"Storage_Memory_Manager", 314572800},
        {"Transaction_Table", 8388608}};
    long long sum = 0;
    for (const Json::Value& m : modules) sum += m["max_total_size"].asInt64();
    EXPECT_EQ(sum, 750780416);  // the stand-in's SUM(max_total_size)
    for (size_t i = 0; i < modules.size(); ++i) {
      EXPECT_EQ(modules[i]["name"].asString(), allocated[i].first);
      EXPECT_EQ(modules[i]["alloc_size"].asInt64(), allocated[i].second);
      EXPECT_NEAR(modules[i]["usage"].asDouble(),
                  static_cast<double>(allocated[i].second) / static_cast<double>(sum) * 100, 1e-4);
    }
    EXPECT_NEAR(static_cast<double>(modules[0]["collected"].asInt64()),
                static_cast<double>(time(nullptr)), 600);

    const std::vector<Json::Value>& files = answers[2].second;
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0]["name"].asString(), "/data/velmar/system001.dbf");
    EXPECT_EQ(files[0]["autoextend"].asInt(), 0);
    EXPECT_EQ(files[1]["autoextend"].asInt(), 1);
    const Json::Value& big = files[4];
    EXPECT_EQ(big["spaceid"].asInt(), 9);
    EXPECT_EQ(big["name"].asString(), "/data/velmar/big001.dbf");
    EXPECT_EQ(big["nextsize"].asInt64(), 4294967296LL);
    EXPECT_EQ(big["maxsize"].asInt64(), 35184372088832LL);
    EXPECT_EQ(big["initsize"].asInt64(), 8589934592LL);
    EXPECT_EQ(big["currsize"].asInt64(), 17179869184LL);
    EXPECT_EQ(big["autoextend"].asInt(), 1);
    EXPECT_EQ(big["iocount"].asInt(), 2147483647);
    EXPECT_EQ(big["state"].asInt(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageRows, ::testing::Values(kDbMode, kCommandMode), ModeName);

}  // namespace
}  // namespace collecttest
