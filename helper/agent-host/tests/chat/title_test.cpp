/*
 * Checks how a thread's title is made from its messages. Markdown is reduced to one line of words
 * plus the pictures' alt texts, blanks are collapsed, and the line is cut at 120 units. A last
 * function takes the current title and the message rows and says which title to store, or nullopt
 * for none. The first three are tested on plain strings; the cases of the last one show the steps
 * working together, such as words winning over attachments and a long line being cut and then
 * trimmed.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/title.hpp"

namespace title = vesparol_agent_host::chat::title;
using title::Json;

namespace {

// One message with both results of reading it. A picture's alt text goes to pictures and not into
// the line, and a picture without alt text still counts there, as an empty string.
struct ReadCase {
    std::string content;
    std::string text;
    std::vector<std::string> pictures;
};

TEST(TitleRead, ReducesTheMarkdownToOneLine) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    // An underscore turns into a blank only inside a mention: @ops_lead reads "@ops lead", while
    // the mail address a@b_c keeps its own. Everything from a line with the attached-context tag
    // on is dropped.
    const std::vector<ReadCase> cases = {
        {"## Fix the **login** page\n- see [the notes](docs/a_(b))", "Fix the login page see the notes", {}},
        {"[[Roadmap|Q3 plan]] and [[Backlog]]", "Q3 plan and Backlog", {}},
        {R"(\[[Roadmap]] \# not a heading)", "Roadmap # not a heading", {}},
        {R"(\*not bold\* and `code`)", "*not bold* and code", {}},
        {"Ask @ops_lead about #[K-12](Payment flow)", "Ask @ops lead about Payment flow", {}},
        {"@ann_b hi, mail a@b_c or @x-y_z", "@ann b hi, mail a@b_c or @x-y z", {}},
        {"![Screenshot 1](a.png) ![](b.png)", "", {"Screenshot 1", ""}},
        {R"(![a\_b  c](<my pic.png> "T") text)", "text", {"a_b c"}},
        {"```js\nlet a = 1;\n```\n---\n~~~\nx\n~~~~\nafter", "let a = 1; x after", {}},
        {"***\n- - -\n_ _ _\n--\nend", "-- end", {}},
        {"> quote\n   # Title\n1. first\n22) second\n- [x] done\n* [ ] todo\n+ plus", "quote Title first second done todo plus", {}},
        {"1234. not a list", "1234. not a list", {}},
        {"@board[Ops](Ops board) and !#[K-1](Card) and #[K-2]()", "Ops board and Card and", {}},
        {"see <https://x.example/a> and <b>bold</b>&nbsp;now&#32;ok&#x20;!", "see https://x.example/a and bold now ok !", {}},
        {R"([doc](https://x.example "Title") and [b](<a b>) [c](x y))", "doc and b [c](x y)", {}},
        {"~~gone~~ ~ kept **bold** `a` ``b``", "gone ~ kept bold a b", {}},
        {"one\r\ntwo\rthree\n\n\nfour", "one two three four", {}},
        {"Look at !file[a1] please\n!file[b2] now", "Look at please now", {}},
        {"Hello\n<attached-context>\nThe user attached [x](y)", "Hello", {}},
        {"  \t !file[a] \n", "", {}},
        {"x\xEE\x80\xAA y", "x* y", {}},  // a private-use character in the range comes back as punctuation
        {grin + " @emoji_fan", grin + " @emoji fan", {}},
        {"a\xC2\xA0\xE2\x80\x83z", "a z", {}},  // Unicode white space splits words too
    };
    for (const auto& c : cases) {
        const title::Read read = title::read_text(c.content);
        EXPECT_EQ(read.text, c.text) << c.content;
        EXPECT_EQ(read.pictures, c.pictures) << c.content;
    }
}

// Units are UTF-16 code units, so the emoji counts two although it is one character and four
// bytes. After 119 letters it would end at 121 and is left out whole; after 118 it ends at exactly
// 120 and stays.
TEST(TitleHead, CutsAt120UnitsWithoutSplittingACharacter) {
    const std::string grin = "\xF0\x9F\x98\x80";
    EXPECT_EQ(title::head(std::string(200, 'a')), std::string(120, 'a'));
    EXPECT_EQ(title::head(std::string(119, 'a') + grin + "b"), std::string(119, 'a'));
    EXPECT_EQ(title::head(std::string(118, 'a') + grin + "b"), std::string(118, 'a') + grin);
    // The cut at 120 leaves 100 letters and 20 blanks, and those blanks are then trimmed.
    EXPECT_EQ(title::head(std::string(100, 'a') + std::string(30, ' ') + "b"), std::string(100, 'a'));
    EXPECT_EQ(title::head("short  "), "short");
}

TEST(TitleOneLine, JoinsWordsWithSingleBlanks) {
    // The literal is split before the c because c is a hex digit: unsplit, it would be read as
    // part of the \xA0 escape.
    EXPECT_EQ(title::one_line(" a \t b\n\n\xC2\xA0" "c  "), "a b c");
    EXPECT_EQ(title::one_line(""), "");
    EXPECT_EQ(title::one_line(" \n "), "");
}

Json user(Json content, Json refs = nullptr) {
    Json row = {{"role", "user"}, {"content", std::move(content)}};
    // Null stands for no references, and the key is then absent. An empty object is not null and
    // is stored, which the case with references that are no array relies on.
    if (!refs.is_null()) row["context_refs"] = std::move(refs);
    return row;
}

// Names are Json and not strings so that a label of the wrong type, such as 7, can be passed in.
Json labels(std::initializer_list<Json> names) {
    Json refs = Json::array();
    for (const Json& name : names) refs.push_back({{"kind", "file"}, {"id", "f"}, {"label", name}});
    return refs;
}

// The current title and the messages lead to stored, where nullopt means that the title is left as
// it is.
struct TitleCase {
    std::string name;
    std::string current;
    std::vector<Json> messages;
    std::optional<std::string> stored;
};

// A title may be replaced while it is empty or equals the one the attachments gave. "a.pdf, b.pdf"
// therefore yields to later words, but "Budget" matches neither and stays.
TEST(TitleToStore, TakesTheFirstWordsOrTheAttachmentsAndKeepsATitleSetOtherwise) {
    const std::string grin = "\xF0\x9F\x98\x80";
    const Json files = labels({"a.pdf", "b.pdf"});
    // For the long attachment title, 118 letters, a comma, a blank and "z" make 121 units. The cut
    // drops the z and the trim drops the blank, so the title ends in the comma.
    const std::vector<TitleCase> cases = {
        {"first user words", "", {{{"role", "assistant"}, {"content", "Hi"}}, user("Fix it"), user("Later")}, "Fix it"},
        {"no messages", "", {}, std::nullopt},
        {"pictures only", "", {user("![Screenshot 1](a.png) ![](b.png)")}, "Screenshot 1"},
        {"attachments only", "", {user("!file[x1] !file[x2]", files)}, "a.pdf, b.pdf"},
        {"words after attachments replace their title", "a.pdf, b.pdf",
         {user("!file[x1] !file[x2]", files), user("Compare them")}, "Compare them"},
        {"a title set by a person stays", "Budget", {user("Compare them")}, std::nullopt},
        {"a person's title stays over attachments", "Budget", {user("", files)}, std::nullopt},
        {"the same title is not stored again", "Fix it", {user("Fix it")}, std::nullopt},
        {"the attachment title is not stored again", "a.pdf, b.pdf", {user("", files)}, std::nullopt},
        {"only the first attachment-only message names the thread", "",
         {user("", labels({"c.pdf"})), user("", files)}, "c.pdf"},
        {"names once, pictures first, labels on one line", "",
         {user("![b.pdf](b.png)", labels({"a.pdf", " b.pdf ", "x\n y", "", 7}))}, "b.pdf, a.pdf, x y"},
        {"content that is no text reads as empty", "", {user(5, labels({"n.txt"}))}, "n.txt"},
        {"references that are no array name nothing", "", {user("", Json::object())}, std::nullopt},
        {"roles other than user are not read", "", {{{"role", "User"}, {"content", "x"}}}, std::nullopt},
        {"a long first message is cut", "", {user(std::string(200, 'w'))}, std::string(120, 'w')},
        {"a cut inside a surrogate pair drops the character", "",
         {user(std::string(119, 'w') + grin)}, std::string(119, 'w')},
        {"a long attachment title is cut and trimmed", "",
         {user("", labels({std::string(118, 'n'), "z"}))}, std::string(118, 'n') + ","},
    };
    for (const auto& c : cases) EXPECT_EQ(title::title_to_store(c.current, c.messages), c.stored) << c.name;
}

}  // namespace
