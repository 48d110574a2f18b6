#pragma once

// The installers' tests: a data folder, install sources of the test's own (macOS x86-64,
// short intervals), and a recording npm whose behaviour the test picks.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "agent-host/src/install/install.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_install_tests {

namespace fs = std::filesystem;
namespace install = vesparol_agent_host::agent::install;
using namespace std::chrono_literals;

// A stand-in for npm. It records its arguments, PATH and process id beside $RECORD, then acts
// as $MODE says on the folder after "--prefix":
//   ok                  makes node_modules/.bin/$CMD (a link into the package, as npm does)
//   no_command          ends well without making it
//   fail, fail_loudly   writes one to four on standard error (after 1 MB more) and fails
//   stall               starts a sleeper and waits for it
//   stall_ignoring_term the same, deaf to SIGTERM
//   grow                adds a file every 20 ms for ever
inline constexpr const char* kFakeNpm = R"(#!/bin/sh
prefix=""; previous=""
for arg in "$@"; do
  if [ "$previous" = "--prefix" ]; then prefix="$arg"; fi
  previous="$arg"
done
printf '%s\n' "$@" > "$RECORD.args"
printf '%s' "$PATH" > "$RECORD.path"
echo $$ > "$RECORD.pid"
echo "$$" >> "$RECORD.calls"
if [ -n "$SLOW" ]; then sleep "$SLOW"; fi
if [ -n "$GATE" ]; then while [ ! -e "$GATE" ]; do sleep 0.02; done; fi
case "$MODE" in
  ok)
    package="$prefix/node_modules/@agentclientprotocol/adapter"
    mkdir -p "$package/dist" "$prefix/node_modules/.bin"
    printf '#!/bin/sh\n' > "$package/dist/index.js"
    chmod 755 "$package/dist/index.js"
    ln -s "../@agentclientprotocol/adapter/dist/index.js" "$prefix/node_modules/.bin/$CMD"
    ;;
  no_command) ;;
  fail|fail_loudly)
    if [ "$MODE" = fail_loudly ]; then head -c 1000000 /dev/zero | tr '\000' x >&2; echo >&2; fi
    printf 'one\ntwo\nthree\nfour\n' >&2
    exit 1
    ;;
  stall)
    sleep 1000 & echo $! > "$RECORD.child"; wait
    ;;
  stall_ignoring_term)
    trap '' TERM
    sleep 1000 & echo $! > "$RECORD.child"; wait
    ;;
  grow)
    i=0
    while :; do i=$((i+1)); echo "$i" > "$prefix/f$i"; sleep 0.02; done
    ;;
esac
)";

inline install::Timings fast_timings() {
    install::Timings t;
    t.progress_every = 200ms;
    t.npm_look_every = 30ms;
    // Wide enough that a loaded machine's scheduling never passes for a stalled or endless npm.
    t.npm_stall_limit = 1000ms;
    t.npm_total_limit = 2500ms;
    t.npm_kill_grace = 200ms;
    t.connect_timeout = 5s;
    t.low_speed_window = 1s;
    return t;
}

inline install::InstallSources test_sources() {
    install::InstallSources s = install::InstallSources::standard();
    s.os = "macos";
    s.arch = "x86_64";
    s.node_pins.clear();
    s.agy_sha256.reset();
    s.timings = fast_timings();
    return s;
}

class InstallTest : public ::testing::Test {
protected:
    // The install sources the test's installers are given.
    const std::shared_ptr<const install::InstallSources>& sources() const { return sources_; }
    void use_sources(install::InstallSources s) { sources_ = std::make_shared<const install::InstallSources>(std::move(s)); }
    template <class Change>
    void change_sources(Change change) {
        auto s = *sources_;
        change(s);
        use_sources(std::move(s));
    }

    const fs::path& data() const { return data_; }
    fs::path record() const { return home_.path() / "npm-record"; }

    fs::path fake_npm() {
        fs::path path = home_.path() / "fake-npm/npm";
        if (!fs::exists(path)) {
            home_.write(path, kFakeNpm);
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
        return path;
    }

    static std::optional<std::string> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void write(const fs::path& path, const std::string& content) const { home_.write(path, content); }

    std::vector<std::string> recorded_args() const {
        std::vector<std::string> args;
        std::istringstream in(read(record().native() + ".args").value_or(""));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    static std::optional<pid_t> read_pid(const fs::path& path) {
        auto text = read(path);
        if (!text || text->empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(*text));
    }
    std::optional<pid_t> recorded_pid() const { return read_pid(record().native() + ".pid"); }

    vesparol_testkit::TempHome home_;

private:
    fs::path data_ = home_.path() / "data";
    std::shared_ptr<const install::InstallSources> sources_ = std::make_shared<const install::InstallSources>(test_sources());
};

}  // namespace vesparol_install_tests
