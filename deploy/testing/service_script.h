#pragma once
// A stand-in for the Kestrix web service: a shell script placed where a run looks for the
// service executable, so that a run can start it without a release being installed.
#include "program_dir.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The version whose release directory a run starts the service from: the newest one that a
// ReleaseSite lists unless told otherwise.
inline constexpr const char* run_version = "1.2.0";

// Writes "#!/bin/sh\n" + `body` as <program dir>/<version>/kestrix-web, executable, creating the
// release directory; returns the script's path. Unless the program is already pointed at a
// release site, it is pointed at one shared by the test process that lists run_version.
std::string place_service(ProgramDir& program, const std::string& body,
                          const std::string& version = run_version);

// Shell lines that write `command`'s output to `marker` atomically (written aside, then renamed).
std::string write_marker(const std::string& marker, const std::string& command);

// A whole kestrix-web for a release archive: once started, it writes its command line to `marker`,
// the proof that a run got as far as starting a complete service. `padding` bytes of comment make
// it as large as a case needs; the shell stops reading at "exit".
std::string marker_service_script(const std::string& marker, std::size_t padding = 0);

// The marker a stand-in service writes, or "" when it has not appeared within ten seconds: the
// installer does not wait for the service.
std::string wait_for_marker(const std::string& path);

// The stand-in service itself (kestrix-web-standin) as <program dir>/<version>/kestrix-web, with
// `conf` as its standin.conf when given: a release whose running process is that file, as a
// downloaded one is. Returns the executable's path.
std::string place_standin(ProgramDir& program, const std::string& version,
                          const std::string& conf = "");

// The processes whose executable is `executable` (compared as real paths), in order of their ids.
std::vector<pid_t> processes_running(const std::string& executable);

// SIGKILL to every process that runs `executable` when the object goes: the services a test's
// runs left behind.
struct EndServices {
    std::string executable;
    ~EndServices();
};
