/*
 * Turns a chat message and its references into the text an agent reads. compose_prompt first has
 * file_marks number the referenced files, then rewrites the tokens in the text and appends the
 * block from build_context_block; both work from that one list, so a number means the same file in
 * each. The block takes its lines from item_line, which words them by the kind of reference.
 * Stripping tokens, describing a worktree and choosing a mode are separate entry points that need
 * none of this.
 */
#include "agent-host/src/stream/prompt.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent-host/src/stream.hpp"
#include "agent-host/src/stream/rewrite.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::stream {

namespace text = vesparol_common::text;
using vesparol_common::json::text_or_empty;
using vesparol_common::json::truthy;

namespace {

constexpr std::array<std::string_view, 5> kImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

// Returns a reference, so a missing key or a value that is no object is answered with one shared
// null that outlives the call.
const Json& field(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool text_is(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// How a person's page writes a value: JavaScript's String(), with "undefined" for a field that
// is not there.
std::string display(const Json& object, std::string_view key) {
    // Asks for the key itself because field() gives null both for a missing key and for a stored
    // null, and the two are written differently here.
    if (!object.is_object() || !object.contains(key)) return "undefined";
    return js_string(field(object, key));
}

// Lower-cases the name first, so "Photo.PNG" counts as a picture.
bool has_image_extension(std::string_view name) {
    const std::string lower = text::unicode_lower(name);
    return std::ranges::any_of(kImageExtensions, [&](std::string_view ext) { return text::ends_with(lower, ext); });
}

// A token without a mark leaves one blank where it stood between words, and none at the start
// of the text or of a line, nor where it touched a word.
std::string unmarked(std::string_view text, const rewrite::Groups& groups) {
    // Which blanks the match took decides the result: "a !file[x] b" took both and becomes "a b",
    // while "see !file[x]" took only the one before and becomes "see".
    const bool before = !groups[1].empty();
    const bool after = !groups[3].empty();
    if (!after) return "";
    if (before) return " ";
    // Only a blank after the token is left to decide here. At the start of a line it goes, so
    // "!file[x] now" becomes "now"; after other text it stays, so "see:!file[x] now" becomes "see:
    // now".
    const std::size_t start = rewrite::offset_in(text, groups[0]);
    return start == 0 || text[start - 1] == '\n' ? "" : " ";
}

std::string mark_text(const FileMark& mark) {
    return fmt::format("[{} {}]", mark.image ? "Image" : "File", mark.number);
}

// The pointer leads into `marks` and holds only while that list does not grow.
const FileMark* find_mark(const FileMarks& marks, std::string_view id) {
    auto it = std::ranges::find_if(marks, [&](const auto& entry) { return entry.first == id; });
    return it == marks.end() ? nullptr : &it->second;
}

// A staged path wins over a stage error, and with neither the line gives the id instead. The mark
// is looked up by the same id the line shows, so it equals the one written into the text.
std::string file_line(const Json& ref, const FileMarks& marks, const std::string& label, const std::string& id) {
    const FileMark* mark = find_mark(marks, id);
    const std::string shown = mark ? mark_text(*mark) : "";
    const std::string staged = text_or_empty(ref, "staged_path");
    if (!staged.empty())
        return fmt::format("- {} file \"{}\" - already downloaded for you at ./{}", shown, label, staged);
    const std::string error = text_or_empty(ref, "stage_error");
    if (!error.empty())
        return fmt::format("- {} file \"{}\" - a picture that could not be delivered to you: {}", shown, label, error);
    return fmt::format("- {} file \"{}\" (id: {}) - attached to this message", shown, label, id);
}

// Kinds without a tool of their own fall back to the search tool. Files and folders do not get
// here, as item_line handles them first.
std::string_view tool_of(std::string_view kind) {
    if (kind == "card") return "cards_context";
    if (kind == "note") return "notes_get";
    if (kind == "board") return "boards_get";
    if (kind == "milestone") return "milestones_get";
    if (kind == "automation") return "automations_get";
    return "search";
}

std::string item_line(const Json& ref, const FileMarks& marks) {
    const std::string kind = text_or_empty(ref, "kind");
    const std::string label = display(ref, "label");
    // Written through display(), so a reference without an id still gets its line, with
    // "undefined" in the id's place.
    const std::string id = display(ref, "id");
    if (kind == "file") return file_line(ref, marks, label, id);
    if (kind == "note_folder") return folder_line(ref, label, id, "note", "notes", "notes_get");
    if (kind == "file_folder") return folder_line(ref, label, id, "file", "files", "files_read_text");
    return fmt::format("- {} \"{}\" (id: {}) - read it with your vesparol tool {}", kind, label, id, tool_of(kind));
}

// The JSON value keeps signed and unsigned integers apart, so both are asked for. A negative
// number is raised to 0 before the cast, which would otherwise turn -1 into a huge count;
// fractions and texts count as 0.
std::uint64_t positive_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(value.get<std::int64_t>(), 0));
    return 0;
}

}  // namespace

const re2::RE2& FILE_TOKEN() {
    static const re2::RE2 pattern(R"(( ?)!file\[([A-Za-z0-9_-]+)\]( ?))");
    return pattern;
}

std::vector<std::string> file_token_ids(std::string_view text) {
    std::vector<std::string> ids;
    re2::StringPiece input(text.data(), text.size());
    std::string id;
    // Each match moves `input` past itself, which ends the loop. The null argument skips the group
    // of the blank before, so `id` receives group 2.
    while (re2::RE2::FindAndConsume(&input, FILE_TOKEN(), nullptr, &id))
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    return ids;
}

bool is_image_ref(const Json& ref) {
    if (!text_is(field(ref, "kind"), "file")) return false;
    const std::string path = text_or_empty(ref, "file_path");
    // Without a stored path the reference is no image here, even when its label ends in ".png";
    // file_marks judges local files by their label on its own.
    if (path.empty()) return false;
    const std::string label = text_or_empty(ref, "label");
    return has_image_extension(label.empty() ? path : label);
}

// With the text "!file[b] !file[x]" and references to a.png (id a) and b.pdf (id b), both with a
// path, x is dropped as unreferenced and the order becomes b, a, b. The repeat is skipped, so b is
// File 1 and placed, and a is Image 1 and not placed.
FileMarks file_marks(std::string_view text, const Json& refs) {
    std::vector<const Json*> files;
    if (refs.is_array())
        for (const Json& ref : refs)
            if (text_is(field(ref, "kind"), "file") && truthy(ref, "label")) files.push_back(&ref);
    const auto referenced = [&](std::string_view id) {
        return std::ranges::any_of(files, [&](const Json* ref) { return display(*ref, "id") == id; });
    };
    std::vector<std::string> order;
    std::vector<std::string> placed;
    // Tokens whose id no labelled file reference carries are left out, so they get no mark and
    // compose_prompt removes them.
    for (std::string& id : file_token_ids(text))
        if (referenced(id)) placed.push_back(std::move(id));
    order = placed;
    for (const Json* ref : files) order.push_back(display(*ref, "id"));

    FileMarks marks;
    std::uint64_t images = 0;
    std::uint64_t others = 0;
    for (const std::string& id : order) {
        // Skipping an id already marked keeps the list unique by id and spends no number on a
        // repeat.
        if (find_mark(marks, id)) continue;
        const Json* last = nullptr;
        // When several references share an id, the last one decides whether it is an image.
        for (const Json* ref : files)
            if (display(*ref, "id") == id) last = ref;
        const bool image = last && (is_image_ref(*last) ||
                                    (truthy(*last, "local") && has_image_extension(display(*last, "label"))));
        // Only the counter of the file's own sort moves on, so images and other files are each
        // numbered without gaps.
        FileMark mark{.number = image ? ++images : ++others,
                      .image = image,
                      .placed = std::ranges::find(placed, id) != placed.end()};
        marks.emplace_back(id, mark);
    }
    return marks;
}

std::string compose_prompt(std::string_view text, const Json& refs) {
    const FileMarks marks = file_marks(text, refs);
    std::string prompt = rewrite::replace_each(text, FILE_TOKEN(), [&](const rewrite::Groups& groups) {
        const FileMark* mark = find_mark(marks, std::string_view(groups[2].data(), groups[2].size()));
        // An id without a mark has nothing the agent could look up in the block, so its token is
        // taken out of the text.
        if (!mark) return unmarked(text, groups);
        // The match swallowed the blanks around the token, so they are put back around the mark.
        return std::string(groups[1].data(), groups[1].size()) + mark_text(*mark) +
               std::string(groups[3].data(), groups[3].size());
    });
    return prompt + build_context_block(refs, marks);
}

std::string build_context_block(const Json& refs, const FileMarks& marks) {
    if (!refs.is_array()) return "";
    std::string lines;
    for (const Json& ref : refs) {
        // A reference needs a kind and a label to get a line. One with "in_set" gets none, though
        // file_marks still numbers it if it is a file.
        if (!truthy(ref, "kind") || !truthy(ref, "label") || truthy(ref, "in_set")) continue;
        if (!lines.empty()) lines += '\n';
        lines += item_line(ref, marks);
    }
    if (lines.empty()) return "";
    // The sentence explaining marks is added only when the text really holds one; otherwise it
    // would point at nothing.
    const bool placed = std::ranges::any_of(marks, [](const auto& entry) { return entry.second.placed; });
    const std::string_view header =
        placed ? "The user attached these as context for THIS message. A mark like [Image 1] in the message is "
                 "where the user placed that file:"
               : "The user attached these as context for THIS message:";
    return fmt::format("\n\n<attached-context>\n{}\n{}\n</attached-context>", header, lines);
}

// The total adds the listed members to the "more" count: two listed and a "more" of 3 give "it
// holds 5 files", the two names, then "and 3 more".
std::string folder_line(const Json& ref, std::string_view label, std::string_view id, std::string_view noun,
                        std::string_view nouns, std::string_view tool) {
    const std::string head = fmt::format("- folder of {} \"{}\" (id: {})", nouns, label, id);
    std::string members;
    std::uint64_t listed = 0;
    const Json& holds = field(ref, "holds");
    if (holds.is_array()) {
        for (const Json& member : holds) {
            // A member without an id or a label is left out of the list and of the total.
            if (!truthy(member, "id") || !truthy(member, "label")) continue;
            if (listed++ > 0) members += ", ";
            members += fmt::format("\"{}\" (id: {})", display(member, "label"), display(member, "id"));
        }
    }
    const std::uint64_t more = positive_integer(field(ref, "more"));
    const std::uint64_t total = more + listed;
    if (total == 0) return head + " - it is empty";
    const std::string more_part = more > 0 ? fmt::format(", and {} more", more) : "";
    return fmt::format("{} - it holds {} {}: {}{}. Read one with your vesparol tool {}", head, total,
                       total == 1 ? noun : nouns, members, more_part, tool);
}

std::string strip_file_tokens(std::string_view text) {
    // Trimmed after the replacing, because removing a token at either end can leave white space
    // there.
    return text::trim(
        rewrite::replace_each(text, FILE_TOKEN(), [&](const rewrite::Groups& groups) { return unmarked(text, groups); }));
}

// A path decides the form: with one, `reason` is ignored. Both forms begin with two line feeds, so
// the block can be appended straight to other text.
std::string task_worktree_block(const Json& worktree, std::string_view reason) {
    const std::string path = text_or_empty(worktree, "path");
    if (!path.empty()) {
        const std::string branch = text_or_empty(worktree, "branch");
        const std::string base = text_or_empty(worktree, "base");
        const std::string main = text_or_empty(worktree, "main");
        // The two empty entries become the two leading line feeds once the entries are joined. The
        // size is part of the type, so it has to follow any added line.
        const std::array<std::string, 10> lines = {
            "",
            "",
            "TASK WORKTREE (Vesparol opened this task in its own git worktree. This overrides any workflow step about "
            "creating, merging or removing a worktree):",
            fmt::format("- You are in {}, on branch {}, made from {}. Do ALL the work here: edits, builds, tests and "
                        "commits. Never edit files in {}: people work there, and every task lands there.",
                        path, branch, base, main),
            "- Other tasks run in their own worktrees at the same time. When the project needs services to test "
            "against (a database, an API, a dev server), run your own for this worktree as the project instructs, "
            "never the ones another checkout runs.",
            "- When the work is verified, commit only the files the task touched, then land it from here:",
            R"(    sh "$(git rev-parse --git-common-dir)/vesparol/land.sh")",
            fmt::format("  Exit 0: landed on {0}. 2: {0} moved; rebase here (git rebase {0}), resolve any conflicts "
                        "(you know this change), re-run the checks it needs, commit and land again. 3: commit first. "
                        "4: someone's uncommitted work in {1} conflicts with this change or is in its way; nothing was "
                        "touched: ask a person with cards_ask_question naming the files, and land again once they "
                        "answer. 5: read the message.",
                        base, main),
            "- When the task goes through a pull request instead (a linked repository whose contract says so), push "
            "this branch and open the pull request; do not land it.",
            "- Never remove this worktree or delete its branch: Vesparol removes it once the task has landed.",
        };
        std::string block;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) block += '\n';
            block += lines[i];
        }
        return block;
    }
    if (reason.empty()) return "";
    return fmt::format("\n\nTASK WORKTREE: Vesparol could not open this task in its own git worktree ({}), so this "
                       "session runs in the shared checkout. Before changing any file, create a worktree for the task "
                       "yourself and work only there.",
                       reason);
}

// The first rule that applies wins. A kickoff or automation message always follows up, whatever
// else it asks; then comes a known "when_busy" word, and an unknown one is passed over.
std::string mode_of(const Json& message) {
    if (truthy(message, "kickoff") || truthy(message, "automation")) return "follow_up";
    const std::string when_busy = text_or_empty(message, "when_busy");
    if (when_busy == "steer" || when_busy == "write" || when_busy == "refuse" || when_busy == "follow_up")
        return when_busy;
    // Tested before the "steer" flag, so a message with attached context waits as a follow-up
    // unless "when_busy" says otherwise.
    const Json& refs = field(message, "context_refs");
    if (refs.is_array() && !refs.empty()) return "follow_up";
    if (truthy(message, "steer")) return "steer";
    return "follow_up";
}

}  // namespace vesparol_agent_host::stream
