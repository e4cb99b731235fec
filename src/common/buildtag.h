// buildtag.h
//
// The build tag of the agent's program file: sent in every registration and shown when the
// database version check refuses to run.

#pragma once

inline constexpr char kAgentBuildTag[] = "vdba-ab5-vev3-64";
