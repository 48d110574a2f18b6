#pragma once

// A fake workspace served from a child process, so that its threads and its bookkeeping do
// not share the measured process. The two talk over pipes: the child writes its port and a
// word of its own (a token, or nothing), then answers "count" with the requests and
// connections since the last count, the handshakes its accept queue dropped so far and the
// relay stamps it took (writes of "relay_seen" on a chat's session record: how many, on how
// many records, and the fewest and most on one record) and the writes of a preferences record
// (where desktop presence lives), and ends at "quit".

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/fake_workspace.hpp"

namespace vesparol_bench {

class ChildFake {
public:
    struct Count {
        std::size_t requests = 0;
        std::size_t connections = 0;
        unsigned long long drops = 0;  // since the fake started
        std::size_t stamps = 0;
        std::size_t stamped_records = 0;
        std::size_t fewest_stamps = 0;  // on one stamped record
        std::size_t most_stamps = 0;
        std::size_t preference_writes = 0;
    };

    // What the child does with its fake before it serves; gives the word it sends beside its port.
    using Setup = std::function<std::string(vesparol_testkit::FakeWorkspace&)>;

    // Forks; call it before any thread of this process starts.
    bool start(const Setup& setup) {
        int to_fake[2], from_fake[2];
        if (::pipe(to_fake) != 0 || ::pipe(from_fake) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::close(to_fake[1]);
            ::close(from_fake[0]);
            serve(to_fake[0], from_fake[1], setup);
        }
        ::close(to_fake[0]);
        ::close(from_fake[1]);
        commands_ = to_fake[1];
        answers_ = ::fdopen(from_fake[0], "r");
        // One line: the port, a space, the word (which may be empty).
        char line[4096];
        if (std::fgets(line, sizeof line, answers_) == nullptr) return false;
        std::string first(line);
        if (!first.empty() && first.back() == '\n') first.pop_back();
        const auto space = first.find(' ');
        if (space == std::string::npos) return false;
        port_ = std::atoi(first.substr(0, space).c_str());
        word_ = first.substr(space + 1);
        return port_ > 0;
    }

    int port() const { return port_; }
    const std::string& word() const { return word_; }

    // Requests and connections since the last look.
    Count count() {
        (void)::write(commands_, "count\n", 6);
        Count c;
        if (std::fscanf(answers_, "%zu %zu %llu %zu %zu %zu %zu %zu", &c.requests, &c.connections, &c.drops, &c.stamps,
                        &c.stamped_records, &c.fewest_stamps, &c.most_stamps, &c.preference_writes) != 8)
            return Count{};
        return c;
    }

    ~ChildFake() {
        if (commands_ >= 0) {
            (void)::write(commands_, "quit\n", 5);
            ::close(commands_);
        }
        if (answers_ != nullptr) std::fclose(answers_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

private:
    [[noreturn]] static void serve(int commands, int answers, const Setup& setup) {
        vesparol_testkit::FakeWorkspace ws(vesparol_testkit::FakeWorkspace::Options{.keep_alive = true});
        std::string line = fmt::format("{} {}\n", ws.port(), setup(ws));
        (void)::write(answers, line.data(), line.size());
        FILE* in = ::fdopen(commands, "r");
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
            if (std::string(buffer) != "count\n") break;
            std::set<int> ports;
            std::size_t seen = 0, stamps = 0, preference_writes = 0;
            std::map<std::string, std::size_t> per_record;
            for (const auto& r : ws.requests()) {
                ports.insert(r.remote_port);
                ++seen;
                if (r.method == "PATCH" && r.path.starts_with("/api/collections/ai_chat_sessions/records/") &&
                    r.body.find("\"relay_seen\"") != std::string::npos) {
                    ++stamps;
                    ++per_record[r.path];
                }
                if (r.method == "PATCH" && r.path.starts_with("/api/collections/preferences/records/")) ++preference_writes;
            }
            ws.clear_requests();
            std::size_t fewest = 0, most = 0;
            for (const auto& [record, n] : per_record) {
                fewest = fewest == 0 ? n : std::min(fewest, n);
                most = std::max(most, n);
            }
            line = fmt::format("{} {} {} {} {} {} {} {}\n", seen, ports.size(), ws.listen_drops(), stamps,
                               per_record.size(), fewest, most, preference_writes);
            (void)::write(answers, line.data(), line.size());
        }
        std::_Exit(0);
    }

    pid_t pid_ = -1;
    FILE* answers_ = nullptr;
    int commands_ = -1;
    int port_ = 0;
    std::string word_;
};

}  // namespace vesparol_bench
