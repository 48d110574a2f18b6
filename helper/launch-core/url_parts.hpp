#pragma once

#include <string_view>

#include "common/url.hpp"

// Private to the library: how link checking (openurl) and remote matching (repo) read the
// pieces of a repository address, kept in one place so that both read it the same way.
namespace vesparol_launch_core::detail {

// The text without the slashes at either end: "/owner/name/" gives "owner/name".
inline std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Whether the address names a host that is not empty: "mailto:x" and "file:///x" do not.
inline bool has_real_host(const vesparol_common::url::Url& u) {
    return u.host_kind() != vesparol_common::url::HostKind::None &&
           u.host_kind() != vesparol_common::url::HostKind::Empty;
}

}  // namespace vesparol_launch_core::detail
