/*
 * Carries a pairing with a workspace from request to removal. start() stores a new secret and
 * requests a code, wait() polls until approval, expiry or cancellation, finish() saves the helper
 * id, and unpair() or an abandon undoes the local state. The saved configuration is what these
 * steps share: an empty helper id means unpaired, whatever secret is stored. Storing a new secret
 * and abandoning an old one take turns under one lock. Link parsing and rename() stand beside this
 * flow.
 */
#include "src/pairing.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "src/agents.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/status.hpp"

namespace vesparol_helper::pairing {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace url = vesparol_common::url;

namespace {

constexpr std::string_view kScheme = "vesparol-helper";

std::string already_paired(const config::Config& config) {
    return fmt::format("This computer is already paired with {} as {}. Unpair it from there first to pair it again.",
                       config.workspace, text::quoted(config.name));
}

// Whether the workspace still accepts the place's secret. Only a refusal of the secret
// proves the old pairing stale; anything else (no secret, no answer) might not.
bool pairing_is_stale(const config::Place& place, const config::Config& config) {
    auto secret = config::read_secret(place, config);
    if (!secret) return false;
    auto api = api::Api::create(config.workspace, std::move(*secret));
    if (!api) return false;
    auto me = api->me();
    return !me && me.error().kind == api::ApiError::Kind::Unauthorized;
}

// Forgets a pairing here. The emptied configuration is saved before anything is forgotten:
// a place whose save failed still has its secret and still reads as paired, never paired
// without a secret.
std::expected<void, std::string> forget_pairing(const config::Place& place, config::Config& config) {
    // The copy restores the caller's object when the save fails, and it still names the secret
    // store for forget_secret() after `config` has been cleared.
    config::Config before = config;
    config.helper_id.clear();
    config.name.clear();
    config.mode.clear();
    config.secret_store.clear();
    if (auto saved = place.save(config); !saved) {
        config = before;
        return saved;
    }
    config::forget_secret(place, before);
    agents::forget_tokens(place.home, before.workspace);
    return {};
}

// tidy() for a configuration the caller has at hand, just loaded or saved.
void tidy_loaded(const config::Place& place, const config::Config& loaded) {
    // A place with a helper id is in use, so nothing of it may be removed.
    if (!loaded.helper_id.empty()) return;

    fs::path actions = place.dir / "actions";
    std::error_code ec;
    fs::directory_iterator entries(actions, ec);
    // Anything inside the actions folder keeps the whole place as it is, configuration included. A
    // missing folder sets `ec` and lets the tidying go on.
    if (!ec && entries != fs::directory_iterator()) return;
    // rmdir, not remove: only an empty folder may go, never a file of that name.
    (void)::rmdir(actions.c_str());

    for (const char* file : {"config.json", "status.json", "secret", status::kLockFileName}) {
        vesparol_common::files::remove_leftovers(place.dir / file);
        // The error is collected but not examined, since a file that is already absent is an
        // ordinary case here.
        fs::remove(place.dir / file, ec);
    }
    // `rmdir` refuses a folder that still holds something else; such a place gets its
    // configuration file back.
    if (::rmdir(place.dir.c_str()) != 0) (void)place.save(loaded);
}

// Keeps an old pairing's abandon from forgetting a secret that a newer pairing of the same
// workspace is storing at that moment.
std::mutex& secrets_lock() {
    // One lock serves all places of this process. It is not recursive, so code that already holds
    // it must call abandon_unlocked() rather than abandon().
    static std::mutex lock;
    return lock;
}

// True means cancelled, which lets wait() treat a cancel during the pause like one before it.
// Without a cancel flag the full time is slept and the answer is false.
bool pairing_sleep(const Watcher& watcher, std::chrono::milliseconds wait) {
    if (watcher.cancelled) return watcher.cancelled->wait_for(wait);
    std::this_thread::sleep_for(wait);
    return false;
}

bool pairing_cancelled(const Watcher& watcher) { return watcher.cancelled && watcher.cancelled->is_set(); }

// Every ending of wait() other than approval passes through here, so abandon_started() gets its
// chance to remove what start() stored.
Waited pairing_given_up(const Started& started, Waited::Kind kind, std::string text = {}) {
    abandon_started(started);
    return Waited{.kind = kind, .text = std::move(text)};
}

Waited pairing_approved(const Started& started, const Watcher& watcher, const json::Json& helper) {
    // The outer optional tells whether finish() ran at all, the inner expected how it ended.
    std::optional<std::expected<config::Config, std::string>> finished;
    auto finish = [&] { finished = pairing::finish(started, helper); };
    // The watcher's hook may decline to run the step, which then counts as a cancel. Without a
    // hook the comma expression runs it directly and yields true.
    bool ran = watcher.finishing ? watcher.finishing(finish) : (finish(), true);
    if (!ran || !finished) return pairing_given_up(started, Waited::Kind::Cancelled);
    if (!*finished) return pairing_given_up(started, Waited::Kind::FinishFailed, finished->error());
    return Waited{.kind = Waited::Kind::Approved, .config = std::move(**finished), .helper = helper};
}

}  // namespace

// Everything that can fail locally is tried before the request goes out. Once the secret and
// configuration are saved, a failed request goes through abandon(), so a failed start does not
// leave them pending.
std::expected<Started, std::string> start(const fs::path& home, std::string_view typed,
                                          const std::optional<std::string>& name, std::string_view mode) {
    auto workspace = config::normalise_workspace(typed);
    if (!workspace) return std::unexpected(workspace.error());
    config::Place place = config::Place::of(home, *workspace);
    auto loaded = place.load();
    if (!loaded) return std::unexpected(loaded.error());
    config::Config config = std::move(*loaded);

    if (!config.helper_id.empty()) {
        // Only an old pairing whose secret the workspace refuses is replaced silently; in every
        // other case the person has to unpair first.
        if (!pairing_is_stale(place, config)) return std::unexpected(already_paired(config));
        if (auto forgotten = forget_pairing(place, config); !forgotten) return std::unexpected(forgotten.error());
    }

    auto secret = config::new_secret();
    if (!secret) return std::unexpected(secret.error());
    // Built before anything is stored, so that failing here leaves no pending place behind.
    auto api = api::Api::create(*workspace, *secret);
    if (!api) return std::unexpected(api.error());

    config.workspace = *workspace;
    // Held until the configuration is saved, so an abandon sees either the state before both
    // writes or the state after them, never a new secret with the old configuration.
    std::unique_lock storing(secrets_lock());
    auto stored = config::store_secret(place, *workspace, *secret);
    if (!stored) return std::unexpected(fmt::format("Could not keep the helper's secret: {}", stored.error()));
    config.secret_store = stored->store;
    if (auto saved = place.save(config); !saved) return std::unexpected(saved.error());
    // Released before the network request, so other threads need not wait for it, and because
    // abandon() takes the same lock when that request fails.
    storing.unlock();

    std::optional<std::string> note;
    // A keychain error is no failure at this point, since the secret was stored all the same; it
    // only becomes a note for the caller to show.
    if (stored->keychain_error)
        note = fmt::format(
            "The keychain did not answer ({}), so the helper's secret is kept in {}, readable only by you.",
            *stored->keychain_error, (place.dir / "secret").string());

    std::string computer = hostname();
    // A name of nothing but blanks counts as not given, and the computer's own name takes its
    // place.
    std::string given = name ? text::trim(*name) : std::string();
    // The request carries a hash of the secret, not the secret itself. Any mode other than
    // "shared" is sent as "personal".
    json::Json request = {
        {"secret_hash", config::secret_hash(*secret)},
        {"name", given.empty() ? computer : given},
        {"hostname", computer},
        {"os", constants::kOs},
        {"arch", constants::kArch},
        {"version", constants::kVersion},
        {"mode", mode == "shared" ? "shared" : "personal"},
    };
    auto answer = api->pair(request);
    if (!answer) {
        // The place alone identifies what to undo, as there is no Started value yet.
        abandon(place);
        if (answer.error().is_status(404))
            return std::unexpected(fmt::format("No Vesparol workspace answers at {}. Check the address.", *workspace));
        return std::unexpected(fmt::format("Could not start pairing with {}: {}", *workspace, answer.error().text()));
    }

    json::Json pairing = answer->is_object() && answer->contains("pairing") ? (*answer)["pairing"] : json::Json();
    std::string code = json::text_or_empty(pairing, "code");
    std::string id = json::text_or_empty(pairing, "id");
    // The code is the service's text; encoded, it can only ever be the code parameter.
    std::string approve_url = fmt::format("{}/?integrations=helpers&code={}", *workspace,
                                          url::percent_encode(code, url::EncodeSet::Component));
    // The secret travels along because finish() may have to move it to a file and
    // abandon_started() compares it with the stored one.
    return Started{*workspace, std::move(id), std::move(code), std::move(approve_url), std::move(place),
                   std::move(*secret), std::move(*api), std::move(note)};
}

// Only a failed request is an error. A pairing that is gone or not yet approved is an ordinary
// value, which lets wait() keep polling through errors and still stop on a definite answer.
std::expected<api::Pairing, std::string> poll(const Started& started) {
    auto look = started.api.pairing(started.id);
    if (!look) return std::unexpected(look.error().text());
    return *look;
}

std::expected<config::Config, std::string> finish(const Started& started, const json::Json& helper) {
    // Loaded afresh because start() saved the secret store there, and that entry must survive the
    // save below.
    auto loaded = started.place.load();
    if (!loaded) return std::unexpected(loaded.error());
    config::Config config = std::move(*loaded);

    // An empty helper id would leave a place that reads as unpaired with a live secret.
    std::string id = json::text_or_empty(helper, "id");
    if (id.empty())
        return std::unexpected(fmt::format(
            "{} approved the pairing without naming this computer's helper id, so the pairing was not saved.",
            started.workspace));

    config.workspace = started.workspace;
    config.helper_id = std::move(id);
    config.name = json::text_or_empty(helper, "name");
    bool mode_given = helper.is_object() && helper.contains("mode") && helper["mode"].is_string();
    // A mode that is absent or not a string falls back to "personal", and the secret then stays in
    // the store start() chose.
    config.mode = mode_given ? helper["mode"].get<std::string>() : std::string("personal");
    if (auto saved = started.place.save(config); !saved) return std::unexpected(saved.error());

    // A shared helper runs as a service, which cannot reach the person's keychain.
    if (config.mode == "shared" && config.secret_store != "file") {
        if (auto moved = config::move_secret_to_file(started.place, config, started.secret); !moved)
            return std::unexpected(moved.error());
    }
    return config;
}

namespace {

// The caller must hold secrets_lock().
void abandon_unlocked(const config::Place& place) {
    auto loaded = place.load();
    // A helper id means the pairing was completed, so its secret must stay. A configuration that
    // cannot be loaded is left alone too.
    if (!loaded || !loaded->helper_id.empty()) return;
    config::Config config = std::move(*loaded);
    // Has to run while `config` still names the store that holds the secret.
    config::forget_secret(place, config);
    config.secret_store.clear();
    (void)place.save(config);
    // The saved copy already has an empty helper id, which tidy_loaded() requires before it
    // removes anything.
    tidy_loaded(place, config);
}

}  // namespace

// Two abandons of one place (a cancel's and the pairing thread's own) take turns, so that
// neither saves the configuration back after the other removed it.
void abandon(const config::Place& place) {
    std::lock_guard storing(secrets_lock());
    abandon_unlocked(place);
}

void abandon_started(const Started& started) {
    // Taken before the comparison and held through the removal, so no newer start() can replace
    // the secret between the two.
    std::lock_guard storing(secrets_lock());
    auto loaded = started.place.load();
    if (!loaded || !loaded->helper_id.empty()) return;
    auto secret = config::read_secret(started.place, *loaded);
    // A different stored secret belongs to a newer start(). If A was replaced by B, abandoning A
    // reads B here and leaves it in place. A secret that cannot be read does not stop the abandon.
    if (secret && *secret != started.secret) return;
    abandon_unlocked(started.place);
}

Waited wait(const Started& started, const WaitSettings& settings, const Watcher& watcher) {
    // The steady clock keeps the time limit independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + settings.deadline;
    // Keeps the latest poll error even after a recovery, so an Expired result can carry it.
    // `failing` covers only the current run of errors, which makes `poll_recovered` fire once per
    // run.
    std::string last_failure;
    bool failing = false;
    while (true) {
        // The pause comes before each poll, the first included; the flag is tested ahead of it so
        // that an earlier cancel ends the wait without a delay.
        if (pairing_cancelled(watcher) || pairing_sleep(watcher, settings.poll))
            return pairing_given_up(started, Waited::Kind::Cancelled);
        auto look = poll(started);
        if (!look) {
            last_failure = look.error();
            failing = true;
            if (watcher.poll_failed) watcher.poll_failed(look.error());
        } else {
            if (failing && watcher.poll_recovered) watcher.poll_recovered();
            failing = false;
            if (look->kind == api::Pairing::Kind::Gone)
                return pairing_given_up(started, Waited::Kind::Expired, last_failure);
            if (look->kind == api::Pairing::Kind::Approved) return pairing_approved(started, watcher, look->helper);
        }
        // Tested again because a cancel may arrive during the request. It comes before the
        // deadline, so such a wait ends as cancelled rather than expired.
        if (pairing_cancelled(watcher)) return pairing_given_up(started, Waited::Kind::Cancelled);
        // Tested after the poll, so even a deadline of zero allows one look. With a pause of 2 s
        // and a deadline of 5 s, and quick answers, the polls fall at about 2, 4 and 6 s and the
        // third is the last.
        if (std::chrono::steady_clock::now() >= deadline)
            return pairing_given_up(started, Waited::Kind::Expired, last_failure);
    }
}

void tidy(const config::Place& place) {
    if (auto loaded = place.load()) tidy_loaded(place, *loaded);
}

// Telling the workspace is a best effort: whatever it answers, the local pairing is forgotten
// afterwards, and a failed notice comes back as a warning inside a successful result.
std::expected<std::optional<std::string>, std::string> unpair(const config::Place& place) {
    auto loaded = place.load();
    if (!loaded) return std::unexpected(loaded.error());
    config::Config config = std::move(*loaded);
    if (config.helper_id.empty()) return std::unexpected(std::string("This computer is not paired."));

    std::optional<std::string> warning;
    if (auto secret = config::read_secret(place, config)) {
        auto api = api::Api::create(config.workspace, std::move(*secret));
        // A client that could not be created is turned into an unreachable error, so both failures
        // share the warning below.
        std::expected<void, api::ApiError> told =
            api ? api->unpair() : std::unexpected(api::ApiError::unreachable(api.error()));
        // A refused secret gives no warning, since the workspace no longer accepts this pairing
        // anyway. The text is built now because forget_pairing() clears the name.
        if (!told && told.error().kind != api::ApiError::Kind::Unauthorized)
            warning = fmt::format("Could not tell the workspace ({}). Remove {} under Integrations > Vesparol Helper.",
                                  told.error().text(), text::quoted(config.name));
    }

    if (auto forgotten = forget_pairing(place, config); !forgotten) return std::unexpected(forgotten.error());
    // Works on the emptied configuration; with the helper id still set it would return without
    // removing anything.
    tidy_loaded(place, config);
    return warning;
}

std::expected<std::string, std::string> link_workspace(std::string_view link) {
    auto parsed = url::parse(text::trim(link));
    if (!parsed || text::to_lower_ascii(parsed->scheme()) != kScheme)
        return std::unexpected(fmt::format("{} is not a Vesparol Helper link", link));

    // The action may stand as the host or as the path, depending on the slashes after the scheme.
    // For the path "/pair/" the first and last other characters are at 1 and 4, so 4 - 1 + 1 = 4
    // characters are taken.
    std::string action;
    if (parsed->has_host() && !parsed->hostname().empty()) {
        action = parsed->hostname();
    } else {
        std::string path = parsed->pathname();
        std::size_t first = path.find_first_not_of('/');
        if (first != std::string::npos) action = path.substr(first, path.find_last_not_of('/') - first + 1);
    }
    action = text::to_lower_ascii(action);
    // A link without an action is accepted as a request to pair.
    if (!action.empty() && action != "pair")
        return std::unexpected(fmt::format("Vesparol Helper does not know what {} asks for", link));

    std::optional<std::string> workspace;
    if (parsed->query()) {
        for (auto& [key, value] : url::parse_form(*parsed->query())) {
            if (key == "workspace") {
                workspace = std::move(value);
                // The first `workspace` parameter counts; later ones are ignored.
                break;
            }
        }
    }
    if (!workspace || text::trim(*workspace).empty())
        return std::unexpected(fmt::format("{} names no workspace", link));
    // The value goes through the same normalising as an address typed into start().
    return config::normalise_workspace(*workspace);
}

// Looks at the prefix only, so a link with an unknown action still counts as one and
// link_workspace() can explain what is wrong with it.
bool is_link(std::string_view candidate) {
    return candidate.starts_with(kScheme) && candidate.substr(kScheme.size()).starts_with(':');
}

}  // namespace vesparol_helper::pairing

namespace vesparol_helper {

// The workspace is asked first and the local configuration is saved only after it agrees, so a
// refused name changes nothing here.
std::expected<std::string, std::string> rename(const config::Place& place, std::string_view name) {
    namespace json = vesparol_common::json;
    std::string trimmed = vesparol_common::text::trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("Give the computer a name."));

    auto loaded = place.load();
    if (!loaded) return std::unexpected(loaded.error());
    config::Config config = std::move(*loaded);
    auto secret = config::read_secret(place, config);
    if (!secret) return std::unexpected(secret.error());
    auto api = api::Api::create(config.workspace, std::move(*secret));
    if (!api) return std::unexpected(api.error());

    auto helper = api->rename(trimmed);
    if (!helper) {
        const api::ApiError& error = helper.error();
        // When the workspace explains its refusal, its own message is passed on without the
        // error's general wording.
        if (error.kind == api::ApiError::Kind::Status && !error.message.empty())
            return std::unexpected(error.message);
        return std::unexpected(error.text());
    }
    bool named = helper->is_object() && helper->contains("name") && (*helper)["name"].is_string();
    // The name in the answer wins over the typed one, so both sides show the same; the trimmed
    // input serves only when the answer holds no name.
    config.name = named ? (*helper)["name"].get<std::string>() : trimmed;
    if (auto saved = place.save(config); !saved) return std::unexpected(saved.error());
    return config.name;
}

}  // namespace vesparol_helper
