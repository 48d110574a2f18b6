// The window page in the real window, over 10 paired workspaces, on a virtual display:
//   - from the navigation's start to the page's first `app_state` call (goal: under 300 ms,
//     median of 10 loads);
//   - the web process's CPU time over 60 s of polling beside bench/shell_floor.c showing a
//     page whose 1 s timer does nothing, both measured over the same minute (goal: the
//     floor's plus 0.6 s);
//   - the page's element count after 600 refreshes, equal to that after 10.
// Prints each figure beside its goal with "ok" or "MISSED"; exits 0 when every goal is met,
// 3 when one is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "state_home.hpp"
#include "testkit/shell/desktop_session.hpp"
#include "testkit/shell/webdriver_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesparol_common::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int page_failures = 0;

void page_figure(const std::string& name, double value, const char* unit, const std::string& goal, bool ok) {
    if (!ok) ++page_failures;
    // A count has no unit and no fraction.
    const std::string shown = *unit != '\0' ? fmt::format("{:.3f} {}", value, unit) : fmt::format("{:.0f}", value);
    std::printf("%s: %s (goal: %s) %s\n", name.c_str(), shown.c_str(), goal.c_str(), ok ? "ok" : "MISSED");
    std::fflush(stdout);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The web process whose environment holds `marker` ("NAME=value"), or none yet.
std::optional<int> web_process(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_file(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
        const std::string env = read_file(entry.path() / "environ");
        std::size_t at = 0;
        while (at < env.size()) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, marker) == 0) return std::stoi(pid);
            at = end + 1;
        }
    }
    return std::nullopt;
}

// User and system CPU time of `pid` so far, in seconds.
double cpu_seconds(int pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<int> wait_for_web_process(const std::string& marker) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        if (auto pid = web_process(marker)) return pid;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

double page_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The time from the navigation's start to the page's first state call, after a reload.
std::optional<double> load_to_first_call(vesparol_testkit::shell::WebDriverClient& driver) {
    auto before = driver.execute("const t = performance.timeOrigin; setTimeout(() => location.reload(), 0); return t;");
    if (!before) return std::nullopt;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        auto mark = driver.execute(
            "if (performance.timeOrigin === arguments[0]) return null;"
            "const m = performance.getEntriesByName('helper:first-state-call')[0]; return m ? m.startTime : null;",
            Json::array({*before}));
        if (mark && mark->is_number()) return mark->get<double>();
    }
    return std::nullopt;
}

int element_count(vesparol_testkit::shell::WebDriverClient& driver) {
    auto count = driver.execute("return document.getElementsByTagName('*').length;");
    if (count && count->is_number()) return count->get<int>();
    std::printf("the element count failed: %s\n", count ? count->dump().c_str() : count.error().c_str());
    return -1;
}

void measure_page(const std::string& program, const std::string& floor, int refreshes, int cpu_seconds_window) {
    vesparol_testkit::shell::DesktopSession session;
    if (!session.unavailable().empty()) {
        std::printf("no display: %s\n", session.unavailable().c_str());
        ++page_failures;
        return;
    }
    const fs::path home = session.home() / "helper";
    vesparol_bench::state_home(home, 10);
    auto env = session.environment();
    env.push_back("VESPAROL_HELPER_HOME=" + home.string());
    env.push_back("VESPAROL_HELPER_WEBDRIVER=1");
    auto driver = vesparol_testkit::shell::WebDriverClient::start(env);
    if (!driver || !driver->new_session(program, {})) {
        std::printf("no window to measure: %s\n", driver ? "the session did not start" : driver.error().c_str());
        ++page_failures;
        return;
    }

    std::vector<double> loads;
    for (int i = 0; i < 10; ++i) {
        auto ms = load_to_first_call(*driver);
        if (!ms) {
            std::printf("a load never called app_state\n");
            ++page_failures;
            return;
        }
        loads.push_back(*ms);
    }
    const double load = page_median(loads);
    page_figure("navigation start to the first app_state call, median of 10", load, "ms", "under 300 ms", load < 300);
    const auto loaded = Clock::now();

    // The floor: the same display, its own home, a page with a 1 s timer that does nothing.
    const std::string floor_marker = "VESPAROL_BENCH_FLOOR=" + std::to_string(getpid());
    std::vector<std::string> floor_env = session.environment();
    floor_env.push_back(floor_marker);
    std::vector<char*> floor_envp;
    for (auto& e : floor_env) floor_envp.push_back(e.data());
    floor_envp.push_back(nullptr);
    std::string floor_program = floor, timer = "--timer";
    char* floor_argv[] = {floor_program.data(), timer.data(), nullptr};
    pid_t floor_pid = 0;
    if (posix_spawn(&floor_pid, floor.c_str(), nullptr, nullptr, floor_argv, floor_envp.data()) != 0) {
        std::printf("the floor did not start\n");
        ++page_failures;
        return;
    }
    auto app_web = wait_for_web_process("VESPAROL_HELPER_HOME=" + home.string());
    auto floor_web = wait_for_web_process(floor_marker);
    if (app_web && floor_web) {
        std::this_thread::sleep_for(5s);  // past the floor's own start
        const double app_start = cpu_seconds(*app_web), floor_start = cpu_seconds(*floor_web);
        std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds_window));
        const double app_cpu = cpu_seconds(*app_web) - app_start, floor_cpu = cpu_seconds(*floor_web) - floor_start;
        page_figure(fmt::format("web process CPU over {} s of polling", cpu_seconds_window), app_cpu, "s",
                    fmt::format("floor {:.3f} s + 0.6 s", floor_cpu), app_cpu <= floor_cpu + 0.6);
    } else {
        std::printf("no web process found for the %s\n", app_web ? "floor" : "window");
        ++page_failures;
    }
    kill(floor_pid, SIGTERM);
    waitpid(floor_pid, nullptr, 0);

    // One refresh a second since the last load; the count after 10 is taken now if the minute
    // above was shorter.
    // The driver is asked every few seconds meanwhile: a session left idle for minutes was
    // found gone.
    auto at_refresh = [&](int n) {
        const auto when = loaded + std::chrono::seconds(n) + 500ms;
        while (Clock::now() + 5s < when) {
            std::this_thread::sleep_for(5s);
            element_count(*driver);
        }
        std::this_thread::sleep_until(when);
        return element_count(*driver);
    };
    const int early = at_refresh(10);
    const int late = at_refresh(refreshes);
    page_figure(fmt::format("elements after {} refreshes", refreshes), late, "",
                fmt::format("as after 10: {}", early), late == early && late > 0);
    driver->end_session();
}

}  // namespace

int main(int argc, char** argv) {
    std::string program, floor;
    int refreshes = 600, window = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--program") program = argv[i + 1];
        if (a == "--floor") floor = argv[i + 1];
        if (a == "--refreshes") refreshes = std::max(11, std::atoi(argv[i + 1]));
        if (a == "--cpu-seconds") window = std::max(1, std::atoi(argv[i + 1]));
    }
    if (program.empty() || floor.empty()) {
        std::printf("usage: %s --program PATH --floor PATH [--refreshes N] [--cpu-seconds N]\n", argv[0]);
        return 2;
    }
    measure_page(program, floor, refreshes, window);
    return page_failures == 0 ? 0 : 3;
}
