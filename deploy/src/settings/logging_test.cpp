#include "settings/logging.h"

#include "environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

TEST(LogLine, LayoutInLocalTime) {
    struct Reread {
        ~Reread() { tzset(); }
    } reread;  // the process's own zone again, once TZ is restored
    // A zone without daylight saving, given as a POSIX rule so that no zone database is needed.
    ScopedEnvironment zone(EnvironmentChanges{{"TZ", "KST-05:30"}});
    tzset();
    // The clock the logger reads: time() may lag it by a tick near a second's turn.
    auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t before = now() + 5 * 3600 + 30 * 60;
        std::string line = format_log_line("info", "文件解压完毕");
        std::time_t after = now() + 5 * 3600 + 30 * 60;
        if (before != after) continue;  // the second turned over; try again
        char expected[64];
        std::strftime(expected, sizeof expected, "[%Y-%m-%d %H:%M:%S INFO] ", std::gmtime(&before));
        EXPECT_EQ(line, std::string(expected) + "文件解压完毕\n");
        break;
    }
}

TEST(LogLine, CapitalLevelNames) {
    const std::pair<const char*, const char*> levels[] = {{"info", "INFO"},
                                                          {"warning", "WARN"},
                                                          {"error", "ERROR"},
                                                          {"debug", "DEBUG"},
                                                          {"trace", "TRACE"}};
    for (auto [level, name] : levels) {
        std::string line = format_log_line(level, "x");
        EXPECT_TRUE(std::regex_match(
            line,
            std::regex(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )") + name + R"(\] x\n)")))
            << line;
    }
}
