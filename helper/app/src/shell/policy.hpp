#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/assets.hpp"

// What the window may load and do: only the application's own files, served under one
// origin with a strict content policy.
namespace vesparol_helper_app::shell {

inline constexpr std::string_view kScheme = "vesparol-app";
inline constexpr std::string_view kOrigin = "vesparol-app://main";
inline constexpr std::string_view kStartPage = "vesparol-app://main/";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "require-trusted-types-for 'script'; trusted-types 'none'";

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a request of the page's scheme for `path`: the file found by the asset
// lookup, or 404 when not even the page itself can be read; every answer carries the
// content policy and forbids type sniffing.
Response respond(const assets::Provider& provider, std::string_view path);

// Whether the window may go to `address`: only pages of the application's own origin.
bool navigation_allowed(std::string_view address);

}  // namespace vesparol_helper_app::shell
