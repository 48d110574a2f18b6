/*
 * Picks the title a thread should get from its messages. title_to_store takes the user messages in
 * order and has read_text reduce each to plain words; the first with words gives the title, and
 * those before it only offer a standby made of picture texts and reference labels. read_text is a
 * chain of rewrites over one string whose order matters: escaped characters are hidden before the
 * markdown patterns run and brought back after the last of them.
 */
#include "agent-host/src/chat/title.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "agent-host/src/stream.hpp"
#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/src/stream/rewrite.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::chat::title {

namespace text = vesparol_common::text;
namespace rewrite = stream::rewrite;
using vesparol_common::json::text_or_empty;

namespace {

constexpr std::size_t kTitleUnits = 120;
constexpr std::string_view kContextTag = "<attached-context>";
// An escaped punctuation character hides in the private-use area while the markdown goes, so
// that no pattern takes it for a mark.
constexpr char32_t kProtect = 0xE000;
constexpr char32_t kFirstProtected = kProtect + 0x21;
constexpr char32_t kLastProtected = kProtect + 0x7E;

std::string group(const rewrite::Groups& groups, std::size_t n) {
    return std::string(groups[n].data(), groups[n].size());
}

// The piece must not be empty; ESCAPED's group is exactly one ASCII character. The asterisk of
// "\*", 0x2A, becomes U+E02A.
std::string protect(const re2::StringPiece& punctuation) {
    std::string out;
    text::append_utf8(out, kProtect + static_cast<unsigned char>(punctuation[0]));
    return out;
}

std::string unprotect(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = text::decode_at(s, pos);
        if (!c) {
            out += s[at];
            // A failed decode moves on by exactly one byte, which is copied unchanged.
            pos = at + 1;
        } else if (*c >= kFirstProtected && *c <= kLastProtected) {
            out += static_cast<char>(*c - kProtect);
        } else {
            out.append(s.substr(at, pos - at));
        }
    }
    return out;
}

std::string unify_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
            continue;
        }
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

// Fence and rule lines go (what lies between fences stays); every other line loses its
// indentation, quote, heading, list and task-box markers.
std::string plain_lines(const std::string& s) {
    std::string joined;
    bool first = true;
    for (std::string_view piece : text::split(s, '\n')) {
        std::string line(piece);
        // Tested before the markers go: LEAD would take the first "- " of the rule "- - -" and
        // leave "- -" behind as text.
        if (re2::RE2::PartialMatch(line, FENCE()) || re2::RE2::PartialMatch(line, RULE())) continue;
        re2::RE2::Replace(&line, LEAD(), "");
        if (!first) joined += ' ';
        joined += line;
        first = false;
    }
    return joined;
}

std::string mention(const rewrite::Groups& groups) {
    std::string handle = group(groups, 2);
    std::ranges::replace(handle, '_', ' ');
    // The pattern consumes the character before the @, so it is put back: "(@dev_team" becomes
    // "(@dev team".
    return group(groups, 1) + "@" + handle;
}

// The names a message without words is known by: its pictures, then its references' labels.
std::string standby_from(const Read& read, const Json& message) {
    std::vector<std::string> names;
    // Empty and repeated names are dropped: pictures "Plan", "" and "Plan" with the label "Map"
    // give "Plan, Map".
    const auto add = [&](std::string name) {
        if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    };
    for (const std::string& picture : read.pictures) add(picture);
    if (message.is_object())
        if (auto refs = message.find("context_refs"); refs != message.end() && refs->is_array())
            for (const Json& ref : *refs) add(one_line(text_or_empty(ref, "label")));
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return head(joined);
}

}  // namespace

const re2::RE2& WIKILINK() {
    static const re2::RE2 pattern(R"re(\\?\[\\?\[([^\]\n|]+)(?:\|([^\]\n]+))?\]\])re");
    return pattern;
}
const re2::RE2& ESCAPED() {
    static const re2::RE2 pattern(R"re(\\([!-/:-@\[-`{-~]))re");
    return pattern;
}
const re2::RE2& FENCE() {
    static const re2::RE2 pattern(R"re(^[ \t]*(?:`{3,}|~{3,}))re");
    return pattern;
}
const re2::RE2& RULE() {
    static const re2::RE2 pattern(R"re(^[ \t]*(?:[-*_][ \t]*){3,}$)re");
    return pattern;
}
// Every part is optional, so any line matches, at worst with nothing to remove. "> - [x] Ship it"
// becomes "Ship it", while "#tag" stays because a heading needs a blank after its marks.
const re2::RE2& LEAD() {
    static const re2::RE2 pattern(
        R"re(^[ \t]*(?:>[ \t]*)*(?:#{1,6}[ \t]+|(?:[-+*]|[0-9]{1,3}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)re");
    return pattern;
}
const re2::RE2& BOARD_MENTION() {
    static const re2::RE2 pattern(R"re(@board\[[^\]\n]+\]\(([^)\n]+)\))re");
    return pattern;
}
const re2::RE2& CARD_TOKEN() {
    static const re2::RE2 pattern(R"re(!?#\[[^\]\n]+\]\(([^)\n]*)\))re");
    return pattern;
}
const re2::RE2& IMAGE() {
    static const re2::RE2 pattern(
        R"re(!\[([^\]\n]*)\]\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))re");
    return pattern;
}
const re2::RE2& LINK() {
    static const re2::RE2 pattern(
        R"re(\[([^\[\]\n]*)\]\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))re");
    return pattern;
}
const re2::RE2& AUTOLINK() {
    static const re2::RE2 pattern(R"re(<((?:https?://|mailto:)[^<> \t\n]+)>)re");
    return pattern;
}
const re2::RE2& TAG() {
    static const re2::RE2 pattern(R"re(</?[A-Za-z][^<>\n]*>)re");
    return pattern;
}
const re2::RE2& SPACE_ENTITY() {
    static const re2::RE2 pattern(R"re(&nbsp;|&#x20;|&#32;)re");
    return pattern;
}
// Underscores and a single tilde are left alone, so "snake_case" and "~5" survive.
const re2::RE2& MARKS() {
    static const re2::RE2 pattern(R"re([*`]+|~~+)re");
    return pattern;
}
const re2::RE2& MENTION() {
    static const re2::RE2 pattern(R"re((^|[^0-9A-Za-z_])@([0-9A-Za-z_-]+))re");
    return pattern;
}

Read read_text(std::string_view content) {
    std::string s = text::lossy_utf8(content);
    if (const std::size_t tag = s.find(kContextTag); tag != std::string::npos) s.erase(tag);
    s = unify_line_ends(stream::strip_file_tokens(s));
    // Runs before the escapes are hidden, because the pattern also accepts brackets written with
    // backslashes. "[[Plan|the plan]]" leaves "the plan", "[[Plan]]" leaves "Plan".
    s = rewrite::replace_each(s, WIKILINK(), [](const rewrite::Groups& g) {
        return g[2].empty() ? group(g, 1) : group(g, 2);
    });
    s = rewrite::replace_each(s, ESCAPED(), [](const rewrite::Groups& g) { return protect(g[1]); });
    // The last step that needs line breaks; lines are joined by blanks here, so the patterns below
    // can match across former line ends.
    s = plain_lines(s);
    // Board and card tokens contain the shape of a link, so they go before LINK, which would keep
    // the bracketed label instead of the text in parentheses.
    re2::RE2::GlobalReplace(&s, BOARD_MENTION(), R"(\1)");
    re2::RE2::GlobalReplace(&s, CARD_TOKEN(), R"(\1)");
    Read read;
    s = rewrite::replace_each(s, IMAGE(), [&](const rewrite::Groups& g) {
        // This text leaves the string before the final unprotect, so its escapes are restored
        // here.
        read.pictures.push_back(one_line(unprotect(group(g, 1))));
        return std::string();
    });
    // Images must be gone by now, or "![cat](c.png)" would become "!cat". A linked picture has
    // shrunk to "[](page)" and vanishes.
    re2::RE2::GlobalReplace(&s, LINK(), R"(\1)");
    // Comes before TAG, which would blank out an address in angle brackets.
    re2::RE2::GlobalReplace(&s, AUTOLINK(), R"(\1)");
    re2::RE2::GlobalReplace(&s, TAG(), " ");
    re2::RE2::GlobalReplace(&s, SPACE_ENTITY(), " ");
    re2::RE2::GlobalReplace(&s, MARKS(), "");
    // With the markdown gone, "\*a\*" can read "*a*" again. Mentions are matched after this, so
    // "@dev\_team" counts as one handle.
    s = one_line(unprotect(s));
    read.text = rewrite::replace_each(s, MENTION(), mention);
    return read;
}

std::string head(std::string_view text) {
    return text::trim_end(stream::utf16_head(text, kTitleUnits));
}

std::string one_line(std::string_view s) {
    std::string out;
    std::string word;
    const auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = text::decode_at(s, pos);
        if (!c) pos = at + 1;
        if (c && text::is_white_space(*c))
            flush();
        else
            word.append(s.substr(at, pos - at));
    }
    flush();
    return out;
}

std::optional<std::string> title_to_store(std::string_view current, const std::vector<Json>& messages) {
    std::string standby;
    std::optional<std::string> candidate;
    for (const Json& message : messages) {
        if (text_or_empty(message, "role") != "user") continue;
        const Read read = read_text(text_or_empty(message, "content"));
        if (read.text.empty()) {
            // The first message that yields any names sets the standby; one with neither words nor
            // names leaves the place open for the next.
            if (standby.empty()) standby = standby_from(read, message);
            continue;
        }
        candidate = head(read.text);
        if (candidate->empty()) candidate = standby;
        break;
    }
    const std::string chosen = candidate.value_or(standby);
    if (chosen.empty() || chosen == current) return std::nullopt;
    // A thread that opened with a picture "Plan" is first titled "Plan". Once "Fix login" follows,
    // the standby is still "Plan" and equals the current title, so the words replace it; a current
    // title of "My notes" would stay.
    if (current.empty() || current == standby) return chosen;
    return std::nullopt;
}

}  // namespace vesparol_agent_host::chat::title
