// cmdmask.h
//
// Password masking of command lines. Tools such as the database's isql take their password as
// the argument that follows "-p" ("isql -s host -u user -p <password> -f file"), so a command
// line of another process is fit for a log line or the wire only with that argument replaced by
// "****". The rule works on the argument list, where a password with blanks in it is still one
// argument; only then is the list joined for display.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What a password argument becomes.
inline constexpr char kMaskedPassword[] = "****";

// Replaces every argument that follows an argument "-p" with "****" (a "-p" that is itself the
// password of an earlier "-p" is masked, not taken as an option).
void MaskPasswordArgs(std::vector<std::string>& args);

// The arguments joined by single blanks.
std::string JoinArgs(const std::vector<std::string>& args);

// True when a command line as the kernel keeps it (see MaskCmdlineBytes) holds an argument "-p"
// with an argument after it, so that MaskCmdlineBytes would change it.
bool HasPasswordArg(std::string_view raw);

// A command line as the kernel keeps it (every argument followed by a zero byte; the last zero
// byte may be missing when the text was cut) with its password arguments masked; the layout of
// zero bytes is kept.
std::string MaskCmdlineBytes(std::string_view raw);

// Copies a command line whose arguments are already joined by blanks into out (size bytes), with
// the password masked. The argument boundaries are lost there, so the password is taken to run
// from the word after "-p" up to the next word that starts with '-': "-p my secret pass -f x"
// becomes "-p **** -f x".
void MaskCmdPassword(const char* cmdline, char* out, size_t size);
