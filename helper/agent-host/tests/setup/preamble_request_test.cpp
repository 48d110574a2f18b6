/*
 * Checks what a session's state turns into when the workspace is asked for a preamble or a replay,
 * and how a probe that is too large is cut down. The request tests build a body from a small chat
 * state with fixed language and runtime, so each varies only the surface, the purpose, the card or
 * the probe. The length function is tested on its own first, because the probe tests use it both
 * to build inputs of an exact size and to judge the results. A slow, plain version of the trimming
 * then serves as the yardstick for the real one. The last tests run the replay request against a
 * scripted workspace.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/setup/setup_fixture.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

// Gives the names in the order the object holds them. Json keeps members in the order they were
// added, so comparing the result checks the order in the body as well as its members.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The surface is what the screen sent along and is taken as it is, so a test can pass a value that
// is not even an object.
session::SessionState chat_session(Json surface = Json::object()) {
    session::SessionState s;
    s.agent_id = "a1";
    s.board_id = "b1";
    s.purpose = "chat";
    s.surface = std::move(surface);
    return s;
}

const Json kRuntime = {{"brand", "claude"}, {"model", "opus"}, {"effort", ""}, {"computer", "m1"}};

// The language is "fr" and not the opener's default "en", so finding it in the body shows that the
// argument was passed through.
Json request(const session::SessionState& s, std::optional<Json> probe = std::nullopt) {
    return setup::preamble_request(s, "fr", probe, kRuntime);
}

TEST(PreambleRequest, ATaskSendsItsCardAloneAndNoScreenLists) {
    // The surface carries walkthroughs and chips that a chat would send, so their absence from the
    // keys below shows that a task leaves them out. The timezone is still taken from it.
    auto s = chat_session({{"walkthroughs", Json::array({{{"key", "k"}}})}, {"chips", true}, {"timezone", "UTC"}});
    s.card_id = "ab12";
    s.purpose = "task";
    auto body = request(s, Json{{"cwd", "/w"}, {"kind", "repo"}});
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"board_id", "card_id", "agent_id", "language", "server",
                                                       "timezone", "purpose", "probe", "runtime"}));
    // The state does have the board "b1"; with a card set, the board is sent empty and the card
    // stands alone.
    EXPECT_EQ(body["board_id"], "");
    EXPECT_EQ(body["card_id"], "ab12");
    EXPECT_EQ(body["agent_id"], "a1");
    EXPECT_EQ(body["language"], "fr");
    EXPECT_EQ(body["server"], "vesparol-session");
    EXPECT_EQ(body["timezone"], "UTC");
    EXPECT_EQ(body["purpose"], "task");
    EXPECT_EQ(body["probe"], (Json{{"cwd", "/w"}, {"kind", "repo"}}));
    EXPECT_EQ(body["runtime"], kRuntime);
}

TEST(PreambleRequest, AChatSendsItsBoardAndTheScreensListsInOrder) {
    auto plain = request(chat_session());
    // With an empty surface the two lists are still sent, as empty arrays, and a probe that was
    // not given is sent as null instead of being left out.
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"board_id", "card_id", "agent_id", "language", "server",
                                                        "timezone", "purpose", "probe", "runtime", "walkthroughs",
                                                        "tour_steps"}));
    EXPECT_EQ(plain["board_id"], "b1");
    EXPECT_EQ(plain["probe"], nullptr);
    EXPECT_EQ(plain["walkthroughs"], Json::array());
    EXPECT_EQ(plain["tour_steps"], Json::array());

    // Chips bring two members with them, "chips" and after it "list_columns", which is an empty
    // object when the surface names no columns.
    auto with_chips = request(chat_session({{"chips", true}}));
    EXPECT_EQ(keys_of(with_chips).back(), "list_columns");
    EXPECT_EQ(with_chips["chips"], true);
    EXPECT_EQ(with_chips["list_columns"], Json::object());
}

TEST(PreambleRequest, PurposeKeepsOnlyTaskAndLaneNext) {
    // The match is exact: another capital or a trailing space is enough to turn a task into a
    // chat.
    const std::pair<std::string, std::string> cases[] = {
        {"task", "task"}, {"lane_next", "lane_next"}, {"chat", "chat"}, {"Task", "chat"},
        {"lane", "chat"}, {"", "chat"},               {"task ", "chat"},
    };
    for (const auto& [given, sent] : cases) {
        auto s = chat_session();
        s.purpose = given;
        auto body = request(s);
        EXPECT_EQ(body["purpose"], sent) << given;
        // The purpose does not depend on the card: a chat-side session keeps its board.
        EXPECT_EQ(body["board_id"], "b1") << given;
    }
}

TEST(PreambleRequest, TimezoneIsATrimmedTextCutToSixtyFourUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // The cut never splits a surrogate pair. 63 letters and the emoji make 65 units, so the whole
    // emoji goes and 63 remain; 62 letters and the emoji make exactly 64, so it stays and the last
    // "z" goes. A value that is not text gives an empty timezone.
    const std::pair<Json, std::string> cases[] = {
        {"  Europe/Paris \n", "Europe/Paris"},
        {std::string(70, 'z'), std::string(64, 'z')},
        {std::string(63, 'z') + emoji, std::string(63, 'z')},
        {std::string(62, 'z') + emoji + "z", std::string(62, 'z') + emoji},
        {7, ""},
        {nullptr, ""},
    };
    for (const auto& [given, sent] : cases) EXPECT_EQ(request(chat_session({{"timezone", given}}))["timezone"], sent) << given;
    // A surface that is an array has no members to look up and reads like one without a timezone.
    EXPECT_EQ(request(chat_session(Json::array()))["timezone"], "");
}

TEST(PreambleRequest, WalkthroughsAreReducedCutAndLimitedToTwenty) {
    Json list = Json::array();
    // This entry and the next are skipped altogether: a key of blanks is empty once trimmed, and a
    // text is no object.
    list.push_back({{"key", "   "}, {"title", "blank key"}});
    list.push_back("not an object");
    // Each text is over its limit, 70 against 64, 130 against 120 and 310 against 300, and the
    // member "extra" must not be passed on.
    list.push_back({{"key", std::string(70, 'k')},
                    {"title", std::string(130, 't')},
                    {"description", std::string(310, 'd')},
                    {"extra", 1}});
    list.push_back({{"key", " k2 "}, {"title", 5}});
    for (int i = 0; i < 25; ++i) list.push_back({{"key", "w" + std::to_string(i)}});
    auto sent = request(chat_session({{"walkthroughs", list}}))["walkthroughs"];
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(sent[0], (Json{{"key", std::string(64, 'k')},
                             {"title", std::string(120, 't')},
                             {"description", std::string(300, 'd')}}));
    EXPECT_EQ(sent[1], (Json{{"key", "k2"}, {"title", ""}, {"description", ""}}));
    EXPECT_EQ(sent[2]["key"], "w0");
    // Skipped entries do not use up the limit. The long entry and "k2" take the first two places,
    // so 18 of the 25 short ones fit, "w0" to "w17".
    EXPECT_EQ(sent[19]["key"], "w17");
}

TEST(PreambleRequest, TourStepsAreReducedCutAndLimitedToForty) {
    Json list = Json::array();
    list.push_back({{"id", ""}, {"label", "no id"}});
    list.push_back({{"id", std::string(100, 'i')}, {"label", std::string(121, 'l')}});
    // The label is put in first here, so the key check below shows that a step is built anew as id
    // and then label, not copied.
    for (int i = 0; i < 45; ++i) list.push_back({{"label", "x"}, {"id", "s" + std::to_string(i)}});
    auto sent = request(chat_session({{"tour_steps", list}, {"walkthroughs", {{"key", "k"}}}}));
    EXPECT_EQ(sent["walkthroughs"], Json::array()) << "an object is not a list";
    auto steps = sent["tour_steps"];
    ASSERT_EQ(steps.size(), 40u);
    EXPECT_EQ(steps[0], (Json{{"id", std::string(96, 'i')}, {"label", std::string(120, 'l')}}));
    EXPECT_EQ(keys_of(steps[1]), (std::vector<std::string>{"id", "label"}));
    // The step with an empty id takes no place. The long one comes first, and 39 short ones fill
    // the rest, "s0" to "s38".
    EXPECT_EQ(steps[39]["id"], "s38");
}

TEST(PreambleRequest, ChipsOnlyWhenTrueWithTheBooleanColumnsInOrder) {
    // Only real booleans count as columns: the text and the number are dropped, while false is
    // kept as a choice of its own.
    Json columns = {{"due", true}, {"owner", "x"}, {"tags", false}, {"size", 1}};
    // The text "true" does not switch chips on, and without chips the columns are not sent either.
    auto as_text = request(chat_session({{"chips", "true"}, {"list_columns", columns}}));
    EXPECT_FALSE(as_text.contains("chips"));
    EXPECT_FALSE(as_text.contains("list_columns"));
    auto on = request(chat_session({{"chips", true}, {"list_columns", columns}}));
    EXPECT_EQ(on["list_columns"], (Json{{"due", true}, {"tags", false}}));
    EXPECT_EQ(keys_of(on["list_columns"]), (std::vector<std::string>{"due", "tags"}));
    auto not_object = request(chat_session({{"chips", true}, {"list_columns", Json::array({true})}}));
    EXPECT_EQ(not_object["list_columns"], Json::object());
}

TEST(ServerJsonLen, MeasuresTheEscapedSpacedForm) {
    // The length is that of a text with a space after each comma and colon and with everything
    // outside printable ASCII escaped. "é" is two quotes and a six-character escape, so 8; an
    // emoji needs two such escapes, so 14; [1, 2] is 6 and {"a": 1} is 8. The last row adds up its
    // pieces in the order they are written, 35 in all.
    const std::pair<Json, std::size_t> cases[] = {
        {"\xC3\xA9", 8},
        {"a\"b", 6},
        {Json::array({1, 2}), 6},
        {Json{{"a", 1}}, 8},
        {nullptr, 4},
        {true, 4},
        {false, 5},
        {-120, 4},
        {std::uint64_t{18446744073709551615u}, 20},
        {1.5, 3},
        {"", 2},
        {"\\\b\t\n\f\r", 14},
        {"\x01", 8},
        {"\x7f", 8},
        {"\xF0\x9F\x98\x80", 14},
        {Json::array(), 2},
        {Json::object(), 2},
        {Json{{"k", Json::array({nullptr, "x"})}, {"\xC3\xA9", false}}, 2 + 3 + 2 + (2 + 4 + 2 + 3) + 2 + 8 + 2 + 5},
    };
    for (const auto& [value, length] : cases) EXPECT_EQ(setup::server_json_len(value), length) << value.dump();
}

TEST(ServerJsonLen, CountsOneCharacterWhereverItStandsInALongerText) {
    // Invalid pieces count as the U+FFFD they are written as.
    const std::pair<std::string, std::size_t> characters[] = {
        {"\"", 2},
        {"\\", 2},
        {"\n", 2},
        {std::string(1, '\0'), 6},
        {"\x1f", 6},
        {"\x7f", 6},
        {" ", 1},
        {"~", 1},
        {"\xC3\xA9", 6},
        {"\xE2\x80\x94", 6},
        {"\xF0\x9F\x98\x80", 12},
        {"\xFF", 6},
        {"\x80", 6},
        {"\xE2\x82", 6},
    };
    for (const auto& [character, length] : characters) {
        // The 18 positions run from before the first letter to behind the last. A count that works
        // on blocks of 8 or 16 bytes meets the character at every offset in a block, and pieces
        // that are cut short also stand at the very end.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string value(17, 'a');
            value.insert(at, character);
            // Two quotes, 17 letters and the character itself: for "é" that is 2 + 17 + 6 = 25 at
            // each position.
            EXPECT_EQ(setup::server_json_len(value), 2 + 17 + length) << testing::PrintToString(value) << " at " << at;
        }
    }
}

// A probe measured at exactly `length` with two servers and two stacks.
Json probe_of_length(std::size_t length) {
    Json probe = {{"cwd", ""},
                  {"kind", "repo"},
                  {"git", {{"branch", "main"}, {"dirty", true}}},
                  {"stacks", Json::array({"node", "python"})},
                  {"servers", Json::array({{{"port", 3000}}, {{"port", 8080}}})}};
    // Each "x" adds exactly one unit, so the missing length can be filled in one go. The length
    // asked for must not be below that of the bare probe, or the unsigned subtraction would wrap.
    probe["cwd"] = std::string(length - setup::server_json_len(probe), 'x');
    EXPECT_EQ(setup::server_json_len(probe), length);
    return probe;
}

TEST(FitProbe, AProbeAtTheLimitIsUnchangedOneUnitOverLosesItsLastServer) {
    auto at = probe_of_length(3800);
    EXPECT_EQ(setup::fit_probe(at), at);
    // The limit itself still fits, and one unit over costs a whole server. Dropping the second one
    // with its separator saves 16 units, from 3801 to 3785, so nothing else has to go.
    auto over = probe_of_length(3801);
    auto fitted = setup::fit_probe(over);
    auto expected = over;
    expected["servers"] = Json::array({{{"port", 3000}}});
    EXPECT_EQ(fitted, expected);
}

TEST(FitProbe, DropsServersThenStacksThenGitAndGivesNullWhenNothingFits) {
    auto base = probe_of_length(3800);
    const std::size_t servers = setup::server_json_len(base["servers"]);  // ", " stays for the empty list
    const std::size_t stacks_last = setup::server_json_len("python") + 2;
    const std::size_t git = setup::server_json_len(base["git"]);

    // Emptying the servers saves 30 units, the 32 of the list less the brackets that stay. 3831
    // thus comes down to 3801, still one over, and "python" has to go too.
    auto no_servers = probe_of_length(3800 + servers - 2 + 1);
    auto fitted = setup::fit_probe(no_servers);
    EXPECT_EQ(fitted["servers"], Json::array());
    EXPECT_EQ(fitted["stacks"], Json::array({"node"}));
    EXPECT_TRUE(fitted["git"].is_object());
    EXPECT_LE(setup::server_json_len(fitted), 3800u);

    // 3847 less 30 for the servers, 10 for "python" with its separator and 6 for "node" is 3801,
    // so git is replaced by null, which saves another 29.
    auto git_goes = probe_of_length(3800 + servers - 2 + stacks_last + setup::server_json_len("node") + 1);
    fitted = setup::fit_probe(git_goes);
    EXPECT_EQ(fitted["stacks"], Json::array());
    EXPECT_EQ(fitted["git"], nullptr);
    EXPECT_EQ(fitted["cwd"], git_goes["cwd"]);
    EXPECT_LE(setup::server_json_len(fitted), 3800u);

    // With 29 units more than before, the probe still measures 3801 after git has become null.
    // Nothing is left to take away, so the whole probe is given up.
    auto too_big = probe_of_length(3800 + servers - 2 + stacks_last + setup::server_json_len("node") + git - 4 + 1);
    EXPECT_EQ(setup::fit_probe(too_big), nullptr);
    // Over the limit, a value that is not an object has no members to shorten and gives null at
    // once.
    EXPECT_EQ(setup::fit_probe(Json(std::string(4000, 'x'))), nullptr);
    // The request trims the probe itself, so a caller may hand in one of any size.
    EXPECT_EQ(request(chat_session(), too_big)["probe"], nullptr);
    EXPECT_EQ(request(chat_session(), base)["probe"], base);
}

TEST(FitProbe, KeepsMembersInPlaceAndLeavesServersThatAreNoList) {
    // Servers that are not a list are skipped and not removed, so the saving has to come from the
    // stacks, although servers come first in the order.
    Json probe = {{"servers", "not a list"},
                  {"cwd", "/w"},
                  {"stacks", Json::array({"node", std::string(3800, 's')})},
                  {"kind", "repo"}};
    auto fitted = setup::fit_probe(probe);
    Json expected = {{"servers", "not a list"}, {"cwd", "/w"}, {"stacks", Json::array({"node"})}, {"kind", "repo"}};
    EXPECT_EQ(fitted, expected);
    EXPECT_EQ(keys_of(fitted), keys_of(probe));
}

// The trimming as plainly stated: the last element of servers, then of stacks, goes while
// the probe measures over the limit, then git; measured anew after every step.
Json plainly_fitted(Json probe) {
    // The probe is captured by reference, so each call measures it as it stands after the last
    // step.
    auto over = [&probe] { return setup::server_json_len(probe) > setup::kProbeLimit; };
    if (!over()) return probe;
    if (!probe.is_object()) return nullptr;
    for (const char* key : {"servers", "stacks"}) {
        // The test for the member comes first because the index operator would add a missing one
        // as null and so make the probe longer.
        if (!probe.contains(key) || !probe[key].is_array()) continue;
        while (over() && !probe[key].empty()) probe[key].erase(probe[key].size() - 1);
    }
    if (over() && probe.contains("git")) probe["git"] = nullptr;
    return over() ? Json(nullptr) : probe;
}

TEST(FitProbe, AgreesWithThePlainTrimmingAcrossEveryBoundary) {
    Json servers = Json::array();
    // The dash in the title is three bytes but counts six units, so a trimming that went by bytes
    // would stop at the wrong server.
    for (int i = 0; i < 5; ++i) servers.push_back({{"port", 3000 + i}, {"title", "Dev \xE2\x80\x94 app"}});
    const Json server_choices[] = {servers, Json::array(), "not a list", nullptr};
    const Json stack_choices[] = {Json::array({"node", "python", "go", "ruby"}), Json::array(), nullptr};
    // For the number 1 the change to null makes the probe three units longer. At 3801 it becomes
    // 3804, and the result is null.
    const Json git_choices[] = {Json{{"branch", "main"}, {"dirty", true}}, 1, nullptr};
    for (const auto& servers_value : server_choices) {
        for (const auto& stacks_value : stack_choices) {
            for (const auto& git_value : git_choices) {
                // A null choice leaves the member out; the lists sit on both sides of "cwd".
                Json probe = Json::object();
                if (!servers_value.is_null()) probe["servers"] = servers_value;
                probe["cwd"] = "";
                if (!git_value.is_null()) probe["git"] = git_value;
                if (!stacks_value.is_null()) probe["stacks"] = stacks_value;
                const std::size_t bare = setup::server_json_len(probe);
                // From one under the limit whole to past the point where nothing fits.
                const std::size_t from = setup::kProbeLimit - bare - 1;
                // The first round measures 3799 in all. In the last one "cwd" alone, with its
                // name, quotes and braces, makes 3809, so no trimming can help. The start is an
                // unsigned subtraction and relies on the bare probe being far below the limit.
                for (std::size_t pad = from; pad <= setup::kProbeLimit - 2; ++pad) {
                    probe["cwd"] = std::string(pad, 'x');
                    ASSERT_EQ(setup::fit_probe(probe), plainly_fitted(probe))
                        << "cwd of " << pad << " in " << probe.dump(-1, ' ', false, Json::error_handler_t::replace);
                }
            }
        }
    }
}

TEST(ReplayRequest, SendsTheLastFourHundredRowsAndCountsEveryRowLeftOut) {
    chat::replay::Replay replay;
    // Of the 450 rows the first 50 are left out, so the body starts at row 50, and those 50 join
    // the 10 already dropped to make 60.
    for (int i = 0; i < 450; ++i) replay.rows.push_back({{"n", i}});
    replay.dropped = 10;
    auto body = setup::replay_request(replay, "opus");
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"rows", "model", "dropped"}));
    ASSERT_EQ(body["rows"].size(), 400u);
    EXPECT_EQ(body["rows"][0]["n"], 50);
    EXPECT_EQ(body["rows"][399]["n"], 449);
    EXPECT_EQ(body["model"], "opus");
    EXPECT_EQ(body["dropped"], 60);

    // Three rows all fit, so the count is again only what the replay had lost before.
    replay.rows.resize(3);
    EXPECT_EQ(setup::replay_request(replay, "")["dropped"], 10);
}

class Replaying : public SetupFixture {
protected:
    // The replay is moved into the coroutine, and run waits for its text, so the checks can follow
    // in plain order.
    std::string fetch(chat::replay::Replay replay) {
        return run(setup::fetch_replay(prep.client, std::move(replay), "opus", lines.sink()));
    }
    chat::replay::Replay two_rows() { return {{Json{{"role", "user"}}, Json{{"role", "assistant"}}}, 0}; }
};

TEST_F(Replaying, GivesTheWorkspacesTextForTheRows) {
    ws.script("POST", "/v1/ai/assistant/replay", Answer::json({{"replay", "so far"}}));
    EXPECT_EQ(fetch(two_rows()), "so far");
    auto asked = ws.requests("POST", "/v1/ai/assistant/replay");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json(), setup::replay_request(two_rows(), "opus"));
    // An answer whose replay is not text gives an empty text, just as a failed request does.
    ws.script("POST", "/v1/ai/assistant/replay", Answer::json({{"replay", 3}}));
    EXPECT_EQ(fetch(two_rows()), "");
}

TEST_F(Replaying, NoRowsAsksNothingAndAFailureIsLoggedAsEmpty) {
    // Without rows the workspace is not asked, and nothing is logged: the comparison of all lines
    // at the end allows only the one from the failure.
    EXPECT_EQ(fetch({}), "");
    EXPECT_TRUE(ws.requests().empty());
    ws.script("POST", "/v1/ai/assistant/replay", vesparol_testkit::detail_answer(502, "upstream down"));
    EXPECT_EQ(fetch(two_rows()), "");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"agent host: the thread could not be replayed: upstream down (502)"});
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
