/*
 * Checks how stored chat rows become the user and assistant turns of a replay, which keeps the
 * newest rows that fit into 200000 UTF-16 units. Small builders make the rows, and each test
 * compares what a replay function gives for them with a literal result. The notes on declined
 * proposals and on questions are checked on single rows first and then as part of replay_rows. The
 * attachment tests work on a temporary folder, because a reference gets a staged path only when
 * the matching file is there.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/setup/staged.hpp"

#include "testkit/temp_home.hpp"

namespace replay = vesparol_agent_host::chat::replay;
using replay::Json;

namespace {

Json row(const char* role, std::string content) { return Json{{"role", role}, {"content", std::move(content)}}; }

// Builds an expected turn, which has the same two keys as a plain row.
Json turn(const char* role, std::string content) { return row(role, std::move(content)); }

// Row 299 is an assistant row, so none is cut as a trailing user row and the budget alone decides.
// Neighbouring rows differ in role and letter, so a window shifted by one row would not match.
TEST(ReplayRows, KeepsTheNewestRowsWithinTheBudget) {
    std::vector<Json> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(row(i % 2 == 0 ? "user" : "assistant", std::string(1000, 'a' + i % 26)));
    const replay::Replay got = replay::replay_rows(rows, std::nullopt);
    ASSERT_EQ(got.rows.size(), 196u);  // 196 * 1016 = 199136; a 197th would pass 200000
    // 300 rows less the 196 kept leaves 104, which is also the index of the oldest row kept.
    EXPECT_EQ(got.dropped, 104u);
    EXPECT_EQ(got.rows.front(), rows[104]);
    EXPECT_EQ(got.rows.back(), rows[299]);
}

TEST(ReplayRows, ARowPastTheBudgetIsLeftOutWithEveryOlderOne) {
    // 16 + 199985 is 200001, one unit too many. The older row would fit by itself, but counting
    // stops at the first row that doesn't, so both are dropped.
    const std::vector<Json> over = {row("user", "q"), row("assistant", std::string(199985, 'x'))};
    EXPECT_EQ(replay::replay_rows(over, std::nullopt), (replay::Replay{.rows = {}, .dropped = 2}));
    // 16 + 199984 is exactly the budget.
    const std::vector<Json> fits = {row("user", "q"), row("assistant", std::string(199984, 'x'))};
    EXPECT_EQ(replay::replay_rows(fits, std::nullopt), (replay::Replay{.rows = {fits[1]}, .dropped = 1}));
    // Lengths are UTF-16 units: each of these characters counts two.
    std::string wide;
    // 99992 characters of two units make 199984, which with the 16 on top is exactly 200000. The
    // extra letter in the first check takes it to 200001.
    for (int i = 0; i < 99992; ++i) wide += "\xF0\x9F\x98\x80";
    const std::vector<Json> surrogates = {row("assistant", wide + "a")};
    EXPECT_EQ(replay::replay_rows(surrogates, std::nullopt).dropped, 1u);
    EXPECT_EQ(replay::replay_rows({row("assistant", wide)}, std::nullopt).dropped, 0u);
}

// A row that gives no turn is not counted as dropped: a notice, blank content, content or a role
// that is no text, a value that is no object. The user rows after the last assistant row don't
// count either, so nine rows give two turns and dropped stays 0.
TEST(ReplayRows, MapsRolesAndDropsTrailingUserRowsBeforeCounting) {
    const std::vector<Json> rows = {
        Json{{"content", "first"}, {"role", "user"}, {"cid", "h1"}, {"seq", 3}},
        Json{{"role", "notice"}, {"content", "Agent restarted"}},
        Json{{"role", "assistant"}, {"content", "  \n "}},
        Json{{"role", "assistant"}, {"content", 5}},
        Json{{"role", 7}, {"content", "x"}},
        "not a row",
        Json{{"role", "assistant"}, {"content", "answer"}, {"kind", "text"}, {"thinking", "..."}},
        row("user", std::string(199990, 'u')),  // counted, it alone would pass the budget
        row("user", "second to last"),
    };
    const replay::Replay got = replay::replay_rows(rows, std::nullopt);
    ASSERT_EQ(got.rows.size(), 2u);
    // A turn is built anew with role first, though this row has content first, and cid, seq, kind
    // and thinking don't come along.
    EXPECT_EQ(got.rows[0].dump(), R"({"role":"user","content":"first"})");
    EXPECT_EQ(got.rows[1].dump(), R"({"role":"assistant","content":"answer"})");
    EXPECT_EQ(got.dropped, 0u);
    EXPECT_EQ(replay::replay_rows({}, std::nullopt), replay::Replay{});
}

// A key in extra replaces the whole value under it and is not merged. A case that passes its own
// pending therefore loses the default summary there but still has the one in plan.
Json approval(Json extra) {
    Json r = {{"role", "assistant"}, {"kind", "approval"}, {"content", ""},
              {"pending", {{"summary", "Run rm -rf build"}}}, {"plan", {{"summary", "Clean up"}}}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

// An empty note means that the row must give none.
struct TraceCase {
    std::string name;
    Json row;
    std::string note;
};

// A note needs a row of kind approval or plan that was decided with stop, steer or skip. An
// approved or undecided row gives none, nor does one whose acp counts as true; 0 counts as false,
// so that row keeps its note.
TEST(DeclinedTrace, NotesAProposalThePersonDidNotApprove) {
    const std::string pending = "(I proposed: Run rm -rf build. The person did not approve it, so nothing was changed.)";
    // The summary comes from pending, then from plan, and last from the words "an action". An
    // empty text, a summary that is a number and a pending that is no object all pass the search
    // on to the next place.
    const std::vector<TraceCase> cases = {
        {"stopped", approval({{"decided", "stop"}}), pending},
        {"steered", approval({{"decided", "steer"}}), pending},
        {"skipped plan", approval({{"kind", "plan"}, {"decided", "skip"}}), pending},
        {"live agent request", approval({{"decided", "stop"}, {"acp", true}}), ""},
        {"acp that counts as false", approval({{"decided", "stop"}, {"acp", 0}}), pending},
        {"approved", approval({{"decided", "allow_once"}}), ""},
        {"undecided", approval({}), ""},
        {"plan summary when pending has none", approval({{"decided", "stop"}, {"pending", {{"summary", ""}}}}),
         "(I proposed: Clean up. The person did not approve it, so nothing was changed.)"},
        {"no summary at all", approval({{"decided", "stop"}, {"pending", 3}, {"plan", {{"summary", 4}}}}),
         "(I proposed: an action. The person did not approve it, so nothing was changed.)"},
        {"other kinds", approval({{"kind", "text"}, {"decided", "stop"}}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replay::declined_trace(c.row), c.note) << c.name;
}

// The option's value and label differ, so an answer of "b" has to show up as "A2" in the note.
const Json kCard = Json::parse(R"({"questions":[
    {"id":"q1","kind":"text","prompt":"Q1"},
    {"id":"q2","kind":"choice","prompt":"Q2","options":[{"value":"b","label":"A2"}]}]})");

// acp is true here by default, and the notes are expected all the same, unlike for an approval
// row.
Json asked(Json extra) {
    Json r = {{"role", "assistant"}, {"kind", "ask"}, {"acp", true}, {"ask", kCard}, {"decided", ""}, {"answers", nullptr}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

// Only "answered" with answers present goes question by question, with "(skipped)" for one that
// has no answer. With null answers it falls back to the short form, which joins the prompts with "
// / " and treats the question as skipped. An expired or undecided question gives no note, and a
// prompt that is no text leaves its place empty.
TEST(AskTrace, NotesWhatThePersonDidWithAQuestion) {
    const std::vector<TraceCase> cases = {
        {"answered", asked({{"decided", "answered"}, {"answers", {{"q1", "A1"}, {"q2", "b"}}}}),
         "(I asked: Q1 The person answered: A1. Q2 The person answered: A2.)"},
        {"answered in part", asked({{"decided", "answered"}, {"answers", {{"q1", "A1"}}}}),
         "(I asked: Q1 The person answered: A1. Q2 The person answered: (skipped).)"},
        {"answered without answers", asked({{"decided", "answered"}}), "(I asked: Q1 / Q2. The person skipped it.)"},
        {"steered", asked({{"decided", "steer"}}), "(I asked: Q1 / Q2. The person wrote a message instead of answering.)"},
        {"dismissed", asked({{"decided", "dismissed"}}), "(I asked: Q1 / Q2. The person skipped it.)"},
        {"no questions", asked({{"decided", "skip"}, {"ask", {{"title", "t"}}}}), "(I asked: . The person skipped it.)"},
        {"a question without a text prompt", asked({{"decided", "skip"}, {"ask", Json::parse(R"({"questions":[{"prompt":1},{"prompt":"B"}]})")}}),
         "(I asked:  / B. The person skipped it.)"},
        {"expired", asked({{"decided", "expired"}}), ""},
        {"undecided", asked({}), ""},
        {"no card", asked({{"decided", "skip"}, {"ask", nullptr}}), ""},
        {"not an ask row", asked({{"decided", "skip"}, {"kind", "approval"}}), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replay::ask_trace(c.row), c.note) << c.name;
        // An ask row's proposal note is its question note.
        if (c.row["kind"] == "ask") {
            EXPECT_EQ(replay::declined_trace(c.row), c.note) << c.name;
        }
    }
}

// A note follows the row's own text after a blank line, or stands alone when that text is empty.
// The acp approval keeps its text and gets no note.
TEST(ReplayRows, AssistantRowsCarryTheirNotes) {
    const std::vector<Json> rows = {
        row("user", "clean it"),
        approval({{"decided", "stop"}, {"content", "I will clean."}}),
        approval({{"decided", "stop"}, {"acp", true}, {"content", "Cleaning now."}}),
        approval({{"decided", "skip"}}),
        asked({{"decided", "steer"}, {"content", ""}}),
    };
    const replay::Replay got = replay::replay_rows(rows, std::nullopt);
    const std::string note = "(I proposed: Run rm -rf build. The person did not approve it, so nothing was changed.)";
    // Two of these rows have empty content and would be left out as blank if their notes did not
    // give them text.
    ASSERT_EQ(got.rows.size(), 5u);
    EXPECT_EQ(got.rows[1], turn("assistant", "I will clean.\n\n" + note));
    EXPECT_EQ(got.rows[2], turn("assistant", "Cleaning now."));
    EXPECT_EQ(got.rows[3], turn("assistant", note));
    EXPECT_EQ(got.rows[4], turn("assistant", "(I asked: Q1 / Q2. The person wrote a message instead of answering.)"));
}

const Json kRefs = Json::parse(R"([
    {"kind":"file","id":"rec_1","label":"Q3 report (final).pdf","file_path":"/api/files/files_col/rec_1/scan.pdf"},
    {"kind":"file","id":"rec_2","label":"missing.pdf","file_path":"/api/files/files_col/rec_2/m.pdf"},
    {"kind":"card","id":"c1","label":"Login"}])");

// Each user row is followed by an assistant row; otherwise it would be cut as a trailing one.
TEST(ReplayRows, UserRowsReplayAsTheirPrompt) {
    const std::vector<Json> rows = {Json{{"role", "user"}, {"content", "Read !file[rec_1]"}, {"context_refs", kRefs}},
                                    row("assistant", "Done."), Json{{"role", "user"}, {"content", "plain"}, {"context_refs", Json::array()}},
                                    row("assistant", "Ok.")};
    const replay::Replay got = replay::replay_rows(rows, std::nullopt);
    ASSERT_EQ(got.rows.size(), 4u);
    // Files are numbered in the order of the references and the card gets no number. rec_2 is
    // listed although the message has no mark for it. With no folder given, a file is named by its
    // id and not by a path.
    EXPECT_EQ(got.rows[0]["content"],
              "Read [File 1]\n\n<attached-context>\nThe user attached these as context for THIS message. A mark like "
              "[Image 1] in the message is where the user placed that file:\n"
              "- [File 1] file \"Q3 report (final).pdf\" (id: rec_1) - attached to this message\n"
              "- [File 2] file \"missing.pdf\" (id: rec_2) - attached to this message\n"
              "- card \"Login\" (id: c1) - read it with your vesparol tool cards_context\n</attached-context>");
    EXPECT_EQ(got.rows[2]["content"], "plain");
}

TEST(RefsIn, FillsTheStagedPathOfAttachmentsAlreadyInTheFolder) {
    vesparol_testkit::TempHome folder;
    const auto staged = vesparol_agent_host::setup::staged_name("/api/files/files_col/rec_1/scan.pdf", "Q3 report (final).pdf");
    ASSERT_TRUE(staged);
    folder.write(*staged, "%PDF");
    // This file has the record id of the second reference but not its label, so that reference
    // must stay without a path: the whole name has to match, not just its start.
    folder.write("attachments/rec_2-other.pdf", "%PDF");

    Json expected = kRefs;
    // The brackets of the label turn into underscores in the staged name, while the label itself
    // stays as it was.
    expected[0]["staged_path"] = "attachments/rec_1-Q3 report _final_.pdf";
    EXPECT_EQ(replay::refs_in(kRefs, folder.path()), expected);
    // Without a folder, or with something that is no list, the references stay as they are.
    EXPECT_EQ(replay::refs_in(kRefs, std::nullopt), kRefs);
    EXPECT_EQ(replay::refs_in(Json::object(), folder.path()), Json::object());
    // A staged path already set is kept.
    Json set = kRefs;
    // No such file is in the folder and the real one is, yet the path given here wins.
    set[0]["staged_path"] = "elsewhere.pdf";
    EXPECT_EQ(replay::refs_in(set, folder.path()), set);

    // The stored row has no staged path; replay_rows looks the file up itself in the folder it is
    // given.
    const std::vector<Json> rows = {Json{{"role", "user"}, {"content", "Read !file[rec_1]"}, {"context_refs", kRefs}},
                                    row("assistant", "Done.")};
    const std::string content = replay::replay_rows(rows, folder.path()).rows[0]["content"].get<std::string>();
    EXPECT_NE(content.find("- [File 1] file \"Q3 report (final).pdf\" - already downloaded for you at "
                           "./attachments/rec_1-Q3 report _final_.pdf\n"),
              std::string::npos)
        << content;
}

TEST(RefsIn, AFolderOfThatNameIsNoStagedFile) {
    vesparol_testkit::TempHome folder;
    // The name matches exactly, so a check for mere existence would take this directory for the
    // attachment.
    std::filesystem::create_directories(folder.path() / "attachments/rec_1-Q3 report _final_.pdf");
    EXPECT_EQ(replay::refs_in(kRefs, folder.path()), kRefs);
}

}  // namespace
