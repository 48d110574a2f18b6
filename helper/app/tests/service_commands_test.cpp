// Taking this computer off a workspace, and the service installed or removed through the
// administrator prompt: the holds on the runner, the prompt's place in the order, the login
// item and the pairing in progress.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/src/service_commands.hpp"
#include "app/tests/app_rig.hpp"
#include "src/pairing.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;

// Replaces the steps that would need an administrator prompt and writes down the order in which
// commands call them. The two queries, system_installed and needs_moving, are not recorded, so an
// empty calls list means that no prompt and no unpairing was attempted.
struct FakeSteps : host::ServiceSteps {
    bool installed = false;
    std::optional<std::string> moving;
    // The answer of both install and uninstall; value-initialised, it means success.
    std::expected<void, std::string> elevated{};
    // Real runs the actual pairing code on the place, so the tests can look at the configuration
    // it leaves. Fails and Throws leave the place untouched.
    enum class Unpair { Real, Fails, Throws } unpairing = Unpair::Real;
    std::vector<std::string> calls;
    // Runs while the command is still inside its elevated step, which lets a test look at the
    // runner as it is with the prompt open.
    std::function<void()> during_elevation;

    bool system_installed() override { return installed; }
    std::optional<std::string> needs_moving() override { return moving; }
    std::expected<void, std::string> install(const fs::path&) override { return elevate("install"); }
    std::expected<void, std::string> uninstall(const fs::path&) override { return elevate("uninstall"); }
    std::expected<std::optional<std::string>, std::string> unpair(const config::Place& place) override {
        // Recorded before the outcome is decided, so a failed attempt is listed too.
        calls.push_back("unpair");
        if (unpairing == Unpair::Throws) throw std::runtime_error("the step broke");
        if (unpairing == Unpair::Fails) return std::unexpected(std::string("could not write the configuration"));
        return vesparol_helper::pairing::unpair(place);
    }

private:
    std::expected<void, std::string> elevate(const char* what) {
        calls.push_back(what);
        if (during_elevation) during_elevation();
        return elevated;
    }
};

// Joins the application rig with the fake steps and adds questions about the runner, the login
// item and the stored pairing.
struct ServiceRig : vesparol_app_testing::AppRig {
    // A workspace on an address where nothing answers, so telling it fails at once.
    config::Place pair(const std::string& folder, const std::string& mode) {
        return rt::pair_place(state->home(), folder, rt::closed_address(), "h-" + folder, mode);
    }
    // Ticks first, so the answer shows what the runner does under the holds in force now. The tick
    // can itself start a place; tests that ask what a command did on its own call runs() directly.
    bool runs_after_tick(const config::Place& place) {
        state->runner().tick();
        return state->runner().runs(place.dir);
    }
    std::vector<Call> login_calls() const {
        std::vector<Call> out;
        for (const auto& call : app.calls())
            if (call.name == "set_login_item") out.push_back(call);
        return out;
    }
    // Reads the configuration from disk again. A place that cannot be loaded counts as unpaired,
    // as does one with an empty helper_id.
    bool paired(const config::Place& place) const {
        auto loaded = place.load();
        return loaded && !loaded->helper_id.empty();
    }

    FakeSteps steps;
};

// The login item follows the personal workspaces only: with two shared ones left it is still
// switched off, and with one personal left it is not touched at all.
TEST(WindowUnpair, TheLoginItemGoesOffWithTheLastPersonalWorkspace) {
    struct Case {
        const char* name;
        std::vector<std::string> others;  // modes of the workspaces that stay
        std::vector<Call> login;
    };
    const Case cases[] = {
        {"another personal stays", {"personal"}, {}},
        {"only shared stay", {"shared", "shared"}, {{"set_login_item", {"off"}}}},
        {"none stays", {}, {{"set_login_item", {"off"}}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ServiceRig rig;
        auto gone = rig.pair("gone", "personal");
        // The places that stay are named stays0, stays1 and so on, which keeps them apart from
        // each other and from gone.
        for (std::size_t i = 0; i < k.others.size(); ++i) rig.pair("stays" + std::to_string(i), k.others[i]);
        auto answer = host::unpair(rig.app, *rig.state, gone.id(), rig.steps);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(rig.paired(gone));
        EXPECT_EQ(config::paired(rig.state->home()).size(), k.others.size());
        EXPECT_EQ(rig.login_calls(), k.login);
        // No uninstall appears, because the fake reports that no service is installed.
        EXPECT_EQ(rig.steps.calls, std::vector<std::string>{"unpair"});
    }
}

// An unreachable workspace does not fail the command. The answer is a success that carries an
// optional warning, hence the two dereferences: one for the expected, one for the optional.
TEST(WindowUnpair, TheWorkspaceThatCouldNotBeToldIsAWarning) {
    ServiceRig rig;
    auto place = rig.pair("only", "personal");
    auto answer = host::unpair(rig.app, *rig.state, place.id(), rig.steps);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->has_value());
    EXPECT_THAT(**answer, ::testing::StartsWith("Could not tell the workspace ("));
    EXPECT_THAT(**answer, ::testing::EndsWith(". Remove \"Local name\" under Integrations > Vesparol Helper."));
}

// With the service installed, one and two are removed in turn. Removing one leaves a shared
// workspace, so no prompt appears; removing two must uninstall before it unpairs.
TEST(WindowUnpair, TheServiceGoesFirstOnlyWithTheLastSharedWorkspace) {
    ServiceRig rig;
    rig.steps.installed = true;
    auto one = rig.pair("one", "shared");
    auto two = rig.pair("two", "shared");
    ASSERT_TRUE(host::unpair(rig.app, *rig.state, one.id(), rig.steps));
    EXPECT_EQ(rig.steps.calls, std::vector<std::string>{"unpair"});

    rig.steps.calls.clear();
    rig.steps.elevated = std::unexpected(std::string("Cancelled."));
    ASSERT_TRUE(rig.runs_after_tick(two));
    auto cancelled = host::unpair(rig.app, *rig.state, two.id(), rig.steps);
    EXPECT_EQ(cancelled.error(), "Cancelled.");
    // The cancelled prompt ends the command before unpair, so the workspace stays paired and the
    // same request can be made again below.
    EXPECT_EQ(rig.steps.calls, std::vector<std::string>{"uninstall"});
    EXPECT_TRUE(rig.paired(two));
    // Asked without a tick, because a tick could start a stopped loop again and hide that the
    // command had stopped it.
    EXPECT_TRUE(rig.state->runner().runs(two.dir)) << "the runner was touched";

    rig.steps.calls.clear();
    rig.steps.elevated = {};
    ASSERT_TRUE(host::unpair(rig.app, *rig.state, two.id(), rig.steps));
    EXPECT_EQ(rig.steps.calls, (std::vector<std::string>{"uninstall", "unpair"}));
    EXPECT_FALSE(rig.paired(two));
}

// Covers both ways out of a broken step, the returned error and the exception, which passes
// through to the caller. Either way the place must be released, stay paired and leave the login
// item alone.
TEST(WindowUnpair, AFailedOrBrokenStepLiftsTheHold) {
    for (auto way : {FakeSteps::Unpair::Fails, FakeSteps::Unpair::Throws}) {
        SCOPED_TRACE(static_cast<int>(way));
        ServiceRig rig;
        auto place = rig.pair("one", "personal");
        rig.steps.unpairing = way;
        if (way == FakeSteps::Unpair::Fails) {
            EXPECT_EQ(host::unpair(rig.app, *rig.state, place.id(), rig.steps).error(),
                      "could not write the configuration");
        } else {
            EXPECT_THROW((void)host::unpair(rig.app, *rig.state, place.id(), rig.steps), std::runtime_error);
        }
        EXPECT_TRUE(rig.paired(place));
        EXPECT_TRUE(rig.login_calls().empty());
        EXPECT_TRUE(rig.runs_after_tick(place)) << "the hold outlived the command";
    }
}

// The pairing in progress is matched by the workspace in its view. When that is the one being
// removed, the flag is set and the view emptied; with "other" both stay as they were.
TEST(WindowUnpair, CancelsThePairingInProgressOfThatWorkspaceOnly) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same);
        ServiceRig rig;
        auto place = rig.pair("one", "personal");
        // Shared with the state, so the flag can still be read here after the command has dropped
        // its own reference.
        auto flag = std::make_shared<vesparol_helper::run::StopFlag>();
        rig.state->cancel_flag.set(flag);
        host::PairingView view{"waiting", "K", "https://x/?integrations=helpers&code=K", "https://x",
                               same ? place.id() : "other", "personal", ""};
        rig.state->pairing_view.set(view);
        ASSERT_TRUE(host::unpair(rig.app, *rig.state, place.id(), rig.steps));
        EXPECT_EQ(flag->is_set(), same);
        EXPECT_EQ(rig.state->pairing_view.get(), same ? std::nullopt : std::optional(view));
    }
}

TEST(WindowService, InstallHoldsTheSharedWorkspacesWhileThePromptIsUp) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        ServiceRig rig;
        auto a = rig.pair("a", "shared");
        auto b = rig.pair("b", "shared");
        auto mine = rig.pair("mine", "personal");
        ASSERT_TRUE(rig.runs_after_tick(a));
        if (cancelled) rig.steps.elevated = std::unexpected(std::string("Cancelled."));
        std::vector<bool> during;
        rig.steps.during_elevation = [&] {
            // Each question ticks the runner while the prompt is up, so the two false answers show
            // a hold that withstands ticks, and the true one that personal work goes on.
            during = {rig.runs_after_tick(a), rig.runs_after_tick(b), rig.runs_after_tick(mine)};
        };
        auto answer = host::install_service(*rig.state, rig.steps);
        EXPECT_EQ(answer.has_value(), !cancelled);
        if (cancelled) {
            EXPECT_EQ(answer.error(), "Cancelled.");
        }
        EXPECT_EQ(during, (std::vector<bool>{false, false, true}));
        // Released: the runner starts them again once its restart back-off has passed.
        EXPECT_TRUE(vesparol_testkit::wait_until([&] { return rig.runs_after_tick(a) && rig.runs_after_tick(b); }));
    }
}

// The check for moving comes before the elevated step, so the user is not asked for rights that an
// installation from this spot could not use.
TEST(WindowService, AProgramThatMustMoveFirstAsksNothing) {
    ServiceRig rig;
    rig.pair("a", "shared");
    rig.steps.moving = "Move it first.";
    EXPECT_EQ(host::install_service(*rig.state, rig.steps).error(), "Move it first.");
    EXPECT_TRUE(rig.steps.calls.empty());
}

TEST(WindowService, RemovalStartsDueWorkOnlyWhenItWorked) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        ServiceRig rig;
        auto a = rig.pair("a", "shared");
        if (cancelled) rig.steps.elevated = std::unexpected(std::string("Cancelled."));
        auto answer = host::remove_service(*rig.state, rig.steps);
        EXPECT_EQ(answer.has_value(), !cancelled);
        EXPECT_EQ(rig.steps.calls, std::vector<std::string>{"uninstall"});
        // No tick is made here, so a running loop was started by remove_service itself. After a
        // cancelled prompt it must not be, since the service is still in charge of the shared
        // workspace.
        EXPECT_EQ(rig.state->runner().runs(a.dir), !cancelled);
    }
}

}  // namespace
