#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Private to the library: paths as a list of components, the way roots and listings
// compare and walk them. Empty components and one-dot components are dropped (a leading
// one-dot of a relative path stays), so "/a//b/./" and "/a/b" are the same path; two-dot
// components stay as they are, nothing here resolves them.
namespace vesparol_launch_core::detail {

struct PathParts {
    bool absolute = false;
    std::vector<std::string> names;

    static PathParts of(std::string_view path) {
        PathParts parts;
        parts.absolute = path.starts_with('/');
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t slash = std::min(path.find('/', start), path.size());
            std::string_view piece = path.substr(start, slash - start);
            if (!piece.empty() && (piece != "." || (!parts.absolute && parts.names.empty() && start == 0)))
                parts.names.emplace_back(piece);
            start = slash + 1;
        }
        return parts;
    }

    std::string str() const {
        std::string out = absolute ? "/" : "";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += '/';
            out += names[i];
        }
        return out;
    }

    // The path without its last component; none at the file system's top or for an empty path.
    std::optional<PathParts> parent() const {
        if (names.empty()) return std::nullopt;
        PathParts up = *this;
        up.names.pop_back();
        return up;
    }

    // The last component when it is a name (not "." or "..").
    std::optional<std::string> file_name() const {
        if (names.empty() || names.back() == "." || names.back() == "..") return std::nullopt;
        return names.back();
    }

    // Whether `base` is this path or one of its ancestors, component by component.
    bool within(const PathParts& base) const {
        return absolute == base.absolute && names.size() >= base.names.size() &&
               std::equal(base.names.begin(), base.names.end(), names.begin());
    }

    friend bool operator==(const PathParts&, const PathParts&) = default;
};

}  // namespace vesparol_launch_core::detail
