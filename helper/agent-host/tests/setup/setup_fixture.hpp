/*
 * Gives a test a filled setup::Preparation in prep, with a connected client, an environment and a
 * log sink. SetUp puts the workspace's address into the settings before it connects, so client and
 * environment point to the same server. Tests drive one coroutine with run, or several at once
 * with run_all.
 */
#pragma once

// A backend client on a fake workspace and an in-memory embedder whose workspace address is
// that fake, for the suites of session preparation.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/setup/session.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/log_capture.hpp"

namespace vesparol_agent_host::setup_testing {

using Json = vesparol_common::json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeHostEnv;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;

class SetupFixture : public testing::Test {
protected:
    void SetUp() override {
        settings_.workspace = ws.address();
        settings_.app = "Vesparol Helper";
        env->set_settings(settings_);
        source_ = vesparol_testkit::FakeSessionSource::minting(ws, "u1");
        auto made = run(pb::Pb::connect(ws.address(), source_));
        ASSERT_TRUE(made) << made.error();
        prep.client = *made;
        prep.env = env;
        prep.log = lines.sink();
    }
    void TearDown() override { ws.release(); }

    template <class T>
    T run(rt::Task<T> task) {
        return vesparol_testkit::block_on(runtime, std::move(task));
    }
    // Starts every task at once, each on a strand of its own, and waits for all of them.
    template <class T>
    std::vector<T> run_all(std::vector<rt::Task<T>> tasks) {
        std::vector<std::future<T>> futures;
        for (auto& task : tasks)
            futures.push_back(rt::asio::co_spawn(rt::asio::make_strand(runtime.context()), std::move(task),
                                                 rt::asio::use_future));
        // Results follow the order of the tasks given, not the order in which they finish.
        std::vector<T> results;
        for (auto& future : futures) {
            // The limit counts anew for each future, so several slow tasks can take longer in all.
            // get() then rethrows what a task threw.
            if (future.wait_for(vesparol_testkit::kBlockOnLimit) != std::future_status::ready)
                throw std::runtime_error("a task did not end in time");
            results.push_back(future.get());
        }
        return results;
    }
    void change_settings(const std::function<void(env::HostSettings&)>& change) {
        // The settings are kept and handed over whole, so a change to one field leaves the
        // workspace address from SetUp in place.
        change(settings_);
        env->set_settings(settings_);
    }

    FakeWorkspace ws;
    rt::Runtime runtime;
    std::shared_ptr<FakeHostEnv> env = std::make_shared<FakeHostEnv>();
    vesparol_testkit::LineCollector lines;
    // Declared after ws, runtime, env and lines, so it is destroyed before them.
    setup::Preparation prep;

private:
    env::HostSettings settings_;
    std::shared_ptr<vesparol_testkit::FakeSessionSource> source_;
};

}  // namespace vesparol_agent_host::setup_testing
