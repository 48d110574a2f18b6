// The storage roots of a working-folder setting: asked of the workspace only for a
// storage-root path, mapped onto this computer with the embedder's overrides.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/roots.hpp"
#include "agent-host/tests/pb/pb_support.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/loopback.hpp"

namespace {

namespace roots = vesparol_agent_host::roots;
using roots::Root;
using vesparol_testkit::Answer;

// Runs the lookup to its end on the fixture's connection, so each test only names a folder and
// compares the roots it gets.
class FolderRoots : public PbTest {
protected:
    std::vector<Root> for_folder(std::string folder) {
        return run(roots::for_folder(pb, env, std::move(folder)));
    }
    std::shared_ptr<vesparol_testkit::FakeHostEnv> env = std::make_shared<vesparol_testkit::FakeHostEnv>();
};

TEST_F(FolderRoots, AFolderThatIsNoStorageRootPathAsksNothing) {
    // A usable root is on offer, so an empty result below comes from the folder's form. The extra
    // braces matter: they make `items` a list holding one object, where one pair fewer would make
    // it an object.
    ws.script_default("GET", "/v1/helpers/roots", Answer::json({{"items", {{{"name", "work"}, {"macos", "/w"}}}}}));
    // Near misses of "work:app": a capital letter, a single letter before the colon, a space
    // before the colon, and a URL whose scheme also ends in a colon.
    for (const char* folder : {"/Users/me/code/app", "~/code/app", "", "   ", "app", "Work:app", "w:app",
                               "https://git.example/app", "work :app"}) {
        EXPECT_EQ(for_folder(folder), std::vector<Root>{}) << folder;
    }
    EXPECT_EQ(ws.requests().size(), 0u);
}

TEST_F(FolderRoots, AStorageRootPathGetsEveryRootOfThisComputerWithTheOverridesApplied) {
    // "work" is kept with its path trimmed. Entries lacking a name, a non-blank macos path, or the
    // form of an object are skipped without spoiling the rest of the list.
    ws.script_default("GET", "/v1/helpers/roots", Answer::json(Json::parse(R"({"items": [
        {"name": "work", "macos": "  /Volumes/Work  ", "linux": "/srv/work"},
        {"name": "media", "linux": "/srv/media"},
        {"name": "", "macos": "/nameless"},
        {"macos": "/no-name"},
        {"name": "blank", "macos": " \t "},
        {"name": "linux-only", "linux": "/srv/l"},
        {"name": "shared", "macos": "/Volumes/Shared"},
        "not an object"
    ]})")));
    // "media" has no macos path and exists only through its override, trimmed like the listed
    // paths; for "shared" the override wins over the listed path.
    env->set_root_overrides(std::map<std::string, std::string>{{"media", " /Users/me/Media "}, {"shared", "/mnt/s"}});

    // The folder is trimmed before its form is judged. Its own root does not narrow the result:
    // all three usable roots come back, in the order of the list.
    auto found = for_folder("  work:projects/app \n");
    EXPECT_EQ(found, (std::vector<Root>{{"work", "/Volumes/Work"}, {"media", "/Users/me/Media"}, {"shared", "/mnt/s"}}));

    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/helpers/roots");
    EXPECT_EQ(request.body, "");
    EXPECT_TRUE(request.header("Authorization").value_or("").starts_with("Bearer ")) << "through the signed-in call";

    // Without overrides, each root keeps the workspace's path for this computer.
    env->set_root_overrides(std::nullopt);
    // "media" is gone although the folder names it, since without the override it has no path
    // here.
    EXPECT_EQ(for_folder("media:x"), (std::vector<Root>{{"work", "/Volumes/Work"}, {"shared", "/Volumes/Shared"}}));
}

TEST_F(FolderRoots, AnyFailureOrAnAnswerWithoutAListGivesNoRoots) {
    struct Case {
        const char* what;
        Answer answer;
    };
    // The cases cover error statuses, JSON of the wrong shape and a body that is no JSON. An
    // object under `items` and a list without `items` both hold a plausible root, which must not
    // be picked up.
    const Case cases[] = {
        {"an error status", vesparol_testkit::detail_answer(500, "down")},
        {"not found", vesparol_testkit::detail_answer(404, "no roots here")},
        {"no items", Answer::json(Json::object())},
        {"items that are no list", Answer::json({{"items", {{"name", "work"}, {"macos", "/w"}}}})},
        {"null items", Answer::json({{"items", nullptr}})},
        {"a bare list", Answer::json(Json::array({{{"name", "work"}, {"macos", "/w"}}}))},
        {"no JSON", Answer::text(200, "roots")},
    };
    for (const auto& c : cases) {
        ws.script("GET", "/v1/helpers/roots", c.answer);
        EXPECT_EQ(for_folder("work:app"), std::vector<Root>{}) << c.what;
        EXPECT_EQ(ws.requests("GET", "/v1/helpers/roots").size(), 1u) << c.what << ": asked once, never again";
        // Resets the count, so the next case's expectation of one request starts from zero.
        ws.clear_requests();
    }
}

TEST_F(FolderRoots, AWorkspaceThatCannotBeAskedGivesNoRoots) {
    ws.script_default("GET", "/v1/helpers/roots", Answer::json({{"items", {{{"name", "work"}, {"macos", "/w"}}}}}));
    // The working lookup comes first, so the empty results below are down to the failures and not
    // to the scripted list.
    EXPECT_EQ(for_folder("work:app"), (std::vector<Root>{{"work", "/w"}}));

    // The workspace refuses the session, and no new one can be had.
    source->fail_with("signed out");
    ws.script("GET", "/v1/helpers/roots", vesparol_testkit::detail_answer(401, "The session ran out."));
    ws.clear_requests();
    EXPECT_EQ(for_folder("work:app"), std::vector<Root>{}) << "a session that cannot be renewed";
    // One request means the refused call was not repeated after the renewal failed.
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/roots").size(), 1u);

    // Sessions can be had again, leaving the missing listener as the only cause of failure in the
    // next step.
    source->fail_with(std::nullopt);
    auto away = connect("http://127.0.0.1:" + std::to_string(vesparol_testkit::unused_loopback_port().value_or(9)));
    // Connecting succeeds with nobody listening; the failure appears only when the roots are asked
    // for.
    ASSERT_TRUE(away);
    EXPECT_EQ(run(roots::for_folder(away, env, "work:app")), std::vector<Root>{}) << "nobody listening";
}

}  // namespace
