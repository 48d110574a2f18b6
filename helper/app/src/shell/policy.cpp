/*
 * Answers the page's requests from the application's assets and limits where the window may
 * navigate.
 */
#include "app/src/shell/policy.hpp"

#include "common/url.hpp"

namespace vesparol_helper_app::shell {

Response respond(const assets::Provider& provider, std::string_view path) {
    Response response;
    if (auto asset = assets::lookup(provider, path)) {
        response.content_type = std::move(asset->content_type);
        response.body = std::move(asset->body);
    } else {
        // The body stays empty.
        response.status = 404;
        response.content_type = "text/plain";
    }
    // Set after both branches, so a 404 carries the same headers as a found file.
    response.headers = {
        {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
        {"X-Content-Type-Options", "nosniff"},
    };
    return response;
}

bool navigation_allowed(std::string_view address) {
    auto parsed = vesparol_common::url::parse(address);
    if (!parsed || parsed->scheme() != kScheme) return false;
    return parsed->has_host() && parsed->hostname() == "main" && !parsed->port_number() && parsed->username().empty() &&
           parsed->password().empty();
}

}  // namespace vesparol_helper_app::shell
