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

    // This error as the cause of a new one: `outer`, then this error's message and causes.
    Error context(std::string outer) &&;

    bool operator==(const Error&) const = default;
};

// `message` with the description of the current errno as its cause.
Error errno_error(std::string message);
// `message` with the description of the errno value `error` as its cause.
Error errno_error(std::string message, int error);

// The error type is Error everywhere but where a caller needs to say more about a failure than
// what failed (E then holds an Error and that).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    // The same result, a failure wrapped as the cause of `outer` (Error::context).
    Result context(std::string outer) && {
        if (*this) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, E> state_;
};

// A Result without a value: success, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    explicit operator bool() const { return !error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

    // The same status, a failure wrapped as the cause of `outer` (Error::context).
    Result context(std::string outer) && {
        if (*this) return {};
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

// Evaluates `expr`, a Result or a Status; when it failed, the enclosing function returns its error.
#define TRY(expr)                                                                           \
    do {                                                                                    \
        if (auto try_result_ = (expr); !try_result_) return std::move(try_result_).error(); \
    } while (false)

// Evaluates `expr`, a Result; when it failed, the enclosing function returns its error, else its
// value initialises or is assigned to `target`: TRY_ASSIGN(Fd fd, open_file(path));
#define TRY_ASSIGN(target, expr) TRY_ASSIGN_WITH_(target, expr, TRY_CONCAT_(try_result_, __LINE__))
#define TRY_ASSIGN_WITH_(target, expr, result)     \
    auto result = (expr);                          \
    if (!result) return std::move(result).error(); \
    target = *std::move(result)
#define TRY_CONCAT_(a, b) TRY_CONCAT_INNER_(a, b)
#define TRY_CONCAT_INNER_(a, b) a##b
