/*
 * Follows a change request through the host: a created record makes it find the folder in which
 * the card's chat works, read the git changes there and post one answer to the workspace. Most
 * tests build real repositories in a temporary home, point a chat's session at one, dispatch the
 * record and wait for the host's tasks before they read the answer. Others cover a reader that
 * throws, an answer the server refuses, and git settings that would start programs during a diff.
 */
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/worktree/changes.hpp"
#include "agent-host/tests/host/host_rig.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace changes = vesparol_agent_host::agent::changes;
using vesparol_agent_host::session::SessionState;
using vesparol_testkit::Answer;
using vesparol_testkit::GitRepo;

// The request id is "r/1"; its slash is encoded so that it stays one path segment.
constexpr const char* kAnswerPath = "/v1/agent-changes/r%2F1/answer";

class HostChanges : public HostRigTest {
protected:
    void SetUp() override {
        HostRigTest::SetUp();
        ws().script_default("POST", kAnswerPath, Answer::json(Json::object()));
    }

    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // A card chat whose agent session works in `folder`.
    std::shared_ptr<Chat> working_in(std::shared_ptr<Chat> chat, const fs::path& folder, std::string kind = "repo") {
        // The folder is written straight into the session's state, so no agent has to be started
        // for the host to find it.
        chat->session()->with([&](SessionState& state) noexcept {
            state.cwd = folder.string();
            state.cwd_kind = kind;
        });
        return chat;
    }

    // The device and user have to be the host's own, or the request is ignored. The keys hold a
    // number beside the text to show that only the text reaches the reader.
    static Json request(std::string card) {
        return Json{{"id", "r/1"},       {"device", "dA"},           {"user", "u1"},
                    {"card", std::move(card)}, {"keys", Json::array({"ABC-12", 7})}, {"places", Json::array()},
                    {"folders", Json::array()}, {"board", "b1"}};
    }

    // The body of the one answer the workspace received.
    Json answered() {
        // The answer is posted by a task that may outlive the dispatch, so counting before the
        // host has settled could find none. If there is none, null is returned and the empty list
        // is not indexed.
        EXPECT_TRUE(settled());
        auto sent = ws().requests("POST", kAnswerPath);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Json(nullptr) : sent[0].json();
    }

    vesparol_testkit::TempHome home_;
};

TEST_F(HostChanges, TheTasksWorktreeChangesAreAnswered) {
    GitRepo app = GitRepo::init(home_.path() / "app");
    app.commit("login page", "login.txt", "one\n");
    GitRepo task = app.add_worktree(home_.path() / "abc-12", "abc-12-login");
    // Of another size: a same-sized rewrite within the commit's second can look unchanged to git.
    write(task.path() / "login.txt", "two, longer\n");
    working_in(run(host_->card_chat("c1", "b1")), task.path());
    dispatch("agent_change_requests", "create", request("c1"));
    const Json body = answered();
    // The reader is called directly with the same folder and the one text key, so the host must
    // pass its result on unchanged. The checks below keep two equal failures from passing.
    EXPECT_EQ(body, changes::answer({task.path()}, {"ABC-12"}, {}));
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["changes"]["branch"], "abc-12-login");
}

TEST_F(HostChanges, AnEmptyCardGathersNoThreadChatsFolder) {
    GitRepo app = GitRepo::init(home_.path() / "app");
    app.branch("abc-12");
    rig_.add_thread("s1");
    // The thread chat has no card, so comparing its empty card with the request's empty one would
    // match. Its repository has a branch for the key ABC-12, so a folder taken by mistake would
    // have something to report.
    working_in(run(host_->workspace_chat("s1")), app.path());
    dispatch("agent_change_requests", "create", request(""));
    EXPECT_EQ(answered(), Json::parse(R"({"status":"no_folder"})"));
}

TEST_F(HostChanges, AFailedReaderIsAnsweredAsAFailure) {
    vesparol_agent_host::host::HostOptions options;
    // This reader replaces the real one in a new host; the text of what it throws becomes the
    // answer's message.
    options.changes = [](const std::vector<fs::path>&, const std::vector<std::string>&,
                         const std::vector<std::string>&) -> Json { throw std::runtime_error("git went away"); };
    make_host(std::move(options));
    dispatch("agent_change_requests", "create", request("c1"));
    EXPECT_EQ(answered().dump(), R"({"status":"failed","message":"git went away"})");
}

TEST_F(HostChanges, AnAnswerTheServerRefusesIsLogged) {
    ws().script_default("POST", kAnswerPath, Answer::json(500, Json{{"message", "boom"}}));
    dispatch("agent_change_requests", "create", request("c1"));
    ASSERT_TRUE(settled());
    std::vector<std::string> noted;
    for (const auto& line : rig_.computer(0).lines())
        if (line.starts_with("agent host: a task's changes did not reach the server: ")) noted.push_back(line);
    ASSERT_EQ(noted.size(), 1u);
    // Longer than the fixed start, so a reason follows; its wording is left open.
    EXPECT_GT(noted[0].size(), std::string("agent host: a task's changes did not reach the server: ").size());
}

// The clean filter decides what git would store, so the diff needs it. The external diff and
// textconv commands only change how a diff is shown, and they must not start.
TEST_F(HostChanges, ARepositorysCleanFilterRunsButItsExternalDiffAndTextconvDoNot) {
    GitRepo app = GitRepo::init(home_.path() / "app");
    const fs::path ext_mark = home_.path() / "ext-ran";
    const fs::path conv_mark = home_.path() / "textconv-ran";
    // Each script leaves a mark file when it runs. The textconv one also prints its input, so a
    // diff through it could succeed and only the mark would tell.
    write(home_.path() / "ext.sh", "#!/bin/sh\ntouch '" + ext_mark.string() + "'\n");
    write(home_.path() / "conv.sh", "#!/bin/sh\ntouch '" + conv_mark.string() + "'\ncat \"$1\"\n");
    fs::permissions(home_.path() / "ext.sh", fs::perms::owner_all);
    fs::permissions(home_.path() / "conv.sh", fs::perms::owner_all);
    app.git({"config", "filter.up.clean", "tr a-z A-Z"});
    app.git({"config", "diff.loud.command", (home_.path() / "ext.sh").string()});
    app.git({"config", "diff.loud.textconv", (home_.path() / "conv.sh").string()});
    app.git({"config", "diff.external", (home_.path() / "ext.sh").string()});
    // Committed before notes.txt, so that the filter already applies when that file is added:
    // "one" is stored as "ONE". The worktree made later shares the repository's configuration.
    app.commit("attributes", ".gitattributes", "*.txt filter=up diff=loud\n");
    app.commit("notes", "notes.txt", "one\n");
    GitRepo task = app.add_worktree(home_.path() / "abc-12", "abc-12-notes");
    // Another size than the checked-out file's, so that no stat check can take it as unchanged.
    write(task.path() / "notes.txt", "two too\n");
    working_in(run(host_->card_chat("c1", "b1")), task.path());
    dispatch("agent_change_requests", "create", request("c1"));
    const Json body = answered();
    ASSERT_EQ(body["status"], "ok") << body.dump();
    const std::string diff = body["changes"]["diff"];
    // "two too" passes through tr and appears in capitals, which proves that the filter ran.
    EXPECT_NE(diff.find("+TWO TOO"), std::string::npos) << body.dump();
    EXPECT_FALSE(fs::exists(ext_mark));
    EXPECT_FALSE(fs::exists(conv_mark));
}

}  // namespace
