#pragma once

// The built `vesparol-helper` started as a child of the test: its environment pointed at a
// temporary home and person, its output read line by line while it runs, its memory and
// its end looked at from outside.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_stream.hpp"
#include "src/tests/run_support.hpp"

#ifndef VESPAROL_HELPER_EXECUTABLE
#error "the suite needs the path of the built vesparol-helper"
#endif

namespace vesparol_helper::exe_testing {

namespace fs = std::filesystem;
namespace proc_stream = vesparol_common::proc_stream;
using run_testing::Lines;

// The environment a run of the helper gets: nothing of the test's own.
inline std::vector<std::string> helper_environment(const fs::path& home, const fs::path& person) {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + person.string(),
        "VESPAROL_HELPER_HOME=" + home.string(),
        "VESPAROL_HELPER_SECRET_STORE=file",
    };
}

// Sanitizer builds keep shadow memory and quarantines: their resident size says nothing
// about the helper's own.
inline constexpr bool kMemoryMeasurable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

class HelperProcess {
public:
    HelperProcess(std::vector<std::string> args, std::vector<std::string> env) : lines_(std::make_shared<Lines>()) {
        proc_stream::Options options;
        options.program = VESPAROL_HELPER_EXECUTABLE;
        options.args = std::move(args);
        options.env = std::move(env);
        auto child = proc_stream::Child::start(options);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_.emplace(std::move(*child));
        read_lines(child_->take_stdout());
        read_lines(child_->take_stderr());
    }
    ~HelperProcess() {
        if (child_ && !ended_) {
            child_->signal_group(SIGKILL);
            (void)child_->wait();
        }
        quit_->store(true);
        for (auto& reader : readers_) reader.join();
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const Lines& lines() const { return *lines_; }

    // Still running (not ended, not a zombie waiting to be reaped).
    bool running() {
        if (!child_ || ended_) return false;
        auto status = child_->try_wait();
        if (status && *status) {
            ended_ = true;
            code_ = (*status)->code.value_or(-(*status)->signal.value_or(0));
        }
        return !ended_;
    }

    // Ends with `signal` and waits; the exit code (minus the signal when one ended it).
    int end_with(int signal) {
        if (!child_) return -1;
        if (!ended_) {
            ::kill(child_->pid(), signal);
            return wait();
        }
        return code_;
    }
    int wait() {
        if (!child_) return -1;
        if (!ended_) {
            auto status = child_->wait();
            ended_ = true;
            code_ = status ? status->code.value_or(-status->signal.value_or(0)) : -1;
        }
        return code_;
    }

    // The peak resident memory in KiB so far (VmHWM); none once the process is gone.
    std::optional<std::uint64_t> peak_kib() const {
        std::ifstream in(fs::path("/proc") / std::to_string(pid()) / "status");
        std::string key;
        while (in >> key) {
            if (key == "VmHWM:") {
                std::uint64_t kib = 0;
                in >> kib;
                return kib;
            }
            std::string rest;
            std::getline(in, rest);
        }
        return std::nullopt;
    }

private:
    void read_lines(proc_stream::UniqueFd fd) {
        readers_.emplace_back([lines = lines_, quit = quit_, fd = std::move(fd)]() mutable {
            proc_stream::LineReader reader(std::move(fd), 8192, std::chrono::milliseconds(20));
            while (auto line = reader.next(*quit)) lines->add(*line);
        });
    }

    std::optional<proc_stream::Child> child_;
    std::shared_ptr<Lines> lines_;
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> readers_;
    bool ended_ = false;
    int code_ = -1;
};

}  // namespace vesparol_helper::exe_testing
