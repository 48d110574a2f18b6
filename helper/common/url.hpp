#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// WHATWG URLs, parsed and serialised the way browsers and Node's `URL` class do, so that an
// address the person typed, a deep link and a git remote mean here what they mean there.
namespace vesparol_common::url {

// The percent-encode sets. Every set also holds the C0 controls and everything above "~".
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// None: no host at all ("mailto:x"); Empty: an empty one ("file:///x"); Opaque: the host of a
// non-special scheme, kept percent-encoded rather than read as a domain.
enum class HostKind { None, Empty, Domain, Opaque, Ipv4, Ipv6 };

class Url {
public:
    // The same texts as the getters of the JavaScript URL class.
    std::string href() const;
    std::string protocol() const;  // "https:"
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;      // hostname plus ":port" when the port is not the default
    std::string hostname() const;  // IPv6 addresses in brackets
    std::string port() const;      // empty when absent or the scheme's default
    std::string pathname() const;
    std::string search() const;  // "?..." or empty
    std::string hash() const;    // "#..." or empty
    std::string origin() const;  // "null" for opaque origins

    // Structured access.
    const std::string& scheme() const { return scheme_; }  // without the colon
    bool is_special() const;
    bool has_host() const { return host_kind_ != HostKind::None; }
    HostKind host_kind() const { return host_kind_; }
    std::optional<std::uint16_t> port_number() const { return port_; }
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // Path segments, still percent-encoded; empty for an opaque path.
    const std::vector<std::string>& path_segments() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class Parser;
    Url() = default;

    std::string serialized_path() const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;  // serialised form
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Failures are short sentences starting with "invalid URL".
std::expected<Url, std::string> parse(std::string_view input);
std::expected<Url, std::string> parse(std::string_view input, const Url& base);

// UTF-8 bytes in, every byte of the set (and every non-ASCII byte) as %XX.
std::string percent_encode(std::string_view input, EncodeSet set);
// Bytes out: %XX sequences decoded, anything else (a stray "%") kept.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded, as URLSearchParams reads and writes it. Names and
// values come out as UTF-8, invalid sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vesparol_common::url
