#include "run/failure.h"

#include <gtest/gtest.h>

TEST(ErrorReport, Layouts) {
    EXPECT_EQ(format_error_report({"lookup failed", {}}), "Error: lookup failed\n");
    EXPECT_EQ(format_error_report({"lookup failed", {"connection refused"}}),
              "Error: lookup failed\n\nCaused by:\n    connection refused\n");
    EXPECT_EQ(format_error_report({"lookup failed", {"tls", "bad certificate"}}),
              "Error: lookup failed\n\nCaused by:\n    0: tls\n    1: bad certificate\n");
}

TEST(FatalStop, PrintsMessageAndErrorThenExits101) {
    EXPECT_EXIT(fatal_stop("Error while writing to file", "No space left on device"),
                testing::ExitedWithCode(101),
                "kestrix-deploy: Error while writing to file: No space left on device\n");
}

namespace {
void leave_mark() {
    fputs("hook ran\n", stderr);
}
}  // namespace

TEST(FatalStop, RunsHooksBeforeExiting) {
    EXPECT_EXIT(
        {
            add_fatal_stop_hook(leave_mark);
            fatal_stop("出现错误，请重试");
        },
        testing::ExitedWithCode(101), "hook ran\nkestrix-deploy: 出现错误，请重试\n");
}

namespace {
struct Stopped {
    std::string diagnostic;
};
[[noreturn]] void throw_stop(const std::string& diagnostic) {
    throw Stopped{diagnostic};
}
}  // namespace

TEST(FatalStop, HandlerReplacesTheExitAfterTheHooks) {
    testing::internal::CaptureStderr();
    add_fatal_stop_hook(leave_mark);
    set_fatal_stop_handler(throw_stop);
    std::string caught;
    try {
        fatal_stop("Failed to read the archive", "Not a zip archive");
    } catch (const Stopped& stop) {
        caught = stop.diagnostic;
    }
    set_fatal_stop_handler(nullptr);
    EXPECT_EQ(caught, "kestrix-deploy: Failed to read the archive: Not a zip archive\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hook ran\n");  // the diagnostic is the handler's
    EXPECT_EXIT(fatal_stop("出现错误，请重试"), testing::ExitedWithCode(101),
                "kestrix-deploy: 出现错误，请重试\n");
}
