/*
 * Turns URL text into a Url by feeding its code points, one at a time, to a state machine, and
 * writes a Url back out as text. The public parse functions build a Parser, whose handlers fill
 * the Url piece by piece and share a text buffer, a position and a few flags. Hosts take a path of
 * their own: percent-decoding, conversion of each label to ASCII, then a test for an IPv4 address,
 * while bracketed IPv6 and hosts of non-special schemes branch off earlier. The first failure ends
 * the parse with a message. Percent-encoding goes through one byte-wise table of sets, which the
 * form helpers at the end use as well.
 */
#include "common/url.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace vesparol_common::url {

namespace {

// Lies above 0x10FFFF, so no decoded character can equal it. It also fails every ASCII class test
// below, which lets scanning loops stop at the end of input without a separate bounds check.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The caller must have checked the digit with is_ascii_hex; other characters give a meaningless
// number. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// Input to the parser is a sequence of scalar values; invalid UTF-8 becomes U+FFFD first.
std::u32string decode(std::string_view utf8) {
    std::string clean = text::lossy_utf8(utf8);
    std::u32string out;
    // The byte count is an upper bound, since each code point takes at least one byte.
    out.reserve(clean.size());
    // After the lossy pass every sequence is valid, so decode_at cannot come back empty inside
    // this loop and its result may be dereferenced.
    std::size_t pos = 0;
    while (pos < clean.size()) out.push_back(*text::decode_at(clean, pos));
    return out;
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) text::append_utf8(out, c);
    return out;
}

// ---------------------------------------------------------------------------------------
// Percent-encoding

bool in_encode_set(unsigned char b, EncodeSet set) {
    // Control bytes, DEL and every byte of a non-ASCII character are encoded whatever the set; the
    // sets differ only in printable ASCII.
    if (b < 0x20 || b > 0x7E) return true;
    std::string_view extra;
    switch (set) {
    case EncodeSet::C0Control: extra = ""; break;
    case EncodeSet::Fragment: extra = " \"<>`"; break;
    case EncodeSet::Query: extra = " \"#<>"; break;
    case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
    // "%" is missing here and in the other sets used while parsing, so an escape already in the
    // input, such as "%41", passes through unchanged instead of becoming "%2541".
    case EncodeSet::Path: extra = " \"#<>?`{}"; break;
    case EncodeSet::Userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
    // From here on "%" is in the set: these two sets are for raw text, where a literal percent
    // sign must survive a later decode.
    case EncodeSet::Component: extra = " \"#<>?`{}/:;=@[\\]^|$%&+,"; break;
    case EncodeSet::FormUrlencoded: extra = " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~"; break;
    }
    return extra.find(static_cast<char>(b)) != std::string_view::npos;
}

void append_percent_encoded_byte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

// Judges each byte alone, so callers may hand over text one byte at a time, even from the middle
// of a character, and get the same result.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (in_encode_set(b, set)) append_percent_encoded_byte(out, b);
        else out.push_back(ch);
    }
}

// Goes through UTF-8 first, so one code point can give several escapes: U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    std::string bytes;
    text::append_utf8(bytes, c);
    append_encoded(out, bytes, set);
}

// ---------------------------------------------------------------------------------------
// Schemes

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special but has no default port, so a special scheme does not guarantee a value here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// IPv4

// Parts of a dotted address may be decimal, octal ("017") or hexadecimal ("0x7f"). Values
// are capped well above 2^32 so that overflow can never pass for a valid address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part makes the whole address invalid, as in "1..2".
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // "0x" with nothing after it is accepted: the loop below has no digits to read and the
        // value stays 0.
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        // A lone "0" does not get here and is read as decimal. "010" gives 8, and "08" fails
        // because 8 is no octal digit.
        s.remove_prefix(1);
        radix = 8;
    }
    // Below the cap, one more step stays under 2^45, so the 64-bit arithmetic cannot wrap. A
    // capped value is still far over the largest limit parse_ipv4 allows, 2^32, and is refused
    // there.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char ch : s) {
        char32_t c = static_cast<unsigned char>(ch);
        bool ok = radix == 16 ? is_ascii_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_ascii_digit(c);
        if (!ok) return std::nullopt;
        value = std::min(value * radix + static_cast<unsigned>(hex_value(c)), kCap);
    }
    return value;
}

// Whether a host must be read as an IPv4 address rather than a domain.
bool ends_in_number(std::string_view host) {
    // split gives at least one piece even for empty text, so back() has something to return.
    auto parts = text::split(host, '.');
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address; an empty host does
    // not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    // Catches the hexadecimal forms, such as "0x7f", that the digit test above misses.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = text::split(host, '.');
    // Drops the same single trailing dot that ends_in_number ignores; the two must agree on it.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones left: "127.1" is 127.0.0.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// ---------------------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read; if "::"
// was seen, those after it are moved to the right end once the input is used up.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    std::size_t piece = 0;
    // Index of the first piece after the "::". The slot just before it stays zero, so "::" stands
    // for at least one piece.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };

    // A colon at the start is allowed only as half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // All eight pieces are filled and text remains.
        if (piece == 8) return std::nullopt;
        // The colon after a piece is consumed further down, so a colon met here is the second one
        // of "::". A second "::" is refused, since the lengths of the two gaps could not be told
        // apart.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits, which keeps the value within 16 bits. A fifth digit is then
        // neither a colon nor the end and is refused below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // Embedded IPv4 address in the last two pieces ("::ffff:1.2.3.4").
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of the IPv4 part,
            // so go back and read them again.
            p -= length;
            // The IPv4 part fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    // A dot must stand before the second, third and fourth numbers and nowhere
                    // else; a fifth number is refused here.
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    unsigned number = at(p) - '0';
                    // A digit after a leading zero is refused, so "0" is fine but "01" is not.
                    // This differs from parse_ipv4, which reads such a part as octal.
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop ran to the end of the input, so there is nothing left for the outer
            // one.
            break;
        }
        if (at(p) == ':') {
            // Consumes the separator. Text that ends on this single colon, such as "1:", is
            // refused, while in "1::" another colon follows and is handled at the top of the loop.
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // For "1::2" the pieces are 1, 0, 2 with compress at 2 and piece at 3, so there is one
        // swap: address[2] goes to address[7]. The slots it leaves behind hold zeros, as the array
        // started out zeroed.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a single zero piece written as "0". The strict comparison below keeps
    // the earlier of two runs of equal length.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the first non-zero piece after it turns the
        // skipping off.
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // Elsewhere than at the start, the piece before has already written one colon.
            // 1:0:0:0:0:0:0:2 writes "1:", then ":", then "2", giving "1::2".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// International domain names

struct Idn2Free {
    // libidn2 allocates the result, so it has to be released by libidn2's own function.
    void operator()(void* p) const { idn2_free(p); }
};

// The libidn2 result code on failure.
std::expected<std::string, int> idn2_lookup(const std::string& label, int flags) {
    std::uint8_t* raw = nullptr;
    // Passes a C string, so the label must hold no NUL; domain_to_ascii turns such input away
    // before it gets here.
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), &raw, flags);
    // Takes ownership before the result code is looked at, so the buffer is released on every
    // return.
    std::unique_ptr<std::uint8_t, Idn2Free> result(raw);
    if (rc != IDN2_OK) return std::unexpected(rc);
    if (!result) return std::unexpected(IDN2_MALLOC);
    return std::string(reinterpret_cast<const char*>(result.get()));
}

// Refusals that come from IDNA2008 rules for registering names, which lookups in browsers
// do not apply.
bool registration_only(int rc) {
    return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_2HYPHEN ||
           rc == IDN2_HYPHEN_STARTEND;
}

bool contains(std::u32string_view s, char32_t c) { return s.find(c) != std::u32string_view::npos; }

// One label that holds non-ASCII characters, to its ASCII form.
//
// libidn2 adds the IDNA2008 registration checks on top of the UTS #46 mapping: it refuses
// "--" in the third and fourth place, hyphens at either end, and symbols such as U+2603.
// Browsers (and Node) skip those checks, so we soften them:
//  - hyphens go through as "_", which UTS #46 lets pass untouched and which punycode
//    carries to the same place, and are put back afterwards;
//  - when the strict lookup refuses for one of those reasons, the transitional lookup
//    (which maps the same way and skips the label checks) is asked instead, unless the
//    label holds one of the four characters whose mapping differs between the two (sharp
//    s, final sigma, ZWJ, ZWNJ). Joiner and right-to-left refusals stand.
// Labels longer than 63 bytes stay refused: libidn2 has no switch for that.
std::optional<std::string> unicode_label_to_ascii(std::u32string_view label) {
    std::string utf8 = encode(label);
    // The strict and transitional mappings disagree on these four characters, so the fallback
    // below could give the name of a different domain.
    const bool deviation =
        contains(label, 0x00DF) || contains(label, 0x03C2) || contains(label, 0x200C) || contains(label, 0x200D);
    // These characters are "_" or are mapped to it, and turning "_" back into "-" afterwards would
    // change them too. A label that starts with "xn--" needs its own hyphens left alone.
    const bool hyphen_maps_back =
        std::none_of(label.begin(), label.end(), [](char32_t c) {
            return c == '_' || c == 0xFE33 || c == 0xFE34 || (c >= 0xFE4D && c <= 0xFE4F) || c == 0xFF3F;
        }) &&
        !text::starts_with(text::to_lower_ascii(utf8), "xn--");
    const bool shield = hyphen_maps_back && contains(label, '-');
    // Both characters are single ASCII bytes, which never occur inside a longer UTF-8 sequence, so
    // replacing bytes is enough.
    if (shield) std::replace(utf8.begin(), utf8.end(), '-', '_');

    auto ascii = idn2_lookup(utf8, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (!ascii && registration_only(ascii.error()) && !deviation)
        ascii = idn2_lookup(utf8, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    if (!ascii) return std::nullopt;
    // Must run only when the hyphens were swapped; otherwise an underscore that belongs to the
    // label would turn into a hyphen.
    if (shield) std::replace(ascii->begin(), ascii->end(), '_', '-');
    return std::move(*ascii);
}

// RFC 3492 decoding of what follows "xn--". libidn2 keeps its decoder to itself and its
// lookup refuses some labels browsers accept ("xn--abc-", plain "abc" in disguise).
std::optional<std::u32string> punycode_decode(std::string_view in) {
    constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
    // Limit for the overflow checks below, which compare before they multiply or add.
    constexpr std::uint32_t kMax = 0x7FFFFFFF;
    // Works out the bias for the next number from the size of the one just read, so that the digit
    // thresholds follow the typical distance between insertions. The first delta is damped much
    // more strongly than the later ones.
    auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((kBase - kTMin) * kTMax) / 2) {
            delta /= kBase - kTMin;
            k += kBase;
        }
        return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    };
    // Letters of either case are 0 to 25 and the digits 26 to 35. kBase marks any other character
    // and makes the caller refuse the label.
    auto digit_of = [](char c) -> std::uint32_t {
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
        return kBase;
    };

    std::u32string out;
    // The last hyphen separates the plain ASCII characters from the encoded insertions; earlier
    // hyphens are part of the plain text. A hyphen in first place is not taken as a delimiter and
    // then fails as a digit.
    std::size_t delimiter = in.rfind('-');
    std::size_t pos = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (char c : in.substr(0, delimiter)) out.push_back(static_cast<unsigned char>(c));
        pos = delimiter + 1;
    }
    std::uint32_t n = 0x80, i = 0, bias = 72;
    while (pos < in.size()) {
        // Each round reads one variable-length number into i, then inserts one character.
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            // The input ended in the middle of a number.
            if (pos >= in.size()) return std::nullopt;
            std::uint32_t digit = digit_of(in[pos++]);
            // Checked by division, so neither digit * w nor the sum can pass kMax.
            if (digit >= kBase || digit > (kMax - i) / w) return std::nullopt;
            i += digit * w;
            // Threshold for this digit position, held between kTMin and kTMax. A digit below it is
            // the last one of its number.
            std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (digit < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        auto points = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > kMax - n) return std::nullopt;
        // i carries both the code point and the place. In "mnchen-3ya" the digits 29, 24 and 0
        // give 29 + 24 * 35 = 869; with 7 possible places, n becomes 128 + 124 = 0xFC and i
        // becomes 1, so the result is "münchen".
        n += i / points;
        i %= points;
        // Surrogates are not scalar values and could not be encoded as valid UTF-8.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        // The next insertion counts from behind the character just placed.
        ++i;
    }
    return out;
}

// An "xn--" label is kept as written (lower-cased) when it is valid punycode of a label
// that would itself convert back to exactly this text; that refuses labels holding
// upper-case or unnormalised characters, as browsers do.
bool valid_alabel(const std::string& label) {
    // The caller has checked for the "xn--" prefix and lower-cased the label, so dropping four
    // bytes is valid.
    auto unicode = punycode_decode(std::string_view(label).substr(4));
    if (!unicode || unicode->empty()) return false;
    // Node keeps "xn--abc-" (punycode of plain "abc") as it is.
    if (std::all_of(unicode->begin(), unicode->end(), [](char32_t c) { return c < 0x80; })) return true;
    // A failed conversion is an empty optional, which equals no string, so failure and mismatch
    // are both refused here.
    return unicode_label_to_ascii(*unicode) == label;
}

// The ideographic, fullwidth and halfwidth full stops divide labels just as "." does, and come out
// as ".".
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Converts label by label and joins the results with ".". Labels that are already ASCII are only
// lower-cased, so they never meet libidn2's registration checks unless they start with "xn--".
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // A NUL would cut the text short on its way through libidn2; it is forbidden anyway.
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    std::u32string code_points = decode(domain);
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < code_points.size() && !is_label_separator(code_points[end])) ++end;
        std::u32string_view label(code_points.data() + start, end - start);
        // Also true for an empty label, so "a..b" and a trailing dot keep their empty labels.
        if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
            std::string ascii = text::to_lower_ascii(encode(label));
            if (text::starts_with(ascii, "xn--") && !valid_alabel(ascii)) return std::nullopt;
            out += ascii;
        } else {
            auto ascii = unicode_label_to_ascii(label);
            if (!ascii) return std::nullopt;
            out += *ascii;
        }
        // Tested before the dot is added: after a final separator the loop runs once more with an
        // empty label, so "a." stays "a.".
        if (end == code_points.size()) break;
        out += '.';
        start = end + 1;
    }
    // Nothing at all is left of the name, so there is no host to return.
    if (out.empty()) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(unsigned char c) {
    return c == 0x00 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// Applied after percent-decoding. A "%" still there, as from "%2541", is refused rather than
// decoded a second time.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The text is exactly what href() writes, brackets included for IPv6.
struct ParsedHost {
    HostKind kind;
    std::string serialized;
};

// The caller sets opaque for schemes that are not special. The bracketed IPv6 form is tried first
// and is shared by both kinds.
std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid URL: invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected("invalid URL: invalid IPv6 address");
        return ParsedHost{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    // Such a host keeps its case and its escapes, and is never read as a domain or an IPv4
    // address; just the bytes in the C0 control set get encoded.
    if (opaque) {
        if (std::any_of(input.begin(), input.end(),
                        [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); }))
            return std::unexpected("invalid URL: invalid host");
        std::string encoded;
        append_encoded(encoded, input, EncodeSet::C0Control);
        return ParsedHost{encoded.empty() ? HostKind::Empty : HostKind::Opaque, encoded};
    }
    // The order matters: decoding and mapping come first, so a forbidden character written as an
    // escape, such as "%2F", is still caught by the check on the result.
    auto ascii = domain_to_ascii(text::lossy_utf8(percent_decode(input)));
    if (!ascii || std::any_of(ascii->begin(), ascii->end(), [](char c) {
            return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
        }))
        return std::unexpected("invalid URL: invalid host");
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected("invalid URL: invalid IPv4 address");
        return ParsedHost{HostKind::Ipv4, serialize_ipv4(*address)};
    }
    return ParsedHost{HostKind::Domain, *ascii};
}

// ---------------------------------------------------------------------------------------
// Paths

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// The form with ":" is the one stored in a path; path() rewrites "C|" to it.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// An escaped dot counts as a dot, so "%2E" cannot be used to keep a dot segment in the path.
bool is_single_dot_segment(std::string_view s) { return s == "." || text::to_lower_ascii(s) == "%2e"; }

bool is_double_dot_segment(std::string_view s) {
    std::string lower = text::to_lower_ascii(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The parser

class Parser {
public:
    // Cleans the input up front: control characters and spaces go from both ends, tabs and line
    // breaks from everywhere. The states below therefore never meet a tab or a line break, and
    // "ht\ntp:" reads as "http:".
    Parser(std::string_view input, const Url* base) : base_(base) {
        std::u32string decoded = decode(input);
        auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
        auto first = std::find_if_not(decoded.begin(), decoded.end(), is_c0_or_space);
        // The backward search stops at first, so input of nothing but spaces gives an empty range
        // instead of running past it.
        auto last = std::find_if_not(decoded.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
        for (auto it = first; it != last; ++it)
            if (*it != '\t' && *it != '\n' && *it != '\r') input_.push_back(*it);
    }

    // Hands each code point to the current state and finally kEof. A handler that wants the next
    // state to see the same code point steps pointer_ back by one, which cancels the increment
    // here. The result is moved out, so this can be called once per Parser.
    std::expected<Url, std::string> run() {
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            const char32_t c = pointer_ < end ? input_[static_cast<std::size_t>(pointer_)] : kEof;
            if (auto step = dispatch(c); !step) return std::unexpected(step.error());
            // Tested after the step: a handler that stepped back at the end leaves pointer_ below
            // end, and the loop goes on so that the new state sees kEof too.
            if (pointer_ >= end) break;
        }
        return std::move(url_);
    }

private:
    using Step = std::expected<void, std::string>;

    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    Step dispatch(char32_t c) {
        switch (state_) {
        case State::SchemeStart: return scheme_start(c);
        case State::Scheme: return scheme(c);
        case State::NoScheme: return no_scheme(c);
        case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
        case State::PathOrAuthority: return path_or_authority(c);
        case State::Relative: return relative(c);
        case State::RelativeSlash: return relative_slash(c);
        case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
        case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
        case State::Authority: return authority(c);
        case State::Host: return host(c);
        case State::Port: return port(c);
        case State::File: return file(c);
        case State::FileSlash: return file_slash(c);
        case State::FileHost: return file_host(c);
        case State::PathStart: return path_start(c);
        case State::Path: return path(c);
        case State::OpaquePath: return opaque_path(c);
        case State::Query: return query(c);
        case State::Fragment: return fragment(c);
        }
        return {};
    }

    static Step fail(std::string message) { return std::unexpected(std::move(message)); }

    char32_t next() const {
        auto i = static_cast<std::size_t>(pointer_ + 1);
        return i < input_.size() ? input_[i] : kEof;
    }
    // Depends on the scheme stored so far, so a state must set scheme_ before it asks this or
    // is_slash.
    bool special() const { return is_special_scheme(url_.scheme_); }
    // The end of an authority or a path segment; for special schemes "\" counts as "/".
    bool is_slash(char32_t c) const { return c == '/' || (c == '\\' && special()); }

    // Looks from the current code point on. The letter pair must be followed by the end or a
    // delimiter: "C:/x" and "C|" match, "C:x" does not.
    bool remaining_starts_with_windows_drive_letter() const {
        auto i = static_cast<std::size_t>(pointer_);
        if (i + 1 >= input_.size()) return false;
        if (!is_ascii_alpha(input_[i]) || (input_[i + 1] != ':' && input_[i + 1] != '|')) return false;
        if (i + 2 == input_.size()) return true;
        char32_t third = input_[i + 2];
        return third == '/' || third == '\\' || third == '?' || third == '#';
    }

    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    void set_host(ParsedHost host) {
        url_.host_kind_ = host.kind;
        url_.host_ = std::move(host.serialized);
    }

    // Copies user info, host and port but not path or query, which each calling state treats in
    // its own way.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    void start_query() {
        // Present but empty differs from absent: href() keeps a bare "?" for the former. The query
        // state also dereferences the value, so it must be set before that state runs.
        url_.query_ = "";
        state_ = State::Query;
    }

    void start_fragment() {
        // Set for the same reasons as the query above.
        url_.fragment_ = "";
        state_ = State::Fragment;
    }

    Step scheme_start(char32_t c) {
        if (is_ascii_alpha(c)) {
            // The scheme is stored in lower case, which the plain comparisons with "file" and the
            // special schemes rely on.
            buffer_.push_back(static_cast<char>(ascii_lower(c)));
            state_ = State::Scheme;
        } else {
            state_ = State::NoScheme;
            --pointer_;
        }
        return {};
    }

    Step scheme(char32_t c) {
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_.push_back(static_cast<char>(ascii_lower(c)));
        } else if (c == ':') {
            // The scheme has to be in place before special() is asked below.
            url_.scheme_ = std::move(buffer_);
            buffer_.clear();
            if (url_.scheme_ == "file") {
                state_ = State::File;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                state_ = State::SpecialRelativeOrAuthority;
            } else if (special()) {
                state_ = State::SpecialAuthoritySlashes;
            } else if (next() == '/') {
                state_ = State::PathOrAuthority;
                // Steps over the slash just peeked at, so path_or_authority starts at the
                // character after it.
                ++pointer_;
            } else {
                // No slash after the colon, as in "mailto:a": the rest is kept as one string
                // rather than split into segments.
                url_.opaque_path_ = "";
                state_ = State::OpaquePath;
            }
        } else {
            // Not a scheme after all ("localhost" without a colon, "my_team"): start over.
            buffer_.clear();
            state_ = State::NoScheme;
            // The increment in run() brings this to 0, the start of the input.
            pointer_ = -1;
        }
        return {};
    }

    Step no_scheme(char32_t c) {
        // Without a base there is nothing to resolve against, and a base with an opaque path has
        // no segments to resolve in, so it accepts a fragment alone.
        if (!base_ || (base_->has_opaque_path() && c != '#')) return fail("invalid URL: missing scheme");
        if (base_->has_opaque_path()) {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            start_fragment();
        } else {
            state_ = base_->scheme_ == "file" ? State::File : State::Relative;
            --pointer_;
        }
        return {};
    }

    Step special_relative_or_authority(char32_t c) {
        if (c == '/' && next() == '/') {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            state_ = State::Relative;
            --pointer_;
        }
        return {};
    }

    Step path_or_authority(char32_t c) {
        if (c == '/') {
            state_ = State::Authority;
        } else {
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step relative(char32_t c) {
        // Comes first because is_slash treats "\\" according to the scheme.
        url_.scheme_ = base_->scheme_;
        if (is_slash(c)) {
            state_ = State::RelativeSlash;
            return {};
        }
        // Starts from a copy of the base and then drops what the reference replaces. At the end of
        // input nothing is dropped, so an empty reference gives the base without its fragment.
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            url_.query_.reset();
            // Removes the last segment of the base: "x" against "/a/b" gives "/a/x".
            shorten_path();
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step relative_slash(char32_t c) {
        // A second slash starts a new authority; a single one means a path from the root that
        // keeps the base's authority.
        if (is_slash(c)) {
            state_ = special() ? State::SpecialAuthorityIgnoreSlashes : State::Authority;
        } else {
            copy_authority_from_base();
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step special_authority_slashes(char32_t c) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next() == '/') ++pointer_;
        else --pointer_;
        return {};
    }

    Step special_authority_ignore_slashes(char32_t c) {
        // Skips any number of slashes of either kind before the authority.
        if (c != '/' && c != '\\') {
            state_ = State::Authority;
            --pointer_;
        }
        return {};
    }

    // Gathers text until it is known whether it was user info, ended by "@", or already the host,
    // ended by a delimiter.
    Step authority(char32_t c) {
        if (c == '@') {
            // Only the last "@" ends the user info; earlier ones belong to it.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            // For "a@b@h" the first "@" stores "a" and the second turns "b" into "%40b", so the
            // user name becomes "a%40b". The set leaves "%" alone, so the inserted escape is not
            // encoded again.
            at_sign_seen_ = true;
            for (char ch : buffer_) {
                // Just the first colon separates name and password. The flag outlasts this loop,
                // so later colons, even after another "@", are encoded into the password.
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&ch, 1),
                               EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
            if (at_sign_seen_ && buffer_.empty()) return fail("invalid URL: missing host");
            // Go back to the start of the host and read it again in the host state.
            auto code_points = std::count_if(buffer_.begin(), buffer_.end(),
                                             [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
            // pointer_ counts code points while the buffer holds bytes, so only bytes that start a
            // character are counted. "é.x" is 4 bytes but 3 code points; going back 3 + 1 lets the
            // increment land on "é".
            pointer_ -= code_points + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            text::append_utf8(buffer_, c);
        }
        return {};
    }

    Step host(char32_t c) {
        // Colons between brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail("invalid URL: missing host");
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) return fail(parsed.error());
            set_host(std::move(*parsed));
            buffer_.clear();
            state_ = State::Port;
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
            // Lets the path start state see the delimiter again.
            --pointer_;
            if (special() && buffer_.empty()) return fail("invalid URL: missing host");
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) return fail(parsed.error());
            set_host(std::move(*parsed));
            buffer_.clear();
            state_ = State::PathStart;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            text::append_utf8(buffer_, c);
        }
        return {};
    }

    Step port(char32_t c) {
        if (is_ascii_digit(c)) {
            buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
            if (!buffer_.empty()) {
                unsigned value = 0;
                for (char digit : buffer_) {
                    value = value * 10 + static_cast<unsigned>(digit - '0');
                    // Checked after each digit, so a long run of digits cannot overflow the value,
                    // and leading zeros do no harm.
                    if (value > 65535) return fail("invalid URL: port out of range");
                }
                auto number = static_cast<std::uint16_t>(value);
                if (number == default_port(url_.scheme_)) url_.port_.reset();
                else url_.port_ = number;
                buffer_.clear();
            }
            state_ = State::PathStart;
            --pointer_;
        } else {
            return fail("invalid URL: invalid port");
        }
        return {};
    }

    Step file(char32_t c) {
        url_.scheme_ = "file";
        // A file URL has a host even when it is empty, unless the base's host replaces it below.
        set_host({HostKind::Empty, ""});
        if (c == '/' || c == '\\') {
            state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                start_query();
            } else if (c == '#') {
                start_fragment();
            } else if (c != kEof) {
                url_.query_.reset();
                // A drive letter in the reference replaces the whole base path; anything else
                // replaces just the last segment.
                if (!remaining_starts_with_windows_drive_letter()) shorten_path();
                else url_.path_.clear();
                state_ = State::Path;
                --pointer_;
            }
        } else {
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    // One slash has been read. A second one leads to a host, anything else to a path from the
    // root, with the host taken from a file base.
    Step file_slash(char32_t c) {
        if (c == '/' || c == '\\') {
            state_ = State::FileHost;
            return {};
        }
        if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            // A path relative to the root keeps the base's drive ("/x" against "file:///C:/y").
            if (!remaining_starts_with_windows_drive_letter() && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0]))
                url_.path_.push_back(base_->path_[0]);
        }
        state_ = State::Path;
        --pointer_;
        return {};
    }

    Step file_host(char32_t c) {
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            // buffer_ is not cleared in this branch, so the path state continues with the drive
            // letter as the start of its first segment.
            if (is_windows_drive_letter(buffer_)) {
                // "file://C:/x": the drive letter is the first path segment, not a host.
                state_ = State::Path;
            } else if (buffer_.empty()) {
                set_host({HostKind::Empty, ""});
                state_ = State::PathStart;
            } else {
                auto parsed = parse_host(buffer_, !special());
                if (!parsed) return fail(parsed.error());
                if (parsed->kind == HostKind::Domain && parsed->serialized == "localhost")
                    parsed = ParsedHost{HostKind::Empty, ""};
                set_host(std::move(*parsed));
                buffer_.clear();
                state_ = State::PathStart;
            }
        } else {
            text::append_utf8(buffer_, c);
        }
        return {};
    }

    Step path_start(char32_t c) {
        if (special()) {
            state_ = State::Path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            state_ = State::Path;
            if (c != '/') --pointer_;
        }
        return {};
    }

    // Collects one encoded segment in buffer_ and stores it when a delimiter or the end arrives.
    Step path(char32_t c) {
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
            const bool slash = is_slash(c);
            if (is_double_dot_segment(buffer_)) {
                // With no slash after it, ".." still leaves a directory: "/a/.." drops "a" and
                // adds an empty segment, giving "/". In "/a/../b" the "b" fills that place
                // instead.
                shorten_path();
                if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot_segment(buffer_)) {
                // "/a/." becomes "/a/" in the same way; with a slash after it, "." simply
                // disappears.
                if (!slash) url_.path_.emplace_back();
            } else {
                if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
                url_.path_.push_back(std::move(buffer_));
            }
            // Needed on each path: the dot branches leave the buffer filled, and a moved-from
            // string has no guaranteed content.
            buffer_.clear();
            if (c == '?') start_query();
            if (c == '#') start_fragment();
        } else {
            // Encoding as the text arrives leaves "%2e" as typed, which is why the dot segment
            // tests have to know the escaped spellings.
            append_encoded(buffer_, c, EncodeSet::Path);
        }
        return {};
    }

    Step opaque_path(char32_t c) {
        if (c == '?') start_query();
        else if (c == '#') start_fragment();
        else if (c != kEof) append_encoded(*url_.opaque_path_, c, EncodeSet::C0Control);
        return {};
    }

    // Holds the text back until "#" or the end, then encodes it in one go. A "?" inside the query
    // is ordinary text.
    Step query(char32_t c) {
        if (c == '#' || c == kEof) {
            // The set for special schemes differs by the single quote, which it encodes too.
            append_encoded(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (c == '#') start_fragment();
        } else {
            text::append_utf8(buffer_, c);
        }
        return {};
    }

    Step fragment(char32_t c) {
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        return {};
    }

    std::u32string input_;
    // Not owned and null when there is no base. It must stay alive until run() returns.
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    // UTF-8 text gathered by the current state.
    std::string buffer_;
    // Index of the current code point. Signed because a step back from the first one leaves -1
    // until run() increments it.
    std::ptrdiff_t pointer_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::expected<Url, std::string> parse(std::string_view input) { return Parser(input, nullptr).run(); }

std::expected<Url, std::string> parse(std::string_view input, const Url& base) { return Parser(input, &base).run(); }

// ---------------------------------------------------------------------------------------
// Serialising

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::serialized_path() const {
    // An opaque path is written as it is, with no slash added.
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (has_host()) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            // The colon appears only with a password, so "user:@h" comes out as "user@h".
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without it "sc:/.//p" would read back with "p" as the host.
        out += "/.";
    }
    out += serialized_path();
    // Tests presence, so an empty query keeps its "?". search() and hash() return an empty string
    // in that case.
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
    // Default ports were dropped while parsing, so a port that is set here is one worth showing.
    if (!port_) return host_;
    return fmt::format("{}:{}", host_, *port_);
}

std::string Url::hostname() const { return host_; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const { return serialized_path(); }

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // "blob:https://example.com/id" belongs to the origin that made it.
        if (opaque_path_) {
            // The recursion goes one level deep: just an http or https URL is asked for its
            // origin, and that never comes back to this branch.
            auto inner = parse(*opaque_path_);
            if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        }
        return "null";
    }
    // Schemes without a host-based origin give the string "null", so two such results comparing
    // equal does not mean a shared origin.
    if (scheme_ == "file" || !is_special()) return "null";
    return scheme_ + "://" + host();
}

// ---------------------------------------------------------------------------------------
// Percent-encoding and forms

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    append_encoded(out, input, set);
    return out;
}

// Gives raw bytes that need not be valid UTF-8, so the callers here run the result through
// lossy_utf8. A "%" without two hex digits after it is copied unchanged.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(input[i + 2]))));
            // Together with the loop's own increment this skips all three characters, so decoded
            // output is never decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode_part = [](std::string_view part) {
        std::string plus_as_space(part);
        // Must come before percent-decoding: a real plus sign arrives as "%2B" and would otherwise
        // turn into a space.
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return text::lossy_utf8(percent_decode(plus_as_space));
    };
    for (auto sequence : text::split(input, '&')) {
        // Empty pieces are skipped, so "a=1&&b=2" gives two pairs. Repeated names are all kept, in
        // order.
        if (sequence.empty()) continue;
        auto equals = sequence.find('=');
        // Splits at the first "=", so later ones belong to the value. Without any, the whole piece
        // is the name and the value is empty.
        std::string_view name = sequence.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(decode_part(name), decode_part(value));
    }
    return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto append_part = [](std::string& out, std::string_view part) {
        for (char ch : text::lossy_utf8(part)) {
            // Space is handled before the set, which would make it "%20". The pair "a b" and "c&d"
            // comes out as "a+b=c%26d", which parse_form reads back.
            if (ch == ' ') out.push_back('+');
            else append_encoded(out, std::string_view(&ch, 1), EncodeSet::FormUrlencoded);
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Comparing addresses recognises the first pair by position, so an equal name later on
        // still gets its "&". front() is reached only inside the loop, where the list is not
        // empty.
        if (&name != &pairs.front().first) out.push_back('&');
        append_part(out, name);
        out.push_back('=');
        append_part(out, value);
    }
    return out;
}

}  // namespace vesparol_common::url
