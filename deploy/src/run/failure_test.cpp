#include "run/failure.h"

#include <gtest/gtest.h>

TEST(ErrorReport, Layouts) {
    EXPECT_EQ(format_error_report({"lookup failed", {}}), "Error: lookup failed\n");
    EXPECT_EQ(format_error_report({"lookup failed", {"connection refused"}}),
              "Error: lookup failed\n\nCaused by:\n    connection refused\n");
    // A second cause switches the layout from plain indentation to numbering.
    EXPECT_EQ(format_error_report({"lookup failed", {"tls", "bad certificate"}}),
              "Error: lookup failed\n\nCaused by:\n    0: tls\n    1: bad certificate\n");
}

TEST(FatalStop, PrintsMessageAndErrorThenExits101) {
    EXPECT_EXIT(fatal_stop("Error while writing to file", "No space left on device"),
                testing::ExitedWithCode(101),
                "kestrix-deploy: Error while writing to file: No space left on device\n");
}

TEST(FatalStop, AnErrorPrintsItsMessageAndCausesJoined) {
    EXPECT_EXIT(fatal_stop(Error{"Failed to read the archive", {"Not a zip archive"}}),
                testing::ExitedWithCode(101),
                "kestrix-deploy: Failed to read the archive: Not a zip archive\n");
    // Without causes no ": " follows the message, and text beyond ASCII comes out unchanged.
    EXPECT_EXIT(fatal_stop(Error{"出现错误，请重试", {}}), testing::ExitedWithCode(101),
                "kestrix-deploy: 出现错误，请重试\n");
}

// The run's two early endings, from one Failure: what goes to standard error, and how it ends.
TEST(EndRun, StopsOrReportsAsTheFailureSays) {
    Failure stop{Ending::fatal_stop, Error{"Failed to read the archive", {"Not a zip archive"}}};
    EXPECT_EXIT(end_run(stop), testing::ExitedWithCode(exit_fatal_stop),
                "^kestrix-deploy: Failed to read the archive: Not a zip archive\n$");

    Failure report{Ending::error_report, Error{"lookup failed", {"connection refused"}}};
    EXPECT_EQ(diagnostic_text(report), format_error_report(report.error));
    testing::internal::CaptureStderr();
    EXPECT_EQ(end_run(report), exit_error_report);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: lookup failed\n\nCaused by:\n    connection refused\n");
}
