/*
 * Turns a workspace's JSON answer into a Release, giving up with nullopt at the first rule the
 * offer breaks, without any download.
 */
#include "src/update.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vesparol_helper::update {

namespace json = vesparol_common::json;

std::optional<Release> Release::from(const json::Json& answer, std::string_view kind) {
    if (!answer.is_object()) return std::nullopt;
    auto offer = answer.find("update");
    if (offer == answer.end() || !offer->is_object()) return std::nullopt;

    auto version = offer->find("version");
    if (version == offer->end() || !version->is_string()) return std::nullopt;

    std::string url = json::text_or_empty(*offer, "url");
    if (url.size() <= 3 || !url.starts_with("http")) return std::nullopt;

    // fetch compares this text exactly with its own digest, so letter case is settled here.
    std::string sha256 = vesparol_common::text::to_lower_ascii(json::text_or_empty(*offer, "sha256"));
    bool hex = std::all_of(sha256.begin(), sha256.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // all_of is true for an empty text, so the length test is what refuses an empty digest.
    if (sha256.size() != 64 || !hex) return std::nullopt;

    // A release that names no kind is a bare program, never an application bundle.
    auto offered_kind = offer->find("kind");
    // A kind that is present but not text counts as naming none: {"kind": 5} passes for "binary"
    // and gives nullopt for "app".
    if (offered_kind != offer->end() && offered_kind->is_string()) {
        if (offered_kind->get_ref<const std::string&>() != kind) return std::nullopt;
    } else if (kind != "binary") {
        return std::nullopt;
    }

    return Release{version->get<std::string>(), std::string(kind), std::move(url), std::move(sha256)};
}

}  // namespace vesparol_helper::update
