/*
 * Exercises Result and Status through small functions that fail on request, two of which pass the
 * failure on with TRY_ASSIGN and TRY.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Result<int> parsed(bool ok) {
    if (!ok) return Error{"Failed to parse", {"not a number"}};
    return 7;
}

Result<int> doubled(bool ok) {
    TRY_ASSIGN(int value, parsed(ok));
    return value * 2;
}

Status checked(bool ok) {
    // parsed returns a Result<int> and this function a Status: TRY hands on only the Error, so the
    // value types may differ.
    TRY(parsed(ok));
    return {};
}

TEST(Result, TryHandsBackTheInnerErrorUnchanged) {
    EXPECT_EQ(*doubled(true), 14);
    EXPECT_EQ(doubled(false).error(), (Error{"Failed to parse", {"not a number"}}));
    EXPECT_TRUE(checked(true));
    EXPECT_EQ(checked(false).error().text(), "Failed to parse: not a number");
}

TEST(Result, ContextKeepsTheInnerErrorAsCauses) {
    EXPECT_EQ(parsed(false).context("Failed to read the port").error(),
              (Error{"Failed to read the port", {"Failed to parse", "not a number"}}));
    EXPECT_EQ(*parsed(true).context("unused"), 7);
    // A success has no error to wrap, so the outer text is dropped.
    EXPECT_TRUE(Status{}.context("unused"));
    // An error that is only a cause list adds no empty part.
    EXPECT_EQ((Error{"", {"reason"}}.context("Outer").text()), "Outer: reason");
}

}  // namespace
