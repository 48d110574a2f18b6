/*
 * Turns JSON text into ordered_json values, prints them, and reads typed fields out of them. Both
 * parsing entry points run the same builder over nlohmann's SAX events and differ in how they
 * treat a repeated key and whether the error text is kept. The field readers return either the
 * value or a message naming the wrong type and the field, so a mismatch is an ordinary result
 * instead of an exception. The truthiness helpers and `text_or_empty` are for callers that want a
 * default and no message.
 */
#include "common/json.hpp"

#include <set>

#include <fmt/format.h>

namespace vesparol_common::json {

namespace {

std::string strip_code(const std::string& what) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; people need only the sentence.
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

// Builds an ordered_json like nlohmann's own DOM parser, but stops at a container nested
// deeper than kMaxDepth (copying, comparing or printing such a value recurses once per
// level and would overflow the stack) and, when strict, at a key an object names twice.
// A lenient build keeps the last value of a repeated key, as nlohmann's parser does.
class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

    Json root;
    // Stays empty until a callback refuses something; `build` then prefers this text to its
    // general one.
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    // The depth is checked before anything is placed: with 512 containers open, the 513th is
    // refused. Scalars open no frame, so they never count.
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        // The frame keeps a plain pointer into the tree under `root`. It stays valid because a
        // parent gains no further element or member until this child has ended and its frame is
        // popped; adding a sibling earlier could move the child.
        Json* made = place(Json::object());
        stack_.push_back(Frame{made, {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        Frame& top = stack_.back();
        // The set is filled only in strict mode. For {"a":1,"a":2} the second insert fails and
        // parsing stops there; a lenient build goes on and `place` overwrites the 1.
        if (refuse_duplicates_ && !top.keys.insert(k).second) {
            error = fmt::format("duplicate key \"{}\"", k);
            return false;
        }
        top.pending_key = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Json* made = place(Json::array());
        stack_.push_back(Frame{made, {}, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = strip_code(ex.what());
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::set<std::string> keys;
        std::string pending_key;
    };
    bool refuse_duplicates_;
    // The containers still open, outermost first; its size is the current depth.
    std::vector<Frame> stack_;

    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error = fmt::format("nesting deeper than {} levels", kMaxDepth);
        return true;
    }

    // Stores a value where the parse stands (as the root, at the end of the open array, or under
    // the pending key) and returns its final address, which the container callbacks need for their
    // frames.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        // Finds the member if the key is already there, else appends one, so a repeated key keeps
        // its first position and takes the newer value.
        Json& slot = (*top.value)[top.pending_key];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
};

std::expected<Json, std::string> build(std::string_view text, bool refuse_duplicates) {
    Builder builder(refuse_duplicates);
    bool ok = false;
    try {
        // The last argument makes the parser refuse anything but white space after the value.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(strip_code(e.what()));
    }
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    // A member is not moved implicitly on return; without the move the whole tree would be copied.
    return std::move(builder.root);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return build(text, true); }

std::optional<Json> parse_reference(std::string_view text) {
    auto value = build(text, false);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 puts everything on one line with no blanks between tokens.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Booleans and numbers are quoted by value, 1.5 giving "floating point `1.5`", while the content
// of strings and containers stays out of the message.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::string: return "a string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

namespace {
std::string wrong(const Json& value, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} for \"{}\"", describe(value), expected, key);
}
}  // namespace

std::expected<std::string, std::string> read_string(const Json& value, std::string_view key) {
    if (!value.is_string()) return std::unexpected(wrong(value, "a string", key));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& value, std::string_view key) {
    if (!value.is_boolean()) return std::unexpected(wrong(value, "a boolean", key));
    return value.get<bool>();
}

std::expected<std::int64_t, std::string> read_int(const Json& value, std::string_view key, std::int64_t min,
                                                  std::int64_t max) {
    // Must come before the `is_number_integer` test, which is true of unsigned values too: read as
    // signed, 18446744073709551615 would turn into -1.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max))
            return std::unexpected(fmt::format("invalid value: integer `{}` out of range for \"{}\"", v, key));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max)
            return std::unexpected(fmt::format("invalid value: integer `{}` out of range for \"{}\"", v, key));
        return v;
    }
    // Floating point values end here even when whole: 3.0 is refused, not converted.
    return std::unexpected(wrong(value, "an integer", key));
}

// The first item that is not a string ends the reading, and the message names the list's key, not
// the item's position. An empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value, std::string_view key) {
    if (!value.is_array()) return std::unexpected(wrong(value, "a sequence of strings", key));
    std::vector<std::string> out;
    for (const auto& item : value) {
        auto s = read_string(item, key);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// The result is sorted by key, so the document's order is lost. An error names the outer `key`,
// not the entry at fault.
std::expected<std::map<std::string, std::string>, std::string> read_string_map(const Json& value,
                                                                             std::string_view key) {
    if (!value.is_object()) return std::unexpected(wrong(value, "a map of strings", key));
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto s = read_string(it.value(), key);
        if (!s) return std::unexpected(s.error());
        out[it.key()] = std::move(*s);
    }
    return out;
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::discarded: return false;
        // Arrays and objects count as true even when empty, unlike the empty string.
        default: return true;
    }
}

bool truthy(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && truthy(*it);
}

// A missing key, a value of another type and a real "" all look alike to the caller; `read_string`
// is the one that tells a wrong type apart.
std::string text_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace vesparol_common::json
