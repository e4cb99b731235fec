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
// property FIXTURES_REQUIRED standin. Typical use:
//
//   if (!LoadStandinEnv()) GTEST_SKIP() << "stand-in database not running";
//   ASSERT_EQ(StandinSql("UPDATE v$instance SET working_time_sec = 5"), 0);
#ifndef VELMAR_TESTS_STANDIN_STANDIN_H_
#define VELMAR_TESTS_STANDIN_STANDIN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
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

#endif  // VELMAR_TESTS_STANDIN_STANDIN_H_
