// progpath.cpp
#include "progpath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

// A directory and a file name to try, in the order Candidates produced them.
struct Candidate {
  std::string dir;
  std::string name;
};

std::optional<std::string> HomeOfUser(const char* name) {
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1); 16384 bytes are used then.
  std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // With a null name the entry of the real user id is looked up.
  int rc = name != nullptr ? getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                           : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> CurrentDirectory() {
  // getcwd with a null buffer allocates the text, which the deleter frees.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), std::free);
  if (cwd != nullptr && cwd.get()[0] == '/') return std::string(cwd.get());
  const char* pwd = std::getenv("PWD");
  // PWD is used only when it is absolute and shorter than 256 characters.
  if (pwd != nullptr && pwd[0] == '/' && std::strlen(pwd) < 256) return std::string(pwd);
  return std::nullopt;
}

std::vector<Candidate> Candidates(const std::string& argv0, const char* path) {
  std::vector<Candidate> out;
  size_t slash = argv0.rfind('/');
  // A name with a slash yields exactly one candidate: "bin/agent" becomes "./bin/agent", giving
  // directory "./bin" and name "agent".
  if (slash != std::string::npos) {
    bool anchored = argv0[0] == '.' || argv0[0] == '/' || argv0[0] == '~';
    std::string full = anchored ? argv0 : "./" + argv0;
    slash = full.rfind('/');
    out.push_back({full.substr(0, slash), full.substr(slash + 1)});
    return out;
  }
  // Each PATH element in order, an empty one standing for ".": "/usr/bin::/bin" gives "/usr/bin",
  // "." and "/bin". At least one candidate is always returned.
  std::string_view rest = path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    out.push_back({dir.empty() ? "." : dir, argv0});
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The executable test uses the effective ids (AT_EACCESS).
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool FindProgramDirImpl(const char* argv0, char* output, size_t size) {
  if (size > 0) output[0] = '\0';
  if (argv0 == nullptr || *argv0 == '\0') return false;
  std::string program(argv0);
  bool hasSlash = program.find('/') != std::string::npos;
  const char* path = std::getenv("PATH");
  bool noPath = path == nullptr || *path == '\0';
  // A bare name with no PATH has nowhere to be searched.
  if (noPath && !hasSlash) return false;

  // With PATH unset only the slash branch of Candidates is reached, so the empty string is never
  // split.
  std::vector<Candidate> candidates = Candidates(program, noPath ? "" : path);
  for (const Candidate& c : candidates) {
    std::string file = ExpandTilde(c.dir) + "/" + c.name;
    if (!IsExecutableFile(file)) continue;
    std::string clean = CleanUpPath(file);
    size_t cut = clean.rfind('/');
    // A file directly under the root gives cut == 0, so the directory is "/" rather than an empty
    // string.
    std::string dir = clean.substr(0, cut == 0 ? 1 : cut);
    // The directory and its terminator must fit in size bytes; otherwise output keeps the empty
    // string set at the start.
    if (dir.size() >= size) return false;
    std::memcpy(output, dir.c_str(), dir.size() + 1);
    return true;
  }
  // Only the first candidate's name appears in the report.
  const std::string& name = candidates.front().name;
  std::printf("path: %s\n", noPath ? "" : path);
  std::fprintf(stderr, "%s: no %s in (%s)\n", "FindProgramDir", name.c_str(),
               hasSlash ? candidates.front().dir.c_str() : path);
  return false;
}

}  // namespace

std::string ExpandTilde(std::string_view path) {
  // Only a leading '~' is expanded.
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t end = path.find('/');
  // The user name runs from after '~' to the first '/': "~bob/x" gives user "bob" and tail "/x".
  std::string user(path.substr(1, end == std::string_view::npos ? path.size() - 1 : end - 1));
  std::string tail(end == std::string_view::npos ? "" : path.substr(end));
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return home + tail;
    return HomeOfUser(nullptr).value_or("/") + tail;
  }
  std::optional<std::string> home = HomeOfUser(user.c_str());
  return home ? *home + tail : std::string(path);
}

std::string CleanUpPath(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    std::optional<std::string> cwd = CurrentDirectory();
    if (!cwd) {
      std::fputs("Can't get current working directory\n", stderr);
      std::exit(255);
    }
    absolute = *cwd + "/" + absolute;
  }
  // The parts are views into absolute, which lives until the result is built.
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts from doubled or trailing slashes and "." parts are dropped, and ".." removes the
    // part before it: "/a/./b//../c" becomes "/a/c".
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      // Returned here, the path is already absolute but keeps its "." and ".." parts.
      return absolute;  // climbs above the root
    } else {
      parts.pop_back();
    }
  }
  std::string out;
  for (std::string_view part : parts) (out += '/') += part;
  return out.empty() ? "/" : out;
}

bool FindProgramDir(const char* argv0, char* output, size_t size) {
  // An allocation failure anywhere in the search ends the process with status 255.
  try {
    return FindProgramDirImpl(argv0, output, size);
  } catch (const std::bad_alloc&) {
    std::fputs("xmalloc: Out of memory", stderr);
    std::exit(255);
  }
}
