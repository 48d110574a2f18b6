// The executable's entry: the first argument alone chooses between the command line and
// the tray application.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc.hpp"
#include "src/cli.hpp"
#include "src/lib.hpp"

namespace vesparol_helper_app {

namespace {

// A whole, case-sensitive match: no prefixes, no "--home=FOLDER".
constexpr std::array<std::string_view, 17> kCommandWords{
    "-h",     "-V",     "run",    "pair",   "apps",   "help",    "status",  "rename",    "unpair",
    "update", "agents", "--home", "--help", "actions", "service", "--managed", "--version",
};

bool is_command_word(std::string_view word) {
    for (auto known : kCommandWords)
        if (word == known) return true;
    return false;
}

// Leaves without static destructors: `run` may leave job threads behind that still use them.
[[noreturn]] void leave(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // Every process of this executable belongs to the application, which updates it.
    vesparol_helper::set_managed();
    vesparol_common::proc::ignore_sigpipe();

    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && is_command_word(args[1])) leave(vesparol_helper::cli::main(args));

    // The tray application is not part of this build yet: say what the command line offers.
    std::string program = args.empty() ? std::string() : std::filesystem::path(args.front()).filename().string();
    std::cerr << vesparol_helper::cli::top_help(program.empty() ? "vesparol-helper" : program);
    leave(2);
}

}  // namespace vesparol_helper_app

int main(int argc, char** argv) { return vesparol_helper_app::main(argc, argv); }
