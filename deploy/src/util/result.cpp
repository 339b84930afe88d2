#include "util/result.h"

#include <cerrno>
#include <cstring>

std::string Error::text() const {
    std::string joined = message;
    for (const std::string& cause : causes) {
        if (!joined.empty()) joined += ": ";
        joined += cause;
    }
    return joined;
}

Error errno_error(std::string message) {
    return errno_error(std::move(message), errno);
}

Error errno_error(std::string message, int error) {
    return Error{std::move(message), {std::strerror(error)}};
}

Error Error::context(std::string outer) && {
    std::vector<std::string> wrapped;
    wrapped.reserve(causes.size() + 1);
    if (!message.empty()) wrapped.push_back(std::move(message));
    for (std::string& cause : causes) wrapped.push_back(std::move(cause));
    return Error{std::move(outer), std::move(wrapped)};
}
