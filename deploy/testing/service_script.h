#pragma once
// A stand-in for the Kestrix web service: a shell script placed where a run looks for the
// service executable, so that a run can start it without a release being installed.
#include "program_dir.h"

#include <string>

// The version whose release directory a run starts the service from. Without a release lookup
// a run keeps the program's own version.
inline constexpr const char* run_version = "1.1.5";

// Writes "#!/bin/sh\n" + `body` as <program dir>/<version>/kestrix-web, executable, creating the
// release directory; returns the script's path.
std::string place_service(const ProgramDir& program, const std::string& body,
                          const std::string& version = run_version);
