/*
 * Takes a computer's pairing with a workspace from request to removal, against a scripted server,
 * a temporary home and an in-memory keychain. A start sends the hash of a new secret and saves the
 * place without a helper id, which marks it pending; polling or waiting then looks for the
 * approval with that secret, and finishing stores the helper id that makes the place paired.
 * Abandoning removes a pending place, while unpairing tells the workspace and forgets a paired
 * one. Answers are queued before the call that consumes them, and the checks read back the saved
 * configuration, the keychain and the recorded requests.
 */
#include "src/pairing.hpp"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "common/files.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/lib.hpp"
#include "src/tests/memory_keychain.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace config = vesparol_helper::config;
namespace pairing = vesparol_helper::pairing;
namespace agents = vesparol_helper::agents;
namespace fs = std::filesystem;
using vesparol_helper::api::Json;
using vesparol_helper::api::Pairing;
using vesparol_helper::testing::ScopedKeychain;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kPairPath = "/v1/helpers/pair";
// A fixed text, so a test can tell whether the earlier pairing's secret survived or a new one took
// its place.
constexpr const char* kOldSecret = "vhh_old-secret-of-the-earlier-pairing";

// Gives an address that was just listened on and no longer is: the server dies at the end of the
// inner block, before the address is returned. The callers rely on a connection being refused
// there, which their expected error texts spell out.
std::string gone_address() {
    std::string address;
    {
        FakeWorkspace gone;
        address = gone.address();
    }
    return address;
}

class PairingTest : public ::testing::Test {
protected:
    ScopedKeychain keychain;
    TempHome home;
    FakeWorkspace ws;

    config::Place place_of(const std::string& workspace) const { return config::Place::of(home.path(), workspace); }
    // Built anew on each call, so a load() on it reads what is on disk now rather than something a
    // test kept from before.
    config::Place place() const { return place_of(ws.address()); }

    // The account is derived from the workspace and the home folder together, so a lookup must use
    // the same pair that the secret was stored under.
    std::pair<std::string, std::string> item(const std::string& workspace) const {
        return {"com.vesparol.helper", config::keychain_account(workspace, home.path())};
    }
    // Looks straight into the fake's items, so an absent secret gives nullopt and can be told
    // apart from one stored as an empty text.
    std::optional<std::string> keychain_secret(const std::string& workspace) const {
        auto it = keychain.fake->items.find(item(workspace));
        if (it == keychain.fake->items.end()) return std::nullopt;
        return it->second;
    }

    // A place paired earlier with `workspace`, its secret in the keychain.
    config::Config paired(const std::string& workspace, const std::string& mode = "personal") const {
        config::Place at = place_of(workspace);
        config::Config c;
        c.workspace = workspace;
        c.helper_id = "h-old";
        // The quotes inside the name are there to show the escaping in messages, which print it as
        // "Old \"Mac\"".
        c.name = "Old \"Mac\"";
        c.mode = mode;
        // The secret goes in before the configuration is saved, because the configuration has to
        // record which store took it; a later read depends on that field.
        auto stored = config::store_secret(at, workspace, kOldSecret);
        EXPECT_TRUE(stored) << stored.error();
        c.secret_store = stored ? stored->store : "";
        EXPECT_TRUE(at.save(c));
        return c;
    }

    // Queues one answer for the next pairing request. The default id p1 matters beyond the start:
    // later looks go to /v1/helpers/pair/p1, the path other tests script.
    void scripted_pair(const Json& answer = {{"pairing", {{"code", "K7-Q2"}, {"id", "p1"}}}}) {
        ws.script("POST", kPairPath, Answer::json(answer));
    }

    // Leaves a pending place behind: the secret is stored, the configuration is saved and no
    // helper id is known yet.
    pairing::Started started(const std::string& mode = "personal") {
        scripted_pair();
        auto s = pairing::start(home.path(), ws.address(), "Studio", mode);
        EXPECT_TRUE(s) << s.error();
        // Forgets the pairing request itself, so that a test's request counts begin with the first
        // look.
        ws.clear_requests();
        return std::move(*s);
    }

    bool place_folder_exists(const std::string& workspace) const { return fs::exists(place_of(workspace).dir); }

    // Makes the next saves of the place's configuration fail: the temporary names they will
    // take are already there.
    void block_next_saves(const config::Place& at) const {
        // A staged name has the form ".config.json.PID.N.tmp", with N rising by one for each name
        // handed out. Asking for one here reveals the current N, from which the coming names
        // follow. The place's folder must already exist, since the blocking entries are created
        // inside it.
        fs::path file = at.dir / "config.json";
        std::string probe = vesparol_common::files::staged_name(file).filename().string();
        // The search starts five characters from the end, on the last digit of N, so it skips the
        // dot of ".tmp" and stops at the dot before N. For ".config.json.812.7.tmp" (22
        // characters) it starts at index 17, finds the dot at 16 and keeps ".config.json.812.".
        std::string head = probe.substr(0, probe.rfind('.', probe.size() - 5) + 1);  // ".config.json.PID."
        // The remainder is "7.tmp"; stoull stops at the first character that is no digit and gives
        // 7.
        unsigned long long n = std::stoull(probe.substr(head.size()));
        // Directories are made for 8, 9 and 10, and a directory cannot be opened for writing as a
        // file. Taking three numbers leaves room for other staged writes that use up a number
        // before the configuration's.
        for (unsigned long long i = 1; i <= 3; ++i) fs::create_directory(at.dir / fmt::format("{}{}.tmp", head, n + i));
    }
};

}  // namespace

// ---- start ----

TEST_F(PairingTest, StartSendsTheRequestWithoutTheSecretAndKeepsThePlacePending) {
    // The code holds a space, a slash and an ampersand, which would break the query of the
    // approval address unless escaped: "K7 Q2/&x" has to become K7%20Q2%2F%26x. The unknown key
    // "extra" must be ignored.
    scripted_pair({{"pairing", {{"code", "K7 Q2/&x"}, {"id", "p1"}, {"extra", 1}}}});
    // Typed as a person might, with spaces around it and no scheme; the start has to turn it into
    // the server's full address, which is also what the place is found by.
    std::string typed = fmt::format("  127.0.0.1:{} ", ws.port());
    auto s = pairing::start(home.path(), typed, "  Studio Mac\t", "shared");
    ASSERT_TRUE(s) << s.error();

    EXPECT_EQ(s->workspace, ws.address());
    EXPECT_EQ(s->id, "p1");
    EXPECT_EQ(s->code, "K7 Q2/&x");
    EXPECT_EQ(s->approve_url, ws.address() + "/?integrations=helpers&code=K7%20Q2%2F%26x");
    EXPECT_EQ(s->place, place());
    EXPECT_EQ(s->note, std::nullopt);
    EXPECT_EQ(keychain_secret(ws.address()), s->secret);

    auto sent = ws.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, kPairPath);
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    // At this stage the workspace learns the hash alone. The secret itself first travels in the
    // Authorization header of the later looks.
    EXPECT_THAT(sent[0].body, Not(HasSubstr(s->secret)));
    Json body = sent[0].json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // Comparing with a vector checks the order of the keys as well, so the JSON type has to keep
    // insertion order; sorted keys would put "arch" first.
    EXPECT_EQ(keys, (std::vector<std::string>{"secret_hash", "name", "hostname", "os", "arch", "version", "mode"}));
    EXPECT_EQ(body["secret_hash"], config::secret_hash(s->secret));
    EXPECT_EQ(body["name"], "Studio Mac");
    EXPECT_EQ(body["hostname"], vesparol_helper::hostname());
    EXPECT_EQ(body["os"], "macos");
    EXPECT_EQ(body["arch"], "x86_64");
    // A literal, so a change of the version the helper reports has to be made here too.
    EXPECT_EQ(body["version"], "0.2.27");
    EXPECT_EQ(body["mode"], "shared");

    auto saved = place().load();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->workspace, ws.address());
    // The empty helper id is what marks the place as pending; abandon, finish and unpair act
    // differently depending on it.
    EXPECT_EQ(saved->helper_id, "");
    EXPECT_EQ(saved->secret_store, "keychain");
}

TEST_F(PairingTest, StartNamesTheComputerAndPicksTheMode) {
    struct Case {
        std::optional<std::string> name;
        std::string mode;
        std::string sent_name;
        std::string sent_mode;
    };
    const std::string computer = vesparol_helper::hostname();
    // A missing, blank or empty name falls back to the host name, while "Büro" passes through
    // unchanged. The mode is matched exactly: "shared" alone gives shared, and "Shared", "SHARED"
    // or an unknown "team" become personal.
    const Case cases[] = {
        {std::nullopt, "personal", computer, "personal"},
        {"   ", "Shared", computer, "personal"},
        {"", "SHARED", computer, "personal"},
        {"Büro", "shared", "Büro", "shared"},
        {"Büro", "team", "Büro", "personal"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name.value_or("(none)") + " / " + k.mode);
        ws.clear_requests();
        scripted_pair();
        auto s = pairing::start(home.path(), ws.address(), k.name, k.mode);
        ASSERT_TRUE(s) << s.error();
        Json body = ws.requests().at(0).json();
        EXPECT_EQ(body["name"], k.sent_name);
        EXPECT_EQ(body["mode"], k.sent_mode);
        // Removes the pending place and its secret, so the next case starts from an empty home.
        pairing::abandon(s->place);
    }
}

TEST_F(PairingTest, StartKeepsTheSecretInTheFileWhenTheKeychainRefuses) {
    keychain.fake->refuse_address = "no keychain here";
    scripted_pair();
    auto s = pairing::start(home.path(), ws.address(), std::nullopt, "personal");
    ASSERT_TRUE(s) << s.error();
    fs::path file = place().dir / "secret";
    // A refusing keychain does not fail the start. The secret goes to a file instead, and the note
    // tells the user why and where.
    EXPECT_EQ(s->note, fmt::format("The keychain did not answer (no keychain here), so the helper's secret is kept in "
                                   "{}, readable only by you.",
                                   file.string()));
    EXPECT_EQ(home.read(fs::relative(file, home.path())), s->secret);
    // The configuration must name the store that was really used, or later reads would look in the
    // keychain and find nothing.
    EXPECT_EQ(place().load()->secret_store, "file");
}

TEST_F(PairingTest, StartWithTheFileStoreAsked) {
    ScopedEnv env("VESPAROL_HELPER_SECRET_STORE", "file");
    scripted_pair();
    auto s = pairing::start(home.path(), ws.address(), std::nullopt, "personal");
    ASSERT_TRUE(s) << s.error();
    // No note here: the file was asked for, so there is no surprise to explain, unlike the
    // fallback after a refusal.
    EXPECT_EQ(s->note, std::nullopt);
    // With the file store chosen, the keychain must not even be tried.
    EXPECT_TRUE(keychain.fake->calls.empty());
    EXPECT_EQ(place().load()->secret_store, "file");
    EXPECT_EQ(home.read(fs::relative(place().dir / "secret", home.path())), s->secret);
}

TEST_F(PairingTest, FailedPairingRequestsLeaveNoPlaceBehind) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens
        std::string error;             // "{}" is the workspace
    };
    // A 404 gets a message of its own, pointing at the address, since something answered but no
    // workspace lives there. The other failures keep their reason behind a common opening.
    const Case cases[] = {
        {"404", Answer::text(404, "Not Found", "text/html"), "No Vesparol workspace answers at {}. Check the address."},
        {"500", Answer::json(500, {{"detail", "Pairing is off."}}),
         "Could not start pairing with {}: the workspace answered 500: Pairing is off."},
        {"not JSON", Answer::text(200, "<html>", "text/html"), "Could not start pairing with {}: could not reach the "
                                                               "workspace: the answer was not JSON: "},
        {"unreachable", std::nullopt, "Could not start pairing with {}: could not reach the workspace: connection refused"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string address = ws.address();
        // The unreachable case needs a different address, and thereby a different place and
        // keychain account, so the checks below use the local address and not the fixture's.
        if (k.answer) ws.script("POST", kPairPath, *k.answer);
        else address = gone_address();
        auto s = pairing::start(home.path(), address, std::nullopt, "personal");
        ASSERT_FALSE(s);
        // The pattern comes from the table, so fmt has to parse it at run time. Only the beginning
        // is compared because the JSON case goes on with the parser's own text.
        EXPECT_THAT(s.error(), ::testing::StartsWith(fmt::format(fmt::runtime(k.error), address)));
        // A failed request must take back whatever the start had stored, so that neither a pending
        // folder nor an orphaned secret remains.
        EXPECT_FALSE(place_folder_exists(address));
        EXPECT_EQ(keychain_secret(address), std::nullopt);
    }
}

// An accepted request whose answer lacks the "pairing" object is not treated as an error: the code
// and id come back empty, and the approval address ends in "code=".
TEST_F(PairingTest, AnAnswerWithoutPairingGivesEmptyCodeAndId) {
    scripted_pair({{"ok", true}});
    auto s = pairing::start(home.path(), ws.address(), std::nullopt, "personal");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->code, "");
    EXPECT_EQ(s->id, "");
    EXPECT_EQ(s->approve_url, ws.address() + "/?integrations=helpers&code=");
}

TEST_F(PairingTest, StartRefusesAPlaceTheWorkspaceStillKnows) {
    struct Case {
        const char* name;
        bool reachable;
        std::optional<Answer> me;
    };
    // An existing pairing is kept unless the workspace clearly disowns the secret. Acceptance, a
    // 403 and silence all count as still paired, because replacing it in doubt would throw away a
    // secret that may still work.
    const Case cases[] = {
        {"the workspace accepts the secret", true, Answer::json({{"helper", {{"id", "h-old"}}}})},
        {"the workspace answers something else", true, Answer::json(403, {{"detail", "Forbidden"}})},
        {"the workspace does not answer", false, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string address = k.reachable ? ws.address() : gone_address();
        if (k.me) ws.script("GET", "/v1/helpers/self", *k.me);
        config::Config before = paired(address);
        ws.clear_requests();
        auto s = pairing::start(home.path(), address, std::nullopt, "personal");
        ASSERT_FALSE(s);
        // The name is put in quotes and its own quotes are escaped, so the message stays
        // unambiguous.
        EXPECT_EQ(s.error(), fmt::format("This computer is already paired with {} as \"Old \\\"Mac\\\"\". Unpair it from "
                                         "there first to pair it again.",
                                         address));
        EXPECT_EQ(place_of(address).load().value(), before);
        EXPECT_EQ(keychain_secret(address), kOldSecret);
        // The refusal comes before any pairing request, so the workspace never sees a second
        // pairing begin.
        EXPECT_TRUE(ws.requests("POST", kPairPath).empty());
        if (k.reachable) {
            // The question whether the pairing still stands is asked with the old secret, the one
            // whose validity is in doubt.
            EXPECT_EQ(ws.requests().at(0).header("Authorization"), std::string("Helper ") + kOldSecret);
        }
    }
}

TEST_F(PairingTest, StartReplacesAPairingTheWorkspaceForgot) {
    paired(ws.address());
    const std::string other = "https://other.example.com";
    // Token keys start with the workspace address, then a space and an id. Both workspaces get
    // one, to show that replacing a pairing drops the tokens of its own workspace and leaves "a2"
    // of the other alone.
    ASSERT_TRUE(agents::write_tokens(home.path(), {{ws.address() + " a1", "t1"}, {other + " a2", "t2"}}));
    // A 401 is the answer that says the secret is no longer known, and so the one that lets a
    // start replace the pairing.
    ws.script("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper."}}));
    scripted_pair();

    auto s = pairing::start(home.path(), ws.address(), std::nullopt, "personal");
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(s->secret, kOldSecret);
    EXPECT_EQ(keychain_secret(ws.address()), s->secret);
    auto saved = place().load().value();
    // The new pending configuration inherits nothing from the old pairing: id, name and mode are
    // blank until a finish fills them.
    EXPECT_EQ(saved.helper_id, "");
    EXPECT_EQ(saved.name, "");
    EXPECT_EQ(saved.mode, "");
    EXPECT_EQ(agents::read_tokens(home.path()), (agents::Tokens{{other + " a2", "t2"}}));
}

TEST_F(PairingTest, AStalePairingWhoseConfigurationCannotBeSavedKeepsItsSecret) {
    config::Config before = paired(ws.address());
    ASSERT_TRUE(agents::write_tokens(home.path(), {{ws.address() + " a1", "t1"}}));
    ws.script("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper."}}));
    // Blocked only after the setup, which needs a working save of its own.
    block_next_saves(place());

    auto s = pairing::start(home.path(), ws.address(), std::nullopt, "personal");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), HasSubstr("could not write"));
    // The configuration has to be saved before the old secret and tokens are dropped. In the other
    // order, a failed save would leave a configuration that claims a pairing whose secret is gone.
    EXPECT_EQ(place().load().value(), before);
    EXPECT_EQ(keychain_secret(ws.address()), kOldSecret);
    EXPECT_EQ(agents::read_tokens(home.path()).size(), 1u);
    // The new pairing is not requested until the stale one has been cleared.
    EXPECT_TRUE(ws.requests("POST", kPairPath).empty());
}

TEST_F(PairingTest, StartRefusesAnAddressThatIsNoWebAddress) {
    auto s = pairing::start(home.path(), "ftp://files.example.com", std::nullopt, "personal");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "ftp://files.example.com is not a web address");
    // The address is checked before anything is written, so not even the parent folder of the
    // places appears.
    EXPECT_FALSE(fs::exists(home.path() / "workspaces"));
}

// ---- poll, finish, abandon ----

TEST_F(PairingTest, PollLooksOnceWithTheNewSecret) {
    pairing::Started s = started();
    // Answers for one path are used up in the order they were queued, one for each poll below.
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "pending"}}));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}}}}));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::empty(410));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json(502, {{"detail", "Try again."}}));

    EXPECT_EQ(pairing::poll(s).value(), Pairing::waiting());
    EXPECT_EQ(pairing::poll(s).value(), Pairing::approved({{"id", "h1"}}));
    // A 410 is a regular outcome, the request being gone, and not an error. The 502 that follows
    // is an error, which leaves open whether the pairing still waits.
    EXPECT_EQ(pairing::poll(s).value(), Pairing::gone());
    EXPECT_EQ(pairing::poll(s).error(), "the workspace answered 502: Try again.");

    auto sent = ws.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Helper " + s.secret);
}

TEST_F(PairingTest, FinishStoresTheIdentity) {
    struct Case {
        const char* name;
        Json record;
        std::string helper_id, stored_name, mode, secret_store;
    };
    // A missing mode, or one that is no text, becomes personal; a name that is no text becomes
    // empty. Neither stops the finish, since the helper id is the one field it cannot do without.
    const Case cases[] = {
        {"personal", {{"id", "h1"}, {"name", "Studio"}, {"mode", "personal"}, {"owner", "Ada"}}, "h1", "Studio",
         "personal", "keychain"},
        {"no mode", {{"id", "h2"}, {"name", "Studio"}}, "h2", "Studio", "personal", "keychain"},
        {"mode and name not texts", {{"id", "h3"}, {"name", 5}, {"mode", true}}, "h3", "", "personal", "keychain"},
        {"shared moves the secret to the file", {{"id", "h4"}, {"name", "Lab"}, {"mode", "shared"}}, "h4", "Lab",
         "shared", "file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pairing::Started s = started();
        auto done = pairing::finish(s, k.record);
        ASSERT_TRUE(done) << done.error();
        auto saved = place().load().value();
        // The configuration handed back must equal the one on disk, so callers can use it without
        // loading again.
        EXPECT_EQ(saved, *done);
        EXPECT_EQ(saved.workspace, ws.address());
        EXPECT_EQ(saved.helper_id, k.helper_id);
        EXPECT_EQ(saved.name, k.stored_name);
        EXPECT_EQ(saved.mode, k.mode);
        EXPECT_EQ(saved.secret_store, k.secret_store);
        // Reads through the saved configuration, which proves that its store field and the
        // secret's real location agree after a move.
        EXPECT_EQ(config::read_secret(place(), saved).value(), s.secret);
        if (k.secret_store == "file") {
            // Shared mode moves the secret rather than copying it, so the keychain entry has to be
            // gone once the file holds it.
            EXPECT_EQ(keychain_secret(ws.address()), std::nullopt);
        }
        // Back to unpaired for the next case.
        ASSERT_TRUE(pairing::unpair(place()));
    }
}

TEST_F(PairingTest, FinishWithoutAHelperIdLeavesThePlacePending) {
    // Four ways to have no usable id: absent, not a text, empty, and a record that is no object at
    // all.
    const Json records[] = {Json{{"name", "Studio"}}, Json{{"id", 42}}, Json{{"id", ""}}, Json(nullptr)};
    // One start serves all four records, because a failed finish leaves the pending place as it
    // was and can be tried again.
    pairing::Started s = started();
    for (const Json& record : records) {
        SCOPED_TRACE(record.dump());
        auto done = pairing::finish(s, record);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), fmt::format("{} approved the pairing without naming this computer's helper id, so the "
                                            "pairing was not saved.",
                                            ws.address()));
        auto saved = place().load().value();
        EXPECT_EQ(saved.helper_id, "");
        EXPECT_EQ(saved.secret_store, "keychain");
        EXPECT_EQ(keychain_secret(ws.address()), s.secret);
    }
}

TEST_F(PairingTest, AbandonForgetsAPendingPairingButNeverAPairedOne) {
    pairing::Started s = started();
    ASSERT_TRUE(place_folder_exists(ws.address()));
    pairing::abandon(s.place);
    EXPECT_FALSE(place_folder_exists(ws.address()));
    EXPECT_EQ(keychain_secret(ws.address()), std::nullopt);

    // The same call on a place with a helper id does nothing, so a late abandon cannot destroy a
    // finished pairing.
    config::Config before = paired(ws.address());
    pairing::abandon(place());
    EXPECT_EQ(place().load().value(), before);
    EXPECT_EQ(keychain_secret(ws.address()), kOldSecret);
}

// ---- wait ----

class PairingWait : public PairingTest {
protected:
    static constexpr const char* kLook = "/v1/helpers/pair/p1";
    // Looks come 5 ms apart, with 5 s before giving up: quick when the answers are scripted, yet
    // ample on a slow machine.
    const pairing::WaitSettings quick{std::chrono::milliseconds(5), std::chrono::seconds(5)};

    // Counts what the watcher was told, so tests can check how often each callback ran and not
    // merely that it ran.
    struct Heard {
        std::vector<std::string> failures;
        int recovered = 0;
        int finishes = 0;
    };
    // The callbacks keep a reference to heard, which therefore has to outlive the wait. A null
    // cancelled means the wait cannot be cancelled.
    pairing::Watcher watching(Heard& heard, const vesparol_helper::run::StopFlag* cancelled = nullptr) {
        return pairing::Watcher{
            .cancelled = cancelled,
            .poll_failed = [&heard](const std::string& failure) { heard.failures.push_back(failure); },
            .poll_recovered = [&heard] { ++heard.recovered; },
            .finishing =
                [&heard](const std::function<void()>& finish) {
                    // The finish is passed in as a function so the watcher decides whether it
                    // runs. Calling it and returning true accepts the approval; returning false
                    // without calling it declines.
                    ++heard.finishes;
                    finish();
                    return true;
                },
        };
    }
};

TEST_F(PairingWait, LooksUntilTheApprovalAndFinishesItOnce) {
    pairing::Started s = started();
    ws.script("GET", kLook, Answer::json({{"status", "pending"}}));
    ws.script("GET", kLook, Answer::json({{"status", "pending"}}));
    ws.script("GET", kLook,
              Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}, {"name", "Studio"}, {"mode", "shared"}}}}));
    Heard heard;
    auto waited = pairing::wait(s, quick, watching(heard));

    ASSERT_EQ(waited.kind, pairing::Waited::Kind::Approved) << waited.text;
    EXPECT_EQ(waited.config.helper_id, "h1");
    EXPECT_EQ(waited.config.mode, "shared");
    // The workspace's record is handed on next to the stored configuration, for fields the
    // configuration does not keep.
    EXPECT_EQ(waited.helper["name"], "Studio");
    EXPECT_EQ(place().load().value(), waited.config);
    EXPECT_EQ(heard.finishes, 1);
    EXPECT_TRUE(heard.failures.empty());
    // Two pending looks and the approval make three; a look after the approval would make four.
    EXPECT_EQ(ws.requests("GET", kLook).size(), 3u);
}

TEST_F(PairingWait, FailedLooksAreHeardEachAndTheRecoveryOnce) {
    pairing::Started s = started();
    ws.script("GET", kLook, Answer::json(503, {{"detail", "busy"}}));
    ws.script("GET", kLook, Answer::json(503, {{"detail", "busy"}}));
    ws.script("GET", kLook, Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}}}}));
    Heard heard;
    auto waited = pairing::wait(s, quick, watching(heard));

    EXPECT_EQ(waited.kind, pairing::Waited::Kind::Approved);
    // The count constructor gives two equal texts: a repeated failure is reported again, not
    // merged with the one before, and neither failure ends the wait.
    EXPECT_EQ(heard.failures, std::vector<std::string>(2, "the workspace answered 503: busy"));
    // The recovery is told once, at the first look that succeeds after the failures.
    EXPECT_EQ(heard.recovered, 1);
}

TEST_F(PairingWait, AnExpiryAbandonsThePlaceAndKeepsTheLatestFailure) {
    struct Case {
        const char* name;
        std::vector<Answer> looks;
        std::chrono::milliseconds deadline;
        std::string text;
    };
    // In the second case a successful pending look follows the 502, and the failure is still what
    // the expiry reports. In the third, the deadline is zero, yet one look takes place, as its
    // failure text shows.
    const std::vector<Case> cases = {
        {"the workspace says gone", {Answer::json({{"status", "pending"}}), Answer::empty(410)}, std::chrono::seconds(5),
         ""},
        {"gone after a failure",
         {Answer::json(502, {{"detail", "later"}}), Answer::json({{"status", "pending"}}), Answer::empty(410)},
         std::chrono::seconds(5), "the workspace answered 502: later"},
        {"the deadline after a failure", {Answer::json(502, {{"detail", "one"}})}, std::chrono::milliseconds(0),
         "the workspace answered 502: one"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pairing::Started s = started();
        for (const auto& look : k.looks) ws.script("GET", kLook, look);
        Heard heard;
        auto waited = pairing::wait(s, {quick.poll, k.deadline}, watching(heard));
        EXPECT_EQ(waited.kind, pairing::Waited::Kind::Expired);
        EXPECT_EQ(waited.text, k.text);
        // An expired request can no longer be approved, so the wait itself clears the pending
        // place and its secret; callers need not abandon it.
        EXPECT_FALSE(place_folder_exists(ws.address()));
        EXPECT_EQ(keychain_secret(ws.address()), std::nullopt);
        EXPECT_EQ(heard.finishes, 0);
    }
}

TEST_F(PairingWait, ACancelEndsASleepAtOnceAndAbandonsThePlace) {
    pairing::Started s = started();
    // Every look would be answered with an approval, so a wait that looked before its first sleep
    // would end as Approved and fail the test.
    ws.script_default("GET", kLook, Answer::json({{"status", "approved"}, {"helper", {{"id", "h1"}}}}));
    vesparol_helper::run::StopFlag cancelled;
    Heard heard;
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Taken just before the flag is set, so the measured time covers the whole wake-up.
        set_at = std::chrono::steady_clock::now();
        cancelled.set();
    });
    // With 30 s between looks the wait is still in its first sleep when the cancel comes after 100
    // ms. It must wake through the flag, not at the end of the sleep.
    auto waited = pairing::wait(s, {std::chrono::seconds(30), std::chrono::seconds(60)}, watching(heard, &cancelled));
    auto ended = std::chrono::steady_clock::now();
    // set_at is written by the other thread, so it may be read only after the join. The end time
    // is taken before it, which keeps the thread's exit out of the measurement.
    canceller.join();

    EXPECT_EQ(waited.kind, pairing::Waited::Kind::Cancelled);
    EXPECT_LT(ended - set_at, std::chrono::milliseconds(50));
    EXPECT_TRUE(ws.requests("GET", kLook).empty());
    EXPECT_FALSE(place_folder_exists(ws.address()));
    EXPECT_EQ(keychain_secret(ws.address()), std::nullopt);
}

TEST_F(PairingWait, AFinishDeclinedOrFailedLeavesNothingPaired) {
    struct Case {
        const char* name;
        Json helper;
        bool allow;
        pairing::Waited::Kind kind;
    };
    // Declining gives Cancelled without the finish having run. In the other case the finish is
    // allowed and runs, but fails for want of a helper id, which gives FinishFailed.
    const Case cases[] = {
        {"declined", {{"id", "h1"}}, false, pairing::Waited::Kind::Cancelled},
        {"no helper id", {{"name", "x"}}, true, pairing::Waited::Kind::FinishFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pairing::Started s = started();
        ws.script("GET", kLook, Answer::json({{"status", "approved"}, {"helper", k.helper}}));
        // The lambda refers to the loop's current case, and the watcher made from it ends with
        // that pass.
        pairing::Watcher watcher{.finishing = [&](const std::function<void()>& finish) {
            if (k.allow) finish();
            return k.allow;
        }};
        auto waited = pairing::wait(s, quick, watcher);
        EXPECT_EQ(waited.kind, k.kind);
        EXPECT_TRUE(config::paired(home.path()).empty());
        EXPECT_FALSE(place_folder_exists(ws.address()));
    }
}

TEST_F(PairingWait, AbandoningAnOldPairingSparesANewerOneOfTheSameWorkspace) {
    pairing::Started old = started();
    // A second start over a pending place is allowed and replaces its secret. Both starts got the
    // same code and id from the default answer, so the secret is all that tells them apart.
    pairing::Started newer = started();
    ASSERT_NE(old.secret, newer.secret);
    // The stored secret is no longer the old start's, so nothing may be removed; otherwise a
    // forgotten older attempt would take the newer one down with it.
    pairing::abandon_started(old);
    EXPECT_TRUE(place_folder_exists(ws.address()));
    EXPECT_EQ(keychain_secret(ws.address()), newer.secret);

    pairing::abandon_started(newer);
    EXPECT_FALSE(place_folder_exists(ws.address()));
}

// ---- tidy ----

TEST_F(PairingTest, TidyRemovesOnlyWhatAnUnpairedPlaceLeft) {
    // Without a helper id this counts as unpaired, the state in which tidying may remove things.
    config::Config pending;
    pending.workspace = ws.address();
    fs::path dir = place().dir;
    // Writes the files a helper leaves in a place, plus whatever the flags ask for. The cases
    // share one folder, so each needs it gone before the next begins.
    auto prepare = [&](bool script, bool extra_file, bool empty_actions) {
        ASSERT_TRUE(place().save(pending));
        home.write(fs::relative(dir / "status.json", home.path()), "{}");
        home.write(fs::relative(dir / "secret", home.path()), "s");
        if (empty_actions) fs::create_directories(dir / "actions");
        if (script) home.write(fs::relative(dir / "actions" / "hello.py", home.path()), "print(1)");
        if (extra_file) home.write(fs::relative(dir / "notes.txt", home.path()), "keep");
    };

    // An empty actions folder holds nothing of the user's and does not keep the place alive.
    prepare(false, false, true);
    pairing::tidy(place());
    EXPECT_FALSE(fs::exists(dir));

    // A run's lock file and the temporaries a killed writer left (one a copy of the
    // secret) go too, so the folder goes.
    const pid_t dead = vesparol_testkit::ended_process();
    prepare(false, false, false);
    // The temporaries carry the process id of their writer, and that process has ended, so nobody
    // can still be writing them.
    for (std::string name : {fmt::format(".secret.{}.0.tmp", dead), fmt::format(".config.json.{}.4.tmp", dead),
                             fmt::format(".status.json.{}.9.tmp", dead), std::string("run.lock")})
        home.write(fs::relative(dir / name, home.path()), "s");
    pairing::tidy(place());
    EXPECT_FALSE(fs::exists(dir));

    // A script in the actions folder is the user's work and stops the tidying altogether: even the
    // secret and the status file stay.
    prepare(true, false, false);
    pairing::tidy(place());
    EXPECT_TRUE(fs::exists(dir / "actions" / "hello.py"));
    EXPECT_TRUE(fs::exists(dir / "secret"));
    EXPECT_TRUE(fs::exists(dir / "status.json"));
    fs::remove_all(dir);

    // Something else in the folder: it stays, and so does the configuration.
    prepare(false, true, false);
    pairing::tidy(place());
    // Here the helper's own status and secret are gone, unlike in the script case. The
    // configuration remains because the folder does, so the folder can still be matched to its
    // workspace.
    EXPECT_EQ(home.list(fs::relative(dir, home.path())), (std::vector<std::string>{"config.json", "notes.txt"}));
    EXPECT_EQ(place().load().value(), pending);
    fs::remove_all(dir);

    // A helper id is now present, and the place must be left alone.
    paired(ws.address());
    pairing::tidy(place());
    EXPECT_TRUE(fs::exists(dir / "config.json"));
}

// ---- unpair ----

TEST_F(PairingTest, UnpairForgetsThePairingWhateverTheWorkspaceSays) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens
        std::optional<std::string> warning;  // "{}" is the workspace error text
    };
    // A 204 and a 401 both end without a warning, since after either one the workspace no longer
    // knows the helper. With the other answers an entry may remain there, so the warning names it
    // for removal by hand.
    const Case cases[] = {
        {"removed", Answer::empty(204), std::nullopt},
        {"already removed", Answer::json(401, {{"detail", "Unknown helper."}}), std::nullopt},
        {"refused", Answer::json(500, {{"detail", "Database down."}}),
         "Could not tell the workspace (the workspace answered 500: Database down.). Remove \"Old \\\"Mac\\\"\" under "
         "Integrations > Vesparol Helper."},
        {"unreachable", std::nullopt,
         "Could not tell the workspace (could not reach the workspace: connection refused). Remove \"Old \\\"Mac\\\"\" "
         "under Integrations > Vesparol Helper."},
    };
    const std::string other = "https://other.example.com";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string address = k.answer ? ws.address() : gone_address();
        if (k.answer) ws.script("DELETE", "/v1/helpers/self", *k.answer);
        paired(address);
        ASSERT_TRUE(agents::write_tokens(home.path(), {{address + " a1", "t1"}, {other + " a2", "t2"}}));
        ws.clear_requests();

        auto done = pairing::unpair(place_of(address));
        // Trouble on the workspace's side is returned as the value of a successful result. The
        // local pairing is forgotten in all four cases.
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, k.warning);
        EXPECT_FALSE(place_folder_exists(address));
        EXPECT_EQ(keychain_secret(address), std::nullopt);
        // Tokens are dropped by workspace address, so those of the other workspace survive.
        EXPECT_EQ(agents::read_tokens(home.path()), (agents::Tokens{{other + " a2", "t2"}}));
        if (k.answer) {
            auto sent = ws.requests();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].method, "DELETE");
            // The removal is authorised with the secret, so it has to be read before it is
            // forgotten.
            EXPECT_EQ(sent[0].header("Authorization"), std::string("Helper ") + kOldSecret);
        }
    }
}

TEST_F(PairingTest, UnpairWithoutASecretSkipsTheWorkspace) {
    config::Config c = paired(ws.address());
    // The configuration still says "keychain", but the item has vanished.
    keychain.fake->items.clear();
    auto done = pairing::unpair(place());
    ASSERT_TRUE(done) << done.error();
    // Without a secret no request could be authorised, so none is sent. The place is forgotten all
    // the same, with no warning.
    EXPECT_EQ(*done, std::nullopt);
    EXPECT_TRUE(ws.requests().empty());
    EXPECT_FALSE(place_folder_exists(ws.address()));
}

TEST_F(PairingTest, UnpairOfAnUnpairedPlaceChangesNothing) {
    config::Config pending;
    pending.workspace = ws.address();
    pending.secret_store = "keychain";
    ASSERT_TRUE(place().save(pending));
    auto done = pairing::unpair(place());
    // Pending places are for abandon to clear; unpair refuses them before it contacts the
    // workspace or changes a file.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "This computer is not paired.");
    EXPECT_EQ(place().load().value(), pending);
    EXPECT_TRUE(ws.requests().empty());
}

TEST_F(PairingTest, UnpairWhoseSaveFailsKeepsSecretAndTokens) {
    config::Config before = paired(ws.address());
    ASSERT_TRUE(agents::write_tokens(home.path(), {{ws.address() + " a1", "t1"}}));
    ws.script("DELETE", "/v1/helpers/self", Answer::empty(204));
    block_next_saves(place());

    auto done = pairing::unpair(place());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("could not write"));
    EXPECT_EQ(place().load().value(), before);
    // As in a start over a stale pairing, secret and tokens go only once the configuration is
    // saved. The unpairing can then be repeated, and a 401 on the second try would count as
    // already removed.
    EXPECT_EQ(keychain_secret(ws.address()), kOldSecret);
    EXPECT_EQ(agents::read_tokens(home.path()).size(), 1u);
}

// ---- rename ----

TEST_F(PairingTest, RenameStoresTheNameTheWorkspaceKept) {
    struct Case {
        const char* name;
        std::string typed;
        Answer answer;
        std::string stored;
    };
    // A text from the workspace wins, even an empty one, because it may adjust the name to its own
    // rules. If the name is absent or no text, the trimmed typed name is stored: " Lab " becomes
    // "Lab".
    const Case cases[] = {
        {"the workspace's own spelling", "  studio  ", Answer::json({{"helper", {{"name", "Studio (2)"}}}}),
         "Studio (2)"},
        {"an empty name from the workspace", "Lab", Answer::json({{"helper", {{"name", ""}}}}), ""},
        {"no name in the answer", " Lab ", Answer::json({{"helper", {{"id", "h-old"}}}}), "Lab"},
        {"a name that is not a text", "Lab", Answer::json({{"helper", {{"name", 7}}}}), "Lab"},
    };
    // Paired once for all cases, so each rename works on the name the previous one left.
    paired(ws.address());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.clear_requests();
        ws.script("PATCH", "/v1/helpers/self", k.answer);
        auto renamed = vesparol_helper::rename(place(), k.typed);
        ASSERT_TRUE(renamed) << renamed.error();
        EXPECT_EQ(*renamed, k.stored);
        EXPECT_EQ(place().load()->name, k.stored);
        auto sent = ws.requests();
        ASSERT_EQ(sent.size(), 1u);
        // The name is trimmed before it is sent: "  studio  " travels as "studio".
        EXPECT_EQ(sent[0].json(), (Json{{"name", vesparol_common::text::trim(k.typed)}}));
        EXPECT_EQ(sent[0].header("Authorization"), std::string("Helper ") + kOldSecret);
    }
}

TEST_F(PairingTest, RenameFailures) {
    struct Case {
        const char* name;
        std::string typed;
        std::optional<Answer> answer;
        std::string error;
    };
    // A refusal's own message is shown alone, without the usual prefix, as it is meant for the
    // user. If that message is empty, the text falls back to the status: "the workspace answered
    // 400: ".
    const Case cases[] = {
        {"blank name", " \t ", std::nullopt, "Give the computer a name."},
        {"refused with a message", "Lab", Answer::json(400, {{"detail", "That name is taken."}}),
         "That name is taken."},
        {"refused with an empty message", "Lab", Answer::json(400, {{"detail", ""}}), "the workspace answered 400: "},
        {"secret refused", "Lab", Answer::json(401, {{"detail", "Unknown helper."}}), "Unknown helper."},
        {"not JSON", "Lab", Answer::text(200, "ok"), "could not reach the workspace: the answer was not JSON: "},
    };
    config::Config before = paired(ws.address());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ws.clear_requests();
        if (k.answer) ws.script("PATCH", "/v1/helpers/self", *k.answer);
        auto renamed = vesparol_helper::rename(place(), k.typed);
        ASSERT_FALSE(renamed);
        EXPECT_THAT(renamed.error(), ::testing::StartsWith(k.error));
        // The blank name is turned down locally, so it causes no request; the other cases make
        // exactly one.
        EXPECT_EQ(ws.requests().size(), k.answer ? 1u : 0u);
        // Even a refused secret changes nothing here: a failed rename neither renames nor unpairs.
        EXPECT_EQ(place().load().value(), before);
    }
}

// ---- links ----

TEST(PairingLinks, IsLinkWantsTheSchemeAndAColonAtTheStart) {
    // This test of a link is strict: no trimming, lower case only, and the colon is required.
    // link_workspace is more lenient and accepts surrounding spaces and an upper-case scheme.
    EXPECT_TRUE(pairing::is_link("vesparol-helper:"));
    EXPECT_TRUE(pairing::is_link("vesparol-helper://pair?workspace=a.example.com"));
    EXPECT_FALSE(pairing::is_link(" vesparol-helper:"));
    EXPECT_FALSE(pairing::is_link("VESPAROL-HELPER:"));
    EXPECT_FALSE(pairing::is_link("vesparol-helper"));
    // A longer scheme that merely begins the same way must not match, which is why the colon
    // counts.
    EXPECT_FALSE(pairing::is_link("vesparol-helpers:"));
    EXPECT_FALSE(pairing::is_link(""));
}

TEST(PairingLinks, LinkWorkspace) {
    struct Case {
        std::string link;
        std::string expected;  // the address, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"vesparol-helper://pair?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"vesparol-helper:pair?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"vesparol-helper:///pair/?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"vesparol-helper://PAIR?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"VESPAROL-HELPER://pair?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"vesparol-helper:?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"vesparol-helper://?workspace=acme.vesparol.com", "https://acme.vesparol.com", true},
        {"  vesparol-helper://pair?workspace=https%3A%2F%2FAcme.Vesparol.com%2Fboards%3Fx%3D1 \n",
         "https://acme.vesparol.com", true},
        {"vesparol-helper://pair?workspace=localhost%3A8080", "http://localhost:8080", true},
        {"vesparol-helper://pair?workspace=a.example.com&workspace=b.example.com", "https://a.example.com", true},
        {"vesparol-helper://pair?Workspace=b.example.com&workspace=a.example.com", "https://a.example.com", true},
        {"https://pair?workspace=a.example.com", "https://pair?workspace=a.example.com is not a Vesparol Helper link",
         false},
        {" not a link ", " not a link  is not a Vesparol Helper link", false},
        {"vesparol-helper://open?workspace=a.example.com",
         "Vesparol Helper does not know what vesparol-helper://open?workspace=a.example.com asks for", false},
        {"vesparol-helper:pair/x?workspace=a.example.com",
         "Vesparol Helper does not know what vesparol-helper:pair/x?workspace=a.example.com asks for", false},
        {" vesparol-helper://pair?workspace=%20+ ", " vesparol-helper://pair?workspace=%20+  names no workspace",
         false},
        {"vesparol-helper://pair", "vesparol-helper://pair names no workspace", false},
        {"vesparol-helper://pair?workspace=", "vesparol-helper://pair?workspace= names no workspace", false},
        {"vesparol-helper://pair?workspace=ftp%3A%2F%2Fx", "ftp://x is not a web address", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.link);
        auto got = pairing::link_workspace(k.link);
        if (k.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, k.expected);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), k.expected);
        }
    }
}
