#pragma once

// A host as the agent host's start assembles it, without its tasks: one computer of the
// relay rig (fake workspace through the backend client, the real relay context and chats,
// the session fakes and the fake turn interface) handed to `Host::create`. Tests feed
// records and agent events to it directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/host/host.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

class HostRigTest : public ::testing::Test {
protected:
    using Json = vesparol_agent_host::relay::Json;
    using Chat = vesparol_agent_host::relay::Chat;
    using Host = vesparol_agent_host::host::Host;
    using AgentEvent = vesparol_agent_host::agent::runtime::AgentEvent;
    using Op = vesparol_testkit::FakeSessionRuntime::Op;
    using ms = std::chrono::milliseconds;

    HostRigTest() : rig_(rig_options()) {}

    void SetUp() override {
        now_ = vesparol_agent_host::relay::system_ms();
        rig_.workspace().add_collection("cards", {Json{{"id", "c1"}, {"board", "b1"}}, Json{{"id", "c2"}, {"board", ""}}});
        make_host();
    }

    void TearDown() override {
        if (host_) host_->abort_tasks();
        host_.reset();
    }

    static vesparol_testkit::RigOptions rig_options() {
        vesparol_testkit::RigOptions options;
        options.computers = 1;
        options.feed = false;
        return options;
    }

    // The host over the rig's computer; `options` may replace the change-request answer.
    void make_host(vesparol_agent_host::host::HostOptions options = {}) {
        auto& computer = rig_.computer(0);
        vesparol_agent_host::relay::Parts parts = computer.parts;
        // A kickoff's minute is 400 ms here, so that its permission question comes soon.
        parts.turn_timings.minute = ms(400);
        parts.turn_timings.question_floor = ms(100);
        options.log = computer.log.sink();
        options.wall = [this] { return now_.load(); };
        host_ = Host::create(computer.ctx, std::move(parts), std::move(options));
    }

    template <class T>
    T run(vesparol_agent_host::rt::Task<T> task) {
        return rig_.run(0, std::move(task));
    }

    void dispatch(std::string collection, std::string action, Json record) {
        run(host_->on_record(std::move(collection), std::move(action), std::move(record)));
    }

    // Every task the dispatch started has ended.
    bool settled() {
        return vesparol_testkit::wait_until([&] { return host_->tasks_running() == 0; });
    }

    vesparol_testkit::FakeWorkspace& ws() { return rig_.workspace(); }
    vesparol_testkit::FakeSessionRuntime& agents() { return *rig_.computer(0).agents; }
    vesparol_testkit::FakeTurnApi& turn_api() { return *rig_.computer(0).turn_api; }

    std::size_t count(std::string_view method, std::string_view path) {
        return rig_.workspace().requests(method, path).size();
    }

    // A chat whose agent session "as…" is open; busy when a prompt is in flight.
    std::shared_ptr<Chat> open_chat(std::shared_ptr<Chat> chat, std::string agent_session, bool busy = false) {
        chat->session()->with([&](vesparol_agent_host::session::SessionState& state) noexcept {
            state.session_id = agent_session;
            state.busy = busy;
        });
        return chat;
    }

    std::vector<Json> rows_of(const std::shared_ptr<Chat>& chat) { return run(read_rows(chat)); }

    static vesparol_agent_host::rt::Task<std::vector<Json>> read_rows(std::shared_ptr<Chat> chat) {
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        co_return state->rows;
    }

    // A permission request of the agent session for a tool call of `kind`.
    static Json permission(std::string request, std::string session, std::string kind = "execute",
                           std::string title = "npm test") {
        return Json{{"requestId", std::move(request)},
                    {"sessionId", std::move(session)},
                    {"toolCall", Json{{"toolCallId", "t1"}, {"kind", std::move(kind)}, {"title", std::move(title)}}},
                    {"options", Json::array({Json{{"optionId", "o1"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                             Json{{"optionId", "o2"}, {"name", "Always"}, {"kind", "allow_always"}},
                                             Json{{"optionId", "o3"}, {"name", "Reject"}, {"kind", "reject_once"}}})}};
    }

    static AgentEvent permission_event(Json request) { return AgentEvent{AgentEvent::Permission{std::move(request)}}; }
    static AgentEvent update_event(Json params) { return AgentEvent{AgentEvent::Update{std::move(params)}}; }

    vesparol_testkit::RelayRig rig_;
    std::atomic<std::int64_t> now_{0};
    std::shared_ptr<Host> host_;
};
