// The program's entry, which the executable calls once it has loaded this module (or, in
// the sanitizer trees, linked it in): the first argument alone chooses between the command
// line and the tray application.

#include <string>
#include <vector>

#include "app/src/tray_start.hpp"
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
    return tray_start::run(args);
}

}  // namespace vesparol_helper_app

extern "C" __attribute__((visibility("default"))) int vesparol_helper_main(int argc, char** argv) {
    return vesparol_helper_app::main(argc, argv);
}
