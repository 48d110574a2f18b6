/*
 * Runs `host::Workspace` against a scripted workspace and checks both the requests it sends and
 * what it makes of the answers. The fixture stores settings in a fake environment, builds the
 * facade over it, the fixture's connection and a recording `Sources`, and each test then scripts
 * an answer, runs a call and inspects the request. Record calls and the `/v1` calls differ in how
 * they authorize, so the tests look at the header as well as the target. Answers must be scripted
 * before the call they serve, and `only_request` expects exactly one request since the last look
 * or clear.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/host/workspace.hpp"
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace host = vesparol_agent_host::host;
namespace rt = vesparol_agent_host::rt;
using host::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::Recorded;

using vesparol_testkit::j;

// Fixed answers for what the host's other parts would supply, recording what was asked.
class FixedSources final : public host::Sources {
public:
    // One line per call in call order, arguments joined by spaces. An empty argument still leaves
    // its space, so a call for board b1 with no folder reads "folder b1 ".
    std::vector<std::string> asked;

    rt::Task<std::vector<Json>> peers() override {
        asked.push_back("peers");
        co_return std::vector<Json>{j(R"({"device":"d1","helper":"h1"})")};
    }
    // Only codex has a model. The fixture links grok as well, so an empty list for grok shows that
    // the answer comes from here and not from the linked flags.
    std::vector<std::string> models_live(std::string brand) override {
        asked.push_back("models " + brand);
        if (brand == "codex") return {"gpt-5"};
        return {};
    }
    rt::Task<std::expected<std::string, std::string>> stage_file(std::string session, std::string path,
                                                                 std::string label) override {
        asked.push_back("stage " + session + " " + path + " " + label);
        // The refusal comes after the recording, so a refused path still appears in `asked`.
        if (!path.starts_with("/api/files/")) co_return std::unexpected(std::string("only workspace file paths can be staged"));
        co_return std::string("attachments/f1-a.txt");
    }
    rt::Task<std::optional<std::string>> work_folder(std::string board, std::string folder) override {
        asked.push_back("folder " + board + " " + folder);
        // An empty folder name has no work folder; a name such as "proj" becomes "/home/me/proj".
        if (folder.empty()) co_return std::nullopt;
        co_return "/home/me/" + folder;
    }
};

class WorkspaceTest : public PbTest {
protected:
    // The settings go into the environment before the facade is built, so it finds them whether it
    // reads them at construction or at a later call. The address is that of the scripted
    // workspace, the same key the agent test stores a token under.
    void SetUp() override {
        PbTest::SetUp();
        vesparol_agent_host::env::HostSettings settings;
        settings.workspace = ws.address();
        settings.helper_id = "helper-7";
        // Two of the five brands are linked; the others keep their default, which the settings
        // test expects to read as false.
        settings.linked.codex = true;
        settings.linked.grok = true;
        env->set_settings(settings);
        facade = std::make_shared<host::Workspace>(pb, env, sources);
    }

    // The one request since the last look, as a line: method, target, authorization.
    std::string line_of(const Recorded& request) {
        // Cutting at the first space reduces "Bearer abc" to "Bearer", so tests compare the scheme
        // without the token. A value with no space is kept whole, because `substr` with `npos`
        // takes everything, and a missing header leaves the line ending in a space.
        std::string auth = request.header("Authorization").value_or("");
        return request.method + " " + request.target + " " + auth.substr(0, auth.find(' '));
    }

    std::shared_ptr<vesparol_testkit::FakeHostEnv> env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    // Shared with the facade, so a test can read `asked` after the calls it made through the
    // facade.
    std::shared_ptr<FixedSources> sources = std::make_shared<FixedSources>();
    std::shared_ptr<host::Workspace> facade;
};

TEST_F(WorkspaceTest, RecordReadsAndWrites) {
    // One answer serves every method and record path, so these checks turn on the requests sent
    // rather than on the data returned.
    ws.script_default("*", "/api/collections/**", Answer::json(j(R"({"id":"x"})")));

    EXPECT_EQ(run(facade->session("s/1")), j(R"({"id":"x"})"));
    Recorded r = only_request();
    // The id is escaped as one path segment: "s/1" becomes "s%2F1", since a bare slash would name
    // a different path. The commas in the field list are escaped too.
    EXPECT_EQ(r.method + " " + r.target, "GET /api/collections/ai_chat_sessions/records/s%2F1?fields=id%2Cbackend%2Crelay_seen");
    EXPECT_FALSE(r.header("Authorization").value_or("").starts_with("Bearer")) << "the record API takes the bare token";

    EXPECT_TRUE(run(facade->message("m 1")));
    // A space in an id becomes "%20", not a plus sign, which would stand for itself inside a path.
    EXPECT_EQ(only_request().target, "/api/collections/ai_chat_messages/records/m%201?fields=id%2Cextra");
    EXPECT_TRUE(run(facade->card("c1")));
    EXPECT_EQ(only_request().target, "/api/collections/cards/records/c1?fields=id%2Cboard");

    EXPECT_TRUE(run(facade->update_session("s/1", j(R"({"relay_seen":"t"})"))));
    r = only_request();
    EXPECT_EQ(r.method + " " + r.target, "PATCH /api/collections/ai_chat_sessions/records/s%2F1");
    EXPECT_EQ(r.json(), j(R"({"relay_seen":"t"})"));

    // The inner null must reach the workspace as null: dropping the key would leave the patch with
    // an empty `extra` and say nothing about the claim.
    EXPECT_TRUE(run(facade->update_message("m/2", j(R"({"extra":{"relay_claim":null}})"))));
    r = only_request();
    EXPECT_EQ(r.method + " " + r.target, "PATCH /api/collections/ai_chat_messages/records/m%2F2");
    EXPECT_EQ(r.json(), j(R"({"extra":{"relay_claim":null}})"));
}

// Reads and writes both hand the caller the status and message of the failed request. The text
// joins them, so "gone" with 404 reads "gone (404)".
TEST_F(WorkspaceTest, FailuresComeBackUnchanged) {
    ws.script_default("*", "/api/collections/**", vesparol_testkit::error_answer(404, "gone"));
    auto session = run(facade->session("s1"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().status, 404);
    EXPECT_EQ(session.error().text(), "gone (404)");
    auto update = run(facade->update_message("m1", Json::object()));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().status, 404);
}

TEST_F(WorkspaceTest, PatchOfTheHeartbeatLeavesTheRestOfTheRecord) {
    // A stored collection is used here instead of a scripted answer, so the patch is applied to a
    // record and the result can be compared whole.
    ws.add_collection("ai_chat_sessions",
                      {j(R"({"id":"s1","backend":{"kind":"acp"},"relay_state":{"turn":null},"relay_seen":"old"})")});
    ASSERT_TRUE(run(facade->update_session("s1", j(R"({"relay_seen":"2024-05-01 12:00:00.000Z"})"))));
    // Only `relay_seen` differs from the stored record. The null inside `relay_state` must survive
    // as well, which a patch built from a partly read record could lose.
    EXPECT_EQ(ws.records("ai_chat_sessions").front(),
              j(R"({"id":"s1","backend":{"kind":"acp"},"relay_state":{"turn":null},"relay_seen":"2024-05-01 12:00:00.000Z"})"));
}

// A board's remote is given only when exactly one repository record matches and its remote is
// text; everything else, a failed read included, gives an empty string rather than an error.
TEST_F(WorkspaceTest, BoardRepo) {
    EXPECT_EQ(run(facade->board_repo("b1")), "") << "no collection: a failed read";
    // Two records per page are enough to tell one match from several, so no total is needed.
    // Unescaped, the filter reads board = 'b1'.
    EXPECT_EQ(only_request().target,
              "/api/collections/git_repositories/records?page=1&perPage=2&skipTotal=1&filter=board%20%3D%20%27b1%27"
              "&fields=id%2Cremote_url");

    // Board "one" has a single repository, "two" has a pair, "odd" holds a number where the remote
    // belongs, and "bare" has no remote at all.
    ws.add_collection("git_repositories", {j(R"({"id":"r1","board":"one","remote_url":"git@x:one.git"})"),
                                           j(R"({"id":"r2","board":"two","remote_url":"git@x:a.git"})"),
                                           j(R"({"id":"r3","board":"two","remote_url":"git@x:b.git"})"),
                                           j(R"({"id":"r4","board":"odd","remote_url":5})"),
                                           j(R"({"id":"r5","board":"bare"})")});
    struct Case {
        const char* board;
        const char* remote;
    };
    // "two" yields nothing although both its remotes are readable, because neither can be picked
    // over the other; "none" matches no record.
    const Case cases[] = {{"one", "git@x:one.git"}, {"two", ""}, {"none", ""}, {"odd", ""}, {"bare", ""}};
    for (const Case& c : cases) EXPECT_EQ(run(facade->board_repo(c.board)), c.remote) << c.board;
}

TEST_F(WorkspaceTest, Kickoffs) {
    ws.script("POST", "/v1/agent-kickoffs/*/claim", Answer::json(j(R"({"claimed":true,"device":"dA"})")));
    auto claimed = run(facade->claim_kickoff("a/b c", "dA"));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, j(R"({"claimed":true,"device":"dA"})"));
    Recorded r = only_request();
    // The slash and the space are both escaped, so "a/b c" stays one segment between
    // "agent-kickoffs" and "claim". These `/v1` calls carry the Bearer scheme, unlike the record
    // calls.
    EXPECT_EQ(line_of(r), "POST /v1/agent-kickoffs/a%2Fb%20c/claim Bearer");
    EXPECT_EQ(r.body, R"({"device":"dA"})");

    ws.script("POST", "/v1/agent-kickoffs/*/defer", Answer::json(j(R"({"ok":true})")));
    EXPECT_TRUE(run(facade->defer_kickoff("k1", "computer_cap")));
    r = only_request();
    EXPECT_EQ(line_of(r), "POST /v1/agent-kickoffs/k1/defer Bearer");
    EXPECT_EQ(r.body, R"({"reason":"computer_cap"})");

    ws.script("POST", "/v1/agent-kickoffs/*/defer", vesparol_testkit::detail_answer(409, "taken"));
    auto refused = run(facade->defer_kickoff("k1", "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    // The refused request was not looked at, so it must be cleared or the first `only_request` in
    // the loop below would find two.
    ws.clear_requests();

    struct Case {
        Answer answer;
        std::optional<std::size_t> count;  // none: a failure
    };
    // Items are counted without demanding their fields: "k2" has no card or board and still
    // counts, giving 2. A successful answer with no usable list means zero kickoffs, while an
    // error status remains a failure, so callers can tell "nothing to do" from "could not ask".
    const Case cases[] = {
        {Answer::json(j(R"({"items":[{"id":"k1","card":"c","board":"b"},{"id":"k2"}]})")), 2},
        {Answer::json(j(R"({"items":{"id":"k1"}})")), 0},
        {Answer::json(j(R"({"other":[]})")), 0},
        {vesparol_testkit::detail_answer(500, "down"), std::nullopt},
    };
    for (const Case& c : cases) {
        ws.script("GET", "/v1/agent-kickoffs/mine", c.answer);
        auto got = run(facade->unclaimed_kickoffs());
        EXPECT_EQ(line_of(only_request()), "GET /v1/agent-kickoffs/mine Bearer");
        // This must hold before the sizes are compared: it guarantees that `count` has a value
        // whenever `got` does.
        ASSERT_EQ(got.has_value(), c.count.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.count);
        }
    }

    ws.script("POST", "/v1/agent-changes/*/answer", Answer::json(j("{}")));
    EXPECT_TRUE(run(facade->answer_changes("ch 1", j(R"({"files":[]})"))));
    r = only_request();
    EXPECT_EQ(line_of(r), "POST /v1/agent-changes/ch%201/answer Bearer");
    EXPECT_EQ(r.body, R"({"files":[]})");
}

TEST_F(WorkspaceTest, SweepLists) {
    ws.script_default("GET", "/api/collections/**", Answer::json(j(R"({"items":[{"id":"t1"}]})")));
    auto threads = run(facade->recent_threads("2024-05-01 10:00:00.000Z"));
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->size(), 1u);
    Recorded r = only_request();
    EXPECT_EQ(r.path, "/api/collections/ai_chat_sessions/records");
    // The test passes only the time; the facade adds the user clause itself. The bound is
    // inclusive, so a thread active at exactly that moment is listed.
    EXPECT_EQ(r.param("filter"), "user = 'u1' && last_active >= '2024-05-01 10:00:00.000Z'");
    // Newest first, so when more than 50 threads match, the page keeps the most recent ones.
    EXPECT_EQ(r.param("sort"), "-last_active");
    EXPECT_EQ(r.param("fields"), "id,backend");
    EXPECT_EQ(r.param("page"), "1");
    EXPECT_EQ(r.param("perPage"), "50");

    ASSERT_TRUE(run(facade->recent_messages("s'1", "2024-05-01 10:00:00.000Z")));
    r = only_request();
    EXPECT_EQ(r.path, "/api/collections/ai_chat_messages/records");
    // The quote in "s'1" is escaped with a backslash so that it cannot end the filter's string
    // early. The doubled backslash is only C++ spelling; one is sent.
    EXPECT_EQ(r.param("filter"), "session = 's\\'1' && created >= '2024-05-01 10:00:00.000Z'");
    // Messages come in ascending `seq`, with `created` deciding between equal values.
    EXPECT_EQ(r.param("sort"), "seq,created");
    EXPECT_FALSE(r.param("fields")) << "whole records";
    EXPECT_EQ(r.param("perPage"), "200");

    ASSERT_TRUE(run(facade->beating_threads("2024-05-01 11:58:00.000Z")));
    r = only_request();
    EXPECT_EQ(r.path, "/api/collections/ai_chat_sessions/records");
    EXPECT_EQ(r.param("filter"), "user = 'u1' && relay_seen >= '2024-05-01 11:58:00.000Z'");
    // Ascending here, unlike the recent threads: the stalest heartbeat still inside the window
    // comes first.
    EXPECT_EQ(r.param("sort"), "relay_seen");
    EXPECT_EQ(r.param("fields"), "id,backend,relay_seen");
    EXPECT_EQ(r.param("page"), "1");
    EXPECT_EQ(r.param("perPage"), "50");
}

TEST_F(WorkspaceTest, Agents) {
    // The environment holds a token for "a1" only, which decides both `has_token` values below.
    env->put_token(ws.address(), "a1", "tok");
    ws.script("GET", "/api/user/agents",
              Answer::json(j(R"({"agents":[{"id":"a1","has_token":false},{"name":"no id"},{"id":7},
                  {"id":"a2","has_token":true,"name":"Two"}]})")));
    auto agents = run(facade->agents());
    ASSERT_TRUE(agents);
    // `has_token` is replaced by what this computer holds: "a1" turns from false to true and "a2"
    // from true to false. The entry without an id and the one whose id is the number 7 are
    // dropped, and other fields such as the name pass through.
    EXPECT_EQ(*agents, (std::vector<Json>{j(R"({"id":"a1","has_token":true})"),
                                          j(R"({"id":"a2","has_token":false,"name":"Two"})")}));
    EXPECT_EQ(only_request().target, "/api/user/agents");

    ws.script("GET", "/api/user/agents", Answer::json(j(R"({"agents":"none"})")));
    // A successful answer whose `agents` is not a list counts as no agents, not as a failure.
    EXPECT_EQ(run(facade->agents()), (std::vector<Json>{}));

    ws.script("GET", "/api/user/agents", vesparol_testkit::error_answer(500, "broken"));
    auto failed = run(facade->agents());
    ASSERT_FALSE(failed);
    // The error here is a finished sentence, not the status-carrying error that the record calls
    // return.
    EXPECT_EQ(failed.error(), "agent list failed: broken (500)");
}

TEST_F(WorkspaceTest, SettingsAndSources) {
    // Comparing the dumped text also fixes the order of the keys and requires unlinked brands to
    // be present as false.
    EXPECT_EQ(facade->linked().dump(), R"({"claude":false,"codex":true,"antigravity":false,"cursor":false,"grok":true})");
    EXPECT_EQ(facade->helper_id(), "helper-7");
    EXPECT_EQ(facade->models_live("codex"), (std::vector<std::string>{"gpt-5"}));
    EXPECT_TRUE(facade->models_live("grok").empty());
    EXPECT_EQ(run(facade->peers()).size(), 1u);
    EXPECT_EQ(run(facade->stage_file("as1", "/api/files/c/f1/a.txt", "a.txt")), "attachments/f1-a.txt");
    auto refused = run(facade->stage_file("as1", "/etc/passwd", "p"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "only workspace file paths can be staged");
    EXPECT_EQ(run(facade->work_folder("b1", "proj")), "/home/me/proj");
    EXPECT_EQ(run(facade->work_folder("b1", "")), std::nullopt);
    // The order shows that each call reached the sources once, with its arguments unchanged,
    // including the refused path and the empty folder.
    EXPECT_EQ(sources->asked, (std::vector<std::string>{"models codex", "models grok", "peers",
                                                        "stage as1 /api/files/c/f1/a.txt a.txt", "stage as1 /etc/passwd p",
                                                        "folder b1 proj", "folder b1 "}));
    EXPECT_TRUE(ws.requests().empty()) << "settings and sources never reach the workspace";
}

}  // namespace
