/*
 * Turns an elicitation schema into a card of questions, and the answers to that card into response
 * content or display rows. ask_from_elicitation folds a free-text companion property into its
 * question and stores the companion's key as `custom_id`; elicitation_content later uses it to
 * place text that matches no option. redirect_answers builds an answers object keyed by question
 * id, the form the other two functions read. The card carries everything from one step to the
 * next, so a field renamed where it is written must be renamed where it is read.
 */
#include "agent-host/src/ask/ask.hpp"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "common/text.hpp"
#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::ask {

namespace text = vesparol_common::text;
using vesparol_common::json::truthy;

namespace {

constexpr std::size_t kMaxText = 2000;
constexpr std::size_t kMaxPreview = 4000;
constexpr std::size_t kMaxHeader = 120;
constexpr std::size_t kMaxQuestions = 20;
constexpr std::size_t kMaxOptions = 30;
constexpr std::string_view kNoneOfTheAbove = "None of the above";

// Messages that say nothing about the questions: never a prompt, never shown on the card.
bool generic(std::string_view message) {
    return message == "Please answer the following questions." || message == "Codex needs your input to continue.";
}

using json_read::at;
using json_read::null_value;
using json_read::text_of;

// Trimmed and cut when a text, else empty.
std::string clean(const Json& value, std::size_t units) {
    if (!value.is_string()) return {};
    return text::take_utf16(text::trim(value.get_ref<const std::string&>()), units);
}

bool text_or_number(const Json& value) { return value.is_string() || value.is_number(); }

void options_from_items(const Json& items, Json& out) {
    for (const Json& item : items) {
        // The limit counts options kept so far, so skipped items use up no place.
        if (out.size() >= kMaxOptions) break;
        if (!item.is_object() || !text_or_number(at(item, "const"))) continue;
        out.push_back(option(at(item, "const"), at(item, "title"), at(item, "description"),
                             at(at(at(item, "_meta"), "_claude/askUserQuestionOption"), "preview")));
    }
}

// The kind a property takes; none when the property is no question.
std::optional<std::string> kind_of(const Json& property) {
    const Json& type = at(property, "type");
    if (!type.is_string()) return std::nullopt;
    const auto& name = type.get_ref<const std::string&>();
    if (name == "boolean" || name == "integer" || name == "number") return name;
    if (name == "array") {
        // An array without usable options offers nothing to pick, so it is no question.
        if (options_of(at(property, "items")).empty()) return std::nullopt;
        return "multi";
    }
    if (name != "string") return std::nullopt;
    // Options are looked for before `format`, so a string with both an enum and the format "date"
    // becomes a choice.
    if (!options_of(property).empty()) return "choice";
    const Json& format = at(property, "format");
    if (format == "uri") return "url";
    if (format == "date") return "date";
    if (format == "email") return "email";
    if (format == "date-time") return "datetime";
    // A `maxLength` of 500 gives "long_text", 499 or no limit gives "text". Reading it as a double
    // lets whole and fractional limits compare alike.
    const Json& max_length = at(property, "maxLength");
    if (max_length.is_number() && max_length.get<double>() >= 500) return "long_text";
    return "text";
}

// Values go through js_string as in option(), so membership is a comparison of strings.
std::set<std::string> valid_values(const Json& question) {
    std::set<std::string> values;
    const Json& options = at(question, "options");
    if (!options.is_array()) return values;
    for (const Json& option : options) values.insert(js_string(at(option, "value")));
    return values;
}

// The label of the first option whose value equals `answer`, when a non-empty text.
std::string display(const Json& question, const Json& answer) {
    const Json& options = at(question, "options");
    if (options.is_array()) {
        for (const Json& option : options) {
            if (at(option, "value") != answer) continue;
            const Json& label = at(option, "label");
            if (label.is_string() && !label.get_ref<const std::string&>().empty()) return label.get<std::string>();
            // The search ends at the first equal value even if its label is unusable; the value
            // itself is then shown.
            break;
        }
    }
    return js_string(answer);
}

}  // namespace

const re2::RE2& RECOMMENDED() {
    static const re2::RE2 pattern(
        R"((?i)\s*\((recommended|recomendad[oa]|recommandée?|empfohlen|recomendad[oa])\)\s*$)");
    return pattern;
}

const re2::RE2& CLAUDE_CUSTOM() {
    // The group captures the question's own key: "question_3_custom" yields "question_3".
    static const re2::RE2 pattern(R"(^(question_\d+)_custom$)");
    return pattern;
}

// Texts are returned without the quotes that JSON output would add. Signed and unsigned integers
// are read apart because an unsigned value above the int64 range would not survive a signed read.
std::string js_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::discarded: return "null";
        default: return vesparol_common::json::compact(value);
    }
}

// False and 0 count as given answers. An object is taken as a range and is blank unless both
// `start` and `end` are truthy, so half a range counts as unanswered.
bool blank(const Json& answer) {
    switch (answer.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return true;
        case Json::value_t::string: return text::trim(answer.get_ref<const std::string&>()).empty();
        case Json::value_t::array: return answer.empty();
        case Json::value_t::object: return !truthy(at(answer, "start")) || !truthy(at(answer, "end"));
        default: return false;
    }
}

Json option(const Json& value, const Json& label, const Json& description, const Json& preview) {
    std::string shown = clean(label, kMaxText);
    // Without a usable label the value serves as one, and the marker is stripped from that too.
    // `value` below is still built from the original, since answers are matched against it: a null
    // label with the value "a (recommended)" gives the label "a" and keeps the value whole.
    if (shown.empty()) shown = js_string(value);
    bool recommended = false;
    std::string stripped = shown;
    if (re2::RE2::Replace(&stripped, RECOMMENDED(), "")) {
        recommended = true;
        // A label that is nothing but the marker keeps it, so the option still has a name.
        if (!stripped.empty()) shown = std::move(stripped);
    }
    Json out = Json::object();
    out["value"] = js_string(value);
    out["label"] = shown;
    if (auto d = clean(description, kMaxText); !d.empty()) out["description"] = d;
    if (auto p = clean(preview, kMaxPreview); !p.empty()) out["preview"] = p;
    if (recommended) out["recommended"] = true;
    return out;
}

// The first of `oneOf`, `anyOf` and `enum` that is an array decides, even if it yields no option;
// the others are then not consulted.
Json options_of(const Json& schema) {
    Json out = Json::array();
    if (const Json& one_of = at(schema, "oneOf"); one_of.is_array()) {
        options_from_items(one_of, out);
    } else if (const Json& any_of = at(schema, "anyOf"); any_of.is_array()) {
        options_from_items(any_of, out);
    } else if (const Json& choices = at(schema, "enum"); choices.is_array()) {
        const Json& names = at(schema, "enumNames");
        for (const Json& item : choices) {
            if (out.size() >= kMaxOptions) break;
            if (!text_or_number(item)) continue;
            std::size_t k = out.size();
            // Past the end of `enumNames` the label is null, and option() falls back to the value.
            const Json& label = names.is_array() && k < names.size() ? names[k] : null_value();
            out.push_back(option(item, label, null_value(), null_value()));
        }
    }
    return out;
}

// Works in passes: companions are all found before any question is built, because a companion may
// come before or after its question in the schema.
std::optional<Json> ask_from_elicitation(const Json& message_value, const Json& schema) {
    const Json& properties_value = at(schema, "properties");
    static const Json no_properties = Json::object();
    const Json& properties = properties_value.is_object() ? properties_value : no_properties;
    std::set<std::string> required;
    if (const Json& list = at(schema, "required"); list.is_array()) {
        for (const Json& item : list)
            if (item.is_string()) required.insert(item.get<std::string>());
    }

    // The pointers refer into `schema`, so nothing here may copy or change the properties while
    // they are in use.
    std::vector<std::pair<std::string, const Json*>> entries;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        if (it->is_object()) entries.emplace_back(it.key(), &*it);

    std::map<std::string, std::string> companions;  // question key -> companion key
    std::vector<bool> is_companion(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, property] = entries[i];
        std::string question;
        // The name alone is not enough: "question_3_custom" without a "question_3" beside it stays
        // a question of its own.
        if (re2::RE2::FullMatch(key, CLAUDE_CUSTOM(), &question) && properties.contains(question)) {
            companions[question] = key;
            is_companion[i] = true;
            continue;
        }
        // A note of this kind names its question by id instead of by its own key. If two
        // companions name the same question the later one is kept, and neither becomes a question.
        const Json& codex = at(at(*property, "_meta"), "codex");
        const Json& id = at(codex, "questionId");
        if (at(codex, "role") == "user_note" && id.is_string() && !id.get_ref<const std::string&>().empty()) {
            companions[id.get<std::string>()] = key;
            is_companion[i] = true;
        }
    }

    std::vector<std::pair<std::string, const Json*>> candidates;
    // The limit applies before kinds are known, so a property that kind_of rejects below still
    // takes a place, and it also counts in `n`.
    for (std::size_t i = 0; i < entries.size() && candidates.size() < kMaxQuestions; ++i)
        if (!is_companion[i]) candidates.push_back(entries[i]);

    const std::string message = clean(message_value, kMaxText);
    const bool is_generic = generic(message);
    const std::size_t n = candidates.size();

    Json questions = Json::array();
    bool only_simple = true;
    for (const auto& [key, property_ptr] : candidates) {
        const Json& property = *property_ptr;
        auto kind = kind_of(property);
        if (!kind) continue;
        // Codex properties carry the prompt in `title` and the secondary text in `description`;
        // for others the two are swapped.
        const bool codex = truthy(at(at(property, "_meta"), "codex"));
        const std::string first = clean(at(property, codex ? "title" : "description"), kMaxText);
        const std::string second = clean(at(property, codex ? "description" : "title"), kMaxText);

        // The message may stand in as prompt only for a lone candidate. With no description, the
        // title "Color" and the message "Pick one", a single property gets the prompt "Pick one"
        // and the header "Color"; two such properties each get the prompt "Color" and no header.
        std::string prompt;
        if (!first.empty()) prompt = first;
        else if (n == 1 && !message.empty() && !is_generic) prompt = message;
        else if (!second.empty()) prompt = second;
        else prompt = key;

        std::string header;
        if (!(first.empty() && n != 1) && !second.empty() && second != prompt)
            header = text::take_utf16(second, kMaxHeader);

        Json options = options_of(*kind == "multi" ? at(property, "items") : property);
        const auto companion = companions.find(key);
        bool other = false;
        // With a companion, free text takes the place of "None of the above". The option leaves
        // the list but is remembered in `other_value`, which elicitation_content sends back beside
        // the typed text.
        if (companion != companions.end()) {
            Json kept = Json::array();
            for (Json& option : options) {
                if (at(option, "value") == kNoneOfTheAbove) other = true;
                else kept.push_back(std::move(option));
            }
            options = std::move(kept);
        }

        Json question = Json::object();
        question["id"] = key;
        question["kind"] = *kind;
        question["prompt"] = prompt;
        if (!header.empty()) question["header"] = header;
        if (!options.empty()) question["options"] = std::move(options);
        if (companion != companions.end()) {
            question["custom"] = true;
            question["custom_id"] = companion->second;
        }
        if (other) question["other_value"] = kNoneOfTheAbove;
        question["required"] = required.contains(key);
        for (auto [from, to] : {std::pair{"minimum", "min"}, std::pair{"maximum", "max"},
                                std::pair{"minLength", "min_length"}, std::pair{"maxLength", "max_length"}}) {
            if (const Json& bound = at(property, from); bound.is_number()) question[to] = bound;
        }
        if (const Json& fallback = at(property, "default"); !fallback.is_null()) question["default"] = fallback;

        // One question of another kind, "long_text" included, turns the whole card into a form.
        if (*kind != "text" && *kind != "multi" && *kind != "choice") only_simple = false;
        questions.push_back(std::move(question));
    }
    if (questions.empty()) return std::nullopt;

    Json card = Json::object();
    // Must be read before `questions` is moved into the card. A message already used as the only
    // prompt is blanked so that it does not appear twice.
    const bool echoed = questions.size() == 1 && questions[0]["prompt"] == message;
    card["message"] = is_generic || echoed ? std::string{} : message;
    card["mode"] = only_simple ? "questions" : "form";
    card["questions"] = std::move(questions);
    return card;
}

Json elicitation_content(const Json& card, const Json& answers) {
    Json content = Json::object();
    const Json& questions = at(card, "questions");
    if (!questions.is_array()) return content;
    for (const Json& question : questions) {
        const std::string id = text_of(at(question, "id"));
        const Json& answer = at(answers, id);
        // A blank answer leaves its key out of the content altogether instead of sending null.
        if (blank(answer)) continue;
        const std::string custom_id = text_of(at(question, "custom_id"));
        const Json& kind = at(question, "kind");
        if (kind == "multi") {
            const auto valid = valid_values(question);
            Json chosen = Json::array();
            std::string extras;
            bool any_extra = false;
            if (answer.is_array()) {
                for (const Json& item : answer) {
                    // With the options "a" and "b", the answer ["a", "x", "y"] puts ["a"] under
                    // the question's id and "x, y" under its companion's. Without a companion the
                    // extras are dropped.
                    if (item.is_string() && valid.contains(item.get_ref<const std::string&>())) {
                        chosen.push_back(item);
                        continue;
                    }
                    // A flag is used because an empty text is an extra too, which `extras` being
                    // empty could not tell.
                    if (any_extra) extras += ", ";
                    extras += js_string(item);
                    any_extra = true;
                }
            }
            if (!chosen.empty()) content[id] = std::move(chosen);
            if (!custom_id.empty() && any_extra) content[custom_id] = extras;
        } else if (kind == "choice") {
            if (answer.is_string() && valid_values(question).contains(answer.get_ref<const std::string&>())) {
                content[id] = answer;
            } else if (!custom_id.empty()) {
                // The question itself gets the remembered "None of the above" value, if it had
                // one, while the typed text goes to the companion.
                if (auto other = text_of(at(question, "other_value")); !other.empty()) content[id] = other;
                content[custom_id] = js_string(answer);
            }
        } else {
            content[id] = answer;
        }
    }
    return content;
}

std::optional<Json> redirect_answers(const Json& card, std::string_view typed) {
    const Json& questions = at(card, "questions");
    if (!questions.is_array()) return std::nullopt;
    for (const Json& question : questions) {
        const Json& kind = at(question, "kind");
        // Options alone do not qualify: a choice or multi question needs a companion to hold the
        // text. Only the first question that qualifies is considered, and the rest of the card
        // stays unanswered.
        const bool takes_text = kind == "text" || ((kind == "multi" || kind == "choice") &&
                                                   !text_of(at(question, "custom_id")).empty());
        if (!takes_text) continue;
        const std::string id = text_of(at(question, "id"));
        if (id.empty()) return std::nullopt;
        Json answers = Json::object();
        // elicitation_content reads a multi answer only as an array. Typed text equal to an
        // option's value is taken there as that option, not as free text.
        if (kind == "multi") answers[id] = Json::array({std::string(typed)});
        else answers[id] = std::string(typed);
        return answers;
    }
    return std::nullopt;
}

std::vector<AnswerRow> answer_rows(const Json& card, const Json& answers) {
    std::vector<AnswerRow> rows;
    const Json& questions = at(card, "questions");
    if (!questions.is_array()) return rows;
    for (const Json& question : questions) {
        AnswerRow row{.prompt = text_of(at(question, "prompt")), .answer = {}};
        const Json& id = at(question, "id");
        const Json& answer = id.is_string() ? at(answers, id.get_ref<const std::string&>()) : null_value();
        const Json& kind = at(question, "kind");
        // Comes before the boolean case, so a missing answer reads "(skipped)" while an explicit
        // false reads "no".
        if (blank(answer)) {
            row.answer = "(skipped)";
        } else if (kind == "boolean") {
            row.answer = truthy(answer) ? "yes" : "no";
        } else if (answer.is_array()) {
            bool first = true;
            for (const Json& item : answer) {
                if (!first) row.answer += ", ";
                row.answer += display(question, item);
                first = false;
            }
        } else if (kind == "date_range") {
            // blank() has already ruled out a range that lacks either end.
            row.answer = js_string(at(answer, "start")) + " - " + js_string(at(answer, "end"));
        } else {
            row.answer = display(question, answer);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vesparol_agent_host::ask
