#include "service_script.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

std::string place_service(const ProgramDir& program, const std::string& body,
                          const std::string& version) {
    std::string dir = program.path(version);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/kestrix-web";
    write_file(path, "#!/bin/sh\n" + body);
    if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
    return path;
}
