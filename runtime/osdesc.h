// osdesc.h
//
// The operating-system text of the agent's registration record: "GNU Debian Linux <version>"
// on Debian, the first line of /etc/redhat-release or /etc/gentoo-release (cut before "(")
// elsewhere, else "<system> <release> <machine>" from uname; followed by " 64bit" or " 32bit".
#ifndef VELMAR_RUNTIME_OSDESC_H_
#define VELMAR_RUNTIME_OSDESC_H_

#include <sys/utsname.h>

#include <cstddef>

// Writes the text to buffer (size bytes, always terminated). 0, or -1 when uname fails.
int GetOsDescription(char* buffer, size_t size);

// The same from given system names and a directory holding the release files ("/etc").
int FormatOsDescription(const struct utsname& names, const char* etcDir, char* buffer, size_t size);

#endif  // VELMAR_RUNTIME_OSDESC_H_
