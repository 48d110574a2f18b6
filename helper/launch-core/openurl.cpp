/*
 * Turns the text of a link into an OpenRequest in two stages. `parse_protocol_base` checks length,
 * syntax, scheme, host and path; `parse_open_params` then collects the query into a map, looks up
 * the tool and passes the other values through the `sanitize_*` functions. The first failed check
 * ends the work and its OpenUrlError travels back through std::expected, so a request comes out
 * only when all its values have passed. The sanitizers share a pattern: trim, bound the length,
 * refuse control characters, then match a narrower grammar.
 */
#include "launch-core/openurl.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launch-core/url_parts.hpp"

namespace vesparol_launch_core::openurl {

namespace text = vesparol_common::text;
namespace url = vesparol_common::url;
using detail::has_real_host;
using detail::strip_slashes;

namespace {

// These limits count bytes of the decoded, trimmed value. A repo of 2048 bytes with each one
// written as %XX takes 6144 bytes, which still fits in the 8192 allowed for a link.
constexpr std::size_t kMaxRepoBytes = 2048;
constexpr std::size_t kMaxBranchBytes = 200;
constexpr std::size_t kMinShaDigits = 7;
constexpr std::size_t kMaxShaDigits = 64;
constexpr std::size_t kMaxPromptIdBytes = 80;

// Plain ASCII ranges, because std::isalnum depends on the locale and is undefined for negative
// char values. Bytes of non-ASCII characters fail both tests.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text, so callers that need a value test for emptiness themselves.
template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Whether a scalar value of `s` meets `pred`; bytes that are not UTF-8 are passed over.
template <typename Pred>
bool any_scalar(std::string_view s, Pred pred) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The loop relies on decode_at moving `pos` past the character it returns. After a failure
        // a single byte is skipped, and the next one is tried as a fresh start.
        auto c = text::decode_at(s, pos);
        if (!c) {
            ++pos;
            continue;
        }
        if (pred(*c)) return true;
    }
    return false;
}

// Decodes first, since "%2Dx" reaches the receiving program as "-x".
bool option_like(std::string_view encoded) { return url::percent_decode(encoded).starts_with('-'); }

// Refuses credentials in the URL and a path made of slashes alone, which names no repository.
// Query and fragment are tested for presence, not for text, so an empty one is refused too.
bool valid_web_remote(std::string_view value) {
    auto parsed = url::parse(value);
    if (!parsed) return false;
    const url::Url& u = *parsed;
    return (u.scheme() == "http" || u.scheme() == "https") && has_real_host(u) && u.username().empty() &&
           u.password().empty() && !strip_slashes(u.pathname()).empty() && !u.query() && !u.fragment();
}

bool valid_ssh_remote(std::string_view value) {
    auto parsed = url::parse(value);
    if (!parsed) return false;
    const url::Url& u = *parsed;
    if (!has_real_host(u) || !u.password().empty() || strip_slashes(u.pathname()).empty() || u.query() ||
        u.fragment())
        return false;
    // git hands user and host to ssh and the path to the far side's shell command line.
    if (option_like(u.username()) || option_like(u.hostname())) return false;
    // The segments are still percent-encoded, so option_like decodes each in turn: "/team/%2Dx" is
    // refused because of its second segment.
    return std::none_of(u.path_segments().begin(), u.path_segments().end(),
                        [](const std::string& segment) { return option_like(segment); });
}

}  // namespace

// Searches kAllTools, so a new enumerator is recognised only once it is listed there and has a
// text in `wire_name`.
std::optional<CodingTool> CodingTool::parse(std::string_view text) {
    for (CodingTool tool : kAllTools)
        if (tool.wire_name() == text) return tool;
    return std::nullopt;
}

// Without a default label, compilers can warn about an enumerator that has no text. The last
// return serves values outside the enumeration.
std::string_view CodingTool::wire_name() const {
    switch (value_) {
        case codex_cli: return "codex_cli";
        case claude_code: return "claude_code";
        case cursor: return "cursor";
        case vscode: return "vscode";
        case zed: return "zed";
    }
    return "";
}

// Six kinds insert `detail_`, which can be text taken from the link. The kinds for a malformed
// repo, branch, sha or prompt_id name the parameter without repeating its value.
std::string OpenUrlError::message() const {
    switch (kind_) {
        case Kind::TooLong: return "open URL is too long";
        case Kind::Invalid: return "open URL is invalid";
        case Kind::WrongScheme: return "open URL must use the vesparol scheme";
        case Kind::WrongTarget: return "URL must target vesparol://open or vesparol://capture";
        case Kind::MissingParameter: return fmt::format("missing required parameter: {}", detail_);
        case Kind::EmptyParameter: return fmt::format("empty parameter: {}", detail_);
        case Kind::DuplicateParameter: return fmt::format("duplicate parameter: {}", detail_);
        case Kind::UnknownParameter: return fmt::format("unknown parameter: {}", detail_);
        case Kind::UnknownTool: return fmt::format("tool is not recognized: {}", detail_);
        case Kind::ToolNotAllowed: return fmt::format("tool is not allowlisted: {}", detail_);
        case Kind::InvalidRepo: return "repo parameter is invalid";
        case Kind::InvalidBranch: return "branch parameter is invalid";
        case Kind::InvalidSha: return "sha parameter is invalid";
        case Kind::InvalidPromptId: return "prompt_id parameter is invalid";
    }
    return "";
}

// Used for the repo alone; the character lists for branch, sha and prompt_id already leave these
// characters out.
bool has_forbidden_argument_char(std::string_view s) {
    return s.find_first_of("\"$&';<>`|") != std::string_view::npos;
}

// Works on decoded characters because C1 values also occur as continuation bytes: "É" is C3 89 in
// UTF-8, and a test byte by byte would take 0x89 for a control.
bool has_control_char(std::string_view s) {
    return any_scalar(s, [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

bool has_white_space(std::string_view s) { return any_scalar(s, text::is_white_space); }

bool is_safe_scp_remote(std::string_view s) {
    std::size_t at = s.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view user = s.substr(0, at);
    if (user.empty() || user.front() == '-' ||
        !all_of(user, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
        return false;

    std::string_view rest = s.substr(at + 1);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = rest.substr(0, colon);
    // The host needs a dot, so a bare name such as "localhost" is refused.
    if (host.empty() || host.front() == '-' || host.find('.') == std::string_view::npos ||
        !all_of(host, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }))
        return false;

    std::string_view path = rest.substr(colon + 1);
    if (path.starts_with('/')) return false;
    for (std::string_view piece : text::split(path, '/')) {
        // Refusing "." and ".." keeps the path from climbing, and the dash rule holds for every
        // piece, not just the first.
        if (piece.empty() || piece == "." || piece == ".." || piece.front() == '-') return false;
        if (!all_of(piece, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }))
            return false;
    }
    return true;
}

std::expected<std::string, OpenUrlError> sanitize_repo(std::string_view value) {
    const OpenUrlError invalid(OpenUrlError::Kind::InvalidRepo);
    std::string repo = text::trim(value);
    if (repo.empty() || repo.size() > kMaxRepoBytes) return std::unexpected(invalid);
    // Has to look at the raw text before the URL parser does: WHATWG parsing drops tabs and
    // newlines, while the value returned below is the text itself and not the parsed form.
    if (has_control_char(repo) || has_forbidden_argument_char(repo) || has_white_space(repo))
        return std::unexpected(invalid);
    bool ok;
    if (repo.starts_with("http://") || repo.starts_with("https://")) ok = valid_web_remote(repo);
    else if (repo.starts_with("ssh://")) ok = valid_ssh_remote(repo);
    else ok = is_safe_scp_remote(repo);
    if (!ok) return std::unexpected(invalid);
    return repo;
}

std::expected<std::string, OpenUrlError> sanitize_branch(std::string_view value) {
    const OpenUrlError invalid(OpenUrlError::Kind::InvalidBranch);
    std::string branch = text::trim(value);
    if (branch.empty() || branch.size() > kMaxBranchBytes || has_control_char(branch)) return std::unexpected(invalid);
    if (branch.starts_with('-') || branch.starts_with('/') || branch.ends_with('/')) return std::unexpected(invalid);
    // The character list further down would also stop "@{" and the backslash, but ".." depends on
    // this loop: "a..b" passes every other test.
    for (std::string_view bad : {"..", "//", "@{", "\\"})
        if (branch.find(bad) != std::string::npos) return std::unexpected(invalid);
    if (has_white_space(branch)) return std::unexpected(invalid);
    if (!all_of(branch, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; }))
        return std::unexpected(invalid);
    // Git's own rules for each component of a ref name: "feature/.x" and "fix.lock/a" are refused,
    // "release/v1.2" passes.
    for (std::string_view piece : text::split(branch, '/'))
        if (piece.empty() || piece.starts_with('.') || piece.ends_with(".lock")) return std::unexpected(invalid);
    return branch;
}

std::expected<std::string, OpenUrlError> sanitize_sha(std::string_view value) {
    const OpenUrlError invalid(OpenUrlError::Kind::InvalidSha);
    std::string sha = text::trim(value);
    if (sha.empty() || sha.size() > kMaxShaDigits || has_control_char(sha)) return std::unexpected(invalid);
    if (sha.size() < kMinShaDigits || !all_of(sha, is_hex)) return std::unexpected(invalid);
    // Lower-casing makes two spellings of one hash equal when requests are compared: "ABCDEF1"
    // becomes "abcdef1".
    return text::to_lower_ascii(sha);
}

std::expected<std::string, OpenUrlError> sanitize_prompt_id(std::string_view value) {
    const OpenUrlError invalid(OpenUrlError::Kind::InvalidPromptId);
    std::string id = text::trim(value);
    if (id.empty() || id.size() > kMaxPromptIdBytes || has_control_char(id)) return std::unexpected(invalid);
    // Leaves out dots and slashes, so an id cannot form a path with several parts.
    if (!all_of(id, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; })) return std::unexpected(invalid);
    return id;
}

// The length is tested before parsing, which bounds the parser's work. The scheme comes before the
// target, so a web address is reported as a wrong scheme whatever its host.
std::expected<url::Url, OpenUrlError> parse_protocol_base(std::string_view link) {
    if (link.size() > kMaxOpenUrlBytes) return std::unexpected(OpenUrlError(OpenUrlError::Kind::TooLong));
    auto parsed = url::parse(link);
    if (!parsed) return std::unexpected(OpenUrlError(OpenUrlError::Kind::Invalid));
    if (parsed->scheme() != "vesparol") return std::unexpected(OpenUrlError(OpenUrlError::Kind::WrongScheme));
    // The host of a non-special scheme keeps its letter case, so "OPEN" is refused here.
    std::string path = parsed->pathname();
    if (!has_real_host(*parsed) || parsed->hostname() != "open" || !(path.empty() || path == "/"))
        return std::unexpected(OpenUrlError(OpenUrlError::Kind::WrongTarget));
    return std::move(*parsed);
}

std::expected<ParamMap, OpenUrlError> collect_query_params(const url::Url& u,
                                                           std::span<const std::string_view> allowed_names) {
    ParamMap params;
    // A URL without a query is read as an empty one and gives an empty map; the missing tool is
    // then reported by `parse_open_params`.
    for (auto& [name, value] : url::parse_form(u.query().value_or(""))) {
        if (std::find(allowed_names.begin(), allowed_names.end(), name) == allowed_names.end())
            return std::unexpected(OpenUrlError(OpenUrlError::Kind::UnknownParameter, name));
        if (value.empty()) return std::unexpected(OpenUrlError(OpenUrlError::Kind::EmptyParameter, name));
        // emplace leaves an existing entry alone and returns false, which reveals the repeat. The
        // test for an empty value comes first, so "tool=zed&tool=" is reported as empty, not as
        // duplicate.
        if (!params.emplace(name, value).second)
            return std::unexpected(OpenUrlError(OpenUrlError::Kind::DuplicateParameter, name));
    }
    return params;
}

// The map's transparent comparator allows the lookup by string_view without building a string. The
// result is a copy and does not depend on the map's lifetime.
std::optional<std::string> optional_param(const ParamMap& params, std::string_view name) {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// Expects a URL that `parse_protocol_base` has accepted and does not look at scheme or host again.
// With several bad values the order here decides which is reported: tool, repo, branch, sha,
// prompt_id.
std::expected<OpenRequest, OpenUrlError> parse_open_params(const url::Url& u, std::span<const CodingTool> allowed) {
    auto params = collect_query_params(u, kParamNames);
    if (!params) return std::unexpected(params.error());

    auto tool_text = optional_param(*params, "tool");
    if (!tool_text) return std::unexpected(OpenUrlError(OpenUrlError::Kind::MissingParameter, "tool"));
    auto tool = CodingTool::parse(*tool_text);
    if (!tool) return std::unexpected(OpenUrlError(OpenUrlError::Kind::UnknownTool, *tool_text));
    // Keeps a known tool the caller has not allowed apart from an unknown one: if only zed is
    // allowed, "cursor" ends here and "vim" ends above.
    if (std::find(allowed.begin(), allowed.end(), *tool) == allowed.end())
        return std::unexpected(OpenUrlError(OpenUrlError::Kind::ToolNotAllowed, *tool_text));

    auto repo_text = optional_param(*params, "repo");
    if (!repo_text) return std::unexpected(OpenUrlError(OpenUrlError::Kind::MissingParameter, "repo"));
    auto repo = sanitize_repo(*repo_text);
    if (!repo) return std::unexpected(repo.error());

    // CodingTool has no default constructor, so the request can be built only once the tool is
    // known.
    OpenRequest request{.tool = *tool, .repo = std::move(*repo)};
    // An absent optional parameter leaves its field empty, but one that is present and malformed
    // refuses the whole link.
    if (auto branch = optional_param(*params, "branch")) {
        auto clean = sanitize_branch(*branch);
        if (!clean) return std::unexpected(clean.error());
        request.branch = std::move(*clean);
    }
    if (auto sha = optional_param(*params, "sha")) {
        auto clean = sanitize_sha(*sha);
        if (!clean) return std::unexpected(clean.error());
        request.sha = std::move(*clean);
    }
    if (auto prompt_id = optional_param(*params, "prompt_id")) {
        auto clean = sanitize_prompt_id(*prompt_id);
        if (!clean) return std::unexpected(clean.error());
        request.prompt_id = std::move(*clean);
    }
    return request;
}

std::expected<OpenRequest, OpenUrlError> parse_open_url(std::string_view link, std::span<const CodingTool> allowed) {
    auto base = parse_protocol_base(link);
    if (!base) return std::unexpected(base.error());
    return parse_open_params(*base, allowed);
}

// Since parsing yields only tools from kAllTools, ToolNotAllowed cannot occur on this route.
std::expected<OpenRequest, OpenUrlError> parse_default_open_url(std::string_view link) {
    return parse_open_url(link, kAllTools);
}

}  // namespace vesparol_launch_core::openurl
