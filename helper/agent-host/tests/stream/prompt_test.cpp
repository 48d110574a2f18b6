/*
 * Pins, character for character, the text built around a user's message: file tokens become
 * numbered marks or vanish, the references follow in an attached-context block, and a worktree
 * block tells the agent where to work. Most tests are tables of JSON input and expected text, put
 * together with small builders that mirror the block's framing. The parts of the prompt are also
 * tested alone: token ids, stripping, picture detection, marks and the context block. The last
 * test pins which delivery mode a message gets. Since whole strings are compared, any change of
 * wording in the code under test has to be made here too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/stream/prompt.hpp"

#include "common/text.hpp"

namespace stream = vesparol_agent_host::stream;
using stream::Json;

namespace {

// Expected when at least one token in the message was turned into a mark, since the reader then
// has to be told what [Image 1] means.
const std::string kLong =
    "The user attached these as context for THIS message. A mark like [Image 1] in the message is where the user "
    "placed that file:";
// Expected when no mark stands in the message, even if files are listed with numbers below it.
const std::string kShort = "The user attached these as context for THIS message:";

// Mirrors the framing of the real block. The two leading newlines belong to the block, so a case
// can write its message text and append this directly; the lines must come without a final
// newline, because one is added before the closing tag.
std::string block(const std::string& header, const std::string& lines) {
    return "\n\n<attached-context>\n" + header + "\n" + lines + "\n</attached-context>";
}

// A null path leaves the file_path key out altogether instead of storing null. That matters for
// the numbering: a picture name without a path counts as a File, not as an Image, unless the
// reference is marked local.
Json file(Json id, Json label, Json path = nullptr) {
    Json ref = {{"kind", "file"}, {"id", std::move(id)}, {"label", std::move(label)}};
    if (!path.is_null()) ref["file_path"] = std::move(path);
    return ref;
}

// Takes the reference by value, so a shared base such as a folder stays unchanged from case to
// case. Calls nest to set several keys.
Json with(Json ref, const char* key, Json value) {
    ref[key] = std::move(value);
    return ref;
}

// Spells out the complete prompt without block() or kLong, so a mistake in those helpers cannot
// hide behind an equal mistake in every expectation. The upper-case suffix of shot.PNG also shows
// that picture names match in either case.
TEST(ComposePrompt, MarksAPlacedPictureAndListsIt) {
    const Json refs = Json::parse(R"([{"kind":"file","id":"a1","label":"shot.PNG","file_path":"f/shot.PNG"}])");
    EXPECT_EQ(stream::compose_prompt("Look at !file[a1] please", refs),
              "Look at [Image 1] please\n\n<attached-context>\nThe user attached these as context for THIS message. "
              "A mark like [Image 1] in the message is where the user placed that file:\n- [Image 1] file "
              "\"shot.PNG\" (id: a1) - attached to this message\n</attached-context>");
}

// The name is used just as the failure message; text and refs are the input and prompt is the
// complete expected output.
struct PromptCase {
    std::string name;
    std::string text;
    Json refs;
    std::string prompt;
};

// Numbers are given in two rounds: ids with a token in the text first, in the order of the tokens,
// then the remaining ones in list order. The lines themselves keep list order. With a and b
// attached and only b placed, b becomes File 1 and a becomes File 2, yet a's line still comes
// first.
TEST(ComposePrompt, EdgeCases) {
    // A document stands between two pictures, so one shared counter would show at once: the marks
    // must read Image 1, File 1, Image 2 and not Image 1, File 2, Image 3.
    const Json three = Json::array({file("i1", "a.png", "p/a.png"), file("d1", "r.pdf", "p/r.pdf"),
                                    file("i2", "b.jpg", "p/b.jpg")});
    // Both are plain files and draw on the same counter, which makes a change of their order
    // visible in the numbers.
    const Json two = Json::array({file("a", "a.txt", "p/a.txt"), file("b", "b.txt", "p/b.txt")});
    // A token without a matching file goes together with the blank before it, so "see
    // !file[x9]now" gives "seenow"; at the start of a line the blank after it goes and the newline
    // stays. Ids are compared as text: 7 matches !file[7], 3.0 matches !file[3], and a missing id
    // is shown as undefined. A reference with a truthy in_set loses its line but uses up its
    // number, so the next file is File 2. When an id occurs twice, the last one decides the mark
    // for both lines.
    const std::vector<PromptCase> cases = {
        {"images and files are counted apart", "!file[i1] then !file[d1] then !file[i2]", three,
         "[Image 1] then [File 1] then [Image 2]" +
             block(kLong, "- [Image 1] file \"a.png\" (id: i1) - attached to this message\n"
                          "- [File 1] file \"r.pdf\" (id: d1) - attached to this message\n"
                          "- [Image 2] file \"b.jpg\" (id: i2) - attached to this message")},
        {"an unknown token between words", "see !file[x9] now", nullptr, "see now"},
        {"an unknown token at the start", "!file[x9] now", nullptr, "now"},
        {"an unknown token at a line's start", "a\n!file[x9] now", nullptr, "a\nnow"},
        {"an unknown token touching a word before", "see!file[x9]", nullptr, "see"},
        {"an unknown token touching the word before, blank after", "see!file[x9] now", nullptr, "see now"},
        {"an unknown token touching the word after", "see !file[x9]now", nullptr, "seenow"},
        {"a marked token keeps its blanks", "a !file[a] b!file[b]c", two,
         "a [File 1] b[File 2]c" + block(kLong, "- [File 1] file \"a.txt\" (id: a) - attached to this message\n"
                                                "- [File 2] file \"b.txt\" (id: b) - attached to this message")},
        {"placed ids are numbered before the others", "!file[b]", two,
         "[File 1]" + block(kLong, "- [File 2] file \"a.txt\" (id: a) - attached to this message\n"
                                   "- [File 1] file \"b.txt\" (id: b) - attached to this message")},
        {"nothing placed takes the short header", "hi", two,
         "hi" + block(kShort, "- [File 1] file \"a.txt\" (id: a) - attached to this message\n"
                              "- [File 2] file \"b.txt\" (id: b) - attached to this message")},
        {"a reference in a set gets no line but keeps its number", "hi",
         Json::array({with(file("a", "a.txt"), "in_set", true), file("b", "b.txt")}),
         "hi" + block(kShort, "- [File 2] file \"b.txt\" (id: b) - attached to this message")},
        {"only references in a set give no block", "hi", Json::array({with(file("a", "a.txt"), "in_set", 1)}), "hi"},
        {"staged and failed pictures", "!file[a] !file[b]",
         Json::array({with(file("a", "a.png", "p/a.png"), "staged_path", "attachments/a-a.png"),
                      with(file("b", "b.png", "p/b.png"), "stage_error", "too large")}),
         "[Image 1] [Image 2]" +
             block(kLong, "- [Image 1] file \"a.png\" - already downloaded for you at ./attachments/a-a.png\n"
                          "- [Image 2] file \"b.png\" - a picture that could not be delivered to you: too large")},
        {"an empty staged path falls through", "x",
         Json::array({with(with(file("a", "a.txt"), "staged_path", ""), "stage_error", "")}),
         "x" + block(kShort, "- [File 1] file \"a.txt\" (id: a) - attached to this message")},
        {"a reference that is not an array marks nothing", "hi !file[a] there", file("a", "a.txt"), "hi there"},
        {"a token of another kind is no mark", "see !file[c1] now",
         Json::array({{{"kind", "card"}, {"id", "c1"}, {"label", "Login"}}}),
         "see now" + block(kShort, "- card \"Login\" (id: c1) - read it with your vesparol tool cards_context")},
        {"missing and numeric ids", "!file[7]",
         Json::array({{{"kind", "file"}, {"label", "n.txt"}}, file(7, "s.txt")}),
         "[File 1]" + block(kLong, "- [File 2] file \"n.txt\" (id: undefined) - attached to this message\n"
                                   "- [File 1] file \"s.txt\" (id: 7) - attached to this message")},
        {"ids are shown as the page's JavaScript shows them", "!file[3]",
         Json::array({file(3.0, "w.txt"), file(2.5, "h.txt"), file(true, "t.txt")}),
         "[File 1]" + block(kLong, "- [File 1] file \"w.txt\" (id: 3) - attached to this message\n"
                                   "- [File 2] file \"h.txt\" (id: 2.5) - attached to this message\n"
                                   "- [File 3] file \"t.txt\" (id: true) - attached to this message")},
        {"a local picture by its label", "x",
         Json::array({with(file("a", "Shot.JPEG"), "local", true), file("b", "Shot.JPEG")}),
         "x" + block(kShort, "- [Image 1] file \"Shot.JPEG\" (id: a) - attached to this message\n"
                             "- [File 1] file \"Shot.JPEG\" (id: b) - attached to this message")},
        {"the last reference of an id decides", "x",
         Json::array({file("a", "a.txt"), file("a", "a.png", "p/a.png")}),
         "x" + block(kShort, "- [Image 1] file \"a.txt\" (id: a) - attached to this message\n"
                             "- [Image 1] file \"a.png\" (id: a) - attached to this message")},
        {"references without a kind or a label are left out", "x",
         Json::array({{{"kind", "file"}, {"id", "a"}, {"label", ""}}, {{"id", "b"}, {"label", "B"}}, "text", 3}), "x"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which one broke.
    for (const auto& c : cases) EXPECT_EQ(stream::compose_prompt(c.text, c.refs), c.prompt) << c.name;
}

// Calls the block builder directly with no marks, so the lines carry no [File n] and the short
// header applies.
TEST(ContextBlock, EveryKindNamesItsTool) {
    // The first five kinds have a reading tool of their own. The sprint row stands for a kind
    // without one, which must fall back to search.
    const std::vector<std::pair<Json, std::string>> kinds = {
        {"card", "cards_context"},        {"note", "notes_get"}, {"board", "boards_get"},
        {"milestone", "milestones_get"},  {"automation", "automations_get"},
        {"sprint", "search"},
    };
    for (const auto& [kind, tool] : kinds) {
        const Json refs = Json::array({{{"kind", kind}, {"id", "x1"}, {"label", "L"}}});
        // get<std::string>() throws on a value that is no string, which is why the numeric kind is
        // checked on its own after the loop.
        EXPECT_EQ(stream::build_context_block(refs, {}),
                  block(kShort, "- " + kind.get<std::string>() + " \"L\" (id: x1) - read it with your vesparol tool " + tool));
    }
    // A kind that is no text is written empty and searched for.
    EXPECT_EQ(stream::build_context_block(Json::array({{{"kind", 5}, {"id", "x1"}, {"label", "L"}}}), {}),
              block(kShort, "-  \"L\" (id: x1) - read it with your vesparol tool search"));
    // With nothing to list the result is an empty string, not a header with no lines under it. A
    // value that is no array counts as nothing to list.
    EXPECT_EQ(stream::build_context_block(Json::object(), {}), "");
    EXPECT_EQ(stream::build_context_block(Json::array(), {}), "");
}

// The ref is the only reference handed over, so line is the whole body of the expected block.
struct FolderCase {
    Json ref;
    std::string line;
};

// The count in a folder's line is the number of usable entries in holds plus a positive numeric
// more: two entries and more = 1 give "3 notes", and a total of one takes the singular. An entry
// needs both an id and a label to count.
TEST(ContextBlock, FolderLines) {
    // One id is a number and the other a string, as both forms must be printed alike, without
    // quotes.
    const Json a = {{"id", 1}, {"label", "A"}};
    const Json b = {{"id", "2"}, {"label", "B"}};
    const Json folder = {{"kind", "note_folder"}, {"id", "sp1"}, {"label", "Specs"}};
    const std::string head = "- folder of notes \"Specs\" (id: sp1)";
    // Values that cannot be used count as zero: a negative more, a more given as text, and a holds
    // that is no list all end in "it is empty". The file_folder case shows that the kind changes
    // both the noun and the tool that is named.
    const std::vector<FolderCase> cases = {
        {with(with(folder, "holds", Json::array({a, b})), "more", 1),
         head + " - it holds 3 notes: \"A\" (id: 1), \"B\" (id: 2), and 1 more. Read one with your vesparol tool notes_get"},
        {with(folder, "holds", Json::array({a})), head + " - it holds 1 note: \"A\" (id: 1). Read one with your vesparol tool notes_get"},
        {folder, head + " - it is empty"},
        {with(with(folder, "holds", Json::array({Json{{"id", "3"}}, Json{{"label", "C"}}, "x"})), "more", -2),
         head + " - it is empty"},
        {with(with(folder, "holds", "not a list"), "more", "4"), head + " - it is empty"},
        {with(folder, "more", 1), head + " - it holds 1 note: , and 1 more. Read one with your vesparol tool notes_get"},
        {with(with(with(folder, "kind", "file_folder"), "holds", Json::array({a})), "more", 2),
         "- folder of files \"Specs\" (id: sp1) - it holds 3 files: \"A\" (id: 1), and 2 more. Read one with your "
         "vesparol tool files_read_text"},
    };
    // The dumped reference identifies the failing case, as these cases have no name.
    for (const auto& c : cases)
        EXPECT_EQ(stream::build_context_block(Json::array({c.ref}), {}), block(kShort, c.line)) << c.ref.dump();
}

TEST(FileTokens, IdsAreDistinctInOrderOfFirstAppearance) {
    // An id is made of letters, digits, hyphens and underscores, so the empty !file[] and the
    // dotted !file[x.y] are no tokens. Letters right before or after a token do not hide it, the
    // second a adds nothing, and B is kept apart from b.
    EXPECT_EQ(stream::file_token_ids("!file[a] !file[b] !file[a] x!file[c-d_1]y !file[] !file[x.y] !file[B]"),
              (std::vector<std::string>{"a", "b", "c-d_1", "B"}));
    EXPECT_TRUE(stream::file_token_ids("no tokens").empty());
}

// Here every token is removed, whether a file with that id exists or not, because no references
// are passed.
TEST(FileTokens, StrippingKeepsOneBlankBetweenWordsAndTrims) {
    EXPECT_EQ(stream::strip_file_tokens("  !file[a] hello "), "hello");
    EXPECT_EQ(stream::strip_file_tokens("a !file[b] c !file[d]"), "a c");
    EXPECT_EQ(stream::strip_file_tokens("x\n!file[b] y"), "x\ny");
    EXPECT_EQ(stream::strip_file_tokens("\xE2\x80\x83!file[a]"), "");  // Unicode white space trimmed too
}

// A label that is non-empty text decides alone, so doc.pdf over a path of x/a.png is no picture.
// An empty, missing or non-text label hands the decision to the path. The path has to be there in
// either case, and the picture suffix must end the name after a dot: "png" and "a.png.txt" both
// fail.
TEST(IsImageRef, NeedsAFileWithAPathAndAPictureName) {
    const std::vector<std::pair<Json, bool>> cases = {
        {{{"kind", "file"}, {"file_path", "x/a.PNG"}}, true},
        {{{"kind", "file"}, {"file_path", "x/blob"}, {"label", "shot.webp"}}, true},
        {{{"kind", "file"}, {"file_path", "x/a.gif"}, {"label", ""}}, true},
        {{{"kind", "file"}, {"file_path", "x/a.jpeg"}, {"label", 5}}, true},
        {{{"kind", "file"}, {"file_path", "x/a.png"}, {"label", "doc.pdf"}}, false},
        {{{"kind", "file"}, {"label", "a.png"}}, false},
        {{{"kind", "file"}, {"file_path", ""}, {"label", "a.png"}}, false},
        {{{"kind", "image"}, {"file_path", "a.png"}}, false},
        {{{"kind", "file"}, {"file_path", "a.png.txt"}}, false},
        {{{"kind", "file"}, {"file_path", "png"}}, false},
        {{{"kind", "file"}, {"file_path", "A.JPG"}}, true},
        {Json::array(), false},
    };
    for (const auto& [ref, image] : cases) EXPECT_EQ(stream::is_image_ref(ref), image) << ref.dump();
}

TEST(FileMarks, CarryNumberKindAndPlacement) {
    const Json refs = Json::array({file("d", "d.txt"), file("i", "i.png", "p/i.png")});
    // The id zz matches no reference and so must get no entry in the map.
    const stream::FileMarks marks = stream::file_marks("!file[i] !file[zz]", refs);
    // Both entries carry number 1 because pictures and other files are counted apart. The unplaced
    // d still has an entry, as its line in the block needs a number too.
    const stream::FileMarks expected = {{"i", {.number = 1, .image = true, .placed = true}},
                                        {"d", {.number = 1, .image = false, .placed = false}}};
    EXPECT_EQ(marks, expected);
}

TEST(TaskWorktreeBlock, TellsTheAgentWhereToWorkAndHowToLand) {
    // The four values differ from one another, so a mix-up of branch and base, or of worktree and
    // main checkout, changes the text.
    const Json worktree = Json::parse(R"({"path":"/r/app.worktrees/abc-12","branch":"abc-12-login","base":"main","main":"/r/app"})");
    // The two empty strings at the front turn into the two leading newlines once the lines are
    // joined, which set the block off from the text before it.
    const std::vector<std::string> lines = {
        "",
        "",
        "TASK WORKTREE (Vesparol opened this task in its own git worktree. This overrides any workflow step about "
        "creating, merging or removing a worktree):",
        "- You are in /r/app.worktrees/abc-12, on branch abc-12-login, made from main. Do ALL the work here: edits, "
        "builds, tests and commits. Never edit files in /r/app: people work there, and every task lands there.",
        "- Other tasks run in their own worktrees at the same time. When the project needs services to test against "
        "(a database, an API, a dev server), run your own for this worktree as the project instructs, never the ones "
        "another checkout runs.",
        "- When the work is verified, commit only the files the task touched, then land it from here:",
        "    sh \"$(git rev-parse --git-common-dir)/vesparol/land.sh\"",
        "  Exit 0: landed on main. 2: main moved; rebase here (git rebase main), resolve any conflicts (you know this "
        "change), re-run the checks it needs, commit and land again. 3: commit first. 4: someone's uncommitted work in "
        "/r/app conflicts with this change or is in its way; nothing was touched: ask a person with "
        "cards_ask_question naming the files, and land again once they answer. 5: read the message.",
        "- When the task goes through a pull request instead (a linked repository whose contract says so), push this "
        "branch and open the pull request; do not land it.",
        "- Never remove this worktree or delete its branch: Vesparol removes it once the task has landed.",
    };
    std::string expected;
    // The newline goes before each line but the first, so the joined text has none at its end.
    for (std::size_t i = 0; i < lines.size(); ++i) expected += (i ? "\n" : "") + lines[i];
    // Guards the expectation itself: the command has escaped quotes and four blanks of indent, and
    // a slip in typing them would change the length from 59.
    EXPECT_EQ(lines[6].size(), 59u);
    const std::string got = stream::task_worktree_block(worktree, "");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(got.starts_with("\n\nTASK WORKTREE ("));
    // With a path the reason is not told.
    EXPECT_EQ(stream::task_worktree_block(worktree, "not a git repository"), expected);
}

// Without a usable path the choice rests on the reason: some text gives the fallback instructions
// with the reason in parentheses, an empty one gives no block.
TEST(TaskWorktreeBlock, WithoutAPathTellsWhyOrNothing) {
    const std::string reasoned =
        "\n\nTASK WORKTREE: Vesparol could not open this task in its own git worktree (not a git repository), so this "
        "session runs in the shared checkout. Before changing any file, create a worktree for the task yourself and "
        "work only there.";
    EXPECT_EQ(stream::task_worktree_block(Json{{"path", ""}}, "not a git repository"), reasoned);
    // The branch is present, but a path that is a number counts as missing, and the path alone
    // decides which block is written.
    EXPECT_EQ(stream::task_worktree_block(Json{{"path", 5}, {"branch", "b"}}, "not a git repository"), reasoned);
    EXPECT_EQ(stream::task_worktree_block(nullptr, "not a git repository"), reasoned);
    EXPECT_EQ(stream::task_worktree_block(Json{{"path", ""}}, ""), "");
    EXPECT_EQ(stream::task_worktree_block(Json::object(), ""), "");
}

// A path is enough for the full block. The numeric branch and the absent base and main leave gaps
// in the sentences; they neither throw nor switch to the fallback text.
TEST(TaskWorktreeBlock, MissingTextsAreEmpty) {
    const std::string got = stream::task_worktree_block(Json{{"path", "/w"}, {"branch", 3}}, "");
    EXPECT_NE(got.find("- You are in /w, on branch , made from . Do ALL"), std::string::npos);
    EXPECT_NE(got.find("Never edit files in : people"), std::string::npos);
}

// The rules apply in order. A truthy kickoff or automation gives follow_up whatever else is set;
// next a known when_busy word wins; then a truthy steer counts unless the message brings
// references; the rest is follow_up.
TEST(ModeOf, FirstRuleThatApplies) {
    const Json refs = Json::array({file("a", "a.txt")});
    // Truth follows JavaScript: 0 and "" are false, 1 and "yes" are true. The unknown word queue
    // is passed over, so the steer flag beside it decides. Attached references hold back the steer
    // flag but not when_busy = steer, and an empty array or a non-array counts as no references.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "follow_up"},
        {{{"steer", true}}, "steer"},
        {{{"steer", true}, {"context_refs", refs}}, "follow_up"},
        {{{"steer", true}, {"context_refs", Json::array()}}, "steer"},
        {{{"steer", true}, {"context_refs", "x"}}, "steer"},
        {{{"when_busy", "steer"}, {"context_refs", refs}}, "steer"},
        {{{"when_busy", "write"}}, "write"},
        {{{"when_busy", "refuse"}, {"steer", true}}, "refuse"},
        {{{"when_busy", "follow_up"}, {"steer", true}}, "follow_up"},
        {{{"when_busy", "queue"}, {"steer", 1}}, "steer"},
        {{{"when_busy", "steer"}, {"kickoff", true}}, "follow_up"},
        {{{"when_busy", "refuse"}, {"automation", "a1"}}, "follow_up"},
        {{{"kickoff", 0}, {"automation", ""}, {"steer", "yes"}}, "steer"},
        {{{"steer", false}}, "follow_up"},
        {Json::array(), "follow_up"},
    };
    for (const auto& [message, mode] : cases) EXPECT_EQ(stream::mode_of(message), mode) << message.dump();
}

}  // namespace
