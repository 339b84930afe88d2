#include "settings/logging.h"

#include "settings/program_paths.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char* line_pattern = "[%Y-%m-%d %H:%M:%S %*] %v";

// The level in capitals: INFO, WARN, ERROR, DEBUG, TRACE.
class capital_level_flag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&,
                spdlog::memory_buf_t& destination) override {
        std::string_view name;
        switch (message.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "ERROR"; break;
            default: name = "INFO"; break;
        }
        destination.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<capital_level_flag>();
    }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                                 std::string("\n"));
    formatter->add_flag<capital_level_flag>('*').set_pattern(line_pattern);
    return formatter;
}

// spdlog's own stdout sink ignores write errors; this one reports them through the logger's
// error handler, which prints them on standard error and lets the run go on.
class reporting_stdout_sink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fflush(stdout) != 0) {
            int saved = errno;
            std::clearerr(stdout);
            throw spdlog::spdlog_ex("Failed to write a log line to standard output", saved);
        }
    }
    void flush_() override { std::fflush(stdout); }
};

bool ready = false;

}  // namespace

void silence_logging() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("silent"));
    spdlog::set_level(spdlog::level::off);
}

Status init_logging() {
    if (ready) return Error{"Failed to set up logging", {"a logger is already installed"}};
    auto dir = current_dir();
    if (!dir) return std::move(dir).error();
    std::string path = join_path(*dir, log_file_name);

    auto console = std::make_shared<reporting_stdout_sink>();
    console->set_formatter(line_formatter());

    // The log file must not leak into the service the installer starts.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
    };
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file;
    try {
        file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, handlers);
    } catch (const spdlog::spdlog_ex& error) {
        return Error{fmt::format("Failed to open the log file '{}'", path), {error.what()}};
    }
    file->set_formatter(line_formatter());

    auto logger =
        std::make_shared<spdlog::logger>("kestrix_deploy", spdlog::sinks_init_list{console, file});
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    logger->set_error_handler([](const std::string& message) {
        std::fprintf(stderr, "kestrix-deploy: logging failed: %s\n", message.c_str());
        std::fflush(stderr);
    });
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    ready = true;
    return {};
}

std::string format_log_line(const std::string& level, const std::string& message) {
    auto level_value = spdlog::level::from_str(level);
    spdlog::details::log_msg record("", level_value, message);
    spdlog::memory_buf_t line;
    line_formatter()->format(record, line);
    return fmt::to_string(line);
}
