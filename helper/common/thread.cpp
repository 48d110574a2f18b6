#include "common/thread.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vesparol_common::thread {

namespace {

// Never held across calls: every access copies in or out, so it cannot be left borrowed.
thread_local std::string LABEL;

}  // namespace

void set_label(std::string_view label) { LABEL.assign(label); }

std::string label() { return LABEL; }

std::string label_prefix() {
    if (LABEL.empty()) return {};
    return fmt::format("[{}] ", LABEL);
}

namespace detail {
void spawn_failed(const std::system_error& error) noexcept {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.code().message().c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

}  // namespace vesparol_common::thread
