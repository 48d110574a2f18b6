#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace re2 {
class RE2;
}

// Agents' form questions as ask cards: the card the workspace page shows for an elicitation
// schema, the response content made of the person's answers, the rows the history replay
// writes for them, and a typed message taken as the answer. Pure functions over JSON values;
// a value of an unexpected type reads as absent and never fails.
namespace vesparol_agent_host::ask {

using Json = vesparol_common::json::Json;

// The recommendation marker at the end of an option's label, in the five languages the
// workspace speaks, with the white space around it.
const re2::RE2& RECOMMENDED();
// The key of Claude's free-answer companion of a question ("question_3_custom").
const re2::RE2& CLAUDE_CUSTOM();

// The card for an elicitation's message and requested schema (null when absent); none when
// the schema yields no question.
std::optional<Json> ask_from_elicitation(const Json& message, const Json& schema);

// The option objects of one property schema (or of an array's "items"), at most 30.
Json options_of(const Json& schema);

// One option object; every argument may be null.
Json option(const Json& value, const Json& label, const Json& description, const Json& preview);

// The "content" of an accepting response: only question ids and their companions' ids.
Json elicitation_content(const Json& card, const Json& answers);

// Answers that put a message the person typed while the card waited into the card's
// free-text question; none when no question takes free text.
std::optional<Json> redirect_answers(const Json& card, std::string_view text);

struct AnswerRow {
    std::string prompt;
    std::string answer;
    bool operator==(const AnswerRow&) const = default;
};

// One row per question, in card order, for the history replay.
std::vector<AnswerRow> answer_rows(const Json& card, const Json& answers);

// Whether an answer counts as not given (null stands for absent).
bool blank(const Json& answer);

// The display text of a value: texts as they are, integers in decimal, other numbers and
// containers as compact JSON.
std::string js_string(const Json& value);

}  // namespace vesparol_agent_host::ask
