/*
 * Checks is_valid_utf8 against well-formed text in mixed scripts and against several kinds of
 * ill-formed byte sequences.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("端口号 ascii"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xe7\xab"));      // cut short
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}
