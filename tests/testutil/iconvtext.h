// iconvtext.h
//
// A file's text converted by the system's iconv (/usr/bin/iconv -f FROM -t TO FILE): the
// reference for the agent's texts in other character sets.
#ifndef VELMAR_TESTS_TESTUTIL_ICONVTEXT_H_
#define VELMAR_TESTS_TESTUTIL_ICONVTEXT_H_

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testutil/peerproc.h"

namespace testutil {

// The converted text; empty when iconv is missing or fails.
inline std::string IconvFile(const std::string& path, const char* from, const char* to) {
  int out = -1;
  const pid_t pid = SpawnWithPipe({"/usr/bin/iconv", "-f", from, "-t", to, path}, &out);
  if (pid < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_ICONVTEXT_H_
