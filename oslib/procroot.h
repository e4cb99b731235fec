// procroot.h
//
// Where the samplers find the kernel's process file system: "/proc" unless a test points
// them at a tree of its own. Set the root before any sampler runs; it is not guarded.
#pragma once

#include <string>

// An empty or null root restores "/proc".
void SetProcRoot(const char* root);

const std::string& ProcRoot();

// Counts the changes of the root, so that values cached from one tree are not used with
// another.
unsigned ProcRootGeneration();

// The root followed by "/" and rel, e.g. ProcPath("meminfo").
std::string ProcPath(const std::string& rel);
