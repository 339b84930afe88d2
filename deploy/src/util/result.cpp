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
    return Error{std::move(message), {std::strerror(errno)}};
}
