#include "settings/storage_config.h"

#include "settings/program_paths.h"
#include "util/fd.h"
#include "util/file_io.h"
#include "util/number.h"
#include "util/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>
#include <variant>

namespace {

using PortField = std::optional<std::uint16_t> StorageConfig::*;
using FlagField = std::optional<bool> StorageConfig::*;

// The record's field under each key, in the file's order: the one table that reading, the check
// of a key and writing go by.
struct Setting {
    std::string_view key;
    std::variant<PortField, FlagField> field;
};
constexpr std::array<Setting, settings_keys.size()> settings{{
    {settings_keys[0], &StorageConfig::port},
    {settings_keys[1], &StorageConfig::is_auto_launch},
    {settings_keys[2], &StorageConfig::interactive},
}};

// The setting of `key`, or nothing for a key the settings do not know.
const Setting* find_setting(std::string_view key) {
    auto found = std::find_if(settings.begin(), settings.end(),
                              [key](const Setting& setting) { return setting.key == key; });
    return found == settings.end() ? nullptr : &*found;
}

// A parsed node as far as the settings need it: collections are only told apart from scalars.
struct Node {
    enum Kind { scalar, collection } kind = scalar;
    std::string value;
    bool plain = true;
    yaml_mark_t mark{};
};

// A refusal at a place in the text; line and column count from 1.
Error refused_at(std::size_t line, std::size_t column, const std::string& description) {
    return Error{fmt::format("{} at line {} column {}", description, line, column), {}};
}

Error refused_at(const yaml_mark_t& mark, const std::string& description) {
    return refused_at(mark.line + 1, mark.column + 1, description);
}

// libyaml's event parser with the anchors seen so far, so that aliases can be followed.
class EventReader {
public:
    explicit EventReader(std::string_view text) : text_(text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventReader() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event, valid until the next call.
    Result<const yaml_event_t*> next() {
        if (has_event_) yaml_event_delete(&event_);
        has_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) return parser_error();
        has_event_ = true;
        return &event_;
    }

    // Reads the node whose first event is `first` (already taken), recording every anchor in it.
    Result<Node> read_node(const yaml_event_t& first) {
        switch (first.type) {
            case YAML_ALIAS_EVENT: {
                auto found = anchors_.find(reinterpret_cast<const char*>(first.data.alias.anchor));
                if (found == anchors_.end())
                    return refused_at(first.start_mark, "unknown anchor in alias");
                Node node = found->second;
                node.mark = first.start_mark;
                return node;
            }
            case YAML_SCALAR_EVENT: {
                Node node{Node::scalar,
                          std::string(reinterpret_cast<const char*>(first.data.scalar.value),
                                      first.data.scalar.length),
                          first.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, first.start_mark};
                remember(first.data.scalar.anchor, node);
                return node;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                Node node{Node::collection, {}, false, first.start_mark};
                const yaml_char_t* anchor = first.type == YAML_SEQUENCE_START_EVENT
                                                ? first.data.sequence_start.anchor
                                                : first.data.mapping_start.anchor;
                std::string anchor_name = anchor ? reinterpret_cast<const char*>(anchor) : "";
                TRY(skip_collection());
                if (!anchor_name.empty()) anchors_[anchor_name] = node;
                return node;
            }
            default: return refused_at(first.start_mark, "unexpected YAML event");
        }
    }

    // The node that the next event starts.
    Result<Node> read_next_node() {
        TRY_ASSIGN(const yaml_event_t* event, next());
        return read_node(*event);
    }

private:
    void remember(const yaml_char_t* anchor, const Node& node) {
        if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = node;
    }

    // Consumes the rest of a collection, however deep, without recursion.
    Status skip_collection() {
        std::size_t depth = 1;
        while (depth > 0) {
            TRY_ASSIGN(const yaml_event_t* event, next());
            switch (event->type) {
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: ++depth; break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: --depth; break;
                case YAML_SCALAR_EVENT:  // read for its anchor
                    TRY(read_node(*event));
                    break;
                default: break;
            }
        }
        return {};
    }

    Error parser_error() const {
        std::string description = parser_.problem ? parser_.problem : "invalid YAML";
        if (parser_.context) description = fmt::format("{}, {}", description, parser_.context);
        if (parser_.error == YAML_READER_ERROR) {
            // Encoding errors carry a byte offset rather than a mark.
            std::size_t offset = std::min(parser_.problem_offset, text_.size());
            std::string_view before = text_.substr(0, offset);
            std::size_t line_start = before.rfind('\n');
            std::size_t line = std::count(before.begin(), before.end(), '\n') + 1;
            std::size_t column =
                line_start == std::string_view::npos ? offset + 1 : offset - line_start;
            return refused_at(line, column, description);
        }
        return refused_at(parser_.problem_mark, description);
    }

    std::string_view text_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
    std::map<std::string, Node> anchors_;
};

bool is_null(const Node& node) {
    return node.kind == Node::scalar && node.plain &&
           (node.value.empty() || node.value == "~" || node.value == "null" ||
            node.value == "Null" || node.value == "NULL");
}

std::string found_text(const Node& node) {
    return node.kind == Node::scalar ? fmt::format("`{}`", node.value)
                                     : std::string("a collection");
}

Result<std::optional<bool>> read_bool(const Node& node, std::string_view key) {
    if (is_null(node)) return std::optional<bool>();
    if (node.kind == Node::scalar && node.plain) {
        const std::string& v = node.value;
        if (v == "true" || v == "True" || v == "TRUE") return std::optional<bool>(true);
        if (v == "false" || v == "False" || v == "FALSE") return std::optional<bool>(false);
    }
    return refused_at(node.mark,
                      fmt::format("invalid value for `{}`: expected true or false, found {}", key,
                                  found_text(node)));
}

// An optional "+", then decimal digits without a leading zero, or 0x / 0o / 0b and digits; at
// most 65535.
std::optional<std::uint64_t> parse_port_scalar(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    unsigned base = 10;
    if (text.starts_with("0x"))
        base = 16, text.remove_prefix(2);
    else if (text.starts_with("0o"))
        base = 8, text.remove_prefix(2);
    else if (text.starts_with("0b"))
        base = 2, text.remove_prefix(2);
    else if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    return parse_digits(text, base, 65535);
}

Result<std::optional<std::uint16_t>> read_port(const Node& node, std::string_view key) {
    if (is_null(node)) return std::optional<std::uint16_t>();
    if (node.kind == Node::scalar && node.plain) {
        if (auto value = parse_port_scalar(node.value))
            return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
    }
    return refused_at(
        node.mark,
        fmt::format("invalid value for `{}`: expected an integer from 0 to 65535, found {}", key,
                    found_text(node)));
}

// Sets the setting's field from `value`.
Status read_field(StorageConfig& config, const Setting& setting, const Node& value) {
    if (const PortField* port = std::get_if<PortField>(&setting.field)) {
        TRY_ASSIGN(config.*(*port), read_port(value, setting.key));
        return {};
    }
    TRY_ASSIGN(config.*std::get<FlagField>(setting.field), read_bool(value, setting.key));
    return {};
}

// The setting's value as the file holds it.
std::string value_text(const StorageConfig& config, const Setting& setting) {
    if (const PortField* port = std::get_if<PortField>(&setting.field)) {
        std::optional<std::uint16_t> value = config.*(*port);
        return value ? std::to_string(*value) : "null";
    }
    std::optional<bool> value = config.*std::get<FlagField>(setting.field);
    return value ? (*value ? "true" : "false") : "null";
}

Result<StorageConfig> read_document(EventReader& reader) {
    StorageConfig config;
    TRY_ASSIGN(const yaml_event_t* start, reader.next());
    if (start->type == YAML_STREAM_END_EVENT) return config;  // empty or comments only
    TRY_ASSIGN(const yaml_event_t* root_event, reader.next());
    if (root_event->type != YAML_MAPPING_START_EVENT) {
        TRY_ASSIGN(Node root, reader.read_node(*root_event));
        if (!(root.kind == Node::scalar && root.plain && root.value.empty()))
            return refused_at(root.mark, "the settings must be a mapping of keys to values");
    } else {
        std::array<bool, settings.size()> seen{};
        while (true) {
            TRY_ASSIGN(const yaml_event_t* key_event, reader.next());
            if (key_event->type == YAML_MAPPING_END_EVENT) break;
            TRY_ASSIGN(Node key, reader.read_node(*key_event));
            TRY_ASSIGN(Node value, reader.read_next_node());
            if (key.kind != Node::scalar) continue;
            const Setting* setting = find_setting(key.value);
            if (setting == nullptr) continue;
            if (std::exchange(seen[setting - settings.data()], true))
                return refused_at(key.mark, fmt::format("duplicate key `{}`", key.value));
            TRY(read_field(config, *setting, value));
        }
    }
    TRY(reader.next());  // document end
    TRY_ASSIGN(const yaml_event_t* after, reader.next());
    if (after->type == YAML_DOCUMENT_START_EVENT)
        return refused_at(after->start_mark, "the settings file must hold a single YAML document");
    return config;
}

}  // namespace

Result<StorageConfig> parse_storage_config(std::string_view text) {
    EventReader reader(text);
    TRY(reader.next());  // stream start
    return read_document(reader);
}

std::string format_storage_config(const StorageConfig& config) {
    std::string text;
    for (const Setting& setting : settings)
        text += fmt::format("{}: {}\n", setting.key, value_text(config, setting));
    return text;
}

Result<std::string> settings_path() {
    TRY_ASSIGN(std::string dir, program_dir());
    return join_path(dir, settings_file_name);
}

Result<StorageConfig> StorageConfig::load() {
    TRY_ASSIGN(std::string path, settings_path());
    return load_storage_config(path);
}

Status save_config(const StorageConfig& config) {
    TRY_ASSIGN(std::string path, settings_path());
    return save_storage_config(path, config);
}

namespace {

// Far more than any settings file holds, far less than an endless one (a link to /dev/zero) would
// take before memory ran out.
constexpr std::size_t settings_size_limit = 1 << 20;

// What a file that is not a regular one is, for the refusal.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Only a regular file is read: a FIFO would wait for a writer, a device could be endless. A
// directory is left to fail on the read, with the system's "Is a directory".
std::optional<std::string> refusal(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return std::nullopt;
    return kind_of(mode) + ", not a regular file";
}

}  // namespace

Result<StorageConfig> load_storage_config(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return StorageConfig{};
    const std::string unreadable = fmt::format("Failed to read the settings file '{}'", path);
    if (auto refused = refusal(status.st_mode)) return Error{unreadable, {*refused}};

    TRY_ASSIGN(Fd fd, open_fd(path, O_RDONLY | O_CLOEXEC,
                              fmt::format("Failed to open the settings file '{}'", path), 0,
                              FifoOpen::never_waits));
    // The file may have been replaced since the look above: what counts is what was opened.
    if (fstat(fd.get(), &status) != 0) return errno_error(unreadable);
    if (auto refused = refusal(status.st_mode)) return Error{unreadable, {*refused}};
    std::string text;
    char buffer[4096];
    while (text.size() <= settings_size_limit) {  // one byte past the limit tells it is exceeded
        std::size_t wanted = std::min(sizeof buffer, settings_size_limit + 1 - text.size());
        ssize_t n = read(fd.get(), buffer, wanted);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(unreadable);
        }
        text.append(buffer, n);
    }
    if (text.size() > settings_size_limit) return Error{unreadable, {"larger than 1 MiB"}};

    return parse_storage_config(text).context(fmt::format("Invalid settings file '{}'", path));
}

namespace {

// The file that a save replaces: the settings path with any chain of symbolic links followed,
// so that a linked settings file stays a link and its target receives the new content.
std::string replacement_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::optional<std::string> target = read_link(path);
        if (!target) return path;
        // A relative target is relative to the link's own directory.
        path = target->starts_with('/') ? *target : join_path(split_path(path).directory, *target);
    }
    return path;
}

}  // namespace

Status save_storage_config(const std::string& path, const StorageConfig& config) {
    // A new file gets the permissions the umask leaves of 0666; a replaced one keeps its own.
    return replace_file(replacement_target(path), format_storage_config(config), 0666, true)
        .context(fmt::format("Failed to save the settings file '{}'", path));
}
