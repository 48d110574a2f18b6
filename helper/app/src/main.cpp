// The executable's entry: the first argument alone chooses between the command line and
// the tray application.

#include <iostream>
#include <string>
#include <vector>

#include "common/proc.hpp"
#include "src/cli.hpp"
#include "src/lib.hpp"

namespace vesparol_helper_app {

int main(int argc, char** argv) {
    // Every process of this executable belongs to the application, which updates it.
    vesparol_helper::set_managed();
    vesparol_common::proc::ignore_sigpipe();

    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && vesparol_helper::cli::is_command_word(args[1])) return vesparol_helper::cli::main(args);

    // The tray application is not part of this build yet: say what the command line offers.
    std::cerr << vesparol_helper::cli::top_help(vesparol_helper::cli::program_name(args));
    return 2;
}

}  // namespace vesparol_helper_app

int main(int argc, char** argv) { return vesparol_helper_app::main(argc, argv); }
