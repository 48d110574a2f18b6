#include "agent-host/src/install/npm_acp.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::npm_acp {

namespace files = vesparol_common::files;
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
    explicit StderrTail(rt::Descriptor stream) : stream_(std::move(stream)) {}

    // Reads until the stream ends. Cancellable: a cancelled read has taken nothing.
    rt::Task<void> read_to_end() {
        while (stream_.is_open()) {
            auto reading = stream_.async_read_some(rt::asio::buffer(buffer_), rt::asio::as_tuple(rt::asio::use_awaitable));
            auto [ec, n] = co_await std::move(reading);
            if (ec == rt::asio::error::operation_aborted) throw boost::system::system_error(ec);
            keep(n);
            if (ec) stream_.close();
        }
    }

    // What is still in the pipe once npm has ended, without waiting for a child of npm that
    // may hold the pipe open.
    std::string finish() {
        boost::system::error_code ec;
        if (stream_.is_open()) stream_.non_blocking(true, ec);
        while (stream_.is_open() && !ec) {
            std::size_t n = stream_.read_some(rt::asio::buffer(buffer_), ec);
            keep(n);
        }
        return text_;
    }

private:
    void keep(std::size_t n) {
        text_.append(buffer_.data(), n);
        if (text_.size() > 2 * kStderrTail) text_.erase(0, text_.size() - kStderrTail);
    }

    rt::Descriptor stream_;
    std::array<char, 8192> buffer_{};
    std::string text_;
};

// Returns once npm has exited, reading its standard error meanwhile.
rt::Task<void> read_until_exit(std::shared_ptr<rt::Child> npm, std::shared_ptr<StderrTail> tail) {
    using namespace rt::asio::experimental::awaitable_operators;
    co_await (npm->exited() || tail->read_to_end());
    co_await npm->exited();
}

// npm's exit, or the failure text once it was stopped for not growing its folder or for
// running too long (SIGTERM to its group, the grace, then SIGKILL to the group).
rt::Task<std::expected<rt::ExitStatus, std::string>> watch(rt::Runtime& runtime, std::shared_ptr<rt::Child> npm,
                                                           std::shared_ptr<StderrTail> tail, fs::path folder,
                                                           std::uint64_t expected_bytes, Progress progress,
                                                           install::Timings timings) {
    auto start = Clock::now();
    auto last_growth = start;
    std::uint64_t largest = 0;
    for (;;) {
        if (auto ended = npm->try_wait()) co_return *ended;
        auto looking = rt::timeout(timings.npm_look_every, read_until_exit(npm, tail));
        if (co_await std::move(looking)) continue;
        auto measuring = runtime.blocking([folder] { return tree_bytes(folder); });
        std::uint64_t size = co_await std::move(measuring);
        auto now = Clock::now();
        if (size > largest) {
            largest = size;
            last_growth = now;
            if (progress) progress(size, expected_bytes);
        }
        bool too_long = now - start > timings.npm_total_limit;
        if (too_long || now - last_growth > timings.npm_stall_limit) {
            auto stopping = npm->terminate_group(timings.npm_kill_grace);
            co_await std::move(stopping);
            auto clearing = runtime.blocking([folder] { remove_folder(folder); });
            co_await std::move(clearing);
            co_return std::unexpected(std::string(too_long ? "adapter_download_timeout" : "adapter_download_stalled"));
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

namespace {

// The install folder emptied and given our package file; the failure text otherwise.
std::expected<void, std::string> prepare_folder(const fs::path& folder) {
    remove_folder(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("could not prepare the adapter folder: {}", files::error_text(ec)));
    if (auto written = files::write_atomic(folder / "package.json", kPackageJson); !written)
        return std::unexpected(fmt::format("could not prepare the adapter folder: {}", written.error()));
    return {};
}

// After npm succeeded: the marker, the final size and the brand's other versions removed.
Result finish_install(const fs::path& folder, const std::string& brand, const std::string& spec,
                      std::uint64_t expected_bytes, const Progress& progress) {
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

// The install in a task of its own that holds the install folder's lock to its end.
rt::Task<Result> install_holding(rt::Runtime& runtime, std::shared_ptr<install::TargetLock> held, fs::path npm,
                                 fs::path folder, std::string brand, std::string spec, Progress progress,
                                 std::vector<std::string> environment, install::Timings timings) {
    auto installing = install_with_npm(runtime, std::move(npm), std::move(folder), brand, std::move(spec),
                                       approx_bytes(brand), std::move(progress), std::move(environment), timings);
    auto result = co_await std::move(installing);
    held.reset();
    co_return result;
}

}  // namespace

rt::Task<Result> install_with_npm(rt::Runtime& runtime, fs::path npm, fs::path folder, std::string brand,
                                  std::string spec, std::uint64_t expected_bytes, Progress progress,
                                  std::vector<std::string> environment, install::Timings timings) {
    auto preparing = runtime.blocking([folder] { return prepare_folder(folder); });
    if (auto prepared = co_await std::move(preparing); !prepared) co_return std::unexpected(prepared.error());

    vesparol_common::proc::SpawnRequest request{.program = npm.native(), .args = npm_args(folder, spec),
                                                .env = std::move(environment)};
    request.pipe_stderr = true;
    auto executor = co_await rt::asio::this_coro::executor;
    auto started = rt::Child::spawn(executor, request);
    if (!started) co_return std::unexpected(fmt::format("could not start npm: {}", started.error()));
    auto child = std::make_shared<rt::Child>(std::move(*started));
    auto stream = child->take_stderr();
    if (!stream) co_return std::unexpected(std::string("could not start npm: its standard error is not there"));
    auto tail = std::make_shared<StderrTail>(std::move(*stream));

    auto watching = watch(runtime, child, tail, folder, expected_bytes, progress, timings);
    auto status = co_await std::move(watching);
    if (!status) co_return std::unexpected(status.error());
    if (!status->success()) {
        std::string failure = npm_failure(tail->finish());
        auto clearing = runtime.blocking([folder] { remove_folder(folder); });
        co_await std::move(clearing);
        co_return std::unexpected(failure);
    }
    auto finishing = runtime.blocking([folder, brand, spec, expected_bytes, progress] {
        return finish_install(folder, brand, spec, expected_bytes, progress);
    });
    co_return co_await std::move(finishing);
}

rt::Task<Result> ensure_installed(rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources,
                                            std::shared_ptr<const programs::Lookup> programs, fs::path data,
                                            std::string brand, std::string spec, Progress progress) {
    if (auto command = installed_bin(data, brand, spec)) co_return *command;
    auto looking = runtime.blocking([programs] {
        return programs->resolve_program("npm", vesparol_launch_core::openurl::CodingTool::claude_code);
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

    auto preparing = runtime.blocking([programs] { return programs->launch_environment(); });
    auto environment = co_await std::move(preparing);
    // The lock goes with the install, which runs as a task of its own that the run time
    // keeps: npm keeps running even when this wait is given up, and no second npm may start
    // in its folder meanwhile.
    auto held = std::make_shared<install::TargetLock>(std::move(*lock));
    auto task = rt::spawn(runtime.executor(), install_holding(runtime, std::move(held), *npm, folder, brand, spec,
                                                   std::move(progress), std::move(environment), sources->timings));
    task.keep_on(runtime);
    auto joining = task.join();
    auto outcome = co_await std::move(joining);
    if (!outcome) {
        std::string why = outcome.error().kind == rt::JoinError::Kind::failed ? outcome.error().message
                                                                               : std::string("it was stopped");
        co_return std::unexpected(fmt::format("the adapter install could not run: {}", why));
    }
    co_return std::move(*outcome);
}

}  // namespace vesparol_agent_host::agent::npm_acp
