/*
 * Lets an address through to the desktop's own `open_address` only when its parsed scheme is http
 * or https.
 */
#include "app/src/shell/app_handle.hpp"

#include "common/url.hpp"

namespace vesparol_helper_app::shell {

// Text that does not parse as a URL is refused like a foreign scheme.
bool web_address(const std::string& address) {
    auto parsed = vesparol_common::url::parse(address);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

std::expected<void, std::string> AppHandle::open_url(const std::string& address) {
    if (!web_address(address)) return std::unexpected("Only web addresses can be opened: " + address);
    return open_address(address);
}

}  // namespace vesparol_helper_app::shell
