/*
 * Builds the environment handed to child processes and edits the test process's own. Both work on
 * a map from name to optional value, in which an empty optional means removal. A child's
 * environment is assembled as a list without touching this process, while the scoped class calls
 * setenv and unsetenv and undoes that in its destructor.
 */
#include "environment.h"

#include <cstdlib>

extern char** environ;

EnvironmentChanges scrubbed(EnvironmentChanges changes) {
    // try_emplace leaves a name that is already in the map untouched, so a test's own
    // KESTRIX_STALL_SECONDS survives the scrubbing.
    for (const char* name : outside_variables) changes.try_emplace(name, std::nullopt);
    return changes;
}

std::vector<std::string> scrubbed_environment(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : scrubbed(changes)) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
    return result;
}

namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const EnvironmentChanges& changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        // A variable that was unset is saved as nullopt, distinct from one set to "", so the
        // destructor removes it again instead of leaving it empty.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        set_variable(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set_variable(name, value);
}
