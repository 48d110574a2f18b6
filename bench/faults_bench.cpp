// The hostile-input benchmark: the costs that a hostile archive or peer line once drove far
// past their input. Each measurement runs in a child process of its own (this program again,
// with a --child word), so its peak resident memory is the measured work's alone.
//
//   faults_bench [--depth N] [--json-mib N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "agent-host/src/install/archive.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = vesparol_agent_host::agent::archive;
namespace json = vesparol_common::json;
using Clock = std::chrono::steady_clock;

std::string verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// libarchive calls this with each block of finished output, and `out` is the pointer handed to
// archive_write_open. Returning the full size tells it that the whole block was taken.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// A gzip-compressed tar of `depth` folder entries, each inside the one before.
std::string nested_folders(std::size_t depth) {
    std::string out;
    struct archive* writer = archive_write_new();
    // The pax format can carry paths too long for a plain tar header by adding an extended header.
    // Format and filter have to be chosen before the writer is opened.
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    archive_write_open(writer, &out, nullptr, append_to_string, nullptr);
    std::string name;
    for (std::size_t i = 0; i < depth; ++i) {
        // The names grow as d, d/d, d/d/d, so the last of 2,000 has 3,999 characters, and all the
        // names together come to depth squared, 4,000,000 characters.
        name += i == 0 ? "d" : "/d";
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        archive_write_header(writer, entry);
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and flushes the compressor into `out`, so the string is a
    // complete archive only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// {"key":12,"key":12,...,"key":"last"} of about `bytes` bytes.
std::string repeated_key(std::size_t bytes) {
    std::string text = "{";
    // Each repeat adds 9 characters, so the loop ends at most 8 past `bytes`, and the closing
    // member adds 13. That is 21 at most, within the 32 spare, so the text never has to be
    // reallocated.
    text.reserve(bytes + 32);
    while (text.size() < bytes) text += "\"key\":12,";
    // The last member has no comma after it, which keeps the text valid JSON. It repeats the same
    // key, so a reader that merges duplicates ends with one member.
    text += "\"key\":\"last\"}";
    return text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ChildRun {
    bool ok = false;
    double seconds = 0;   // as the child reports it, or its whole life
    double peak_mib = 0;  // the child's peak resident memory
};

// Runs this program with `args`; the child prints the seconds of its measured work alone.
ChildRun run_child(const char* self, std::vector<std::string> args) {
    ChildRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    // The clock starts before the fork, so the fallback time of a child that prints nothing covers
    // its whole life.
    auto start = Clock::now();
    pid_t pid = ::fork();
    // The child sends its standard output into the pipe and becomes this program again; its stderr
    // stays shared with the parent. If execv fails, _exit(127) leaves without flushing output
    // buffers copied from the parent, and the run is not ok.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv{const_cast<char*>(self)};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buffer[256];
    // read() gives 0 only when every write end is closed, so the parent closes its own before this
    // loop. Reading to the end before waiting also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    // wait4 fills this with the usage of that one child. The total for all children would keep the
    // largest peak so far, and a later, smaller run would show an earlier one's memory.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = said.empty() ? std::chrono::duration<double>(Clock::now() - start).count() : std::atof(said.c_str());
    // Linux gives ru_maxrss in KiB, so 20,480 becomes 20 MiB.
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

int child(int argc, char** argv) {
    std::string word = argv[1];
    if (word == "--child-untar" && argc == 4) {
        auto start = Clock::now();
        auto done = archive::untar_gz(argv[2], argv[3]);
        // Standard output carries only the seconds, because the parent reads it as a number;
        // errors go to stderr.
        std::printf("%f\n", std::chrono::duration<double>(Clock::now() - start).count());
        if (!done) std::fprintf(stderr, "unpacking failed: %s\n", done.error().c_str());
        return done ? 0 : 1;
    }
    if ((word == "--child-parse" || word == "--child-nlohmann") && argc == 3) {
        // The file is read before the clock starts, so the time is the parsing alone, but the text
        // stays in memory and counts towards the peak.
        std::string text = read_file(argv[2]);
        auto start = Clock::now();
        bool read = false;
        if (word == "--child-parse") {
            auto value = json::parse(text);
            // A size of 1 shows that all the repeats ended up as one member.
            read = value && value->size() == 1;
        } else {
            // The false turns exceptions off, so bad input comes back as a discarded value.
            auto value = json::Json::parse(text, nullptr, false);
            read = !value.is_discarded() && value.size() == 1;
        }
        // The parsed value has gone out of scope by now in both branches, so freeing it is part of
        // both times.
        std::printf("%f\n", std::chrono::duration<double>(Clock::now() - start).count());
        return read ? 0 : 1;
    }
    std::fprintf(stderr, "unknown child word\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--child-", 8) == 0) return child(argc, argv);
    std::size_t depth = 2000;
    std::size_t json_mib = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--depth") depth = std::strtoul(argv[i + 1], nullptr, 10);
        else if (flag == "--json-mib") json_mib = std::strtoul(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: faults_bench [--depth N] [--json-mib N]\n");
            return 2;
        }
    }
    const char* self = "/proc/self/exe";
    // The resolved path lets the children be started whatever argv[0] or the working folder is.
    std::string resolved = fs::read_symlink(self);
    fs::path scratch = fs::temp_directory_path() / ("vesparol-faults-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    bool all = true;

    {
        std::string bytes = nested_folders(depth);
        // The stream is a temporary that closes at the end of this statement, so the archive is
        // fully on disk before the child opens it.
        std::ofstream(scratch / "deep.tar.gz", std::ios::binary) << bytes;
        auto run = run_child(resolved.c_str(), {"--child-untar", (scratch / "deep.tar.gz").string(), (scratch / "deep").string()});
        // Without run.ok, a child that failed at once would pass as fast and small.
        bool time_ok = run.ok && run.seconds < 2.0;
        bool memory_ok = run.ok && run.peak_mib < 20.0;
        all = all && time_ok && memory_ok;
        std::printf("%zu nested folders (%zu-byte archive): %.2f s   (goal: under 2 s)  %s\n", depth, bytes.size(),
                    run.seconds, verdict(time_ok).c_str());
        std::printf("%zu nested folders: peak resident %.1f MiB   (goal: under 20 MiB)  %s\n", depth, run.peak_mib,
                    verdict(memory_ok).c_str());
    }
    {
        const std::size_t bytes = json_mib << 20;
        std::ofstream(scratch / "repeated.json", std::ios::binary) << repeated_key(bytes);
        auto ours = run_child(resolved.c_str(), {"--child-parse", (scratch / "repeated.json").string()});
        auto floor = run_child(resolved.c_str(), {"--child-nlohmann", (scratch / "repeated.json").string()});
        double input_mib = static_cast<double>(bytes) / (1 << 20);
        // With the default 64 MiB the limit is 256 MiB. Memory is judged on this parser alone,
        // while the time also needs the nlohmann child to have succeeded.
        bool memory_ok = ours.ok && ours.peak_mib < 4 * input_mib;
        bool time_ok = ours.ok && floor.ok && ours.seconds < 2 * floor.seconds;
        all = all && memory_ok && time_ok;
        std::printf("json::parse of %zu MiB of one repeated key: peak resident %.0f MiB, the input included   "
                    "(goal: under %.0f MiB, 4 times the input)  %s\n",
                    json_mib, ours.peak_mib, 4 * input_mib, verdict(memory_ok).c_str());
        std::printf("json::parse of %zu MiB of one repeated key: %.2f s (nlohmann: %.2f s, %.0f MiB)   "
                    "(goal: under 2 times nlohmann's time)  %s\n",
                    json_mib, ours.seconds, floor.seconds, floor.peak_mib, verdict(time_ok).c_str());
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot change the exit code.
    fs::remove_all(scratch, ec);
    return all ? 0 : 3;
}
