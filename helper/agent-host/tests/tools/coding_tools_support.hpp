#pragma once

// What the program-lookup and tool-check suites share: a clock moved by hand and a guard that
// puts in the seams of a test and empties every cache before and after it, so no answer of
// one test reaches the next.

#include <atomic>
#include <chrono>
#include <memory>

#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"

namespace vesparol_agent_host::coding_tools_testing {

namespace programs = vesparol_agent_host::programs;

class ManualClock {
public:
    programs::Instant now() const { return base_ + std::chrono::milliseconds(offset_->load()); }
    void advance(std::chrono::milliseconds by) { *offset_ += by.count(); }
    // For Seams::now; shares this clock's state.
    std::function<programs::Instant()> function() const {
        return [base = base_, offset = offset_] { return base + std::chrono::milliseconds(offset->load()); };
    }

private:
    programs::Instant base_ = std::chrono::steady_clock::now();
    std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(0);
};

class SeamsGuard {
public:
    explicit SeamsGuard(programs::Seams seams) : saved_(*programs::seams()) {
        programs::install_seams(std::move(seams));
        reset();
    }
    ~SeamsGuard() {
        programs::install_seams(saved_);
        reset();
    }
    SeamsGuard(const SeamsGuard&) = delete;
    SeamsGuard& operator=(const SeamsGuard&) = delete;

private:
    static void reset() {
        programs::set_brought_node_bin(std::nullopt);
        vesparol_agent_host::tools::clear_vendor_auth_caches();
    }
    programs::Seams saved_;
};

}  // namespace vesparol_agent_host::coding_tools_testing
