#pragma once
// Paths as text: joining and splitting them, reading symbolic links, and names that can stand as
// one component. Nothing here looks at what a path names except read_link.
#include <optional>
#include <string>
#include <string_view>

// Appends one component with a single "/" between, none added when `left` already ends in "/"
// or is empty. Components are taken verbatim: nothing is normalised, resolved or checked.
std::string join_path(std::string_view left, std::string_view component);

// A path cut at its last "/". `name` is what follows it (empty when the path ends in "/").
// `directory` is what precedes it, without the "/" or any run of them before it, except that a
// name in the root keeps "/" as its directory; empty when the path holds no "/". So
// join_path(directory, name) names the same file as the path.
struct SplitPath {
    std::string_view directory;
    std::string_view name;
};
SplitPath split_path(std::string_view path);

// The directory that holds what `path` names: its last component (trailing "/"s aside) taken
// off, "/" for a component of the root and for "/" itself, "." for a bare name.
std::string parent_path(std::string_view path);

// The target of the symbolic link `path`, as stored, whatever its length; none, with errno set,
// when `path` is no symbolic link or cannot be read.
std::optional<std::string> read_link(const std::string& path);

// The punctuation of an account name, which is_plain_name takes unless told otherwise.
#define KESTRIX_ACCOUNT_PUNCTUATION "-_."

// A name that can stand as one path component: one or more ASCII letters, digits and characters
// of `punctuation`, and neither "." nor "..". Account names take "-", "_" and ".".
bool is_plain_name(std::string_view text,
                   std::string_view punctuation = KESTRIX_ACCOUNT_PUNCTUATION);

// is_plain_name(text, PUNCTUATION) as a regular expression of Python's `re`, anchored at both ends
// (\A, \Z: a "$" would let a trailing newline through), written as the inside of a JSON text.
// PUNCTUATION is a string literal whose characters stand for themselves at the start of a
// bracket expression: a "-" first or not at all, no "\\", "]", "[" or "^".
#define KESTRIX_PLAIN_NAME_JSON_PATTERN(PUNCTUATION) \
    "\\\\A(?!\\\\.\\\\.?\\\\Z)[" PUNCTUATION "A-Za-z0-9]+\\\\Z"
