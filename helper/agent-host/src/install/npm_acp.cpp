#include "agent-host/src/install/npm_acp.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/tools/programs.hpp"
#include "common/files.hpp"
#include "common/proc_stream.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::npm_acp {

namespace files = vesparol_common::files;
namespace proc_stream = vesparol_common::proc_stream;
namespace text = vesparol_common::text;
using Clock = std::chrono::steady_clock;
using Result = std::expected<fs::path, std::string>;

namespace {

constexpr std::string_view kCodex = "codex";

std::string cleaned(std::string_view version) {
    std::string out(version);
    for (char& c : out) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!keep) c = '_';
    }
    return out;
}

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// The end of what npm writes to standard error, read while it runs so that a chatty npm never
// blocks on a full pipe.
class StderrTail {
public:
    explicit StderrTail(proc_stream::UniqueFd fd) : fd_(std::move(fd)) {}

    // Reads what arrives until `until`; sleeps the rest once the stream has ended.
    void drain_until(Clock::time_point until) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return;
            if (!fd_.valid()) {
                std::this_thread::sleep_for(left);
                return;
            }
            pollfd ready{fd_.get(), POLLIN, 0};
            int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (n > 0) read_once();
        }
    }

    // What is still in the pipe once npm has ended, without waiting for a child of npm that
    // may hold the pipe open.
    std::string finish() {
        if (fd_.valid()) {
            ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
            while (fd_.valid() && read_once()) {
            }
        }
        return text_;
    }

private:
    // False when nothing more came now.
    bool read_once() {
        char buffer[8192];
        ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) fd_.reset();
            return false;
        }
        text_.append(buffer, static_cast<std::size_t>(n));
        if (text_.size() > 2 * kStderrTail) text_.erase(0, text_.size() - kStderrTail);
        return true;
    }

    proc_stream::UniqueFd fd_;
    std::string text_;
};

// SIGTERM to npm's group, a grace period, then SIGKILL; waits for npm to end.
void stop(proc_stream::Child& npm, std::chrono::milliseconds grace) {
    npm.signal_group(SIGTERM);
    auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        auto ended = npm.try_wait();
        if (!ended || *ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    npm.signal_group(SIGKILL);
    (void)npm.wait();
}

std::expected<proc_stream::ExitStatus, std::string> watch(proc_stream::Child& npm, StderrTail& tail,
                                                          const fs::path& folder, std::uint64_t expected_bytes,
                                                          const Progress& progress, const install::Timings& timings) {
    auto start = Clock::now();
    auto last_growth = start;
    std::uint64_t largest = 0;
    for (;;) {
        auto ended = npm.try_wait();
        if (!ended) {
            stop(npm, timings.npm_kill_grace);
            return std::unexpected(fmt::format("npm could not be watched: {}", ended.error()));
        }
        if (*ended) return **ended;
        tail.drain_until(Clock::now() + timings.npm_look_every);
        std::uint64_t size = tree_bytes(folder);
        auto now = Clock::now();
        if (size > largest) {
            largest = size;
            last_growth = now;
            if (progress) progress(size, expected_bytes);
        }
        bool too_long = now - start > timings.npm_total_limit;
        if (too_long || now - last_growth > timings.npm_stall_limit) {
            stop(npm, timings.npm_kill_grace);
            remove_folder(folder);
            return std::unexpected(std::string(too_long ? "adapter_download_timeout" : "adapter_download_stalled"));
        }
    }
}

std::optional<fs::path> command_in(const fs::path& folder, std::string_view brand) {
    fs::path commands = folder / "node_modules" / ".bin";
    std::string name(bin_name(brand));
    if (install::is_file(commands / name)) return commands / name;
    if (install::is_file(commands / (name + ".cmd"))) return commands / (name + ".cmd");
    return std::nullopt;
}

}  // namespace

std::string version_part(std::string_view spec) {
    auto at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0) return "latest";
    return std::string(spec.substr(at + 1));
}

fs::path root_dir(const fs::path& data) { return data / kRootFolder; }

fs::path install_dir(const fs::path& data, std::string_view brand, std::string_view spec) {
    return root_dir(data) / fmt::format("{}-{}", brand, cleaned(version_part(spec)));
}

std::string_view bin_name(std::string_view brand) { return brand == kCodex ? "codex-acp" : "claude-agent-acp"; }

std::uint64_t approx_bytes(std::string_view brand) { return brand == kCodex ? 0x7600000 : 0xf400000; }

std::optional<fs::path> installed_bin(const fs::path& data, std::string_view brand, std::string_view spec) {
    fs::path folder = install_dir(data, brand, spec);
    if (!install::is_file(marker(folder))) return std::nullopt;
    return command_in(folder, brand);
}

std::uint64_t tree_bytes(const fs::path& folder) {
    std::vector<fs::path> pending{folder};
    std::uint64_t sum = 0;
    std::size_t seen = 0;
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (++seen > kTreeEntryLimit) return sum;
            std::error_code entry_ec;
            auto type = it->symlink_status(entry_ec).type();
            if (entry_ec) continue;
            if (type == fs::file_type::directory) {
                pending.push_back(it->path());
            } else if (type == fs::file_type::regular) {
                auto size = it->file_size(entry_ec);
                if (!entry_ec) sum += size;
            }
        }
    }
    return sum;
}

std::vector<std::string> npm_args(const fs::path& folder, std::string_view spec) {
    // No package scripts run: the adapters need none, and nothing fetched runs unchecked.
    return {"install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error", "--ignore-scripts",
            "--prefix", folder.native(), std::string(spec)};
}

std::string npm_failure(std::string_view stderr_text) {
    std::string lossy = text::lossy_utf8(stderr_text);
    auto lines = text::split(lossy, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
        std::string_view line = lines[lines.size() - 1 - i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (i > 0) joined += ' ';
        joined += line;
    }
    return "npm_failed:" + text::trim(joined);
}

Result install_blocking(const fs::path& npm, const fs::path& folder, std::string_view brand, std::string_view spec,
                        std::uint64_t expected_bytes, const Progress& progress, std::vector<std::string> environment) {
    remove_folder(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("could not prepare the adapter folder: {}", files::error_text(ec)));
    if (auto written = files::write_atomic(folder / "package.json", kPackageJson); !written)
        return std::unexpected(fmt::format("could not prepare the adapter folder: {}", written.error()));

    proc_stream::Options options{.program = npm.native(), .args = npm_args(folder, spec), .env = std::move(environment)};
    options.pipe_stdout = false;
    auto child = proc_stream::Child::start(options);
    if (!child) return std::unexpected(fmt::format("could not start npm: {}", child.error()));
    StderrTail tail(child->take_stderr());
    auto timings = install::sources()->timings;
    auto status = watch(*child, tail, folder, expected_bytes, progress, timings);
    if (!status) return std::unexpected(status.error());
    if (!status->success()) {
        std::string failure = npm_failure(tail.finish());
        remove_folder(folder);
        return std::unexpected(failure);
    }
    auto command = command_in(folder, brand);
    if (!command) return std::unexpected(fmt::format("npm_failed:the adapter package has no {} command", bin_name(brand)));
    if (auto written = install::write_marker(folder, spec); !written)
        return std::unexpected(fmt::format("could not finish the install: {}", written.error()));
    if (progress) progress(tree_bytes(folder), expected_bytes);
    std::string prefix = fmt::format("{}-", brand);
    install::remove_superseded(folder.parent_path(), folder, [&prefix](const std::string& name) {
        return text::valid_utf8(name) && name.starts_with(prefix);
    });
    return *command;
}

rt::asio::awaitable<Result> ensure_installed(rt::Runtime& runtime, fs::path data, std::string brand, std::string spec,
                                            Progress progress) {
    if (auto command = installed_bin(data, brand, spec)) co_return *command;
    auto looking = runtime.blocking([] {
        return programs::resolve_program("npm", vesparol_launch_core::openurl::CodingTool::claude_code);
    });
    auto npm = co_await std::move(looking);
    if (!npm) co_return std::unexpected(std::string("npm_missing"));

    fs::path folder = install_dir(data, brand, spec);
    std::error_code ec;
    fs::create_directories(root_dir(data), ec);
    if (ec) co_return std::unexpected(fmt::format("could not prepare the adapter folder: {}", files::error_text(ec)));
    auto locking = install::lock_target(runtime, root_dir(data), folder.filename().native());
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(fmt::format("could not prepare the adapter folder: {}", lock.error()));
    if (auto command = installed_bin(data, brand, spec)) co_return *command;

    // The lock goes with the install: npm keeps running on the pool even when the waiting
    // task is given up, and no second npm may start in its folder meanwhile.
    auto held = std::make_shared<install::TargetLock>(std::move(*lock));
    try {
        auto installing = runtime.blocking([npm = *npm, folder, brand, spec, progress, held] {
            return install_blocking(npm, folder, brand, spec, approx_bytes(brand), progress,
                                    programs::launch_environment());
        });
        co_return co_await std::move(installing);
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("the adapter install could not run: {}", e.what()));
    }
}

}  // namespace vesparol_agent_host::agent::npm_acp
