#pragma once
// How every function below the deployment's steps hands back a failure: a Result holding either
// the value or an Error. Nothing below the steps ends the run; the steps decide how a failure
// ends it.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// What failed, in the program's own words, and the underlying descriptions, outermost first
// (the system's reason, a library's message).
struct Error {
    std::string message;
    std::vector<std::string> causes;

    // The message and each cause, joined by ": ".
    std::string text() const;

    bool operator==(const Error&) const = default;
};

// `message` with the description of the current errno as its cause.
Error errno_error(std::string message);

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// A Result without a value: success, or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    explicit operator bool() const { return !error_; }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;
