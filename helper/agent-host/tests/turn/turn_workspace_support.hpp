#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/tests/turn/turn_support.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/pb_turn_api.hpp"

// A turn whose four workspace calls go through a real backend client to a FakeWorkspace, so
// that tests read them on the wire. The session works for card "c1" and agent "a1" ("Ada"),
// for the kickoff "k/1" with a one-minute permission time-out; the thread's session record is
// "s1". A minute lasts 400 ms here, the card question comes no earlier than 100 ms and the
// heartbeat beats every 100 ms.
class TurnWorkspaceTest : public TurnTest {
public:
    using Recorded = vesparol_testkit::Recorded;
    using FakeWorkspace = vesparol_testkit::FakeWorkspace;

    static Timings workspace_timings() {
        Timings timings = short_timings();
        timings.minute = ms(400);
        timings.question_floor = ms(100);
        timings.heartbeat = ms(100);
        return timings;
    }

    // An approval row as the stream builds it for a permission request.
    static Json approval(std::string request, std::string command = "npm test") {
        return Json{{"role", "assistant"},
                    {"kind", "approval"},
                    {"acp", true},
                    {"cid", "c-" + request},
                    {"state", {{"request_id", request}}},
                    {"tool_kind", "execute"},
                    {"command", std::move(command)},
                    {"pending", {{"summary", ""}}},
                    {"acp_options", {{"allow_once", "o1"}, {"allow_always", "o2"}, {"reject_once", "o3"}, {"reject_always", "o4"}}}};
    }

protected:
    void SetUp() override {
        TurnTest::SetUp();
        if (HasFatalFailure()) return;
        workspace.serve_turn_calls();
        source = vesparol_testkit::FakeSessionSource::minting(workspace, "u1");
        auto connected = run(vesparol_agent_host::pb::Pb::connect(workspace.address(), source));
        ASSERT_TRUE(connected) << connected.error();
        api = std::make_shared<vesparol_testkit::PbTurnApi>(*connected);
        handle->with([](vesparol_agent_host::session::SessionState& state) noexcept {
            state.card_id = "c1";
            state.kickoff_push = "k/1";
            state.timeout_min = 1;
        });
        set_record("s1");
    }

    void set_record(std::string id) {
        auto state = run(thread->lock());
        state->session_id = std::move(id);
    }
    void with_session(std::function<void(vesparol_agent_host::session::SessionState&)> change) {
        handle->with([&](vesparol_agent_host::session::SessionState& state) noexcept { change(state); });
    }

    // The approval row goes into the thread and to the turn, as the host hands it over.
    void request_permission(const Json& row) {
        add_row(row);
        run(turn->schedule_escalation(row));
    }

    std::vector<Recorded> sent(std::string_view method, std::string_view path) const {
        return workspace.requests(method, path);
    }
    std::vector<Json> bodies(std::string_view method, std::string_view path) const {
        std::vector<Json> out;
        for (const auto& request : sent(method, path)) out.push_back(request.json());
        return out;
    }
    // The permission calls of one phase ("ask" or "timeout").
    std::vector<Recorded> permission_calls(std::string_view phase) const {
        std::vector<Recorded> out;
        for (const auto& request : sent("POST", FakeWorkspace::kPermissionPath))
            if (request.json().value("phase", "") == phase) out.push_back(request);
        return out;
    }
    bool wait_for(std::string_view method, std::string_view path, std::size_t count) const {
        return vesparol_testkit::wait_until([&] { return sent(method, path).size() >= count; });
    }
    bool wait_for_phase(std::string_view phase, std::size_t count) const {
        return vesparol_testkit::wait_until([&] { return permission_calls(phase).size() >= count; });
    }
    std::optional<Json> row_of(std::string_view cid) {
        for (auto& row : rows())
            if (row.value("cid", "") == cid) return row;
        return std::nullopt;
    }
    std::size_t notices() {
        std::size_t count = 0;
        for (auto& row : rows()) count += row.value("role", "") == "notice";
        return count;
    }

    // Declared after the runtime, so that it goes before it: calls still under way then fail.
    FakeWorkspace workspace;
    std::shared_ptr<vesparol_testkit::FakeSessionSource> source;
};
