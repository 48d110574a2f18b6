#pragma once

// What the program-lookup and tool-check suites share: a clock moved by hand, for the seams
// of the lookups they make.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "agent-host/src/tools/programs.hpp"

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

}  // namespace vesparol_agent_host::coding_tools_testing
