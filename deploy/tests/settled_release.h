#pragma once
// The fixture of the runs that meet a release: the installer in a scratch program directory,
// pointed at a release site that lists 1.2.0 and trusted through the test CA, with the settings
// an earlier, finished run stored, so that no run asks anything or rewrites them on its way.
#include "program_dir.h"
#include "release_site.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class SettledRelease : public testing::Test {
protected:
    SettledRelease() {
        write_file(program.path("deploy-config.yml"), settled_settings());
        site.point(program);
    }

    std::string release_dir() const { return program.path("1.2.0"); }
    std::string archive() const {
        return program.path("1.2.0/" + std::string(release_archive_name));
    }
    std::string executable() const { return program.path("1.2.0/kestrix-web"); }
    // Where a service from marker_service_script records that it was started.
    std::string marker() const { return scratch / "started"; }

    // An archive of `entries`, written to the scratch directory.
    std::string release_zip(const std::string& name, const std::vector<ZipEntry>& entries) const {
        std::string zip = scratch / name;
        write_zip(zip, entries);
        return zip;
    }

    TempDir scratch;  // archives and the service's marker, outside the program's reach
    ProgramDir program;
    ReleaseSite site;
};
