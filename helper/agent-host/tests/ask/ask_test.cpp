/*
 * Checks the way from an agent's elicitation request to a question card and from a user's answers
 * back to a response. `ask_from_elicitation` turns a message and a schema into a card;
 * `elicitation_content` then filters answers through that card, `answer_rows` renders the same
 * answers as text, and `redirect_answers` turns a typed message into answers that take the same
 * path. The card's ids tie these steps together, so a key the card does not know never reaches the
 * response. Many comparisons use dumped JSON text, where the order of keys counts as well.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/ask/ask.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace ask = vesparol_agent_host::ask;
using ask::Json;

using vesparol_testkit::j;

// Maps a missing value to a fixed text, so that "no card" and a wrong card both show up readably
// in one string comparison.
std::string dump(const std::optional<Json>& value) { return value ? value->dump() : std::string("(none)"); }

TEST(AskCard, ChoiceWithRecommendedOptionHasTheExactShape) {
    // The second literal uses `j` as its raw string delimiter because the title ends in
    // `(Recommended)"`, and the characters `)"` would close a plain raw string there.
    auto card = ask::ask_from_elicitation(
        "Pick one",
        j(R"({"type":"object","properties":{"db":{"type":"string","title":"Database","description":"Which database?",)"
          R"j("oneOf":[{"const":"pg","title":"Use Postgres (Recommended)"},{"const":"my","title":"MySQL"}]}},"required":["db"]})j"));
    ASSERT_TRUE(card);
    // The marker leaves the label and becomes a flag, and the option without it gets no
    // "recommended" key at all, not a false one. The literal is compared as it stands, so it also
    // fixes the order of the keys.
    EXPECT_EQ(card->dump(),
              R"({"message":"Pick one","mode":"questions","questions":[{"id":"db","kind":"choice","prompt":"Which database?",)"
              R"("header":"Database","options":[{"value":"pg","label":"Use Postgres","recommended":true},)"
              R"({"value":"my","label":"MySQL"}],"required":true}]})");
}

struct CardCase {
    const char* name;
    // Held as JSON and not as a string, because a request may carry null here; the card then has
    // an empty message.
    Json message;
    const char* schema;
    const char* card;  // nullptr: no card
};

// A schema that yields no question gives no card, while a bad entry among good ones is merely
// dropped. Plain text, choice and multi questions leave the mode at "questions"; the cases with a
// boolean or with formatted strings give "form". A text field becomes "long_text" at a maximum
// length of 500, whereas 499 is still "text".
TEST(AskCard, EdgeCases) {
    // A companion field adds free text to another question and is not asked on its own.
    // "question_1_custom" is folded into "question_1" as its "custom_id", and the option "None of
    // the above" moves out of the list into "other_value". Without its question,
    // "question_2_custom" is asked like any other field. A lone text question with no title or
    // description takes the message as its prompt, which empties the card's message; a generic
    // message is dropped without becoming the prompt.
    const std::vector<CardCase> cases = {
        {"schema not an object", "Hi", R"("x")", nullptr},
        {"properties an array", "Hi", R"({"properties":[{"type":"string"}]})", nullptr},
        {"only skipped types", "Hi", R"({"properties":{"a":{"type":"object"},"b":"string","c":{"type":"array","items":{}}}})",
         nullptr},
        {"required with numbers", nullptr, R"({"properties":{"a":{"type":"string"}},"required":[1,"a",null]})",
         R"({"message":"","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"a","required":true}]})"},
        {"claude companion with none of the above", "Q?",
         R"({"properties":{"question_1":{"type":"string","description":"Which?","oneOf":[{"const":"x","title":"X"},)"
         R"({"const":"None of the above","title":"None of the above"}]},"question_1_custom":{"type":"string"}}})",
         R"({"message":"Q?","mode":"questions","questions":[{"id":"question_1","kind":"choice","prompt":"Which?",)"
         R"("options":[{"value":"x","label":"X"}],"custom":true,"custom_id":"question_1_custom",)"
         R"("other_value":"None of the above","required":false}]})"},
        {"companion without its question is a question", "",
         R"({"properties":{"question_2_custom":{"type":"string","description":"Other"}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"question_2_custom","kind":"text","prompt":"Other","required":false}]})"},
        {"codex note is a companion; title is the prompt", "Codex needs your input to continue.",
         R"({"properties":{"q1":{"type":"string","title":"Name?","description":"Your name","_meta":{"codex":{"k":1}}},)"
         R"("note":{"type":"string","_meta":{"codex":{"role":"user_note","questionId":"q1"}}}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"q1","kind":"text","prompt":"Name?","header":"Your name",)"
         R"("custom":true,"custom_id":"note","required":false}]})"},
        {"lone question takes a specific message as prompt", "  Which branch?  ",
         R"({"properties":{"b":{"type":"string"}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"b","kind":"text","prompt":"Which branch?","required":false}]})"},
        {"generic message is never a prompt", "Please answer the following questions.",
         R"({"properties":{"b":{"type":"string"}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"b","kind":"text","prompt":"b","required":false}]})"},
        {"without codex the description is the prompt, the title the header", "M",
         R"({"properties":{"a":{"type":"string","title":"T","description":"D"},"b":{"type":"string","title":"Same","description":"Same"}}})",
         R"({"message":"M","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"D","header":"T","required":false},)"
         R"({"id":"b","kind":"text","prompt":"Same","required":false}]})"},
        {"several questions without a first text have no header", "M",
         R"({"properties":{"a":{"type":"string","title":"T"},"b":{"type":"string"}}})",
         R"({"message":"M","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"T","required":false},)"
         R"({"id":"b","kind":"text","prompt":"b","required":false}]})"},
        {"a skipped entry still counts as a question for the prompt", "Hi",
         R"({"properties":{"x":{"type":"array","items":{"type":"string"}},"b":{"type":"string"}}})",
         R"({"message":"Hi","mode":"questions","questions":[{"id":"b","kind":"text","prompt":"b","required":false}]})"},
        {"string formats and lengths", "",
         R"({"properties":{"l":{"type":"string","maxLength":500},"t":{"type":"string","maxLength":499},)"
         R"("dt":{"type":"string","format":"date-time"},"u":{"type":"string","format":"uri"},)"
         R"("d":{"type":"string","format":"date"},"e":{"type":"string","format":"email"}}})",
         R"({"message":"","mode":"form","questions":[{"id":"l","kind":"long_text","prompt":"l","required":false,"max_length":500},)"
         R"({"id":"t","kind":"text","prompt":"t","required":false,"max_length":499},)"
         R"({"id":"dt","kind":"datetime","prompt":"dt","required":false},{"id":"u","kind":"url","prompt":"u","required":false},)"
         R"({"id":"d","kind":"date","prompt":"d","required":false},{"id":"e","kind":"email","prompt":"e","required":false}]})"},
        {"boolean makes a form; bounds and default copied, wrong types dropped", "",
         R"({"properties":{"ok":{"type":"boolean","default":false},"n":{"type":"integer","minimum":1,"maximum":9.5,)"
         R"("minLength":"2","default":null,"enum":[1,2],"enumNames":["One","Two"]}}})",
         R"({"message":"","mode":"form","questions":[{"id":"ok","kind":"boolean","prompt":"ok","required":false,"default":false},)"
         R"({"id":"n","kind":"integer","prompt":"n","options":[{"value":"1","label":"One"},{"value":"2","label":"Two"}],)"
         R"("required":false,"min":1,"max":9.5}]})"},
        {"multi from items, anyOf", "",
         R"({"properties":{"m":{"type":"array","items":{"anyOf":[{"const":"a","title":"A","description":" d ",)"
         R"("_meta":{"_claude/askUserQuestionOption":{"preview":" p "}}},{"const":true},{"title":"no const"}]}}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"m","kind":"multi","prompt":"m",)"
         R"("options":[{"value":"a","label":"A","description":"d","preview":"p"}],"required":false}]})"},
        {"a oneOf that yields nothing does not fall back to enum", "",
         R"({"properties":{"s":{"type":"string","oneOf":[{"const":true},{"const":null}],"enum":["x"]}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"s","kind":"text","prompt":"s","required":false}]})"},
        {"enum names shorter than enum, non-values skipped", "",
         R"({"properties":{"s":{"type":"string","enum":[null,"x",2.5],"enumNames":["X"]}}})",
         R"({"message":"","mode":"questions","questions":[{"id":"s","kind":"choice","prompt":"s",)"
         R"("options":[{"value":"x","label":"X"},{"value":"2.5","label":"2.5"}],"required":false}]})"},
    };
    for (const auto& c : cases) {
        auto card = ask::ask_from_elicitation(c.message, j(c.schema));
        // The expected card is parsed and dumped again, so spacing in the table does not matter,
        // but the order of keys still does.
        EXPECT_EQ(dump(card), c.card ? j(c.card).dump() : std::string("(none)")) << c.name;
    }
}

TEST(AskCard, KeepsTheFirstTwentyEntriesCountingSkippedOnes) {
    Json props = Json::object();
    // Numbers from 100 give all names the same width, so p100 to p124 have the same order whether
    // sorted or kept as inserted. The first twenty end at p119.
    for (int i = 0; i < 25; ++i) props["p" + std::to_string(100 + i)] = j(R"({"type":"string"})");
    auto card = ask::ask_from_elicitation(nullptr, Json{{"properties", props}});
    ASSERT_TRUE(card);
    const Json& questions = (*card)["questions"];
    ASSERT_EQ(questions.size(), 20u);
    EXPECT_EQ(questions.front()["id"], "p100");
    EXPECT_EQ(questions.back()["id"], "p119");

    // Twenty entries that turn out to be no question use up the cap before the one that is.
    Json skipped = Json::object();
    // An array without items is no question, yet it takes a place. These fill places 1 to 20, so
    // the valid "z" in place 21 is never looked at and no card results.
    for (int i = 0; i < 20; ++i) skipped["a" + std::to_string(100 + i)] = j(R"({"type":"array"})");
    skipped["z"] = j(R"({"type":"string"})");
    EXPECT_FALSE(ask::ask_from_elicitation(nullptr, Json{{"properties", skipped}}));
}

TEST(AskCard, KeepsThirtyOptionsOfForty) {
    Json one_of = Json::array();
    // Integer constants, so the test also shows that option values come out as strings: the
    // constant 29 becomes "29".
    for (int i = 0; i < 40; ++i) one_of.push_back(Json{{"const", i}, {"title", "T" + std::to_string(i)}});
    Json schema = {{"properties", {{"c", {{"type", "string"}, {"oneOf", one_of}}}}}};
    auto card = ask::ask_from_elicitation("Choose", schema);
    ASSERT_TRUE(card);
    const Json& options = (*card)["questions"][0]["options"];
    ASSERT_EQ(options.size(), 30u);
    // Index 29 is the last of the thirty kept options, which shows that the surplus is cut from
    // the end.
    EXPECT_EQ(options[29]["value"], "29");
    EXPECT_EQ(options[29]["label"], "T29");
}

TEST(AskOption, LabelsAndMarkers) {
    // Exceeds the preview limit of 4000 by 100 characters; the last case expects exactly 4000 to
    // remain.
    const std::string long_preview(4100, 'p');
    struct Case {
        Json value, label, description, preview;
        Json expected;
    };
    // The marker counts only in brackets at the end of the label, in any letter case and in
    // several languages. Removing it must not leave an empty label, so "(recommended)" stays as it
    // is and still sets the flag. A null or blank label falls back to the value's text, so 2.5 is
    // labelled "2.5". Descriptions and previews are trimmed, and they are left out when blank or
    // not a string, as with the description 3.
    const std::vector<Case> cases = {
        {"pg", "Use Postgres (Recommended)", nullptr, nullptr, j(R"({"value":"pg","label":"Use Postgres","recommended":true})")},
        {"a", "Opción A (recomendada) ", nullptr, nullptr, j(R"({"value":"a","label":"Opción A","recommended":true})")},
        {"b", "Choix B (Recommandée)", nullptr, nullptr, j(R"({"value":"b","label":"Choix B","recommended":true})")},
        {"c", "Wahl C  (EMPFOHLEN)", nullptr, nullptr, j(R"({"value":"c","label":"Wahl C","recommended":true})")},
        {"d", "(recommended)", nullptr, nullptr, j(R"j({"value":"d","label":"(recommended)","recommended":true})j")},
        {"e", "Recommended first", nullptr, nullptr, j(R"({"value":"e","label":"Recommended first"})")},
        {2.5, nullptr, "  why  ", "", j(R"({"value":"2.5","label":"2.5","description":"why"})")},
        {7, "   ", "", "  ", j(R"({"value":"7","label":"7"})")},
        {"p", "P", 3, long_preview, Json{{"value", "p"}, {"label", "P"}, {"preview", std::string(4000, 'p')}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask::option(c.value, c.label, c.description, c.preview), c.expected) << c.expected.dump();

    // A label cut to 2000 UTF-16 units never splits a character.
    std::string label;
    for (int i = 0; i < 1001; ++i) label += "\xF0\x9F\x98\x80";  // U+1F600, two units each
    auto cut = ask::option("v", label, nullptr, nullptr);
    // 1001 characters of two units make 2002 units, and the limit of 2000 leaves 1000 whole
    // characters. Each takes four bytes in UTF-8, so 4000 bytes remain.
    EXPECT_EQ(cut["label"].get<std::string>().size(), 1000u * 4u);
}

TEST(AskText, JsStringAndBlank) {
    // Strings come out without quotes and everything else as its JSON text. A whole floating-point
    // number keeps its fraction, so 2.0 gives "2.0", and the largest unsigned 64-bit number must
    // not pass through a signed or floating type on the way.
    const std::vector<std::pair<Json, std::string>> texts = {
        {"a b", "a b"}, {5, "5"}, {-3, "-3"}, {18446744073709551615ull, "18446744073709551615"},
        {2.0, "2.0"}, {0.1, "0.1"}, {nullptr, "null"}, {true, "true"}, {false, "false"},
        {j(R"([1,"a"])"), R"([1,"a"])"}, {j(R"({"a":1})"), R"({"a":1})"},
    };
    for (const auto& [value, expected] : texts) EXPECT_EQ(ask::js_string(value), expected) << value.dump();

    // Blank means "not answered", so false and 0 are not blank: both are real answers to a boolean
    // or a number question. A date range with an empty end counts as blank as a whole, while a
    // list with one element does not, even if that element is 0.
    const std::vector<std::pair<Json, bool>> blanks = {
        {nullptr, true}, {"", true}, {"   ", true}, {"\u00a0\n", true}, {" x ", false},
        {false, false}, {0, false}, {0.0, false}, {j("[]"), true}, {j("[0]"), false},
        {j(R"({"start":"2024-01-01","end":""})"), true}, {j(R"({"start":"2024-01-01","end":"2024-01-02"})"), false},
        {j("{}"), true},
    };
    for (const auto& [value, expected] : blanks) EXPECT_EQ(ask::blank(value), expected) << value.dump();
}

// Accepts free text and also names the value to send for the question itself when the answer is
// none of its options.
const char* kChoiceCustomOther =
    R"({"questions":[{"id":"q","kind":"choice","prompt":"P","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}],)"
    R"("custom":true,"custom_id":"q_custom","other_value":"None of the above","required":false}]})";
// Free text goes to the companion alone here, because there is no "other_value" to put under "q".
const char* kChoiceCustom =
    R"({"questions":[{"id":"q","kind":"choice","prompt":"P","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}],)"
    R"("custom":true,"custom_id":"q_custom","required":false}]})";
// Has no place for free text, so an answer outside the options cannot be sent.
const char* kChoicePlain =
    R"({"questions":[{"id":"q","kind":"choice","prompt":"P","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}],)"
    R"("required":false}]})";
// Several answers may be free text at once; they share the single companion field.
const char* kMultiCustom =
    R"({"questions":[{"id":"m","kind":"multi","prompt":"P","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}],)"
    R"("custom":true,"custom_id":"m_custom","required":false}]})";
// Option "b" has an empty label, so a replay has to fall back to its value.
const char* kMultiPlain =
    R"({"questions":[{"id":"m","kind":"multi","prompt":"P","options":[{"value":"a","label":"A"},{"value":"b","label":""}],)"
    R"("required":false}]})";
// Puts five kinds of question side by side, to show that one skipped answer does not disturb the
// others.
const char* kMixed =
    R"({"questions":[{"id":"t","kind":"text","prompt":"Name"},{"id":"ok","kind":"boolean","prompt":"Sure?"},)"
    R"({"id":"n","kind":"integer","prompt":"How many?"},{"id":"r","kind":"date_range","prompt":"When?"},)"
    R"({"id":"e","kind":"choice","prompt":"Env","options":[{"value":"1","label":"One"}]}]})";

// An answer is sent under the question's id if it is one of the options. Otherwise it goes to the
// companion, and without a companion it is dropped. For `kChoiceCustomOther`, "zzz" gives q "None
// of the above" and q_custom "zzz"; the number 42 takes the same way as the text "42".
TEST(AskAnswers, ResponseContent) {
    struct Case {
        const char* card;
        const char* answers;
        const char* content;
    };
    // For a multi question the known values stay in a list and the rest are joined by a comma and
    // a space, so ["zzz",3] becomes "zzz, 3". Blank answers leave no key at all, while false and 0
    // are sent. Answers that are not an object, or a card whose questions are not a list, give an
    // empty response and not an error.
    const std::vector<Case> cases = {
        {kChoiceCustomOther, R"({"q":"zzz"})", R"({"q":"None of the above","q_custom":"zzz"})"},
        {kChoiceCustomOther, R"({"q":"b"})", R"({"q":"b"})"},
        {kChoiceCustomOther, R"({"q":42})", R"({"q":"None of the above","q_custom":"42"})"},
        {kChoiceCustom, R"({"q":"zzz"})", R"({"q_custom":"zzz"})"},
        {kChoicePlain, R"({"q":"zzz"})", R"({})"},
        {kMultiCustom, R"({"m":["a","zzz","b"]})", R"({"m":["a","b"],"m_custom":"zzz"})"},
        {kMultiCustom, R"({"m":["zzz"]})", R"({"m_custom":"zzz"})"},
        {kMultiCustom, R"({"m":["zzz",3]})", R"({"m_custom":"zzz, 3"})"},
        {kMultiPlain, R"({"m":["a","zzz"]})", R"({"m":["a"]})"},
        {kMultiCustom, R"({"m":[]})", R"({})"},
        {kMixed, R"({"t":"   ","ok":false,"n":0,"r":{"start":"2024-01-01","end":""},"e":"1"})",
         R"({"ok":false,"n":0,"e":"1"})"},
        {kMixed, R"({"r":{"start":"2024-01-01","end":"2024-01-05"},"stray":"x","t":"Ann"})",
         R"({"t":"Ann","r":{"start":"2024-01-01","end":"2024-01-05"}})"},
        {kMixed, R"(["not","an","object"])", R"({})"},
        {R"({"questions":"none"})", R"({"q":"a"})", R"({})"},
    };
    for (const auto& c : cases) {
        const Json card = j(c.card);
        Json content = ask::elicitation_content(card, j(c.answers));
        EXPECT_EQ(content.dump(), j(c.content).dump()) << c.answers;
        // Only question ids and companion ids may reach the agent.
        for (auto it = content.begin(); it != content.end(); ++it) {
            // Runs once for each key in the response. For the card whose "questions" is a string
            // the response is empty, so the search below never calls `value` on something that is
            // not an object, which would throw.
            bool known = false;
            for (const Json& q : card["questions"])
                known = known || q.value("id", "") == it.key() || q.value("custom_id", "") == it.key();
            EXPECT_TRUE(known) << it.key();
        }
    }
}

// Every question gives one row, answered or not, so the reader also sees what was skipped. Unlike
// the response, a row shows answers that match no option, as they were given.
TEST(AskAnswers, ReplayRows) {
    using Rows = std::vector<ask::AnswerRow>;
    struct Case {
        const char* card;
        const char* answers;
        Rows rows;
    };
    // Choices are shown by label, so the answer "1" reads "One", while the unknown "9" stays "9".
    // In `kMultiPlain`, "a" gives "A" and "b" stays "b" because its label is empty. A question
    // whose id is the number 7 does not pick up the answer stored under "7", and its null prompt
    // becomes an empty one.
    const std::vector<Case> cases = {
        {kMixed, R"({"t":"   ","ok":false,"n":0,"r":{"start":"2024-01-01","end":"2024-01-05"},"e":"1"})",
         Rows{{"Name", "(skipped)"}, {"Sure?", "no"}, {"How many?", "0"}, {"When?", "2024-01-01 - 2024-01-05"}, {"Env", "One"}}},
        {kMixed, R"({"t":"Ann","ok":"yes please","r":{"start":"2024-01-01","end":""},"e":"9"})",
         Rows{{"Name", "Ann"}, {"Sure?", "yes"}, {"How many?", "(skipped)"}, {"When?", "(skipped)"}, {"Env", "9"}}},
        {kMultiPlain, R"({"m":["a","b","zzz",1]})", Rows{{"P", "A, b, zzz, 1"}}},
        {kMultiPlain, R"({"m":[]})", Rows{{"P", "(skipped)"}}},
        {kChoicePlain, R"({"q":"b"})", Rows{{"P", "B"}}},
        {R"({"questions":[{"id":7,"prompt":null}]})", R"({"7":"x"})", Rows{{"", "(skipped)"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask::answer_rows(j(c.card), j(c.answers)), c.rows) << c.answers;
}

// The typed text answers the first question that accepts free text. The boolean question is passed
// over for the text question behind it, and a multi question gets the text wrapped in a list. When
// no question can take it, there is no result at all.
TEST(AskAnswers, TypedMessageAsAnswer) {
    struct Case {
        const char* card;
        // Empty when the card cannot carry the message. `content` is then null, and it is not
        // read.
        std::optional<const char*> answers;
        const char* content;  // what the response then carries
    };
    const std::vector<Case> cases = {
        {kChoicePlain, std::nullopt, nullptr},
        {kChoiceCustomOther, R"({"q":"use sqlite"})", R"({"q":"None of the above","q_custom":"use sqlite"})"},
        {kChoiceCustom, R"({"q":"a"})", R"({"q":"a"})"},
        {kMultiCustom, R"({"m":["use sqlite"]})", R"({"m_custom":"use sqlite"})"},
        {kMultiPlain, std::nullopt, nullptr},
        {R"({"questions":[{"id":"ok","kind":"boolean"},{"id":"t","kind":"text"}]})", R"({"t":"use sqlite"})",
         R"({"t":"use sqlite"})"},
        // The first question that takes free text decides, even when its id is unusable.
        {R"({"questions":[{"id":"","kind":"text"},{"id":"t","kind":"text"}]})", std::nullopt, nullptr},
        {R"({"questions":[{"id":"c","kind":"choice","custom_id":""}]})", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // Compares pointers, not text, which works because the table stores the very pointer of
        // `kChoiceCustom`. That card is given "a", an existing option, to show that a typed
        // message equal to an option's value is sent as that choice and not as free text.
        const std::string typed = c.card == kChoiceCustom ? "a" : "use sqlite";
        auto answers = ask::redirect_answers(j(c.card), typed);
        // Has to stop the test on a mismatch: the block below parses `content`, which is null in
        // the cases that expect no answers.
        ASSERT_EQ(dump(answers), c.answers ? j(*c.answers).dump() : std::string("(none)")) << c.card;
        if (answers) {
            // Sends the result through the ordinary response step, which shows that the produced
            // answers have the form that step expects.
            EXPECT_EQ(ask::elicitation_content(j(c.card), *answers).dump(), j(c.content).dump()) << c.card;
        }
    }
}

// Uses a card built from a schema and not a handwritten one, so it fails if the builder and the
// readers of the card disagree about a key.
TEST(AskAnswers, BuiltCardRoundTrip) {
    auto card = ask::ask_from_elicitation(
        "Setup",
        j(R"({"properties":{"question_1":{"type":"string","description":"DB?","oneOf":[{"const":"pg","title":"Postgres"},)"
          R"({"const":"None of the above","title":"None"}]},"question_1_custom":{"type":"string"},)"
          R"("question_2":{"type":"array","description":"Extras?","items":{"enum":["cache","queue"]}}}})"));
    ASSERT_TRUE(card);
    // "sqlite" and "cron" match no option. The entry under "question_1_custom" addresses the
    // companion directly, which is not a question of the card.
    Json answers = j(R"({"question_1":"sqlite","question_2":["queue","cron"],"question_1_custom":"ignored"})");
    // "sqlite" fills the companion, and the direct entry "ignored" does not replace it. "cron" is
    // lost because "question_2" has no companion.
    EXPECT_EQ(ask::elicitation_content(*card, answers).dump(),
              R"({"question_1":"None of the above","question_1_custom":"sqlite","question_2":["queue"]})");
    // The rows still show "cron", although the response could not carry it.
    EXPECT_EQ(ask::answer_rows(*card, answers),
              (std::vector<ask::AnswerRow>{{"DB?", "sqlite"}, {"Extras?", "queue, cron"}}));
}

}  // namespace
