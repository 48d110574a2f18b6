#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Self-update. So far only the release record read from a workspace's update answer.
namespace vesparol_helper::update {

// One release a workspace offers.
struct Release {
    std::string version;  // exactly as the workspace wrote it
    std::string kind;     // the kind asked for: "app" or "binary"
    std::string url;      // the release file; its signature is at url + ".minisig"
    std::string sha256;   // 64 lower-case hexadecimal digits

    // Reads the answer's "update" member for the kind asked for. Nothing on offer, or an
    // offer that breaks any rule (no text version, a url not starting "http", a digest
    // that is not 64 hexadecimal digits, another kind), gives nullopt.
    static std::optional<Release> from(const vesparol_common::json::Json& answer, std::string_view kind);

    bool operator==(const Release&) const = default;
};

}  // namespace vesparol_helper::update
