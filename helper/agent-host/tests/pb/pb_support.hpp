/*
 * Runs the backend client against a fake workspace that demands tokens. SetUp prepares the
 * workspace and the session source before it connects the client, since connecting uses both. A
 * test then drives tasks to their end through run() and looks at what the fake received; time is
 * the value in now, which a test sets.
 */
#pragma once

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"

// A backend client connected to a fake workspace that checks its tokens.
class PbTest : public ::testing::Test {
protected:
    using Json = vesparol_agent_host::pb::Json;
    using Pb = vesparol_agent_host::pb::Pb;

    void SetUp() override {
        ws.require_tokens();
        source = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
        pb = connect(ws.address());
    }

    // The clock handed over reads now through this fixture, so a client must not outlive it. A
    // failed connect marks the test failed and gives null.
    std::shared_ptr<Pb> connect(std::string address, vesparol_agent_host::pb::Timings timings = {}) {
        auto made = run(Pb::connect(std::move(address), source, timings, [this] { return now.load(); }));
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    }

    template <class T>
    T run(vesparol_agent_host::rt::Task<T> task) {
        return vesparol_testkit::block_on(runtime, std::move(task));
    }

    // The one request the fake received since the last look.
    vesparol_testkit::Recorded only_request() {
        auto seen = ws.requests();
        EXPECT_EQ(seen.size(), 1u);
        ws.clear_requests();
        return seen.empty() ? vesparol_testkit::Recorded{} : seen.front();
    }

    vesparol_testkit::FakeWorkspace ws;
    vesparol_agent_host::rt::Runtime runtime;
    std::atomic<std::uint64_t> now{1'000'000};
    std::shared_ptr<vesparol_testkit::FakeSessionSource> source;
    std::shared_ptr<Pb> pb;
};
