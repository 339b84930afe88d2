#include "service_script.h"

#include "file_facts.h"
#include "release_site.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// One lookup service for all the runs of a test process that only need the lookup to answer;
// it lives until the process ends, and then takes its certificates' directory with it.
const ReleaseSite& shared_release_site() {
    static const ReleaseSite site(run_version);
    return site;
}

}  // namespace

std::string place_service(ProgramDir& program, const std::string& body,
                          const std::string& version) {
    // Even an entry with an empty optional counts as the test's choice and is kept.
    if (!program.env.count("KESTRIX_LOOKUP_BASE_URL")) shared_release_site().point(program);
    std::string dir = program.path(version);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/kestrix-web";
    write_file(path, "#!/bin/sh\n" + body);
    if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
    return path;
}

std::string write_marker(const std::string& marker, const std::string& command) {
    // The rename within one directory makes the marker appear whole, and && means a failed command
    // leaves none. The path must not contain a single quote.
    return command + " > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\n";
}

std::string marker_service_script(const std::string& marker, std::size_t padding) {
    std::string script = "#!/bin/sh\n" + write_marker(marker, "echo \"$@\"") + "exit 0\n";
    // Each line is 64 bytes with its # and newline, so a padding of 200 adds 3 lines, 192 bytes.
    for (std::size_t line = 0; line < padding / 64; ++line)
        script += "#" + std::string(62, 'k') + "\n";
    return script;
}

std::string wait_for_marker(const std::string& path) {
    // Up to 1000 waits of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !path_exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return path_exists(path) ? read_file(path) : "";
}

std::string place_standin(ProgramDir& program, const std::string& version,
                          const std::string& conf) {
    std::string path = place_service(program, "", version);
    std::filesystem::copy_file(KESTRIX_STANDIN_BINARY, path,
                               std::filesystem::copy_options::overwrite_existing);
    if (!conf.empty()) write_file(program.path(version + "/standin.conf"), conf);
    return path;
}

std::vector<pid_t> processes_running(const std::string& executable) {
    // /proc shows resolved paths, so one through a symbolic link would not match.
    const std::string wanted = std::filesystem::weakly_canonical(executable);
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        // Linux adds " (deleted)" once the file is unlinked. A script's process shows its
        // interpreter here and is not found.
        if (!error && (exe == wanted || exe == wanted + " (deleted)"))
            pids.push_back(std::stoi(name));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

EndServices::~EndServices() {
    for (pid_t pid : processes_running(executable)) kill(pid, SIGKILL);
}
