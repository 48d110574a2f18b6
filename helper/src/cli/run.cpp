// `vesparol-helper run`: the job runner driven from a terminal or by launchd, and the clean
// end on SIGINT, SIGTERM and SIGHUP.

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <semaphore.h>

#include "src/cli.hpp"
#include "src/cli/commands.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/scripts.hpp"
#include "src/status.hpp"

namespace vesparol_helper::cli {

namespace {

// The handler may only post; the "ctrl-c" thread does the work on its own stack.
sem_t interrupted;
std::atomic<bool> handler_installed{false};

extern "C" void on_interrupt(int) {
    int saved = errno;
    ::sem_post(&interrupted);
    errno = saved;
}

// Installs the interrupt handling once per process; a later attempt changes nothing.
void handle_interrupts(const fs::path& home, std::shared_ptr<const run::Wiring> wiring) {
    if (handler_installed.exchange(true)) return;
    if (::sem_init(&interrupted, 0, 0) != 0) return;

    spawn([home, wiring = std::move(wiring)] {
        set_label("ctrl-c");
        ::pthread_setname_np(::pthread_self(), "ctrl-c");
        while (::sem_wait(&interrupted) != 0) {
        }
        // No job is claimed from here on; the script actions are asked to end, and every
        // job in flight gets its own result reported within the grace, or a failure after.
        auto grace_ends = std::chrono::steady_clock::now() + wiring->timings.stop_grace;
        wiring->in_flight->begin_stop();
        scripts::stop_all();
        wiring->in_flight->finish_all(grace_ends, wiring->timings.stop_report_wait);
        status::mark_all_stopped(home);
        wiring->neighbours.release_agent_locks();
        std::fflush(nullptr);
        // The loop and the workspace threads are not waited for: leave at once.
        std::_Exit(130);
    }).detach();

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int run_all(const fs::path& home, const std::optional<std::string>& workspace, const Context& context) {
    std::ostream& err = context.errors();
    const run::Wiring& wiring = *context.wiring;

    std::optional<fs::path> only;
    if (workspace) {
        auto named = listed(home, workspace, context);
        if (!named) return named.error();
        only = named->front().first.dir;
    }

    // A launchd run sets the variable; whatever its value, the log takes over before
    // anything else is written, so every later line of the process lands in helper.log.
    bool service_run = std::getenv(constants::kServiceEnv) != nullptr;
    if (service_run) {
        if (context.take_over_output) context.take_over_output(home);
        else log::open(home, true);
    } else if (!only) {
        // A service waits for its first pairing; a person is told to pair.
        if (auto all = listed(home, std::nullopt, context); !all) return all.error();
    }

    if (context.handle_signals) handle_interrupts(home, context.wiring);

    int mode = service::system_scope(context.system_host()) ? run::kSystem : run::kTerminal;
    run::Runner runner(home, mode, only, true, context.wiring);

    if (service_run) {
        bool waiting_said = false;
        while (!(context.end_service && context.end_service->load())) {
            std::size_t running = runner.tick();
            if (running > 0) {
                waiting_said = false;
            } else if (!waiting_said) {
                wiring.say("No workspace to take jobs from yet: waiting for one to be paired.");
                waiting_said = true;
            }
            std::this_thread::sleep_for(wiring.timings.tick_every);
        }
        return 0;
    }

    while (true) {
        runner.tick();
        auto [over, code] = runner.idle();
        if (over) {
            int result = code.value_or(0);
            if (result == run::kHeldElsewhere)
                detail::say(err, "Another helper on this computer already takes jobs from these workspaces: stop it first.");
            return result;
        }
        std::this_thread::sleep_for(wiring.timings.tick_every);
    }
}

}  // namespace vesparol_helper::cli
