#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

// Replacing the matches of a pattern through a function, where a rewrite string cannot say
// what goes in: a replacement that depends on a group being present, on the text around the
// match, or that changes a group rather than copying it.
namespace vesparol_agent_host::stream::rewrite {

// A match's groups: [0] the whole match, [n] group n (empty and null when it took no part).
using Groups = std::vector<re2::StringPiece>;

// Offset of a group (or of the match) in the text it was found in.
inline std::size_t offset_in(std::string_view text, const re2::StringPiece& piece) {
    return static_cast<std::size_t>(piece.data() - text.data());
}

// The text with each match, left to right and never overlapping, replaced by
// `replace(groups)`. The pattern sees the whole text, so "^" holds only at its start; as in
// RE2::GlobalReplace, an empty match right after a match is passed over, and after an empty
// match the search moves on by one character.
template <typename Replace>
std::string replace_each(std::string_view text, const re2::RE2& pattern, Replace&& replace) {
    Groups groups(static_cast<std::size_t>(pattern.NumberOfCapturingGroups()) + 1);
    const re2::StringPiece whole(text.data(), text.size());
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool after_match = false;  // `from` is where a non-empty match ended
    while (from <= text.size() &&
           pattern.Match(whole, from, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        const std::size_t start = offset_in(text, groups[0]);
        const std::size_t end = start + groups[0].size();
        const bool skip = start == end && start == from && after_match;
        if (!skip) {
            out.append(text.substr(copied, start - copied));
            out += replace(static_cast<const Groups&>(groups));
            copied = end;
        }
        after_match = start != end;
        from = end;
        if (start == end) {
            if (end == text.size()) break;
            // Step over one whole UTF-8 character.
            ++from;
            while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        }
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace vesparol_agent_host::stream::rewrite
