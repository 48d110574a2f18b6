#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/assets.hpp"

// The application's identity as the desktop sees it, built once at start.
namespace vesparol_helper_app::context {

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
std::expected<Version, std::string> parse_version(std::string_view text);

struct Context {
    std::string product_name;
    std::string identifier;
    Version version;
    std::string description;
    std::string package_name;
    std::string scheme;  // the deep-link scheme
    assets::Provider assets;
    std::string_view window_icon;
};

std::expected<Context, std::string> build();

inline constexpr std::size_t kBuildStack = 8 * 1024 * 1024;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it; the error says
// why the thread or the context could not be made.
std::expected<Context, std::string> build_on_own_thread(
    const std::function<std::expected<Context, std::string>()>& make = build);

}  // namespace vesparol_helper_app::context
