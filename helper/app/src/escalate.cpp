#include "app/src/escalate.hpp"

#include "common/text.hpp"

namespace vesparol_helper_app::escalate {

std::expected<fs::path, std::string> program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = fs::canonical(exe, ec);
    if (ec) return std::unexpected("could not find this program: " + ec.message());
    return exe;
}

std::optional<std::string> needs_moving(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto part = path->begin();
    bool on_volume = path->is_absolute() && part != path->end() && ++part != path->end() && *part == "Volumes" &&
                     std::next(part) != path->end();
    if (on_volume || vesparol_common::text::lossy_utf8(path->native()).find("/AppTranslocation/") != std::string::npos)
        return std::string(kMoveFirst);
    return std::nullopt;
}

std::optional<std::string> needs_moving() {
    auto found = program();
    if (!found) return std::nullopt;
    return needs_moving(std::optional<fs::path>(*found));
}

}  // namespace vesparol_helper_app::escalate
