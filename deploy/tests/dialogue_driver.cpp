/*
 * Plays the user's side of a run: it starts the installer on a pseudo-terminal, answers its
 * prompts in turn and checks how the run ends. The functions are called in the order of the
 * prompts, port before list, and the caller types the confirmation itself, all on one session.
 * That session's growing output is the shared state: each answer notes its length before typing
 * and then waits only for text past that mark.
 */
#include "dialogue_driver.h"

#include "service_script.h"

#include <gtest/gtest.h>

std::unique_ptr<PtySession> start_dialogue(ProgramDir& program, PtyOptions options,
                                           const std::vector<std::string>& args) {
    place_service(program, "exit 0\n");
    options.cwd = program.work();
    return std::make_unique<PtySession>(program.command(args), program.environment(), options);
}

std::string expected_summary(std::uint16_t port, bool auto_launch) {
    return "==============================\r\n请确认如下设置\r\n \r\n端口号: " +
           std::to_string(port) + "\r\n开机自启: " + (auto_launch ? "是" : "否") +
           "\r\n \r\n按任意键以继续安装, 取消安装请输入 Ctrl+C\r\n";
}

bool answer_port(PtySession& session, std::string_view answer) {
    if (!session.wait_for(port_question)) return false;
    std::size_t mark = session.output().size();
    session.send(answer);
    session.send(key_enter);
    return session.wait_for(auto_launch_question, 10000, mark);
}

bool answer_auto_launch(PtySession& session, std::string_view keys) {
    std::size_t mark = session.output().size();
    session.send(keys);
    return session.wait_for("按任意键以继续安装, 取消安装请输入 Ctrl+C", 10000, mark);
}

// ASSERT_TRUE leaves only this function, so a caller goes on after a failure here. With empty
// `closing_keys` the closing prompt is not waited for but looked for in the output after the exit.
void expect_run_completes_after_dialogue(PtySession& session, std::string_view closing_keys,
                                         const ProgramDir* program) {
    // The sequence goes straight on to the closing prompt after the dialogue.
    if (!closing_keys.empty()) {
        ASSERT_TRUE(session.wait_for(closing_prompt)) << session.output();
        if (program) {  // the dialogue is done: stored so before the prompt
            std::string settings = program->settings();
            EXPECT_NE(settings.find("\ninteractive: false\n"), std::string::npos) << settings;
        }
        session.send(closing_keys);
    }
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_NE(session.output().find(closing_prompt), std::string::npos) << session.output();
    if (program) {
        std::string settings = program->settings();
        EXPECT_NE(settings.find("\ninteractive: false\n"), std::string::npos) << settings;
    }
}
