// `vesparol-helper run`: the job runner driven from a terminal or by launchd, and the clean
// end on SIGINT, SIGTERM and SIGHUP.

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "src/cli.hpp"
#include "src/cli/commands.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/scripts.hpp"
#include "src/status.hpp"

namespace vesparol_helper::cli {

namespace {

// The stop of `run` by a signal.
constexpr int kStoppedBySignal = 130;

// The write end of the pipe the handler tells of a signal on; -1 while no run listens.
std::atomic<int> signal_pipe{-1};

extern "C" void on_interrupt(int) {
    int saved = errno;
    int fd = signal_pipe.load();
    if (fd >= 0) {
        char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP for the length of one run. The handler only writes to a
// pipe, whichever thread it lands on; a thread of the run waits on that pipe and on its own
// quit pipe, and sets the run's `ending` flag, which the run's passes wait on. The old
// handlers come back, and the thread is joined, when the run ends.
class Interrupts {
public:
    Interrupts(bool take, std::shared_ptr<const run::Wiring> wiring) : wiring_(std::move(wiring)) {
        if (!take || signal_pipe.load() >= 0) return;
        if (::pipe2(signals_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        if (::pipe2(quit_, O_CLOEXEC | O_NONBLOCK) != 0) {
            close_pair(signals_);
            return;
        }
        signal_pipe.store(signals_[1]);
        thread_ = spawn([this] { wait(); });
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &before_[i]);
        installed_ = true;
    }
    ~Interrupts() {
        if (!installed_) return;
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
        char byte = 1;
        (void)!::write(quit_[1], &byte, 1);
        thread_.join();
        signal_pipe.store(-1);
        close_pair(signals_);
        close_pair(quit_);
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    bool caught() const { return caught_.load(); }

private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

    static void close_pair(int (&fds)[2]) {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void wait() {
        set_label("ctrl-c");
        ::pthread_setname_np(::pthread_self(), "ctrl-c");
        pollfd fds[2] = {{signals_[0], POLLIN, 0}, {quit_[0], POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) {
                caught_.store(true);
                wiring_->state->ending.set();
                return;
            }
        }
    }

    std::shared_ptr<const run::Wiring> wiring_;
    int signals_[2] = {-1, -1};
    int quit_[2] = {-1, -1};
    std::array<struct sigaction, 3> before_{};
    std::thread thread_;
    std::atomic<bool> caught_{false};
    bool installed_ = false;
};

int stop_by_signal(run::Runner& runner, const fs::path& home, const run::Wiring& wiring) {
    run::stop_orderly(runner, home, wiring);
    std::fflush(nullptr);
    return kStoppedBySignal;
}

// How a run that something ended from outside its passes leaves: by a signal, or into an
// update (whose restart has written the status files already).
int leave(Interrupts& interrupts, run::Runner& runner, const fs::path& home, const run::Wiring& wiring) {
    if (interrupts.caught()) return stop_by_signal(runner, home, wiring);
    runner.stop_and_join();
    return wiring.state->restart_code.load();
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

    Interrupts interrupts(context.handle_signals, context.wiring);
    run::Mode mode = service::system_scope(context.system_host()) ? run::Mode::kSystem : run::Mode::kTerminal;
    run::Runner runner(home, mode, only, true, context.wiring);
    const run::StopFlag& ending = wiring.state->ending;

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
            if (ending.wait_for(wiring.timings.tick_every)) return leave(interrupts, runner, home, wiring);
        }
        return 0;
    }

    while (true) {
        runner.tick();
        auto [over, code] = runner.idle();
        if (over) {
            run::EndCode result = code.value_or(run::EndCode::kStopped);
            if (result == run::EndCode::kHeldElsewhere)
                detail::say(err, "Another helper on this computer already takes jobs from these workspaces: stop it first.");
            return run::exit_code(result);
        }
        if (ending.wait_for(wiring.timings.tick_every)) return leave(interrupts, runner, home, wiring);
    }
}

}  // namespace vesparol_helper::cli
