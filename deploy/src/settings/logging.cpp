#include "settings/logging.h"

#include "settings/program_paths.h"
#include "util/fd.h"
#include "util/file_io.h"
#include "util/path.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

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

// Each line written to a stream and flushed at once. A failed write is reported through the
// logger's error handler, which prints it on standard error and lets the run go on (spdlog's own
// stdout sink ignores write errors).
class reporting_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `destination` names the stream in the report; an `owned` stream is closed with the sink.
    reporting_sink(std::FILE* stream, std::string destination, bool owned)
        : stream_(stream), destination_(std::move(destination)), owned_(owned) {}
    ~reporting_sink() override {
        if (owned_) std::fclose(stream_);
    }
    reporting_sink(const reporting_sink&) = delete;
    reporting_sink& operator=(const reporting_sink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() ||
            std::fflush(stream_) != 0) {
            int saved = errno;
            std::clearerr(stream_);
            throw spdlog::spdlog_ex("Failed to write a log line to " + destination_, saved);
        }
    }
    void flush_() override { std::fflush(stream_); }

private:
    std::FILE* stream_;
    std::string destination_;
    bool owned_;
};

// The log file opened for appending, created when missing (its directory, the program directory,
// is in place: the settings file was written there), but never waiting: a FIFO that nothing reads
// is an error, not a run that hangs. A link to /dev/null silences the file. Close-on-exec, so that
// the service the installer starts does not inherit it.
Result<std::FILE*> open_log_file(const std::string& path) {
    const std::string failed = fmt::format("Failed to open the log file '{}'", path);
    auto opened = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, failed, 0666,
                          FifoOpen::never_waits);
    if (!opened) {
        int reason = errno;
        Error error = std::move(opened).error();
        struct stat status;
        if (reason == ENXIO && stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
            error.causes.insert(error.causes.begin(), "nothing reads from this FIFO");
        return error;
    }
    Fd fd = *std::move(opened);
    std::FILE* file = fdopen(fd.get(), "a");
    if (file == nullptr) return errno_error(failed);
    fd.release();
    return file;
}

bool ready = false;

}  // namespace

void silence_logging() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("silent"));
    spdlog::set_level(spdlog::level::off);
}

Status init_logging() {
    if (ready) return Error{"Failed to set up logging", {"a logger is already installed"}};
    TRY_ASSIGN(std::string dir, program_dir());
    std::string path = join_path(dir, log_file_name);

    auto console = std::make_shared<reporting_sink>(stdout, "standard output", false);
    console->set_formatter(line_formatter());
    TRY_ASSIGN(std::FILE * opened, open_log_file(path));
    auto file =
        std::make_shared<reporting_sink>(opened, fmt::format("the log file '{}'", path), true);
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
