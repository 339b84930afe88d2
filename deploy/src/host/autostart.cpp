#include "host/autostart.h"

#include "settings/program_paths.h"
#include "settings/storage_config.h"
#include "util/file_io.h"
#include "util/path.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The characters that force an Exec argument into double quotes.
constexpr std::string_view reserved_in_exec = " \t\n\"'\\><~|&;$*?#()`";
// The characters that need a backslash inside those quotes.
constexpr std::string_view escaped_in_quotes = "\"`$\\";

std::string escape_string_value(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The running program's path as text.
Result<std::string> application_path() {
    TRY_ASSIGN(std::string path, executable_path());
    if (!is_valid_utf8(path))
        return Error{"The path of the running program is not valid UTF-8", {path}};
    return path;
}

bool entry_exists(const std::string& entry) {
    struct stat status;
    return stat(entry.c_str(), &status) == 0;  // through symbolic links: a dangling one is absent
}

Status remove_entry(const std::string& entry) {
    if (unlink(entry.c_str()) != 0) return errno_error("Couldn't disable auto launch");
    return {};
}

// Writes the entry through a temporary file renamed into place, so that a desktop never reads
// a half-written entry. Missing directories are made private to the user, as ~/.config is.
Status create_entry(const std::string& entry, const std::string& program) {
    constexpr const char* failed = "Couldn't enable auto launch";
    TRY(make_directories(parent_path(entry), 0700).context(failed));
    return replace_file(entry, desktop_entry_text(program), 0644, false)
        .context(fmt::format("cannot write '{}'", entry))
        .context(failed);
}

}  // namespace

std::optional<std::string> passwd_home(const std::string& passwd_file, uid_t uid) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(passwd_file.c_str(), "re"), std::fclose);
    if (!file) return std::nullopt;
    std::vector<char> buffer(1024);
    passwd record;
    passwd* entry = nullptr;
    for (;;) {
        // fgetpwent_r parses the file alone; on ERANGE it stays at the entry, for a larger buffer.
        int error = fgetpwent_r(file.get(), &record, buffer.data(), buffer.size(), &entry);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || entry == nullptr) return std::nullopt;
        if (entry->pw_name[0] == '+' || entry->pw_name[0] == '-') continue;
        if (entry->pw_uid != uid) continue;
        if (entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
        return std::string(entry->pw_dir);
    }
}

std::optional<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    return passwd_home("/etc/passwd", getuid());
}

std::string autostart_entry_path(const std::string& home) {
    return join_path(join_path(join_path(home, ".config"), "autostart"), autostart_entry_name);
}

std::string desktop_exec_value(std::string_view program) {
    const bool quoted = program.find_first_of(reserved_in_exec) != std::string_view::npos;
    std::string argument;
    if (quoted) argument += '"';
    for (char c : program) {
        if (c == '%') {
            argument += "%%";
            continue;
        }
        if (quoted && escaped_in_quotes.find(c) != std::string_view::npos) argument += '\\';
        argument += c;
    }
    if (quoted) argument += '"';
    return escape_string_value(argument);
}

std::string desktop_entry_text(std::string_view program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        program_name, desktop_exec_value(program));
}

Status set_auto_launch(Config& config, bool wanted) {
    TRY_ASSIGN(std::string program, application_path());
    // From the dialogue, which runs before the log is set up, these lines go nowhere: main
    // silences spdlog's default logger first thing.
    spdlog::info("自启执行文件: {}", program);

    auto home = home_directory();
    if (!home)
        return Error{"Couldn't check auto launch",
                     {fmt::format("no home directory: HOME is unset or empty and /etc/passwd "
                                  "gives none for user ID {}",
                                  getuid())}};
    const std::string entry = autostart_entry_path(*home);

    const bool exists = entry_exists(entry);
    if (wanted && exists) {
        spdlog::info("开机启动项已存在, 无需重复设置");
    } else if (wanted) {
        TRY(create_entry(entry, program));
    } else if (exists) {
        TRY(remove_entry(entry));
        spdlog::info("取消开机启动成功");
    } else {
        spdlog::info("已经取消开机启动");
    }

    if (config.storage_config.is_auto_launch != wanted) {
        config.storage_config.is_auto_launch = wanted;
        return save_config(config.storage_config);
    }
    return {};
}
