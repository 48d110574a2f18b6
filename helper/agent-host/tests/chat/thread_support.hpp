/*
 * Gives tests a chat thread over a fake store, with helpers to fill it and to look into it. loaded
 * is the usual way in: it sees that the session record exists, makes the thread, starts the
 * persister if wanted, runs load and then clears the recorded calls, so that a test sees only what
 * comes after. The state is reached under the thread's lock, and run blocks until a task is done.
 * The static helpers are public so that other fixtures can use them too.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/fitting.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/log_capture.hpp"

// Threads over a FakeStore on a run time of their own, with every interval shortened.
class ThreadTest : public ::testing::Test {
public:
    using Json = vesparol_agent_host::chat::thread::Json;
    using Thread = vesparol_agent_host::chat::thread::Thread;
    using FakeStore = vesparol_testkit::FakeStore;
    using Op = FakeStore::Op;
    using Outcome = FakeStore::Outcome;
    using ms = std::chrono::milliseconds;

    static vesparol_agent_host::chat::thread::Timings short_timings(ms unit = ms(20)) {
        vesparol_agent_host::chat::thread::Timings timings;
        timings.debounce = ms(20);
        timings.gate_retry = ms(20);
        // unit scales only this list: the default of 20 ms gives 20, 40, 80, 160, 320 and 600 ms.
        // The last step is 30 units, not a doubling to 32.
        timings.backoff = {unit, 2 * unit, 4 * unit, 8 * unit, 16 * unit, 30 * unit};
        timings.full_store = ms(60'000);
        timings.forced_full_store = ms(30'000);
        timings.slow_retry = ms(60'000);
        timings.final_pass = ms(5'000);
        return timings;
    }

    // The relay's spec of a workspace chat thread whose session record is `session`.
    static vesparol_agent_host::chat::thread::ThreadSpec spec_for(std::string session) {
        // The members are filled by position, so their order must follow ThreadSpec. The lambdas
        // hold copies of session because they outlive this call.
        return {
            [session](const std::string& user) { return "user = '" + user + "' && id = '" + session + "'"; },
            [session](const std::vector<Json>& records) -> std::optional<Json> {
                // A record without an id reads as the empty text, so it is passed over unless
                // session is empty too.
                for (const Json& record : records)
                    if (record.value("id", "") == session) return record;
                return std::nullopt;
            },
            [] { return Json{{"backend", {{"kind", "acp"}}}}; },
            [](const Json&) { return true; },
        };
    }

protected:
    // Neither loads the thread nor starts its persister. A test that wants other timings changes
    // the member before this call.
    std::shared_ptr<Thread> make(std::string session = "s1", std::string device = "d1") {
        return Thread::create(store, std::move(device), spec_for(std::move(session)), budget,
                              {.timings = timings, .clock = [] { return std::chrono::steady_clock::now(); },
                               .log = lines.sink()});
    }

    // A thread that has loaded session record `session` (made in the store when missing).
    std::shared_ptr<Thread> loaded(std::string session = "s1", bool persister = true) {
        // A record a test has already added under this id is left as it is, so it can prepare a
        // title or other fields first.
        if (std::ranges::none_of(store->records("ai_chat_sessions"),
                                 [&](const Json& r) { return r.value("id", "") == session; }))
            store->add("ai_chat_sessions", {Json{{"id", session}, {"user", "u1"}, {"title", ""}}});
        auto thread = make(session);
        if (persister) thread->spawn_persister(runtime);
        auto done = run(thread->load("u1"));
        // An ASSERT can't be used here because the function returns a value, so the helper goes on
        // after a failed load.
        EXPECT_TRUE(done) << done.error().text();
        store->clear_calls();
        return thread;
    }

    // The default device is d2 while make uses d1, so the record looks as if another device wrote
    // it.
    static Json message(std::string id, std::uint64_t seq, std::string content, std::string session = "s1",
                        std::string device = "d2") {
        return Json{{"role", "assistant"}, {"kind", ""},        {"content", std::move(content)},
                    {"tool_log", nullptr}, {"actions", nullptr}, {"extra", nullptr},
                    {"session", std::move(session)}, {"seq", seq}, {"device", std::move(device)},
                    {"id", std::move(id)}};
    }

    // Only appends under the lock: it does not call persist, and it gives no cid to a row that
    // lacks one.
    void add_rows(const std::shared_ptr<Thread>& thread, std::vector<Json> rows) {
        auto state = run(thread->lock());
        for (Json& row : rows) state->rows.push_back(std::move(row));
    }

    // Runs `change` on the state under the thread's lock and gives its result.
    template <class F>
    auto with_state(const std::shared_ptr<Thread>& thread, F change) {
        auto state = run(thread->lock());
        // The lock ends with this return. The result is a copy even if change returns a reference,
        // but a pointer into the state would outlive the lock.
        return change(*state);
    }

    // Whether every row is stored as it stands.
    bool all_stored(const std::shared_ptr<Thread>& thread) {
        return with_state(thread, [](vesparol_agent_host::chat::thread::State& state) {
            // Having an entry in synced is not enough: its digest must match the row as it is now,
            // so a row edited since it was stored counts as not stored. A thread without rows
            // passes.
            for (const Json& row : state.rows) {
                auto entry = state.synced.find(vesparol_agent_host::chat::thread::cid_of(row));
                if (entry == state.synced.end() ||
                    entry->second.text != vesparol_agent_host::chat::thread::digest_of(
                                              vesparol_agent_host::chat::history::msg_hash(row)))
                    return false;
            }
            return true;
        });
    }

    template <class T>
    T run(vesparol_agent_host::rt::Task<T> task) {
        return vesparol_testkit::block_on(runtime, std::move(task));
    }

    vesparol_agent_host::rt::Runtime runtime;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    // Threads made by the same test share this budget, so together they have one allowance for new
    // records.
    std::shared_ptr<vesparol_agent_host::chat::thread::CreateBudget> budget =
        std::make_shared<vesparol_agent_host::chat::thread::CreateBudget>();
    vesparol_testkit::LineCollector lines;
    vesparol_agent_host::chat::thread::Timings timings = short_timings();
};
