#pragma once
// The installer's dialogue typed through on a pseudo-terminal, as a person answers it.
#include "program_dir.h"
#include "pty_session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* port_question = "请输入端口号? (默认使用 9527)";
inline constexpr const char* auto_launch_question = "是否开机自启";
inline constexpr const char* confirmed_text =
    "确认完毕, 开始安装\r\n==============================\r\n";
inline constexpr const char* closing_prompt = "安装结束, 按任意键退出...";

// Keys as the terminal sends them.
inline constexpr const char* key_up = "\x1b[A";
inline constexpr const char* key_down = "\x1b[B";
inline constexpr const char* key_enter = "\r";
inline constexpr const char* key_esc = "\x1b";
inline constexpr const char* key_ctrl_c = "\x03";
inline constexpr const char* key_ctrl_u = "\x15";
inline constexpr const char* key_end_of_input = "\x04";  // Ctrl+D on a line of its own

// The installer started on a pseudo-terminal in `program`, from its work directory, with a
// release in place whose service ends at once: a first run, unless the settings say otherwise.
std::unique_ptr<PtySession> start_dialogue(ProgramDir& program, PtyOptions options = {},
                                           const std::vector<std::string>& args = {});

// The summary as it reaches the terminal, with each newline as CR LF.
std::string expected_summary(std::uint16_t port, bool auto_launch);

// Waits for the port prompt and types `answer` and Enter; true once the second prompt shows.
bool answer_port(PtySession& session, std::string_view answer);

// Presses `keys` (Enter included) in the start-at-login list; true once the summary shows.
bool answer_auto_launch(PtySession& session, std::string_view keys);

// Everything expected of the run once the dialogue has been confirmed, to its end, with
// `closing_keys` typed at the closing prompt (none when standard input is a file that has run
// out); with `program`, also the settings the run leaves. This is the one place that knows which
// steps the sequence takes after the dialogue.
void expect_run_completes_after_dialogue(PtySession& session, std::string_view closing_keys,
                                         const ProgramDir* program = nullptr);
