// standin.h
//
// Access to the stand-in database from tests. The CTest fixture `standin` (standin_setup,
// standin_cleanup) starts a PostgreSQL cluster with the performance views the agent reads and
// writes the state directory VELMAR_BINARY_DIR "/standin-run/": an `env` file of NAME=VALUE
// lines (ODBCINI, ODBCSYSINI, VELMAR_STANDIN_DSN, VELMAR_STANDIN_USER,
// VELMAR_STANDIN_PASSWORD, VELMAR_STANDIN_PGHOST, VELMAR_STANDIN_PGPORT, VELMAR_STANDIN_DB,
// VELMAR_STANDIN_ISQL_DIR, VELMAR_STANDIN_PSQL) and `psql.sh`, psql as the database user.
//
// A test program that uses it needs the compile definition VELMAR_BINARY_DIR and the test
// property FIXTURES_REQUIRED standin. The shared tables hold the seed rows and are read-only for
// the tests; a test that changes rows first makes copies of its own (StandinOwnRows):
//
//   if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
//   StandinOwnRows rows;  // a member of the fixture, so it outlives the test's connections
//   ASSERT_TRUE(rows.Create());
//   ASSERT_EQ(StandinSql("UPDATE v$instance SET working_time_sec = 5"), 0);
#ifndef VELMAR_TESTS_STANDIN_STANDIN_H_
#define VELMAR_TESTS_STANDIN_STANDIN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#ifndef VELMAR_BINARY_DIR
#error "standin.h needs the compile definition VELMAR_BINARY_DIR"
#endif

extern char** environ;

// The state directory that the fixture writes.
inline std::string StandinStateDir() { return std::string(VELMAR_BINARY_DIR) + "/standin-run"; }

// Reads the env file and sets every NAME=VALUE pair in this process's environment.
// False when the file is absent (the fixture was skipped or has not run).
inline bool LoadStandinEnv() {
  std::ifstream in(StandinStateDir() + "/env");
  if (!in) return false;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    any = true;
  }
  return any;
}

// Puts the directory of the isql stand-in first on PATH. Call after LoadStandinEnv.
inline bool StandinIsqlFirstOnPath() {
  const char* dir = std::getenv("VELMAR_STANDIN_ISQL_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  const char* path = std::getenv("PATH");
  const std::string value =
      std::string(dir) + (path != nullptr && *path ? ":" + std::string(path) : "");
  return setenv("PATH", value.c_str(), 1) == 0;
}

// Runs one SQL statement (or several, separated by ';') through psql.sh as the database user;
// psql stops at the first error. Standard output is discarded, errors go to standard error.
// Returns psql's exit status (0 on success), or -1 when it could not run.
inline int StandinSql(const std::string& sql) {
  const std::string script = StandinStateDir() + "/psql.sh";
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string quiet = "-q", command = "-c", text = sql;
  char* argv[] = {const_cast<char*>(script.c_str()), quiet.data(), command.data(), text.data(),
                  nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies of every stand-in table, seed rows included, in a schema of this test's own, which
// PGOPTIONS puts first on the search path of every later connection of this process and of the
// children that inherit its environment: psql.sh (StandinSql), the isql stand-in's psql, and
// psqlODBC in this process. Statements that name a table without a schema then read and change
// the copies, so no other test sees the changes and none of theirs shows here. A child started
// with an environment of its own (the agent) gets EnvEntry(). The destructor drops the schema
// and restores PGOPTIONS: keep the object until every connection that uses it has ended.
class StandinOwnRows {
 public:
  StandinOwnRows() = default;
  ~StandinOwnRows() { Drop(); }
  StandinOwnRows(const StandinOwnRows&) = delete;
  StandinOwnRows& operator=(const StandinOwnRows&) = delete;

  // Creates the schema and its copies and sets PGOPTIONS; false when the copies could not be
  // made (PGOPTIONS is then left alone). Call after LoadStandinEnv, once.
  bool Create() {
    if (!schema_.empty()) return false;
    std::mt19937_64 random(std::random_device{}());
    const std::string name =
        "own_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000000);
    if (StandinSql("SELECT standin_own_rows('" + name + "')") != 0) return false;
    schema_ = name;
    const char* old = std::getenv("PGOPTIONS");
    if (old != nullptr) oldOptions_ = old;
    setenv("PGOPTIONS", Options().c_str(), 1);
    return true;
  }

  const std::string& schema() const { return schema_; }
  // "PGOPTIONS=..." for a child started with an environment of its own.
  std::string EnvEntry() const { return "PGOPTIONS=" + Options(); }

 private:
  std::string Options() const { return "-c search_path=" + schema_ + ",public"; }

  void Drop() {
    if (schema_.empty()) return;
    StandinSql("SET client_min_messages = warning; DROP SCHEMA " + schema_ + " CASCADE");
    if (oldOptions_) {
      setenv("PGOPTIONS", oldOptions_->c_str(), 1);
    } else {
      unsetenv("PGOPTIONS");
    }
    schema_.clear();
  }

  std::string schema_;
  std::optional<std::string> oldOptions_;
};

#endif  // VELMAR_TESTS_STANDIN_STANDIN_H_
