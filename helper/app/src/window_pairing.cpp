/*
 * Carries one pairing from the page's request to its end: `pair_start` cancels what ran before,
 * sets a fresh stop flag and a "starting" view, then starts a thread that requests the code, opens
 * the approval page and waits for the outcome. The thread and the page meet only in `AppState`:
 * the view holds what is shown, the place is what a cancel may have to abandon. The flag decides
 * between them, so the thread checks it inside the guarded calls before it writes either.
 * `open_page` stands apart and turns a page name into an address.
 */
#include "app/src/window_pairing.hpp"

#include <fmt/format.h>

#include "common/url.hpp"
#include "src/config.hpp"
#include "src/pairing.hpp"

namespace vesparol_helper_app::host {

namespace {

namespace helper = vesparol_helper;
namespace pairing = vesparol_helper::pairing;
using Flag = std::shared_ptr<helper::run::StopFlag>;

// Writes the view only while this pairing is not cancelled: `cancel_pairing` sets the flag
// before it empties the view, so a cancelled pairing never puts a view back.
void pairing_publish(AppState& state, const Flag& flag, const PairingView& view) {
    // The flag is read within the same guarded call as the write. Read beforehand, it would leave
    // a gap in which a cancel empties the view and this write fills it again.
    state.pairing_view.with([&](std::optional<PairingView>& current) {
        if (!flag->is_set()) current = view;
    });
}

// Records the place as the one in progress unless the pairing was cancelled meanwhile.
bool pairing_record_place(AppState& state, const Flag& flag, const helper::config::Place& place) {
    // A false result means the place was never recorded, so `pair_cancel` cannot find it and the
    // caller has to abandon it.
    return state.pairing_place.with([&](std::optional<helper::config::Place>& current) {
        if (flag->is_set()) return false;
        current = place;
        return true;
    });
}

// The pause is lifted before `start_if_due`, which starts nothing while paused. A login item that
// cannot be set does not undo the pairing, so its result is dropped.
void pairing_approved(shell::AppHandle& app, AppState& state, const helper::config::Config& config) {
    if (!config.shared()) (void)app.set_login_item(true);
    state.set_paused(false);
    state.start_if_due();
}

void pairing_thread(shell::AppHandle& app, AppState& state, Flag flag, std::string workspace, std::string name,
                    std::string mode) {
    auto started = pairing::start(state.home(), workspace, name, mode);
    if (!started) {
        pairing_publish(state, flag, {"failed", "", "", workspace, "", mode, started.error()});
        return;
    }
    if (!pairing_record_place(state, flag, started->place)) {
        pairing::abandon_started(*started);
        return;
    }
    PairingView working{"waiting", started->code, started->approve_url, started->workspace, started->place.id(),
                        mode,      ""};
    pairing_publish(state, flag, working);
    // A browser that does not open is no failure: the view already carries the address, and
    // `open_page` with "approve" can try it again.
    if (!flag->is_set()) (void)app.open_url(started->approve_url);

    // `cancelled` is a bare pointer; this function's own `flag` keeps the object alive until the
    // wait returns.
    pairing::Watcher watcher{
        .cancelled = flag.get(),
        .poll_failed =
            [&](const std::string& failure) {
                working.message = failure;
                pairing_publish(state, flag, working);
            },
        // The finish and a cancel's abandon of the place never overlap, and a cancelled
        // pairing stores nothing.
        .finishing =
            [&](const std::function<void()>& finish) {
                // `pair_cancel` sets the flag before it enters this same guarded place, so a
                // finish that gets in after it sees the flag and stores nothing.
                return state.pairing_place.with([&](std::optional<helper::config::Place>&) {
                    if (flag->is_set()) return false;
                    finish();
                    return true;
                });
            },
    };
    auto waited = pairing::wait(*started, {state.timings().pair_poll, state.timings().pair_deadline}, watcher);
    switch (waited.kind) {
        case pairing::Waited::Kind::Approved:
            working.state = "approved";
            working.mode = waited.config.mode;
            pairing_publish(state, flag, working);
            pairing_approved(app, state, waited.config);
            return;
        case pairing::Waited::Kind::FinishFailed:
            working.state = "failed";
            working.message = waited.text;
            pairing_publish(state, flag, working);
            return;
        case pairing::Waited::Kind::Expired:
            working.state = "expired";
            working.message = waited.text;
            pairing_publish(state, flag, working);
            return;
        // Nothing to publish: whoever cancelled has emptied the view or put the next pairing's in
        // it.
        case pairing::Waited::Kind::Cancelled:
            return;
    }
}

}  // namespace

void pair_start(shell::AppHandle& app, AppState& state, const std::string& workspace, const std::string& name,
                const std::string& mode) {
    state.pending_link.set(std::nullopt);
    // Must come before the new flag and view are set, or it would cancel the new pairing and empty
    // its view.
    cancel_pairing(state);
    // Anything but the exact word "shared" counts as "personal", an empty or misspelt mode too.
    std::string normalised = mode == "shared" ? "shared" : "personal";
    auto flag = std::make_shared<helper::run::StopFlag>();
    state.cancel_flag.set(flag);
    // Set before the thread starts, so that it cannot overwrite the thread's own "waiting" or
    // "failed".
    state.pairing_view.set(PairingView{"starting", "", "", "", "", normalised, ""});
    state.start_pairing([&app, &state, flag, workspace, name, normalised] {
        pairing_thread(app, state, flag, workspace, name, normalised);
    });
}

void cancel_pairing(AppState& state) {
    if (auto flag = state.cancel_flag.take(); flag && *flag) (*flag)->set();
    state.pairing_view.set(std::nullopt);
}

void pair_cancel(AppState& state) {
    state.pending_link.set(std::nullopt);
    // Read before `cancel_pairing`, which empties the view.
    auto view = state.pairing_view.get();
    bool unapproved = view && view->state != "approved";
    cancel_pairing(state);
    state.pairing_place.with([&](std::optional<helper::config::Place>& place) {
        // The place is forgotten in every case, but abandoned only when a view existed and was not
        // yet "approved".
        auto taken = std::exchange(place, std::nullopt);
        if (taken && unapproved) pairing::abandon(*taken);
    });
}

std::expected<void, std::string> open_page(shell::AppHandle& app, AppState& state, const std::string& page,
                                           const std::optional<std::string>& workspace) {
    std::string address;
    if (page == "approve") {
        if (auto view = state.pairing_view.get()) address = view->approve_url;
    } else {
        auto found = helper::config::find(state.home(), workspace.value_or(std::string()));
        if (!found) return std::unexpected(found.error());
        const auto& config = found->second;
        namespace url = vesparol_common::url;
        // The id is encoded because it is one query value: "a&b" becomes "a%26b" instead of
        // starting another parameter.
        address = page == "helper" ? fmt::format("{}/?integrations=helpers&helper={}", config.workspace,
                                                 url::percent_encode(config.helper_id, url::EncodeSet::Component))
                                   : fmt::format("{}/?integrations=helpers", config.workspace);
    }
    // Only "approve" gets here empty: with no view, or with one that has no approval address yet,
    // as in "starting".
    if (address.empty()) return std::unexpected(std::string(kNoPageYet));
    return app.open_url(address);
}

}  // namespace vesparol_helper_app::host
