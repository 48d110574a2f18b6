/*
 * Pins how a chat row is built up from an agent's session updates and then closed. A row starts
 * from new_stream_msg, apply_acp_update changes it in place for each update, and
 * finalize_stream_msg settles it once the turn ends. The helpers that shape tool titles, texts,
 * diffs, paths and sources are tested directly as well. Rows are largely compared as dumped text,
 * so the order of the keys is part of what is checked. State between updates, such as an owed
 * paragraph break, lives in the row itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/stream.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
using stream::Json;

using vesparol_testkit::j;

// Builds a streamed text piece; the kind alone decides whether the row takes it as answer or as
// reasoning.
Json chunk(const char* kind, const std::string& text) {
    return Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}
Json answer(const std::string& text) { return chunk("agent_message_chunk", text); }
Json thought(const std::string& text) { return chunk("agent_thought_chunk", text); }

// A tool call's content made of text blocks.
Json texts(const std::vector<std::string>& pieces) {
    // Starting from an explicit array keeps the result an array when there are no pieces; a
    // default Json would be null.
    Json content = Json::array();
    // The text sits two levels deep: a wrapper of type content around a block of type text. Other
    // tests put a plain string in the wrapper, which must read the same.
    for (const auto& piece : pieces) content.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", piece}}}});
    return content;
}

TEST(StreamRows, NewRow) {
    // The empty strings, the empty array and the null are written out so that later updates find
    // their keys in place; finalising drops the ones that stayed empty.
    EXPECT_EQ(stream::new_stream_msg().dump(),
              R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"","acp_tools":[],"acp_plan":null})");
}

// Follows one row through its whole life. The thought between the two answers causes the blank
// line in the content, and the command still in progress when the turn ends is turned into failed.
TEST(StreamRows, AnswerThoughtAnswerAndAPendingCommandFinalised) {
    Json row = stream::new_stream_msg();
    EXPECT_TRUE(stream::apply_acp_update(row, answer("Hello")));
    EXPECT_TRUE(stream::apply_acp_update(row, thought("hmm")));
    EXPECT_TRUE(stream::apply_acp_update(row, answer("World")));
    EXPECT_TRUE(stream::apply_acp_update(
        row, j(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"FOO=1 /usr/bin/git status","status":"in_progress"})")));
    // The fallback text must not show up in the result, because the row already has an answer.
    stream::finalize_stream_msg(row, "end_turn", "fallback");
    EXPECT_EQ(row.dump(),
              R"({"role":"assistant","acp":true,"content":"Hello\n\nWorld","thinking":"hmm","acp_tools":[{"id":"t1","kind":"execute","status":"failed","command":"FOO=1 /usr/bin/git status","title":"git"}]})");
}

// Something that comes between two pieces of answer starts a new paragraph, once, however many
// such updates there were: A, two thoughts, B, C gives "A\n\nBC". An answer that already ends in a
// newline gets nothing added, and an empty thought does not count as an interruption.
TEST(StreamRows, ParagraphBreaks) {
    struct Case {
        std::vector<Json> updates;
        const char* content;
    };
    // The plan has no entries and the tool call below has nothing but an id; their arrival alone
    // is enough to owe the break.
    const Json plan = j(R"({"sessionUpdate":"plan","entries":[]})");
    const Json tool = j(R"({"sessionUpdate":"tool_call","toolCallId":"x"})");
    const std::vector<Case> cases = {
        {{answer("Hello"), thought("hmm"), answer("World")}, "Hello\n\nWorld"},
        {{answer("Hello\n"), thought("hmm"), answer("World")}, "Hello\nWorld"},
        {{thought("hmm"), answer("Hi")}, "Hi"},
        {{answer("A"), tool, answer("B")}, "A\n\nB"},
        {{answer("A"), plan, answer("B")}, "A\n\nB"},
        {{answer("A"), thought("t"), thought("u"), answer("B"), answer("C")}, "A\n\nBC"},
        {{answer("A"), thought(""), answer("B")}, "AB"},
    };
    for (const auto& c : cases) {
        Json row = stream::new_stream_msg();
        // The return value is left unchecked here, since the empty thought in the last case
        // rightly reports no change.
        for (const auto& update : c.updates) stream::apply_acp_update(row, update);
        EXPECT_EQ(row["content"], c.content) << Json(c.updates).dump();
    }
    // Reasoning before any answer owes no break.
    Json row = stream::new_stream_msg();
    stream::apply_acp_update(row, thought("first"));
    // With no answer yet there is nothing to separate, so the flag is not even stored.
    EXPECT_FALSE(row.contains("par_break"));
    stream::apply_acp_update(row, answer("A"));
    stream::apply_acp_update(row, thought("t"));
    // The break is only noted in the row at this point. It is written when the next answer text
    // arrives, so an answer followed by nothing but reasoning does not end in blank lines.
    EXPECT_EQ(row["par_break"], true);
    // Reasoning pieces are joined without any separator, unlike answers that were interrupted.
    EXPECT_EQ(row["thinking"], "firstt");
}

// Covers empty texts, content of the wrong type, an update for an unknown tool id, update kinds
// the row has no use for, and usage readings that are incomplete or invalid.
TEST(StreamRows, UpdatesThatChangeNothing) {
    const std::vector<Json> updates = {
        answer(""),
        thought(""),
        j(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})"),
        j(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}})"),
        j(R"({"sessionUpdate":"agent_message_chunk"})"),
        j(R"({"sessionUpdate":"tool_call_update","toolCallId":"nobody","status":"completed"})"),
        j(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"),
        j(R"({"sessionUpdate":7})"),
        j(R"({"content":"x"})"),
        j(R"("agent_message_chunk")"),
        j(R"({"sessionUpdate":"usage_update","used":10,"size":0})"),
        j(R"({"sessionUpdate":"usage_update","used":"ten","size":100})"),
        j(R"({"sessionUpdate":"usage_update","used":10})"),
    };
    for (const auto& update : updates) {
        Json row = stream::new_stream_msg();
        // The row gets an answer first, so a wrongly noted paragraph break would show: on an empty
        // row none is owed anyway and the mistake would go unseen.
        stream::apply_acp_update(row, answer("A"));
        // A full copy is compared afterwards, because a false return does not prove that the row
        // was left alone.
        const Json before = row;
        EXPECT_FALSE(stream::apply_acp_update(row, update)) << update.dump();
        EXPECT_EQ(row, before) << update.dump();
    }
    // A plain text as content is its own text.
    Json row = stream::new_stream_msg();
    EXPECT_TRUE(stream::apply_acp_update(row, j(R"({"sessionUpdate":"agent_message_chunk","content":"plain"})")));
    EXPECT_EQ(row["content"], "plain");
}

// Readings may be numbers or decimal text with blanks around it. They are rounded to whole numbers
// with halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3, and are held at the limits of
// a signed 64-bit integer. Hex, inf, inner blanks, null and booleans are refused, and the size
// must be above zero.
TEST(StreamRows, UsageReadingsAndSaturation) {
    struct Case {
        const char* update;
        const char* usage;  // "" when the row gets none
    };
    // The reading 9007199254740993 is 2^53 + 1, which a double cannot hold; it comes out unchanged
    // only if integers are not sent through floating point.
    const std::vector<Case> cases = {
        {R"({"used":"1234.5","size":200000})", R"({"used":1235,"size":200000})"},
        {R"({"used":" 12 ","size":"\t100.4\n"})", R"({"used":12,"size":100})"},
        {R"({"used":"+7","size":8})", R"({"used":7,"size":8})"},
        {R"({"used":2.5,"size":3.5})", R"({"used":3,"size":4})"},
        {R"({"used":-2.5,"size":1})", R"({"used":-3,"size":1})"},
        {R"({"used":1e300,"size":1})", R"({"used":9223372036854775807,"size":1})"},
        {R"({"used":-1e300,"size":1})", R"({"used":-9223372036854775808,"size":1})"},
        {R"({"used":9223372036854775807,"size":18446744073709551615})",
         R"({"used":9223372036854775807,"size":9223372036854775807})"},
        {R"({"used":9007199254740993,"size":1})", R"({"used":9007199254740993,"size":1})"},
        {R"({"used":"1e3","size":"2E3"})", R"({"used":1000,"size":2000})"},
        {R"({"used":0,"size":0})", ""},
        {R"({"used":1,"size":-5})", ""},
        {R"({"used":1,"size":"0x10"})", ""},
        {R"({"used":"inf","size":10})", ""},
        {R"({"used":"","size":10})", ""},
        {R"({"used":"+-1","size":10})", ""},
        {R"({"used":"1 2","size":10})", ""},
        {R"({"used":null,"size":10})", ""},
        {R"({"used":true,"size":10})", ""},
    };
    for (const auto& c : cases) {
        Json update = j(c.update);
        // Added after parsing, so the table can hold just the two readings that differ.
        update["sessionUpdate"] = "usage_update";
        Json row = stream::new_stream_msg();
        // The answer is false even when the usage is stored. A caller cannot take false to mean
        // that the row is still the same.
        EXPECT_FALSE(stream::apply_acp_update(row, update)) << c.update;
        // Tests the first character, which is the terminating zero for "". The expected text is
        // parsed and dumped again so that both sides are written in the same format.
        if (*c.usage) EXPECT_EQ(row["acp_usage"].dump(), j(c.usage).dump()) << c.update;
        else EXPECT_FALSE(row.contains("acp_usage")) << c.update;
    }
}

// An id that is already in the list leads to a merge in place, while calls without one are
// appended each time, even when they are equal.
TEST(StreamRows, ToolCallsBeginAndMerge) {
    Json row = stream::new_stream_msg();
    // Without an id every call is a new entry.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","title":"Read"})"));
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","title":"Read"})"));
    // The same id twice: one entry, the second call's keys win and new keys go last.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"read","title":"one"})"));
    // The kind is now edit, which is what lets the locations through as path; the earlier read
    // kind would give none. The parent id is taken out of the nested _meta object.
    stream::apply_acp_update(
        row, j(R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"edit","status":"in_progress","title":"two",)"
               R"("locations":[{"path":"/p"}],"_meta":{"claudeCode":{"parentToolUseId":"parent-1"}}})"));
    // A non-array acp_tools is replaced.
    Json odd = stream::new_stream_msg();
    odd["acp_tools"] = "broken";
    stream::apply_acp_update(odd, j(R"({"sessionUpdate":"tool_call","toolCallId":"z","kind":""})"));
    // The empty kind is replaced by other before the title is shaped, so the missing title falls
    // back to "other" and not to "tool".
    EXPECT_EQ(odd["acp_tools"].dump(), R"([{"id":"z","kind":"other","status":"pending","title":"other"}])");

    // Kind, status and title keep their old places with new values, and path and parent follow at
    // the end. A merge that removed and added keys again would change this order.
    EXPECT_EQ(row["acp_tools"].dump(),
              R"([{"id":"","kind":"other","status":"pending","title":"Read"},)"
              R"({"id":"","kind":"other","status":"pending","title":"Read"},)"
              R"({"id":"a","kind":"edit","status":"in_progress","title":"two","path":["/p"],"parent":"parent-1"}])");
}

// For execute the whole title is kept as command and the short title is the program's base name,
// found after skipping leading assignments; the quoted BAR='a b' is skipped as one piece. A
// command starting with a substitution has no plain program name and gets an empty title. An mcp__
// name is split into server and tool, but not for execute, where it is a command like any other.
TEST(StreamRows, ToolRowShapes) {
    struct Case {
        const char* title;
        const char* kind;
        const char* shaped;
    };
    const std::vector<Case> cases = {
        {"FOO=1 BAR='a b' /usr/bin/git status", "execute",
         R"({"command":"FOO=1 BAR='a b' /usr/bin/git status","title":"git"})"},
        {"$(which git) log", "execute", R"({"command":"$(which git) log","title":""})"},
        {"mcp__github__list_issues", "other", R"({"title":"github: list_issues","tool":"list_issues","server":"github"})"},
        {"mcp__github__list_issues", "execute", R"({"command":"mcp__github__list_issues","title":"mcp__github__list_issues"})"},
        {"Read file", "read", R"({"title":"Read file"})"},
        {"", "search", R"({"title":"search"})"},
        {"", "", R"({"title":"tool"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::shape_row(c.title, c.kind).dump(), j(c.shaped).dump()) << c.title;
}

// Three calls are opened first, so entries 0, 1 and 2 are e, m and w below. Each later update has
// to find its entry by id and leave the others alone.
TEST(StreamRows, ToolUpdatesFollowTheCall) {
    Json row = stream::new_stream_msg();
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","toolCallId":"e","kind":"execute","title":"ls -la",)"
                                    R"("content":[{"type":"content","content":{"type":"text","text":"listing"}}]})"));
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","toolCallId":"m","title":"mcp__srv__find"})"));
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","toolCallId":"w","kind":"edit","title":"Edit"})"));
    // Text that comes with the call itself is stored as note; text from later updates goes to
    // output.
    EXPECT_EQ(row["acp_tools"][0]["note"], "listing");

    // Output equal to the note is not kept twice; a new title is shaped by the entry's kind.
    EXPECT_TRUE(stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"e","status":"in_progress",)"
                                                R"("content":[{"type":"content","content":{"type":"text","text":"listing"}}]})")));
    EXPECT_FALSE(row["acp_tools"][0].contains("output"));
    // This update names no kind. The title is still split into command and program name, because
    // the entry remembers execute.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"e","status":"completed","title":"/bin/ls -l",)"
                                    R"("content":[{"type":"content","content":{"type":"text","text":"a\nb"}}]})"));
    // The new output does not replace the note: the two texts differ now, so both are kept.
    EXPECT_EQ(row["acp_tools"][0].dump(),
              R"({"id":"e","kind":"execute","status":"completed","command":"/bin/ls -l","title":"ls","note":"listing","output":"a\nb"})");

    // Other kinds keep output only when they failed.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"m","status":"completed",)"
                                    R"("content":[{"type":"content","content":"found 3"}]})"));
    // The call for m gave no kind and counts as other, so the text of its completed update is
    // dropped.
    EXPECT_FALSE(row["acp_tools"][1].contains("output"));
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"m","status":"failed",)"
                                    R"("content":[{"type":"content","content":"denied"}]})"));
    EXPECT_EQ(row["acp_tools"][1]["output"], "denied");

    // A diff and paths arrive on the update; a diff means no output is taken.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"w","status":"failed",)"
                                    R"("locations":[{"path":"/a"},{"path":""},{"line":3},{"path":"/b"}],)"
                                    R"("content":[{"type":"content","content":"oops"},{"type":"diff","path":"/a","oldText":null,"newText":"x"}]})"));
    // Four locations come in and two are kept, as an empty or missing path is skipped. The null
    // oldText becomes an empty string, and "oops" is not stored although the step failed, because
    // the diff takes precedence.
    EXPECT_EQ(row["acp_tools"][2].dump(),
              R"({"id":"w","kind":"edit","status":"failed","title":"Edit","diff":{"path":"/a","old_text":"","new_text":"x"},"path":["/a","/b"]})");
    // A kind change on the update decides the paths.
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call_update","toolCallId":"m","kind":"move","locations":[{"path":"/c"}]})"));
    EXPECT_EQ(row["acp_tools"][1]["kind"], "move");
    EXPECT_EQ(row["acp_tools"][1]["path"], j(R"(["/c"])"));
}

TEST(StreamRows, FetchSources) {
    Json row = stream::new_stream_msg();
    stream::apply_acp_update(row, j(R"({"sessionUpdate":"tool_call","toolCallId":"f","kind":"fetch","title":"Search"})"));
    // Two of these five lines are sources. A source line needs a title, a blank and an http or
    // https address in parentheses, so the plain line, the ftp one and the one without a blank are
    // passed over. The title of 210 letters is there to be cut to 200.
    std::string lines = "  Docs page (https://example.com/docs)  \nPlain line\nFTP (ftp://example.com/x)\n"
                        "No space(https://example.com)\n" + std::string(210, 'T') + " (http://t.example)\n";
    // The status is failed on purpose: other kinds would store the text as output then, so this
    // shows that fetch does not.
    Json update = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "f"}, {"status", "failed"}, {"content", texts({lines})}};
    stream::apply_acp_update(row, update);
    const Json& entry = row["acp_tools"][0];
    EXPECT_FALSE(entry.contains("output"));  // not even when it failed
    EXPECT_EQ(entry["sources"].dump(), Json::array({{{"title", "Docs page"}, {"url", "https://example.com/docs"}},
                                                    {{"title", std::string(200, 'T')}, {"url", "http://t.example"}}})
                                           .dump());
    // At most ten; none at all leaves the entry without sources.
    std::string many;
    // Twelve valid lines, numbered from 0, go two over the limit. The first ten are kept, so the
    // last entry is s9.
    for (int i = 0; i < 12; ++i) many += "S" + std::to_string(i) + " (https://s" + std::to_string(i) + ".example)\n";
    Json more = stream::new_stream_msg();
    stream::apply_acp_update(more, j(R"({"sessionUpdate":"tool_call","toolCallId":"f","kind":"fetch"})"));
    stream::apply_acp_update(more, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "f"}, {"content", texts({many})}});
    ASSERT_EQ(more["acp_tools"][0]["sources"].size(), 10u);
    EXPECT_EQ(more["acp_tools"][0]["sources"][9]["url"], "https://s9.example");
    // An update without any source line leaves the ten found earlier in place; it does not clear
    // them.
    stream::apply_acp_update(more, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "f"}, {"content", texts({"nothing"})}});
    EXPECT_EQ(more["acp_tools"][0]["sources"].size(), 10u);
}

TEST(StreamRows, ContentText) {
    // Empty pieces are left out before joining, or a blank line would stand between a and b. The
    // outer white space is then trimmed.
    EXPECT_EQ(stream::content_text(texts({"  a", "", "b  \n"}), 100), "a\nb");
    // An item must have the type content: the diff, the item without a type and the bare number
    // add nothing.
    EXPECT_EQ(stream::content_text(j(R"([{"type":"content","content":"x"},{"type":"diff","newText":"y"},{"content":"z"},7])"), 100), "x");
    EXPECT_EQ(stream::content_text(j(R"({"type":"content","content":"x"})"), 100), "");
    // A text that is one fenced block is unwrapped (two blocks read as one whose inside holds
    // the fences between them); text around a block, or an unusual tag, leaves it whole.
    EXPECT_EQ(stream::content_text(texts({"```bash\nls -la\n  \n```"}), 100), "ls -la");
    EXPECT_EQ(stream::content_text(texts({"```\nplain\n```"}), 100), "plain");
    EXPECT_EQ(stream::content_text(texts({"```py\na\n```\n```py\nb\n```"}), 100), "a\n```\n```py\nb");
    EXPECT_EQ(stream::content_text(texts({"see\n```\nx\n```"}), 100), "see\n```\nx\n```");
    EXPECT_EQ(stream::content_text(texts({"```c++\nx\n```"}), 100), "```c++\nx\n```");

    // 5000 units: the last 4000 behind "…\n", from the first whole line when one starts early.
    const std::string ellipsis = "\u2026\n";
    // The cut falls inside the first line, whose kept part is dropped.
    const std::string text = std::string(1049, 'a') + "\n" + [] {
        std::string middle;
        // Each pass adds 100 characters, so the middle part is 3900 long and ends in a newline.
        for (int i = 0; i < 39; ++i) middle += std::string(99, 'b') + "\n";
        return middle;
    }() + std::string(50, 'c');
    // The sum is 1049 + 1 + 3900 + 50 = 5000. The last 4000 begin at offset 1000, which leaves 49
    // letters of the first line; that is under 200, so the result starts at offset 1050 with the
    // next whole line.
    ASSERT_EQ(text.size(), 5000u);
    EXPECT_EQ(stream::content_text(texts({text}), 4000), ellipsis + text.substr(1050));
    // A first kept line of 200 units or more is kept whole.
    std::string wide = std::string(4800, 'w') + "\n" + std::string(199, 'z');
    // Of the 5000 characters the last 4000 are 3800 w, the newline and 199 z. The cut line still
    // has at least 200 left, so it stays although its start is gone.
    EXPECT_EQ(stream::content_text(texts({wide}), 4000), ellipsis + std::string(3800, 'w') + "\n" + std::string(199, 'z'));
    // With a limit of 250 only 50 w remain before the newline, which is under 200, so the cut line
    // goes and the 199 z are left.
    EXPECT_EQ(stream::content_text(texts({wide}), 250), ellipsis + std::string(199, 'z'));
    // A text exactly as long as the limit is returned whole, without the ellipsis.
    EXPECT_EQ(stream::content_text(texts({std::string(300, 'q')}), 300), std::string(300, 'q'));
}

TEST(StreamRows, DiffsPathsAndCaps) {
    EXPECT_EQ(stream::diff_from_content(j(R"([{"type":"diff","path":"/f","oldText":"a","newText":"b"}])"))->dump(),
              R"({"path":"/f","old_text":"a","new_text":"b"})");
    // A path of the wrong type and a missing newText turn into empty strings; one usable side is
    // enough for a diff.
    EXPECT_EQ(stream::diff_from_content(j(R"([{"type":"diff","path":3,"oldText":"a"}])"))->dump(),
              R"({"path":"","old_text":"a","new_text":""})");
    // A diff with neither side given is skipped and the search goes on to the next item.
    EXPECT_EQ(stream::diff_from_content(j(R"([{"type":"diff","oldText":null,"newText":null},{"type":"diff","newText":"n"}])"))->dump(),
              R"({"path":"","old_text":"","new_text":"n"})");
    // No result at all is returned, not a diff with empty texts, so callers must test before
    // reading it.
    EXPECT_FALSE(stream::diff_from_content(j(R"([{"type":"diff","path":"/f"}])")));
    EXPECT_FALSE(stream::diff_from_content(j(R"({"type":"diff","newText":"n"})")));

    // One character of four bytes in UTF-8 and two units in UTF-16, used to check that a cut does
    // not split it.
    const std::string pair = "\xf0\x9f\x98\x80";
    EXPECT_EQ(stream::cap_text(Json(std::string(6000, 'c'))), std::string(6000, 'c'));
    // The limit applies to the text kept; the marker is added on top, so the result is longer than
    // 6000.
    EXPECT_EQ(stream::cap_text(Json(std::string(6001, 'c'))), std::string(6000, 'c') + "\n[... truncated]");
    // Only one place is left after 5999 letters and the character needs more, so it is dropped
    // whole. Counted as a single character it would have fitted and nothing would be cut.
    EXPECT_EQ(stream::cap_text(Json(std::string(5999, 'c') + pair)), std::string(5999, 'c') + "\n[... truncated]");
    EXPECT_EQ(stream::cap_text(Json(42)), "");

    Json locations = Json::array();
    // 25 paths exceed the limit of 20, and the last one kept is /p19, so the surplus is taken from
    // the end.
    for (int i = 0; i < 25; ++i) locations.push_back({{"path", "/p" + std::to_string(i)}});
    for (const char* kind : {"edit", "delete", "move"}) {
        auto paths = stream::edit_paths(locations, kind);
        // Has to be ASSERT, since the next lines read through the result and that is not allowed
        // when it is empty.
        ASSERT_TRUE(paths) << kind;
        EXPECT_EQ(paths->size(), 20u);
        EXPECT_EQ(paths->back(), "/p19");
    }
    EXPECT_FALSE(stream::edit_paths(locations, "read"));
    // Locations without a usable path give no result instead of an empty list, so an entry does
    // not get an empty path key.
    EXPECT_FALSE(stream::edit_paths(j(R"([{"path":""},{"line":1}])"), "edit"));
    EXPECT_FALSE(stream::edit_paths(j(R"({"path":"/x"})"), "edit"));
}

TEST(StreamRows, Plans) {
    Json row = stream::new_stream_msg();
    EXPECT_TRUE(stream::apply_acp_update(
        row, j(R"({"sessionUpdate":"plan","entries":[{"content":"one","status":"in_progress","priority":"high"},{"content":5},"x"]})")));
    // Just content and status are kept, so the priority is gone. Entries that are malformed keep
    // their place with an empty text and status pending, which keeps the number of steps right.
    EXPECT_EQ(row["acp_plan"].dump(),
              R"([{"content":"one","status":"in_progress"},{"content":"","status":"pending"},{"content":"","status":"pending"}])");
    // Each plan update replaces the whole list; the three earlier entries must not survive.
    EXPECT_TRUE(stream::apply_acp_update(row, j(R"({"sessionUpdate":"plan","entries":[{"content":"two"}]})")));
    EXPECT_EQ(row["acp_plan"].dump(), R"([{"content":"two","status":"pending"}])");
    // Entries that are no list still count as a plan and give an empty array, not the null of a
    // new row.
    EXPECT_TRUE(stream::apply_acp_update(row, j(R"({"sessionUpdate":"plan","entries":"none"})")));
    EXPECT_EQ(row["acp_plan"], Json::array());
}

// A step is settled when a tool call or a tool call update says completed or failed. The same
// status on a plan does not count, and a value that is no object is answered with false.
TEST(StreamRows, SettledSteps) {
    struct Case {
        const char* update;
        bool settled;
    };
    const std::vector<Case> cases = {
        {R"({"sessionUpdate":"tool_call","status":"completed"})", true},
        {R"({"sessionUpdate":"tool_call_update","status":"failed"})", true},
        {R"({"sessionUpdate":"tool_call_update","status":"in_progress"})", false},
        {R"({"sessionUpdate":"tool_call_update"})", false},
        {R"({"sessionUpdate":"plan","status":"completed"})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::step_settled(j(c.update)), c.settled) << c.update;
}

// Closing a row removes streaming, par_break and the thinking, tools and plan that are empty or of
// the wrong type. A row without answer text gets the fallback, unless the turn was cancelled: then
// the content stays empty and stopped is set.
TEST(StreamRows, Finalising) {
    struct Case {
        const char* row;
        const char* stop;
        const char* finished;
    };
    // Tool steps still pending or in progress become failed, while entries without a status or
    // that are no object stay as they are. A closing actions block is taken out of the text before
    // the check for an empty answer, so a message made of just an empty actions list ends up with
    // the fallback and no actions key.
    const std::vector<Case> cases = {
        {R"({"streaming":true,"content":"","thinking":"","acp_tools":[],"acp_plan":null,"par_break":true})", "end_turn",
         R"({"content":"fallback"})"},
        {R"({"streaming":true,"content":"","acp_tools":[]})", "cancelled", R"({"content":"","stopped":true})"},
        {R"({"thinking":"t"})", "error", R"({"thinking":"t","content":"fallback"})"},
        {R"({"content":7})", "end_turn", R"({"content":"fallback"})"},
        {R"({"content":"Stopped half","thinking":0})", "cancelled", R"({"content":"Stopped half","stopped":true})"},
        {R"({"acp_tools":[{"status":"pending"},{"status":"in_progress"},{"status":"completed"},{"id":"x"},"odd"],"acp_plan":[{"content":"p"}],"content":"A"})",
         "end_turn",
         R"({"acp_tools":[{"status":"failed"},{"status":"failed"},{"status":"completed"},{"id":"x"},"odd"],"acp_plan":[{"content":"p"}],"content":"A"})"},
        {R"({"acp_tools":{},"acp_plan":[],"content":"Done.\n\n```actions\n[{\"kind\":\"build_automation\"}]\n```"})", "end_turn",
         R"({"content":"Done.","actions":[{"kind":"build_automation"}]})"},
        {R"({"content":"```actions\n[]\n```"})", "end_turn", R"({"content":"fallback"})"},
        {R"({"content":"```actions\n[]\n```"})", "cancelled", R"({"content":"","stopped":true})"},
    };
    for (const auto& c : cases) {
        Json row = j(c.row);
        stream::finalize_stream_msg(row, c.stop, "fallback");
        // The expected row is parsed and dumped too, so the table's own spacing does not matter
        // while the order of keys still does.
        EXPECT_EQ(row.dump(), j(c.finished).dump()) << c.row;
    }
}

}  // namespace
