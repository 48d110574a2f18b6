#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Storage roots: the workspace's named storage places and where each lives on this
// computer, and the rules that turn a path a task or a person gives ("name:inner/path"
// or a full path) into a real folder without leaving the roots where that is required.
// Where two roots share a name, the first one wins everywhere; the later one is ignored.
namespace vesparol_launch_core::roots {

struct Root {
    std::string name;  // never empty
    std::string path;  // trimmed, never empty

    friend bool operator==(const Root&, const Root&) = default;
};

struct NoPath {
    enum class Kind { NotFound, Refused };
    Kind kind;
    std::string message;  // for the person; a NoPath shown as text is this alone

    bool not_found() const { return kind == Kind::NotFound; }
    bool refused() const { return kind == Kind::Refused; }
    friend bool operator==(const NoPath&, const NoPath&) = default;
};

// The workspace's roots (an array of {"name": ..., "<platform>": folder}) as this
// computer sees them. `overrides` (the place's own storage-root map) replaces a root's
// folder by name.
std::vector<Root> local_roots(const nlohmann::ordered_json& workspace_roots, std::string_view platform,
                              const std::map<std::string, std::string>& overrides);

// The names of the roots whose folder exists here as a directory.
std::vector<std::string> seen(const std::vector<Root>& roots);

// Each root's name with its folder, in the roots' order.
nlohmann::ordered_map<std::string, std::string> prefixes(const std::vector<Root>& roots);

// "name:inner" with a valid root name, as views into `text`; none when `text` is no root path.
std::optional<std::pair<std::string_view, std::string_view>> parse(std::string_view text);

// A root's folder and an inner path joined with the platform's separator; empty and
// one-dot pieces dropped, two-dot pieces kept.
std::string join(std::string_view folder, std::string_view inner, std::string_view platform);

// The real folder a given path leads to. `shared`: the helper serves the whole workspace
// and so reaches nothing outside the roots. `must_exist` no: a missing folder resolves
// through its nearest existing ancestor.
std::expected<std::filesystem::path, NoPath> resolve(std::string_view given, const std::vector<Root>& roots,
                                                     bool shared, bool must_exist);

// The canonical path; `shown` names the path in messages.
std::expected<std::filesystem::path, NoPath> real_path(const std::filesystem::path& path, bool must_exist,
                                                       std::string_view shown);

}  // namespace vesparol_launch_core::roots
