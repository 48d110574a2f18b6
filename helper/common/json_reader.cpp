// The lenient reader `json::parse`. Every line an agent writes goes through it, so it reads
// the text in one pass without a token buffer: runs of plain string bytes are found eight at
// a time and copied once, and containers are collected on a stack shared by the whole parse
// and moved into a value of their final size when they close. A key an open object already
// holds takes its new value in the member it has, so an object never holds more than its
// distinct keys, however often a text repeats one. It accepts, refuses and types
// exactly what nlohmann's own reader does (parse_reference); the tests hold the two together.
#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_common::json {

namespace {

namespace text = vesparol_common::text;
using Object = Json::object_t;
using Array = Json::array_t;

using Members = std::vector<std::pair<std::string, Json>>;

// An open object's members are looked up one by one up to this many, then by hash.
constexpr std::size_t kLinearUpTo = 16;

// The members of one open object by key, kept as their places in the scratch's members so
// that the members may move as the vector grows.
class KeyIndex {
public:
    explicit KeyIndex(const Members& members) : places_(0, Hash{&members}, Same{&members}) {}

    // The place of an earlier member with the key at `place`, or `place` itself, now indexed.
    std::size_t earlier_or_add(std::size_t place) { return *places_.insert(place).first; }

private:
    struct Hash {
        const Members* members;
        std::size_t operator()(std::size_t place) const { return std::hash<std::string>{}((*members)[place].first); }
    };
    struct Same {
        const Members* members;
        bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    std::unordered_set<std::size_t, Hash, Same> places_;
};

// What a parse leaves behind between values: members of the objects still open (a key with
// a null value until its value is read), elements of the arrays still open, the open
// containers. Kept per thread so a stream of small documents allocates only what it returns.
struct Scratch {
    struct Frame {
        bool object;
        std::size_t mark;                 // where this container's members or elements start
        std::size_t slot = 0;             // the member whose value is read next
        std::unique_ptr<KeyIndex> index;  // an object's keys, once it holds many
    };
    Members members;
    std::vector<Json> elements;
    std::vector<Frame> frames;
    std::string text;  // a string with escapes, decoded

    void reset() {
        // A huge document's stacks are not kept for the thread's lifetime.
        constexpr std::size_t kKeep = 4096;
        members.clear();
        elements.clear();
        frames.clear();
        if (members.capacity() > kKeep) std::vector<std::pair<std::string, Json>>().swap(members);
        if (elements.capacity() > kKeep) std::vector<Json>().swap(elements);
        if (text.capacity() > kKeep * 16) std::string().swap(text);
    }
};

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content: '"', '\\', control characters and every
// byte of a multi-byte character (those are checked one by one).
constexpr bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

const char* skip_plain(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A high bit per byte that is below 0x20, '"', '\\' or 0x80 and above. Borrows can
            // only mark bytes after a truly marked one, so the lowest mark is exact.
            std::uint64_t below = (word - kOnes * 0x20) & ~word;
            std::uint64_t quote = word ^ (kOnes * '"');
            std::uint64_t slash = word ^ (kOnes * '\\');
            std::uint64_t marks = (below | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | word) & kHigh;
            if (marks != 0) return p + std::countr_zero(marks) / 8;
            p += 8;
        }
    }
    while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    Reader(std::string_view text, Scratch& scratch)
        : p_(text.data()), end_(text.data() + text.size()), s_(scratch) {}

    std::optional<Json> run() {
        // nlohmann skips a byte order mark at the very start, and only there.
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return std::nullopt;
            p_ += 3;
        }
        Json value;
        for (;;) {
            skip_space();
            if (p_ == end_) return std::nullopt;
            switch (*p_) {
                case '{':
                case '[': {
                    if (s_.frames.size() >= kMaxDepth) return std::nullopt;
                    const bool object = *p_ == '{';
                    ++p_;
                    skip_space();
                    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                        ++p_;
                        value = Json(object ? Json::value_t::object : Json::value_t::array);
                        break;
                    }
                    s_.frames.push_back({object, object ? s_.members.size() : s_.elements.size(), 0, nullptr});
                    if (object && !open_member()) return std::nullopt;
                    continue;
                }
                case '"': {
                    ++p_;
                    value = Json(Json::value_t::string);
                    if (!read_string(value.get_ref<Json::string_t&>())) return std::nullopt;
                    break;
                }
                case 't':
                    if (!literal("true")) return std::nullopt;
                    value = Json(true);
                    break;
                case 'f':
                    if (!literal("false")) return std::nullopt;
                    value = Json(false);
                    break;
                case 'n':
                    if (!literal("null")) return std::nullopt;
                    value = Json(nullptr);
                    break;
                default:
                    if (!read_number(value)) return std::nullopt;
                    break;
            }
            // A value is complete: hand it to the open container, closing as many as end here.
            bool next_value = false;
            while (!next_value) {
                if (s_.frames.empty()) {
                    skip_space();
                    // nlohmann's lexer takes a NUL byte for the end of the input (C strings),
                    // so whatever follows one after the value is not read.
                    if (p_ != end_ && *p_ != '\0') return std::nullopt;
                    return value;
                }
                const bool object = s_.frames.back().object;
                const std::size_t mark = s_.frames.back().mark;
                if (object) s_.members[s_.frames.back().slot].second = std::move(value);
                else s_.elements.push_back(std::move(value));
                skip_space();
                if (p_ == end_) return std::nullopt;
                if (*p_ == ',') {
                    ++p_;
                    if (object) {
                        skip_space();
                        if (!open_member()) return std::nullopt;
                    }
                    next_value = true;
                } else if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    value = object ? close_object(mark) : close_array(mark);
                    s_.frames.pop_back();
                } else {
                    return std::nullopt;
                }
            }
        }
    }

private:
    const char* p_;
    const char* end_;
    Scratch& s_;

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // `"key" :` with white space allowed around the colon; the member waits for its value.
    // A key the object already holds is read into its earlier member, whose value the new
    // one replaces in that place, as assigning through ordered_json's operator[] does.
    bool open_member() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        // A failed parse leaves the half-read member behind for the scratch's reset.
        if (!read_string(s_.members.emplace_back().first)) return false;
        Scratch::Frame& frame = s_.frames.back();
        frame.slot = earlier_member(frame, s_.members.size() - 1);
        if (frame.slot != s_.members.size() - 1) s_.members.pop_back();
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // The member of `frame` before `place` that has its key, or `place` when none has.
    std::size_t earlier_member(Scratch::Frame& frame, std::size_t place) {
        if (!frame.index) {
            const std::string& key = s_.members[place].first;
            if (place - frame.mark <= kLinearUpTo) {
                for (std::size_t i = frame.mark; i < place; ++i)
                    if (s_.members[i].first == key) return i;
                return place;
            }
            frame.index = std::make_unique<KeyIndex>(s_.members);
            for (std::size_t i = frame.mark; i < place; ++i) frame.index->earlier_or_add(i);
        }
        return frame.index->earlier_or_add(place);
    }

    // The members are distinct already, in the order first named.
    Json close_object(std::size_t mark) {
        Json made(Json::value_t::object);
        auto& object = made.get_ref<Object&>();
        object.reserve(s_.members.size() - mark);
        for (std::size_t i = mark; i < s_.members.size(); ++i)
            object.emplace_back(std::move(s_.members[i].first), std::move(s_.members[i].second));
        s_.members.resize(mark);
        return made;
    }

    Json close_array(std::size_t mark) {
        Json made(Json::value_t::array);
        auto& array = made.get_ref<Array&>();
        array.assign(std::make_move_iterator(s_.elements.begin() + static_cast<std::ptrdiff_t>(mark)),
                     std::make_move_iterator(s_.elements.end()));
        s_.elements.resize(mark);
        return made;
    }

    // After the opening quote. Content without escapes is copied straight from the input.
    bool read_string(std::string& out) {
        const char* start = p_;
        bool decoded = false;  // once an escape is met, the text is built in s_.text
        for (;;) {
            p_ = skip_plain(p_, end_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (!decoded) {
                    out.assign(start, p_);
                } else {
                    s_.text.append(start, p_);
                    out.assign(s_.text);
                }
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!decoded) {
                    decoded = true;
                    s_.text.clear();
                }
                s_.text.append(start, p_);
                ++p_;
                if (!read_escape()) return false;
                start = p_;
                continue;
            }
            if (c < 0x20) return false;
            if (!skip_character()) return false;
        }
    }

    // One multi-byte UTF-8 character, well formed as RFC 3629 has it (no over-long forms,
    // no surrogates, nothing past U+10FFFF).
    bool skip_character() {
        std::size_t length = 0;
        if (!text::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), length)) return false;
        p_ += length;
        return true;
    }

    // After the backslash.
    bool read_escape() {
        if (p_ == end_) return false;
        char c = *p_++;
        switch (c) {
            case '"': s_.text.push_back('"'); return true;
            case '\\': s_.text.push_back('\\'); return true;
            case '/': s_.text.push_back('/'); return true;
            case 'b': s_.text.push_back('\b'); return true;
            case 'f': s_.text.push_back('\f'); return true;
            case 'n': s_.text.push_back('\n'); return true;
            case 'r': s_.text.push_back('\r'); return true;
            case 't': s_.text.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        int code = read_hex4();
        if (code < 0) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        text::append_utf8(s_.text, static_cast<char32_t>(code));
        return true;
    }

    int read_hex4() {
        if (end_ - p_ < 4) return -1;
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(p_[i]);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        p_ += 4;
        return code;
    }

    // Typed as nlohmann types it: an integer that fits is unsigned when not negative, signed
    // when negative; a fraction, an exponent or an integer that does not fit is a double,
    // converted by strtod as nlohmann converts it, and refused when not finite.
    bool read_number(Json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (integer) {
            if (negative) {
                Json::number_integer_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) {
                    out = Json(v);
                    return true;
                }
            } else {
                Json::number_unsigned_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) {
                    out = Json(v);
                    return true;
                }
            }
        }
        // strtod wants a terminated text with the locale's decimal point, as nlohmann gives it.
        const char point = *std::localeconv()->decimal_point;
        std::string& number = s_.text;
        number.assign(start, p_);
        if (point != '.')
            for (char& c : number)
                if (c == '.') c = point;
        const double v = std::strtod(number.c_str(), nullptr);
        if (!std::isfinite(v)) return false;
        out = Json(v);
        return true;
    }
};

}  // namespace

std::optional<Json> parse(std::string_view text) {
    thread_local Scratch scratch;
    std::optional<Json> value;
    try {
        value = Reader(text, scratch).run();
    } catch (const std::exception&) {
        // Out of memory for a huge text: not read, as nlohmann's reader reports it.
        value.reset();
    }
    scratch.reset();
    return value;
}

}  // namespace vesparol_common::json
