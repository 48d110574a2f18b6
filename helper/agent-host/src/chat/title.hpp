#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace re2 {
class RE2;
}

// A chat thread's title: the first message a person wrote, as one line of plain text cut to
// 120 UTF-16 units, or the names of what the first messages attached when they say nothing.
namespace vesparol_agent_host::chat::title {

using Json = vesparol_common::json::Json;

// The page's markdown, in the order `read_text` removes it.
const re2::RE2& WIKILINK();
const re2::RE2& ESCAPED();
const re2::RE2& FENCE();
const re2::RE2& RULE();
const re2::RE2& LEAD();
const re2::RE2& BOARD_MENTION();
const re2::RE2& CARD_TOKEN();
const re2::RE2& IMAGE();
const re2::RE2& LINK();
const re2::RE2& AUTOLINK();
const re2::RE2& TAG();
const re2::RE2& SPACE_ENTITY();
const re2::RE2& MARKS();
const re2::RE2& MENTION();

// The title to store for a thread that now has `current` as its title, or none to keep it. A
// title that is neither empty nor the one made from attachments is never replaced.
std::optional<std::string> title_to_store(std::string_view current, const std::vector<Json>& messages);

struct Read {
    std::string text;                   // one line of plain text
    std::vector<std::string> pictures;  // each picture's alternative text, possibly empty
    bool operator==(const Read&) const = default;
};

// A message's content without its attached-context block, file tokens and markdown.
Read read_text(std::string_view content);

// The first 120 UTF-16 units, whole characters only, without trailing white space.
std::string head(std::string_view text);

// The words of the text joined by single blanks.
std::string one_line(std::string_view text);

}  // namespace vesparol_agent_host::chat::title
