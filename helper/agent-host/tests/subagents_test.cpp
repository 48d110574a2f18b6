/*
 * Plays scripted session updates into the sub-agent tracker and compares, as compact JSON text,
 * what it passes on to the answer row and what it remembers. The order of steps matters, because a
 * child session has to be announced before its messages, tool calls and usage have any effect.
 * Small builders write the envelope around an update, and one runner gives each script a tracker
 * of its own and reads the collected facts after the last step. The remaining tests call the
 * tracker or its stateless helpers directly, for routing, durations, announcement order and the
 * older sub-agent tool.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/subagents.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace subagents = vesparol_agent_host::subagents;
using subagents::Json;
using subagents::Subagents;

using vesparol_testkit::j;

// Keeps two answers apart: "{}" is a known child with no facts yet, "(none)" is an id the tracker
// gives no facts for.
std::string dump(const std::optional<Json>& value) { return value ? value->dump() : std::string("(none)"); }

// One "session/update" and what it must turn into: the updates and the touched ids, each as
// compact JSON.
struct Step {
    // The whole params object as JSON text, with the envelope around the update, because the
    // tracker reads the child session from there.
    std::string params;
    // Compared as text, so the order of keys counts too. "[]" means that the step passes nothing
    // on to the row.
    std::string updates;
    // Holds the tool id when a child is new or its facts changed in this step. A change of status
    // or title alone leaves it "[]".
    std::string touched;
};

// The facts `sub_of` must give for a tool id once every step ran; "(none)" for none.
struct Facts {
    // The id as the row knows it: "sub:" followed by the child's session id.
    std::string tool_id;
    std::string facts;
};

// One tracker's whole life. Steps build on each other, so moving or removing one can change what
// the later ones must give.
struct Script {
    const char* name;
    std::vector<Step> steps;
    // Stays empty where a script is about its updates alone; nothing is then checked about the
    // facts.
    std::vector<Facts> facts;
};

// Announces a child of the turn's session p1. `extra` is raw JSON fields without a leading comma,
// and `in` names the child session inside which the announcement arrives. For example, "c2" with a
// title in "c1" gives an outer childSessionId of c1 and an inner sessionId of c2; the outer one
// says where it was heard, the inner one who is new.
std::string announce(const std::string& session, const std::string& extra = R"("title":"Review")",
                     const std::string& in = "") {
    std::string params = R"({"sessionId":"p1",)";
    // Left out altogether when there is no enclosing child, as for a sub-agent started by the turn
    // itself.
    if (!in.empty()) params += R"("childSessionId":")" + in + R"(",)";
    params += R"("update":{"sessionUpdate":"subagent_update","sessionId":")" + session + "\"";
    // The comma is added here, so that an announcement with no further fields is still valid JSON.
    if (!extra.empty()) params += "," + extra;
    return params + "}}";
}

// An update that happened inside a child session. `update` is a complete JSON object and goes in
// unquoted.
std::string from(const std::string& child, const std::string& update) {
    return R"({"sessionId":"p1","childSessionId":")" + child + R"(","update":)" + update + "}";
}

// A message between sessions, sent on the turn's own session without a childSessionId, so the
// sender and recipient fields alone say whom it concerns. `fields` needs at least one field, since
// a comma always comes before it.
std::string message(const std::string& fields) {
    return R"({"sessionId":"p1","update":{"sessionUpdate":"session_message",)" + fields + "}}";
}

// The usual first step of the scripts: it makes c1 known, with the label "Review", no parent and a
// running state, which the row sees as "in_progress". Later expectations repeat that label and
// status, so a change here reaches many of them.
const Step kAnnounceC1{announce("c1", R"("title":"Review","state":{"state":"running"})"),
                       R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Review","status":"in_progress"}])",
                       R"(["sub:c1"])"};

void run(const Script& script) {
    SCOPED_TRACE(script.name);
    // A new tracker for each script, so that c1 can be announced as new in each and no message id
    // or count carries over.
    Subagents tracker;
    for (const auto& step : script.steps) {
        // Names the step in a failure, which the compared texts alone would not do, as many steps
        // expect the same "[]".
        SCOPED_TRACE(step.params);
        const Json params = j(step.params);
        auto out = tracker.translate(params);
        EXPECT_EQ(Json(out.updates).dump(), step.updates);
        EXPECT_EQ(Json(out.touched).dump(), step.touched);
    }
    // Read after the last step, so the facts show the final sum. What changed along the way shows
    // in the touched ids.
    for (const auto& f : script.facts) EXPECT_EQ(dump(tracker.sub_of(f.tool_id)), f.facts) << f.tool_id;
}

// A new child becomes a "tool_call" of kind "think" that carries its label and, if given, its
// status. Once it is known, further announcements become a "tool_call_update" holding just the new
// status or title, or nothing at all when neither can be read from them. The state may be plain
// text or an object, and an idle child is completed or failed depending on its stop reason:
// "end_turn" completes it, while "cancelled", "error" and "refusal" fail it.
TEST(Subagents, Announcements) {
    // The label is the trimmed title, else the trimmed description, else "Subagent". The
    // description is also kept as the type, even when a title won the label, so " Plan " with
    // "planner" shows "Plan" and has the type "planner". A type learned later marks the child as
    // touched without giving the row an update, and a second description does not replace it.
    const std::vector<Script> scripts = {
        {"first announce of the turn's own sub-agent has no parent link", {kAnnounceC1}, {{"sub:c1", "{}"}}},
        {"announced inside a known child nests under it",
         {kAnnounceC1,
          {announce("c2", R"("title":"Lint")", "c1"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c2","kind":"think","title":"Lint","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c2"])"}},
         {{"sub:c2", "{}"}}},
        {"announced inside an unknown session is dropped and not remembered",
         {kAnnounceC1,
          {announce("c2", R"("title":"Lint")", "c9"), "[]", "[]"},
          // Still new afterwards: the dropped announce left nothing behind.
          {announce("c2", R"("title":"Lint")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c2","kind":"think","title":"Lint"}])", R"(["sub:c2"])"}},
         {}},
        {"labels: nothing, a description, a title over a description, blanks trimmed",
         {{announce("a", ""), R"([{"sessionUpdate":"tool_call","toolCallId":"sub:a","kind":"think","title":"Subagent"}])",
           R"(["sub:a"])"},
          {announce("b", R"("description":"  Explore code ")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:b","kind":"think","title":"Explore code"}])",
           R"(["sub:b"])"},
          {announce("c", R"("title":" Plan ","description":"planner")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c","kind":"think","title":"Plan"}])", R"(["sub:c"])"},
          {announce("d", R"("title":"  ","description":7)"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:d","kind":"think","title":"Subagent"}])",
           R"(["sub:d"])"}},
         {{"sub:a", "{}"}, {"sub:b", R"({"type":"Explore code"})"}, {"sub:c", R"({"type":"planner"})"}, {"sub:d", "{}"}}},
        {"no usable session id",
         {{announce("", R"("title":"x")"), "[]", "[]"},
          {R"({"update":{"sessionUpdate":"subagent_update","sessionId":5}})", "[]", "[]"}},
         {{"sub:", "(none)"}}},
        {"later states of a known child",
         {kAnnounceC1,
          {announce("c1", R"("state":"idle","stopReason":"cancelled")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])", "[]"},
          {announce("c1", R"("state":{"state":"idle","stopReason":"end_turn"})"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"completed"}])", "[]"},
          {announce("c1", R"("state":"paused")"), "[]", "[]"},
          {announce("c1", R"("state":{"state":"idle"},"stopReason":"error")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])", "[]"},
          // The state object's own stop reason wins over the update's.
          {announce("c1", R"("state":{"state":"idle","stopReason":"end_turn"},"stopReason":"refusal")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"completed"}])", "[]"},
          {announce("c1", R"("state":{"state":"idle"},"stopReason":"refusal")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])", "[]"},
          {announce("c1", R"("state":"requires_action")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"in_progress"}])", "[]"},
          {announce("c1", R"("state":{"state":5},"title":" Review 2 ")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","title":"Review 2"}])", "[]"}},
         {}},
        {"a known child learns its type once",
         {kAnnounceC1,
          {announce("c1", R"("description":"reviewer")"), "[]", R"(["sub:c1"])"},
          {announce("c1", R"("description":"other")"), "[]", "[]"}},
         {{"sub:c1", R"({"type":"reviewer"})"}}},
    };
    // The session ids are used again from script to script, which works because no tracker
    // outlives its script.
    for (const auto& s : scripts) run(s);
}

// The direction decides the outcome. A message to a known child is its task and repeats the full
// "tool_call" with label, content, status and parent link; one from a known child is its answer
// and updates the content alone. Neither changes a fact, so the touched ids stay empty throughout,
// apart from the announcements.
TEST(Subagents, SessionMessages) {
    const std::string to_c1 =
        message(R"("senderSessionId":"p1","recipientSessionId":"c1","messageId":"m1","content":[{"type":"text","text":"Check the tests"}])");
    // Uses the same message id m1 as the task and must still get through, so a repeat is
    // recognised by more than its id. The content is plain text here and a list of items in the
    // task; both forms are read.
    const std::string from_c1 =
        message(R"("senderSessionId":"c1","recipientSessionId":"p1","messageId":"m1","content":"All green")");
    // Title and status are not in the message. They come from what the tracker kept from the
    // announcement.
    const std::string task_update =
        R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Review",)"
        R"("content":[{"type":"content","content":{"type":"text","text":"Check the tests"}}],"status":"in_progress"}])";
    // In the script on text, " a " and "b" are the only items with something to show; numbers,
    // null and blank texts go, and the two are joined by a line break with the blanks around "a"
    // kept. Blank content as a whole gives no update, so it cannot empty what the row shows. In
    // the last script c2 never had a state, which is why its task carries no status. Both sessions
    // are known there, and the message counts as the recipient's task, not as the sender's answer.
    const std::vector<Script> scripts = {
        {"to the child, again, then its reply",
         {kAnnounceC1,
          {to_c1, task_update, "[]"},
          {to_c1, "[]", "[]"},
          {from_c1,
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","content":[{"type":"content","content":{"type":"text","text":"All green"}}]}])",
           "[]"},
          {from_c1, "[]", "[]"}},
         {}},
        {"without a message id nothing is deduplicated",
         {kAnnounceC1,
          {message(R"("recipientSessionId":"c1","content":"go")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Review","content":[{"type":"content","content":{"type":"text","text":"go"}}],"status":"in_progress"}])",
           "[]"},
          {message(R"("recipientSessionId":"c1","messageId":"","content":"go")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Review","content":[{"type":"content","content":{"type":"text","text":"go"}}],"status":"in_progress"}])",
           "[]"}},
         {}},
        {"the text: blank items dropped, the rest joined untrimmed",
         {kAnnounceC1,
          {message(R"("senderSessionId":"c1","content":[" a ",{"type":"text","text":"  "},{"text":"b"},5,{"text":3},null,"\n"])"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","content":[{"type":"content","content":{"type":"text","text":" a \nb"}}]}])",
           "[]"}},
         {}},
        {"blank or unknown messages",
         {kAnnounceC1,
          {message(R"("recipientSessionId":"c1","content":[{"type":"text","text":" \n\t"}])"), "[]", "[]"},
          {message(R"("recipientSessionId":"c1","content":null)"), "[]", "[]"},
          {message(R"("recipientSessionId":"c1")"), "[]", "[]"},
          {message(R"("senderSessionId":"x","recipientSessionId":"y","content":"hi")"), "[]", "[]"},
          {message(R"("senderSessionId":"p1","recipientSessionId":"c9","content":"hi")"), "[]", "[]"}},
         {}},
        {"a nested child without status keeps its parent link; a renamed child is addressed by its new title",
         {kAnnounceC1,
          {announce("c2", R"("title":"Lint")", "c1"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c2","kind":"think","title":"Lint","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c2"])"},
          {announce("c2", R"("title":"Lint all")"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c2","title":"Lint all"}])", "[]"},
          {message(R"("senderSessionId":"c1","recipientSessionId":"c2","messageId":"m2","content":"run eslint")"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c2","kind":"think","title":"Lint all","content":[{"type":"content","content":{"type":"text","text":"run eslint"}}],"_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           "[]"}},
         {}},
    };
    for (const auto& s : scripts) run(s);
}

// A child's tool calls go on to the row with a link to the child's own entry, and later updates to
// those calls pass unchanged. Usage and model are taken in as facts and give no update. The
// child's answer text is dropped, as it would otherwise mix with the turn's own answer.
TEST(Subagents, ChildTraffic) {
    // Calls are counted by distinct text id: t1, t1 again and t2 make two tools, and an id of 7
    // passes without counting. Usage replaces the earlier figure, so 1234.5 becomes 1235 tokens,
    // and a negative, textual or missing figure leaves that as it was. 1e30 is held at the largest
    // unsigned 64-bit number. The first model option decides alone: when its value is empty, a
    // later one with "haiku" is not tried and "opus" stays.
    const std::vector<Script> scripts = {
        {"tool calls count distinct ids and always nest",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read"})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read"})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           "[]"},
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"t2"})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"t2","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed"})"),
           R"([{"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed"}])", "[]"}},
         {{"sub:c1", R"({"tools":2})"}}},
        {"the parent link joins what is there and replaces what cannot hold it",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"a","_meta":{"x":1,"claudeCode":{"toolName":"Bash","parentToolUseId":"old"}}})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"a","_meta":{"x":1,"claudeCode":{"toolName":"Bash","parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"b","_meta":null})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"b","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"c","_meta":"x"})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"c","_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":"d","_meta":{"y":true,"claudeCode":[1]}})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":"d","_meta":{"y":true,"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           R"(["sub:c1"])"},
          // No text id: passed on, counted as nothing.
          {from("c1", R"({"sessionUpdate":"tool_call","toolCallId":7})"),
           R"([{"sessionUpdate":"tool_call","toolCallId":7,"_meta":{"claudeCode":{"parentToolUseId":"sub:c1"}}}])",
           "[]"}},
         {{"sub:c1", R"({"tools":4})"}}},
        {"usage: rounded half away from zero, saturated, and nothing for what is no count",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"usage_update","used":1234.5,"size":200000})"), "[]", R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"usage_update","used":-3})"), "[]", "[]"},
          {from("c1", R"({"sessionUpdate":"usage_update","used":"99"})"), "[]", "[]"},
          {from("c1", R"({"sessionUpdate":"usage_update"})"), "[]", "[]"}},
         {{"sub:c1", R"({"tokens":1235})"}}},
        {"usage beyond the counter's range saturates",
         {kAnnounceC1, {from("c1", R"({"sessionUpdate":"usage_update","used":1e30})"), "[]", R"(["sub:c1"])"}},
         {{"sub:c1", R"({"tokens":18446744073709551615})"}}},
        {"usage: an exact integer, then the largest count",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"usage_update","used":7})"), "[]", R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"usage_update","used":18446744073709551615})"), "[]", R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"usage_update","used":-0.4})"), "[]", "[]"}},
         {{"sub:c1", R"({"tokens":18446744073709551615})"}}},
        {"the model comes from the first model option",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"effort","category":"thought_level","currentValue":"high"},{"id":"m","category":"model","currentValue":"opus"},{"id":"model","currentValue":"haiku"}]})"),
           "[]", R"(["sub:c1"])"},
          {from("c1", R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","currentValue":""},{"category":"model","currentValue":"haiku"}]})"),
           "[]", "[]"},
          {from("c1", R"({"sessionUpdate":"config_option_update","configOptions":{"id":"model","currentValue":"x"}})"),
           "[]", "[]"}},
         {{"sub:c1", R"({"model":"opus"})"}}},
        {"the child's own answer is dropped, the turn's own passes",
         {kAnnounceC1,
          {from("c1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"), "[]", "[]"},
          {R"({"sessionId":"p1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
           R"([{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}])", "[]"}},
         {}},
        {"everything of an unannounced child is dropped",
         {{from("c9", R"({"sessionUpdate":"tool_call","toolCallId":"t1"})"), "[]", "[]"},
          {from("c9", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1"})"), "[]", "[]"},
          {from("c9", R"({"sessionUpdate":"usage_update","used":5})"), "[]", "[]"}},
         {{"sub:c9", "(none)"}}},
    };
    for (const auto& s : scripts) run(s);
}

// This decides whether an update has to go through the tracker. A childSessionId that is non-empty
// text is enough for any kind of update; without one, just announcements and session messages
// count.
TEST(Subagents, Concerns) {
    struct Case {
        const char* params;
        bool concerns;
    };
    // The last cases are malformed on purpose: an empty or numeric child id counts as absent, and
    // an update that is text, or params that are null, give false instead of an error.
    const std::vector<Case> cases = {
        {R"({"childSessionId":"c1","update":{"sessionUpdate":"agent_message_chunk"}})", true},
        {R"({"update":{"sessionUpdate":"subagent_update"}})", true},
        {R"({"update":{"sessionUpdate":"session_message"}})", true},
        {R"({"childSessionId":"","update":{"sessionUpdate":"tool_call"}})", false},
        {R"({"childSessionId":5,"update":{"sessionUpdate":"tool_call"}})", false},
        {R"({"update":{"sessionUpdate":"tool_call"}})", false},
        {R"({"update":"subagent_update"})", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Subagents::concerns(j(c.params)), c.concerns) << c.params;
}

// A duration is stored under the row's tool id, and the first usable one stays.
TEST(Subagents, DurationIsNotedOnceForKnownChildren) {
    Subagents tracker;
    tracker.translate(j(kAnnounceC1.params));
    // None of these three may leave a trace: a negative duration, the bare session id without
    // "sub:", and a child never announced. The negative one also must not use up the single chance
    // to note a duration, as the 5000 below still gets in.
    tracker.note_duration("sub:c1", -1);
    tracker.note_duration("c1", 3000);
    tracker.note_duration("sub:c9", 3000);
    EXPECT_EQ(dump(tracker.sub_of("sub:c1")), "{}");
    tracker.note_duration("sub:c1", 5000);
    // Comes too late: the 5000 noted before it is kept.
    tracker.note_duration("sub:c1", 7000);
    EXPECT_EQ(dump(tracker.sub_of("sub:c1")), R"({"ms":5000})");
    // Facts too are found by the full tool id alone; the session id of a known child gives
    // nothing.
    EXPECT_EQ(dump(tracker.sub_of("c1")), "(none)");
    EXPECT_EQ(dump(tracker.sub_of("sub:c9")), "(none)");
    EXPECT_EQ(dump(tracker.sub_of("t1")), "(none)");
}

// Children are listed in the order of their first announcement, with the parent each was announced
// in.
TEST(Subagents, ChildrenKeepTheirAnnouncementOrderAndParent) {
    Subagents tracker;
    tracker.translate(j(announce("c2")));
    // Announced inside c2 with no fields of its own, so the label falls back to "Subagent" and the
    // status stays empty.
    tracker.translate(j(announce("c1", "", "c2")));
    // A repeated announcement updates c2 in place: it neither moves in the order nor appears
    // twice.
    tracker.translate(j(announce("c2", R"("state":"running")")));
    // c2 comes before c1, which a list sorted by id would not give.
    EXPECT_EQ(tracker.order(), (std::vector<std::string>{"c2", "c1"}));
    // Stops the test here if c1 is missing, because the lines below read through the pointer.
    ASSERT_NE(tracker.child("c1"), nullptr);
    EXPECT_EQ(tracker.child("c1")->parent, "c2");
    EXPECT_EQ(tracker.child("c1")->label, "Subagent");
    EXPECT_EQ(tracker.child("c1")->status, "");
    EXPECT_EQ(tracker.child("c2")->parent, "");
    // "running" as plain text gives the same status as the object form used for c1 elsewhere.
    EXPECT_EQ(tracker.child("c2")->status, "in_progress");
    EXPECT_EQ(tracker.child("c3"), nullptr);
}

// The older tool has no child session, so its facts are read from the tool call's own updates,
// without a tracker: type and model from the input when the call starts, and the counts, duration
// and model from the response when it ends.
TEST(Subagents, LegacyTaskTool) {
    struct Case {
        const char* update;
        const char* result;  // "id facts", or "(none)"
    };
    // A start counts by its tool name, Task or Agent, and gives "tu1 {}" even when its input holds
    // nothing usable. A response without a usable figure gives no result at all. Figures follow
    // the rule for usage: 61000.4 becomes 61000, -1 and the text "4" are left out, and 1e30 is
    // held at the largest count. An empty id gives nothing, since there would be no entry to
    // attach the facts to.
    const std::vector<Case> cases = {
        {R"({"sessionUpdate":"tool_call","toolCallId":"tu1","_meta":{"claudeCode":{"toolName":"Task"}},"rawInput":{"subagent_type":" reviewer ","model":"sonnet"}})",
         R"(tu1 {"type":"reviewer","model":"sonnet"})"},
        {R"({"sessionUpdate":"tool_call","toolCallId":"tu1","_meta":{"claudeCode":{"toolName":"Agent"}},"rawInput":{"subagent_type":"  ","model":4}})",
         "tu1 {}"},
        {R"({"sessionUpdate":"tool_call","toolCallId":"tu1","_meta":{"claudeCode":{"toolName":"Bash"}},"rawInput":{"subagent_type":"x"}})",
         "(none)"},
        {R"({"sessionUpdate":"tool_call","toolCallId":"tu1","rawInput":{"subagent_type":"x"}})", "(none)"},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"tu1","_meta":{"claudeCode":{"toolResponse":{"totalTokens":900,"totalToolUseCount":4,"totalDurationMs":61000.4}}}})",
         R"(tu1 {"tokens":900,"tools":4,"ms":61000})"},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"tu1","_meta":{"claudeCode":{"toolResponse":{"totalTokens":-1,"totalToolUseCount":"4","totalDurationMs":1e30,"model":"opus"}}}})",
         R"(tu1 {"ms":18446744073709551615,"model":"opus"})"},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"tu1","_meta":{"claudeCode":{"toolResponse":{"content":"done"}}}})",
         "(none)"},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"tu1","status":"completed"})", "(none)"},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"","_meta":{"claudeCode":{"toolResponse":{"totalTokens":1}}}})",
         "(none)"},
        {R"({"sessionUpdate":"agent_message_chunk","toolCallId":"tu1","_meta":{"claudeCode":{"toolName":"Task"}}})", "(none)"},
    };
    for (const auto& c : cases) {
        auto got = subagents::note_legacy(j(c.update));
        // Id and facts are joined into one text, so that a single comparison covers both, and a
        // missing result cannot pass for empty facts.
        EXPECT_EQ(got ? got->tool_call_id + " " + got->facts.dump() : std::string("(none)"), c.result) << c.update;
    }
}

// The same one-item list that tasks and answers carry above. The quote mark shows that the text is
// held as a value and escaped when written, not pasted into JSON.
TEST(Subagents, ContentOfOneText) {
    EXPECT_EQ(subagents::as_content("a\"b").dump(), R"([{"type":"content","content":{"type":"text","text":"a\"b"}}])");
}

}  // namespace
