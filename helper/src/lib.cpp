#include "src/lib.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "common/proc.hpp"
#include "common/text.hpp"
#include "src/log.hpp"

namespace vesparol_helper {

namespace {

// Never held across calls: every access copies in or out, so it cannot be left borrowed.
thread_local std::string LABEL;

}  // namespace

void set_managed() { MANAGED.store(true); }

void set_label(std::string_view label) { LABEL.assign(label); }

std::string label() { return LABEL; }

std::string label_prefix() {
    if (LABEL.empty()) return {};
    return fmt::format("[{}] ", LABEL);
}

std::string clock_at(std::int64_t seconds_since_epoch) {
    std::int64_t s = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
    return fmt::format("{:02}:{:02}:{:02}Z", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

std::string clock() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return clock_at(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string log_entry_at(std::int64_t seconds_since_epoch, std::string_view message) {
    return fmt::format("{} {}{}", clock_at(seconds_since_epoch), label_prefix(), message);
}

std::string log_entry(std::string_view message) { return fmt::format("{} {}{}", clock(), label_prefix(), message); }

void log_line(std::string_view line) {
    log::write(line);
    if (!log::OWNS_STDOUT.load()) {
        std::string text = fmt::format("{}\n", line);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

namespace detail {
void spawn_failed(const std::system_error& error) noexcept {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.code().message().c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

namespace {

// An environment value that is set and valid UTF-8, taken as it is.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !vesparol_common::text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string hostname() {
    vesparol_common::proc::Command command{.program = "hostname"};
    command.capture_stderr = false;
    if (auto ran = vesparol_common::proc::run(command)) {
        std::string name = vesparol_common::text::trim(vesparol_common::text::lossy_utf8(ran->out));
        if (!name.empty()) return name;
    }
    if (auto name = unicode_env("COMPUTERNAME")) return *name;
    if (auto name = unicode_env("HOSTNAME")) return *name;
    return "this computer";
}

std::string hex_of(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string hex_of(std::string_view bytes) {
    return hex_of(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string sha256_hex(std::string_view bytes) {
    (void)sodium_ready();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_of(std::span<const unsigned char>(digest, sizeof digest));
}

std::string base64_of(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace vesparol_helper
