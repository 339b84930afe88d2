#pragma once
// The start-at-login entry: an XDG autostart desktop entry for this program in
// <home>/.config/autostart, brought into line with the user's wish, which is then stored.
#include "settings/config.h"
#include "util/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* autostart_entry_name = "kestrix-deploy.desktop";

// Creates the entry when wanted and missing, removes it when not wanted and present, leaves it
// as it is otherwise, and logs which. Then stores the wish (is_auto_launch) when it changed.
// On a failure to change the entry the error is handed back and the stored wish stays as it was.
Status set_auto_launch(Config& config, bool wanted);

// HOME when set and not empty, else the home that /etc/passwd gives the real user ID; nothing
// when neither gives a path.
std::optional<std::string> home_directory();

// The home directory of `uid` in a file in the format of /etc/passwd: that of the first entry
// with that user ID (NIS "+" and "-" lines are passed over); nothing when no entry has it, its
// home is empty or the file cannot be read. The file is read as text, never through glibc's
// user database: a static program would load the host's NSS modules for that (LDAP, SSSD), which
// are built for another C library.
std::optional<std::string> passwd_home(const std::string& passwd_file, uid_t uid);

// <home>/.config/autostart/kestrix-deploy.desktop; XDG_CONFIG_HOME plays no part.
std::string autostart_entry_path(const std::string& home);

// The Exec value that runs `program` with no arguments: the Exec quoting (double quotes and
// backslashes when the path holds a reserved character, "%" doubled), then the escapes of any
// string value ("\\", "\n", "\t", "\r").
std::string desktop_exec_value(std::string_view program);

// The whole entry file that starts `program` at login.
std::string desktop_entry_text(std::string_view program);
