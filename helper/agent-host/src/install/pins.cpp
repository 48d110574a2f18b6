/*
 * Keeps the per-brand version pins as one JSON object on disk and picks the Claude adapter version
 * from them. Reading answers any problem with an empty map, while writing reports what went wrong.
 */
#include "agent-host/src/install/pins.hpp"

#include <fmt/format.h>

#include "agent-host/src/agent/launchers.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::agent {

namespace files = vesparol_common::files;
namespace json = vesparol_common::json;

Pins read_pins(const fs::path& data_dir) {
    auto content = files::read(data_dir / kPinsFile);
    if (!content) return {};
    // Lenient on repeated members (the later one counts), strict on everything else.
    auto parsed = json::parse(*content);
    if (!parsed || !parsed->is_object()) return {};
    Pins pins;
    for (const auto& [brand, version] : parsed->items()) {
        // One value of another type drops the whole result, pins already read in this loop
        // included, so a caller gets all of the file or nothing.
        if (!version.is_string()) return {};
        pins[brand] = version.get<std::string>();
    }
    return pins;
}

std::string pins_text(const Pins& pins) {
    json::Json object = json::Json::object();
    for (const auto& [brand, version] : pins) object[brand] = version;
    return json::pretty(object);
}

std::expected<void, std::string> write_pins(const fs::path& data_dir, const Pins& pins) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(fmt::format("could not save the adapter pin: {}", files::error_text(ec)));
    auto written = files::write_atomic(data_dir / kPinsFile, pins_text(pins));
    if (!written) return std::unexpected(fmt::format("could not save the adapter pin: {}", written.error()));
    return {};
}

std::pair<std::string, bool> choose_claude_adapter(std::string_view builtin, const std::string* pin) {
    // Keys are compared because as text "0.99.0" would outrank "0.109.0". A pin equal to the
    // built-in version gives false.
    if (pin != nullptr && is_plain_version(*pin) && semver_key(*pin) > semver_key(builtin)) return {*pin, true};
    return {std::string(builtin), false};
}

}  // namespace vesparol_agent_host::agent
