// The start-up version check against the stand-in database. The shared v$version row (7.1.0.1)
// is read as it is; the other versions are written into the test's own copy of v$version.
#include "dbversion.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "agentinfo.h"
#include "db/dbtest.h"
#include "velstrncpy.h"

namespace {

// Standard output of the check, caught in memory.
class Output {
 public:
  Output() : m_file(open_memstream(&m_data, &m_size)) {}
  ~Output() {
    if (m_file != nullptr) fclose(m_file);
    free(m_data);
  }
  FILE* file() { return m_file; }
  std::string Text() {
    fflush(m_file);
    return std::string(m_data, m_size);
  }

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  FILE* m_file;
};

class VersionCheck : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    velstrncpy(info_.m_szDbTns, "tns", sizeof(info_.m_szDbTns));
    velstrncpy(info_.m_szDbUser, user_.c_str(), sizeof(info_.m_szDbUser));
    velstrncpy(info_.m_szDbPass, password_.c_str(), sizeof(info_.m_szDbPass));
    velstrncpy(info_.m_szDbHost, dsn_.c_str(), sizeof(info_.m_szDbHost));
  }
  void UsePrivateVersionTable() { ASSERT_TRUE(rows_.Create()); }
  void SetVersion(const char* version) {
    std::string sql = "DELETE FROM v$version";
    if (version != nullptr) {
      sql += "; INSERT INTO v$version VALUES ('" + std::string(version) + "')";
    }
    ASSERT_EQ(StandinSql(sql), 0);
  }

  StandinOwnRows rows_;
  AgentInfo info_;
};

TEST_F(VersionCheck, TheStandInsVersionPasses) {
  Output out;
  EXPECT_EQ(CheckDbVersion(info_, out.file()), 1);
  EXPECT_EQ(out.Text(), "");
}

const std::string kRule(68, '#');

struct VersionCase {
  const char* version;  // nullptr: no row at all
  int result;
  std::string output;
};

TEST_F(VersionCheck, VerdictByMajorVersion) {
  UsePrivateVersionTable();
  const VersionCase cases[] = {
      {"4.3.9", 0,
       kRule + "\nDB Version: 4.3.9\nAgent File: vdba-ab5-vev3-64\nStop Program...\n" + kRule +
           "\n"},
      {"5.5.1", 1, ""},
      {"7.1.0.1", 1, ""},
      {"10", 0, ""},      // no '.': stops without a word
      {nullptr, -1, ""},  // nothing readable: restart, as when the database is down
      {"", -1, ""},
  };
  for (const VersionCase& c : cases) {
    SetVersion(c.version);
    Output out;
    EXPECT_EQ(CheckDbVersion(info_, out.file()), c.result) << (c.version ? c.version : "no row");
    EXPECT_EQ(out.Text(), c.output) << (c.version ? c.version : "no row");
  }
}

TEST_F(VersionCheck, DatabaseThatCannotBeOpenedRestarts) {
  velstrncpy(info_.m_szDbPass, "wrong-password", sizeof(info_.m_szDbPass));
  Output out;
  EXPECT_EQ(CheckDbVersion(info_, out.file()), -1);
  EXPECT_EQ(out.Text(), "Can't open database\n");
  EXPECT_EQ(Log().find("wrong-password"), std::string::npos);
}

}  // namespace
