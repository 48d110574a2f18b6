/*
 * Turns stored chat rows into a bounded list of role and content turns. Each row passes through a
 * text builder for its role, blank results and trailing user turns are removed, and a walk back
 * from the newest turn decides how many fit the budget. Assistant text joins the row's own content
 * with a note derived from its card fields, while user text is composed with its references after
 * these are matched against the working folder. No state is kept between calls.
 */
#include "agent-host/src/chat/replay.hpp"

#include <iterator>
#include <system_error>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/setup/staged.hpp"
#include "agent-host/src/stream/prompt.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::chat::replay {

namespace text = vesparol_common::text;
using vesparol_common::json::text_or_empty;
using vesparol_common::json::truthy;

namespace {

// Returns a reference either into `object` or to one shared null, so a caller can chain lookups
// without checking for missing keys. The result is valid only while `object` lives, so don't pass
// a temporary and keep the reference.
const Json& field(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A card row with no content of its own still yields its note alone, which keeps it from being
// discarded as blank in replay_rows.
std::string assistant_text(const Json& row) {
    std::vector<std::string> parts;
    for (std::string part : {str_of(row, "content"), declined_trace(row)})
        if (!part.empty()) parts.push_back(std::move(part));
    return join(parts, "\n\n");
}

std::string user_text(const Json& row, const std::optional<std::filesystem::path>& folder) {
    const std::string content = str_of(row, "content");
    // Staged names must be filled in before composing, since the prompt is built from these
    // references.
    const Json refs = refs_in(field(row, "context_refs"), folder);
    if (refs.is_array() && !refs.empty()) return stream::compose_prompt(content, refs);
    return content;
}

std::string first_summary(const Json& row) {
    for (const char* holder : {"pending", "plan"}) {
        std::string summary = text_or_empty(field(row, holder), "summary");
        if (!summary.empty()) return summary;
    }
    return "an action";
}

std::string question_prompts(const Json& card) {
    std::vector<std::string> prompts;
    const Json& questions = field(card, "questions");
    if (questions.is_array())
        for (const Json& question : questions) prompts.push_back(text_or_empty(question, "prompt"));
    return join(prompts, " / ");
}

}  // namespace

std::string str_of(const Json& row, std::string_view key) {
    return text_or_empty(row, key);
}

Replay replay_rows(const std::vector<Json>& rows, const std::optional<std::filesystem::path>& folder) {
    std::vector<Json> turns;
    for (const Json& row : rows) {
        const std::string role = str_of(row, "role");
        std::string content;
        if (role == "assistant")
            content = assistant_text(row);
        else if (role == "user")
            content = user_text(row, folder);
        else
            continue;
        // Rows blank after trimming leave here, so they neither cost budget nor count as dropped.
        if (text::trim(content).empty()) continue;
        turns.push_back(Json{{"role", role}, {"content", std::move(content)}});
    }
    while (!turns.empty() && turns.back()["role"] == "user") turns.pop_back();

    // Index of the oldest turn kept so far, starting past the end and moving towards the front.
    // Trailing user turns are already gone and use none of the budget.
    std::size_t keep_from = turns.size();
    std::uint64_t spent = 0;
    while (keep_from > 0) {
        const std::uint64_t cost = kRowCost + text::utf16_length(turns[keep_from - 1]["content"].get<std::string>());
        // Stopping at the first turn that doesn't fit keeps the replay contiguous. With lengths
        // 10, 150000 and 60000, the newest costs 60016 and the next would bring the total to
        // 210032, so both older turns are dropped, even the short one. A newest turn that is too
        // large by itself leaves no rows.
        if (spent + cost > kBudget) break;
        spent += cost;
        --keep_from;
    }
    Replay replay;
    // The index equals the number of turns before it.
    replay.dropped = keep_from;
    replay.rows.assign(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(keep_from)),
                       std::make_move_iterator(turns.end()));
    return replay;
}

std::string declined_trace(const Json& row) {
    const std::string kind = str_of(row, "kind");
    // Questions branch off before the `acp` check, so that flag doesn't suppress their notes.
    if (kind == "ask") return ask_trace(row);
    if (kind != "plan" && kind != "approval") return "";
    // A card of a live agent request was answered to the agent itself, which knows the outcome.
    if (truthy(row, "acp")) return "";
    const std::string decided = str_of(row, "decided");
    if (decided != "steer" && decided != "stop" && decided != "skip") return "";
    return "(I proposed: " + first_summary(row) + ". The person did not approve it, so nothing was changed.)";
}

std::string ask_trace(const Json& row) {
    if (str_of(row, "kind") != "ask" || !truthy(row, "ask")) return "";
    const Json& card = field(row, "ask");
    const std::string decided = str_of(row, "decided");
    // A card still undecided or expired has no outcome to report.
    if (decided.empty() || decided == "expired") return "";
    if (decided == "answered" && truthy(row, "answers")) {
        std::vector<std::string> pairs;
        for (const ask::AnswerRow& answer : ask::answer_rows(card, field(row, "answers")))
            pairs.push_back(answer.prompt + " The person answered: " + answer.answer + ".");
        return "(I asked: " + join(pairs, " ") + ")";
    }
    const std::string asked = question_prompts(card);
    if (decided == "steer") return "(I asked: " + asked + ". The person wrote a message instead of answering.)";
    return "(I asked: " + asked + ". The person skipped it.)";
}

Json refs_in(const Json& refs, const std::optional<std::filesystem::path>& folder) {
    if (!folder || !refs.is_array()) return refs;
    // Work on a copy, leaving the stored row untouched.
    Json out = refs;
    for (Json& ref : out) {
        // References that already carry a staged path keep it.
        if (!ref.is_object() || text_or_empty(ref, "kind") != "file" || truthy(ref, "staged_path")) continue;
        const auto name = setup::staged_name(text_or_empty(ref, "file_path"), text_or_empty(ref, "label"));
        // With the error_code overload, a failed lookup counts as no staged copy instead of
        // throwing.
        std::error_code error;
        // Stores the name relative to `folder`, not the joined path.
        if (name && std::filesystem::is_regular_file(*folder / *name, error)) ref["staged_path"] = *name;
    }
    return out;
}

}  // namespace vesparol_agent_host::chat::replay
