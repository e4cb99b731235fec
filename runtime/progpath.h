// progpath.h
//
// Finding the directory of the running program from argv[0] and PATH, the way a shell found it.
// Runs once, on the main thread, before any thread starts.
#ifndef VELMAR_RUNTIME_PROGPATH_H_
#define VELMAR_RUNTIME_PROGPATH_H_

#include <cstddef>
#include <string>
#include <string_view>

// Writes the absolute directory of the program file (no trailing slash) to output and returns
// true. argv0 with a '/' names the file itself (relative to the current directory unless it
// begins with '/' or '~'); otherwise the PATH elements are searched in order (an empty element is
// the current directory) for a file that is not a directory and is executable. When nothing is
// found, or the directory does not fit in size bytes, output is empty and the result false;
// "not found" is also reported on standard output and standard error.
bool FindProgramDir(const char* argv0, char* output, size_t size);

// "~" or "~/..." becomes HOME (or the real user's home directory when HOME is unset, "/" when
// the user has no entry); "~name..." becomes that user's home directory; an unknown name, or a
// path without a leading '~', is returned unchanged.
std::string ExpandTilde(std::string_view path);

// Makes path absolute (prefixing the current directory) and removes "." components, doubled
// slashes and ".." together with the component before it. A path whose ".." would climb above
// the root is returned as it stands. Ends the process with status 255 when the current
// directory cannot be found.
std::string CleanUpPath(std::string_view path);

#endif  // VELMAR_RUNTIME_PROGPATH_H_
