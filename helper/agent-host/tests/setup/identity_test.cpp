/*
 * Runs the identity token setup and the board join against a scripted fake workspace and a fake
 * host environment, then checks the result together with the requests that led to it. An Identity
 * test puts a token in the store or leaves it out, scripts the answers to the check (GET) and the
 * mint (POST), and runs the setup task. It then compares the error, the stored token and the call
 * counts. The Board tests do the same for joining, where a shared record decides whether a request
 * is sent at all. Answers and tokens must be in place before the task runs, because it uses them
 * straight away.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/tests/setup/setup_fixture.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMe = "/v1/users/me";
constexpr std::string_view kTokens = "/api/user/tokens";

// The helpers default to agent a1 and look under ws.address(). A test that changes the configured
// workspace address has to ask env itself, since the store is keyed by the exact address string.
class Identity : public SetupFixture {
protected:
    // Blocks until the task has finished, so requests and stored tokens are settled when it
    // returns. Tests that need overlapping calls start the tasks themselves.
    std::expected<void, std::string> ensure(std::string agent = "a1") {
        return run(setup::ensure_identity_token(prep, std::move(agent)));
    }
    // A default answer serves every matching request until it is set again, while the answers
    // queued with ws.script are used up one by one.
    void check_answers(Answer answer) { ws.script_default("GET", std::string(kMe), std::move(answer)); }
    void mint_answers(Answer answer) { ws.script_default("POST", std::string(kTokens), std::move(answer)); }
    std::optional<std::string> stored(const std::string& agent = "a1") { return env->stored_token(ws.address(), agent); }
};

TEST(IdRule, TakesOneToFortyAsciiLettersDigitsUnderscoresAndHyphens) {
    struct Case {
        std::string id;
        bool valid;
    };
    // Length and alphabet are probed apart. 40 letters pass and 41 fail, while "caf\xC3\xA9" is
    // only 5 bytes long, so its two non-ASCII bytes are what rules it out.
    const Case cases[] = {
        {std::string(40, 'a'), true}, {"A-z_09", true},  {std::string(41, 'a'), false}, {"", false},
        {"a.b", false},               {"a b", false},    {"caf\xC3\xA9", false},         {"a/b", false},
        {"a:b", false},               {"\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(setup::valid_id(c.id), c.valid) << c.id;
}

TEST_F(Identity, AnInvalidAgentIdAsksNothing) {
    // With a token stored under the overlong id, a lookup made before the id rule would find
    // something to use.
    env->put_token(ws.address(), std::string(41, 'a'), "vp_x");
    for (std::string agent : {std::string(41, 'a'), std::string("a.1"), std::string("\xC3\xA9t\xC3\xA9"), std::string()}) {
        auto ensured = ensure(agent);
        ASSERT_FALSE(ensured) << agent;
        EXPECT_EQ(ensured.error(), "invalid agent id");
    }
    EXPECT_TRUE(ws.requests().empty());
    // No reads means the id is judged before the token store is consulted, not merely before the
    // network.
    EXPECT_EQ(env->calls().reads, 0u);
}

TEST_F(Identity, AStoredTokenTheWorkspaceTakesIsKeptAndNothingIsMinted) {
    env->put_token(ws.address(), "a1", "vp_stored1");
    check_answers(Answer::json({{"id", "a1"}}));
    ASSERT_TRUE(ensure());
    auto checks = ws.requests("GET", kMe);
    // Asserted rather than expected, because checks[0] would be out of range on an empty list.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("Authorization"), "Bearer vp_stored1");
    EXPECT_TRUE(ws.requests("POST", kTokens).empty());
    EXPECT_EQ(stored(), "vp_stored1");
    EXPECT_EQ(env->calls().clears, 0u);
    EXPECT_EQ(agent::redact_secrets("x vp_stored1 y"), "x [redacted] y");
}

TEST_F(Identity, ARefusedTokenIsRemovedBeforeANewOneIsMintedAndStored) {
    env->put_token(ws.address(), "a1", "vp_old");
    check_answers(Answer::empty(401));
    // The starting text differs from nullopt, so the comparison below fails if the mint was never
    // asked for as well as if the old token was still stored.
    std::optional<std::string> stored_at_mint = "not asked";
    // The order of removal and mint shows only from inside the mint, so the handler reads the
    // store at that moment. Its references stay valid because ensure() returns before this scope
    // ends.
    ws.script_default("POST", std::string(kTokens), [&](const Recorded&) {
        stored_at_mint = stored();
        return Answer::json({{"raw_token", "zz_minted"}});
    });
    ASSERT_TRUE(ensure());
    EXPECT_EQ(stored_at_mint, std::nullopt);
    EXPECT_EQ(stored(), "zz_minted");
    auto mints = ws.requests("POST", kTokens);
    ASSERT_EQ(mints.size(), 1u);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(mints[0].body,
              R"({"name":"Vesparol Helper","scope":"write","kind":"desktop","machine":"m1","user_id":"a1"})");
    // The person's session authorises the mint, never the agent's old token.
    EXPECT_NE(mints[0].header("Authorization"), "vp_old");
    // The minted token is hidden from adapter output although it lacks the usual prefix.
    EXPECT_EQ(agent::redact_secrets("token zz_minted"), "token [redacted]");
}

TEST_F(Identity, AnEmptyClientNameMintsUnderTheHostsOwnName) {
    change_settings([](env::HostSettings& s) { s.app.clear(); });
    mint_answers(Answer::json({{"raw_token", "vp_new"}}));
    ASSERT_TRUE(ensure());
    auto mints = ws.requests("POST", kTokens);
    ASSERT_EQ(mints.size(), 1u);
    EXPECT_EQ(mints[0].json()["name"], "Vesparol Agent Host");
    // With no token stored there is nothing to check, so the setup goes straight to the mint.
    EXPECT_TRUE(ws.requests("GET", kMe).empty());
}

TEST_F(Identity, CheckAnswersOtherThanSuccessOrRefusalFailAndKeepTheToken) {
    struct Case {
        Answer answer;
        std::string failure;
    };
    // A 403 passes on its detail only in the first row's form; the other three give the fixed
    // text. Other statuses report just their number, so the "boom" of the 500 is dropped. None of
    // these is a 401, the answer that leads to a new mint.
    const Case cases[] = {
        {vesparol_testkit::detail_answer(403, "agent suspended"), "agent suspended"},
        {Answer::empty(403), "the workspace refused this agent's token"},
        {Answer::text(403, "forbidden"), "the workspace refused this agent's token"},
        {vesparol_testkit::detail_message_answer(403, "no"), "the workspace refused this agent's token"},
        {Answer::json(500, {{"detail", "boom"}}), "token check failed (500)"},
        {Answer::empty(302), "token check failed (302)"},
    };
    // Stored once for the whole table, so a row that lost the token would also spoil the rows
    // after it.
    env->put_token(ws.address(), "a1", "vp_kept");
    for (const auto& c : cases) {
        ws.script("GET", std::string(kMe), c.answer);
        auto ensured = ensure();
        ASSERT_FALSE(ensured) << c.failure;
        EXPECT_EQ(ensured.error(), c.failure);
        EXPECT_EQ(stored(), "vp_kept");
    }
    EXPECT_TRUE(ws.requests("POST", kTokens).empty());
    EXPECT_EQ(env->calls().clears, 0u);
}

TEST_F(Identity, MintFailuresLeaveNoTokenStored) {
    struct Case {
        Answer answer;
        std::string write_error;
        std::string failure;
    };
    // The first three rows are successful answers without a usable raw_token: the key is missing,
    // its value is a number, or the body is an array. An empty message falls back to the fixed
    // text. Only the last row gets as far as writing a token, and there the store's own error
    // comes through.
    const Case cases[] = {
        {Answer::json({{"token", "vp_x"}}), "", "workspace did not return a token"},
        {Answer::json({{"raw_token", 7}}), "", "workspace did not return a token"},
        {Answer::json(Json::array()), "", "workspace did not return a token"},
        {vesparol_testkit::error_answer(400, "agent is not yours"), "", "agent is not yours"},
        {Answer::json(500, {{"message", ""}}), "", "token mint failed"},
        {Answer::json({{"raw_token", "vp_x"}}), "keychain locked", "keychain locked"},
    };
    for (const auto& c : cases) {
        // Each round needs a stored token again, because the 401 makes the setup remove it before
        // the mint. The failed mint must not bring it back.
        env->put_token(ws.address(), "a1", "vp_old");
        ws.script("GET", std::string(kMe), Answer::empty(401));
        ws.script("POST", std::string(kTokens), c.answer);
        env->fail_token_writes(c.write_error);
        auto ensured = ensure();
        ASSERT_FALSE(ensured) << c.failure;
        EXPECT_EQ(ensured.error(), c.failure);
        EXPECT_EQ(stored(), std::nullopt) << c.failure;
    }
}

TEST_F(Identity, AHeldCheckFailsAtItsLimitNamingNeitherAddressNorToken) {
    // The limit of 300 ms against the bound of 5 s below leaves room for a slow machine and still
    // shows that this limit ended the wait.
    prep.timings.token_check = 300ms;
    env->put_token(ws.address(), "a1", "vp_secret42");
    check_answers(Answer::empty(200).held());
    auto started = std::chrono::steady_clock::now();
    auto ensured = ensure();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().starts_with("could not reach the workspace: ")) << ensured.error();
    EXPECT_EQ(ensured.error().find("127.0.0.1"), std::string::npos) << ensured.error();
    // The port is searched for apart from the host, since a message could carry one without the
    // other.
    EXPECT_EQ(ensured.error().find(std::to_string(ws.port())), std::string::npos) << ensured.error();
    EXPECT_EQ(ensured.error().find("vp_secret42"), std::string::npos) << ensured.error();
    EXPECT_LT(took, 5s);
    // Running out of time is not a refusal, so the token stays.
    EXPECT_EQ(stored(), "vp_secret42");
}

TEST_F(Identity, AnAddressEndingInASlashIsCheckedWithoutADoubleSlashButStoredAsHeld) {
    auto address = ws.address() + "/";
    change_settings([&](env::HostSettings& s) { s.workspace = address; });
    env->put_token(address, "a1", "vp_slash");
    check_answers(Answer::empty(200));
    ASSERT_TRUE(ensure());
    auto all = ws.requests();
    ASSERT_EQ(all.size(), 1u);
    // Joining the address and the path as they stand would give "//v1/users/me".
    EXPECT_EQ(all[0].target, "/v1/users/me");

    // Replaces the 200 from above, so the same stored token is now refused and the mint has to
    // store its successor.
    check_answers(Answer::empty(401));
    mint_answers(Answer::json({{"raw_token", "vp_fresh"}}));
    ASSERT_TRUE(ensure());
    // The slash is dropped for requests only. The store keeps the address as configured, so the
    // new token is found with the slash and not without it.
    EXPECT_EQ(env->stored_token(address, "a1"), "vp_fresh");
    EXPECT_EQ(env->stored_token(ws.address(), "a1"), std::nullopt);
}

TEST_F(Identity, ConcurrentOpensWithoutATokenMintOnce) {
    // The mint answers slowly, so every other call arrives while it is under way.
    ws.script_default("POST", std::string(kTokens), Answer::json({{"raw_token", "vp_once"}}).after(200ms));
    check_answers(Answer::empty(200));
    std::vector<rt::Task<std::expected<void, std::string>>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(setup::ensure_identity_token(prep, "a1"));
    for (const auto& ensured : run_all(std::move(calls))) EXPECT_TRUE(ensured) << ensured.error();
    EXPECT_EQ(ws.requests("POST", kTokens).size(), 1u);
    // Each waiter checks the token the first one minted.
    auto checks = ws.requests("GET", kMe);
    // Of the eight calls, the one that mints finds no token and so has nothing to check, which
    // leaves 8 - 1 = 7 checks.
    EXPECT_EQ(checks.size(), 7u);
    for (const auto& check : checks) EXPECT_EQ(check.header("Authorization"), "Bearer vp_once");
    EXPECT_EQ(env->calls().writes, 1u);
}

TEST_F(Identity, DifferentAgentsDoNotWaitForEachOther) {
    // One agent's check is held; the other's mint goes through meanwhile.
    env->put_token(ws.address(), "a1", "vp_held");
    // Holding the check stops a1 alone: b2 has no token, so it goes to the mint without sending a
    // check that would be held too.
    check_answers(Answer::empty(200).held());
    mint_answers(Answer::json({{"raw_token", "vp_b2"}}));
    // Spawned with a future on its own strand, which leaves this thread free to run the second
    // agent's setup.
    auto held = rt::asio::co_spawn(rt::asio::make_strand(runtime.context()), setup::ensure_identity_token(prep, "a1"),
                                   rt::asio::use_future);
    // Without this wait b2 could finish before a1's check had begun, and the test would show
    // nothing about waiting.
    ASSERT_TRUE(ws.wait_for_held(1));
    ASSERT_TRUE(ensure("b2"));
    EXPECT_EQ(stored("b2"), "vp_b2");
    ws.release();
    // get() has no time limit of its own, so the bounded wait turns a hang into a failure.
    ASSERT_EQ(held.wait_for(vesparol_testkit::kEventLimit), std::future_status::ready);
    EXPECT_TRUE(held.get());
}

class Board : public SetupFixture {
protected:
    std::expected<void, std::string> join(std::string agent, std::string board) {
        return run(setup::join_board(prep.client, std::move(agent), std::move(board), joined));
    }
    // Shared by every join within a test. The test framework builds a new fixture for each test,
    // so no join is remembered from one to the next.
    std::shared_ptr<setup::JoinedBoards> joined = std::make_shared<setup::JoinedBoards>();
};

TEST_F(Board, AddsTheAgentOncePerAgentAndBoard) {
    ws.script_default("POST", "/v1/boards/*/agents", Answer::json({{"ok", true}}));
    ASSERT_TRUE(join("a1", "b1"));
    ASSERT_TRUE(join("a1", "b1"));
    ASSERT_TRUE(join("a1", "b2"));
    ASSERT_TRUE(join("a2", "b1"));
    auto asked = ws.requests("POST", "/v1/boards/*/agents");
    // Four joins make three requests, because the second repeats the pair a1 and b1. Sharing only
    // the agent or only the board is not enough to skip one.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].path, "/v1/boards/b1/agents");
    EXPECT_EQ(asked[0].body, R"({"agent_user_id":"a1"})");
    EXPECT_EQ(asked[1].path, "/v1/boards/b2/agents");
    EXPECT_EQ(asked[2].body, R"({"agent_user_id":"a2"})");
    // The person's session authorises it.
    EXPECT_TRUE(asked[0].header("Authorization").value_or("").starts_with("Bearer "));
}

TEST_F(Board, InvalidIdsAskNothing) {
    // Each row spoils one of the two ids and leaves the other valid. The error is the same
    // whichever it is.
    for (auto [agent, board] : {std::pair<std::string, std::string>{"a1", std::string(41, 'b')},
                                {"a1", "b.1"},
                                {"a.1", "b1"},
                                {"a1", ""}}) {
        auto joined_now = join(agent, board);
        ASSERT_FALSE(joined_now) << board;
        EXPECT_EQ(joined_now.error(), "invalid id");
    }
    EXPECT_TRUE(ws.requests().empty());
}

TEST_F(Board, AFailureGivesTheBackendsMessageOrItsOwnAndIsAskedAgainNextTime) {
    // The two answers queue up for the same path: the first join gets the 403 with its text, the
    // second the 500 whose empty message leads to the fixed text.
    ws.script("POST", "/v1/boards/b1/agents", vesparol_testkit::detail_answer(403, "not a board member"));
    ws.script("POST", "/v1/boards/b1/agents", Answer::json(500, {{"message", ""}}));
    auto first = join("a1", "b1");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "not a board member");
    auto second = join("a1", "b1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "could not add the agent to the board");
    // A failed join is not recorded as done; otherwise the second call would have sent nothing.
    EXPECT_EQ(ws.requests("POST", "/v1/boards/b1/agents").size(), 2u);
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
