#include "common/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <unicase.h>

namespace vesparol_common::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<char32_t> decode_at(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    pos += len;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Runs of ASCII, the bulk of protocol lines, eight bytes at a time.
        std::uint64_t word;
        if (s.size() - pos >= sizeof word) {
            std::memcpy(&word, s.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        if (!decode_at(s, pos)) return false;
    }
    return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence starting at pos (at least 1),
// so that each one becomes a single U+FFFD as the Unicode standard recommends.
std::size_t invalid_run(std::string_view s, std::size_t pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else return 1;
    std::size_t i = 1;
    for (; i < len && pos + i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return i;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        if (decode_at(s, pos)) {
            out.append(s.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
            pos += invalid_run(s, pos);
        }
    }
    return out;
}

namespace {

std::string_view trimmed_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        auto c = decode_at(s, next);
        if (!c || !is_white_space(*c)) break;
        pos = next;
    }
    return s.substr(pos);
}

}  // namespace

std::string_view trimmed_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        auto c = decode_at(s, pos);
        if (!c || pos != end || !is_white_space(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trimmed(std::string_view s) { return trimmed_end(trimmed_start(s)); }

std::string trim_start(std::string_view s) { return std::string(trimmed_start(s)); }
std::string trim_end(std::string_view s) { return std::string(trimmed_end(s)); }
std::string trim(std::string_view s) { return std::string(trimmed(s)); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        if (!decode_at(s, pos)) pos += invalid_run(s, pos);
        ++n;
    }
    return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
    std::string clean = lossy_utf8(s);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < clean.size(); ++i) decode_at(clean, pos);
    clean.resize(pos);
    return clean;
}

std::string take_bytes(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return std::string(s);
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut));
}

namespace {

// For valid UTF-8 the units follow from the bytes alone: every byte that starts a character
// counts one, and a four-byte lead (a character beyond the Basic Multilingual Plane) one more.
bool starts_char(unsigned char b) { return (b & 0xC0) != 0x80; }
std::size_t lead_width(unsigned char b) { return b >= 0xF0 ? 2 : 1; }
std::size_t lead_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The units of the eight bytes at `pos`, counted by their bytes: each byte is a unit, less
// the continuation bytes (10xxxxxx), plus the four-byte leads (11110xxx). Exact for valid
// UTF-8 whose characters all start and end inside the eight bytes.
std::size_t word_units(std::string_view s, std::size_t pos) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, sizeof w);
    if ((w & kHigh) == 0) return 8;
    const std::uint64_t continuation = w & ~(w << 1) & kHigh;
    const std::uint64_t four = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
    return 8 - static_cast<std::size_t>(__builtin_popcountll(continuation)) +
           static_cast<std::size_t>(__builtin_popcountll(four));
}

// Whether the bytes before `end` close a valid character.
bool valid_char_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && !starts_char(static_cast<unsigned char>(s[start]))) --start;
    std::size_t pos = start;
    return decode_at(s, pos) && pos == end;
}

}  // namespace

std::size_t utf16_length(std::string_view s) {
    if (valid_utf8(s)) {
        // Byte counts add up across characters split between words.
        std::size_t n = 0, pos = 0;
        for (; s.size() - pos >= 8; pos += 8) n += word_units(s, pos);
        for (; pos < s.size(); ++pos) {
            auto b = static_cast<unsigned char>(s[pos]);
            n += starts_char(b) + (b >= 0xF0);
        }
        return n;
    }
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        if (auto c = decode_at(s, pos)) n += *c >= 0x10000 ? 2 : 1;
        else {
            pos += invalid_run(s, pos);
            ++n;  // U+FFFD
        }
    }
    return n;
}

// Both cuts walk the bytes and then check what they keep, together with the character at the
// cut: only then do the bytes' units equal the characters'. Anything invalid there, and the
// cut is taken of the repaired text instead.
std::string take_utf16(std::string_view s, std::size_t units) {
    std::size_t used = 0, pos = 0;
    while (pos < s.size()) {
        // A word at a time while the word ends where a character does.
        if (s.size() - pos >= 8 && (s.size() - pos == 8 || starts_char(static_cast<unsigned char>(s[pos + 8])))) {
            if (std::size_t word = word_units(s, pos); units - used >= word) {
                pos += 8;
                used += word;
                continue;
            }
        }
        auto b = static_cast<unsigned char>(s[pos]);
        if (used + lead_width(b) > units) break;
        used += lead_width(b);
        pos += lead_length(b);
    }
    std::size_t next = pos;
    if (pos > s.size() || !valid_utf8(s.substr(0, pos)) || (pos < s.size() && !decode_at(s, next)))
        return take_utf16(lossy_utf8(s), units);
    return std::string(s.substr(0, pos));
}

std::string take_utf16_tail(std::string_view s, std::size_t units) {
    std::size_t used = 0, end = s.size();
    while (end > 0) {
        // A word at a time while the word begins where a character does.
        if (end >= 8 && starts_char(static_cast<unsigned char>(s[end - 8]))) {
            if (std::size_t word = word_units(s, end - 8); units - used >= word) {
                end -= 8;
                used += word;
                continue;
            }
        }
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && !starts_char(static_cast<unsigned char>(s[start]))) --start;
        auto b = static_cast<unsigned char>(s[start]);
        if (used + lead_width(b) > units) break;
        used += lead_width(b);
        end = start;
    }
    if (!valid_utf8(s.substr(end)) || (end > 0 && !valid_char_before(s, end)))
        return take_utf16_tail(lossy_utf8(s), units);
    return std::string(s.substr(end));
}

std::string quoted(std::string_view s) {
    std::string clean = lossy_utf8(s);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < clean.size()) {
        char32_t c = *decode_at(clean, pos);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unicode_lower(std::string_view s) {
    // The mapper refuses ill-formed input, so invalid bytes become U+FFFD first.
    std::string valid = lossy_utf8(s);
    std::size_t length = 0;
    // An empty language is the root one: no Turkish or Lithuanian rules, whatever the locale.
    std::uint8_t* lower = u8_tolower(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size(), "",
                                     nullptr, nullptr, &length);
    if (lower == nullptr) throw std::bad_alloc();  // only memory can fail on valid input
    std::string out(reinterpret_cast<const char*>(lower), length);
    std::free(lower);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace vesparol_common::text
