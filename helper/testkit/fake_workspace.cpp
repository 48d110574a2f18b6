/*
 * Runs a real HTTP server on a loopback port, for tests of code that talks to a workspace. One
 * handler takes the requests of all routes on the library's worker threads: it copies the request,
 * asks answer_for() for an Answer, waits out its delay or hold, and writes it. An answer comes
 * from the first source that has one: an authorisation refusal, a fault, a scripted route, the
 * built-in records, the kickoffs, and at last a 404. Log, routes, faults and hold counters share
 * one mutex, and one condition variable wakes held requests and waiting tests alike.
 */
#include "testkit/fake_workspace.hpp"

#include <atomic>
#include <stdexcept>

#include <httplib.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/url.hpp"
#include "testkit/fake_realtime.hpp"

namespace vesparol_testkit {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// Enough workers for several held long polls plus the requests that run beside them.
constexpr std::size_t kWorkers = 24;
// Requests one kept-alive connection carries before the fake closes it.
constexpr std::size_t kKeptAliveRequests = 10'000;
// The accept queue. The library listens with 5, which a client opening 16 connections at
// once overflows: the kernel drops the handshake and the client sends it again a second
// later, which a benchmark then reads as the fake's speed.
constexpr int kListenBacklog = 512;

// Keeps empty segments: "/api/x" gives "", "api", "x", and "/api/" gives "", "api", "". A trailing
// slash therefore makes a different path, and an empty path gives one empty segment.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "**" && i + 1 == pattern.size()) return path.size() > i;
        if (i >= path.size()) return false;
        if (pattern[i] != "*" && pattern[i] != path[i]) return false;
    }
    // Reached when each pattern segment fitted; a longer path still fails here.
    return pattern.size() == path.size();
}

bool method_matches(std::string_view pattern, std::string_view method) {
    return pattern == "*" || pattern == method;
}

// Without a "?" the search gives npos, and the substring is then the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

// HTTP header names ignore case, so both sides are lowered. The first of several equal names wins.
std::optional<std::string> Recorded::header(std::string_view name) const {
    std::string wanted = text::to_lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (text::to_lower_ascii(key) == wanted) return value;
    return std::nullopt;
}

// Unlike header(), the name must match in case. The first of repeated parameters is returned.
std::optional<std::string> Recorded::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

json::Json Recorded::json() const {
    auto parsed = json::parse_strict(body);
    if (!parsed) {
        // Marks the running test as failed without throwing, so the caller goes on with a null
        // value.
        ADD_FAILURE() << method << " " << target << ": the body is not JSON (" << parsed.error() << "): " << body;
        return nullptr;
    }
    return *parsed;
}

Answer Answer::json(int status, const json::Json& body) {
    Answer answer;
    answer.status = status;
    answer.body = json::compact(body);
    return answer;
}

Answer Answer::empty(int status) {
    Answer answer;
    answer.status = status;
    // With no body either, the cleared type makes the handler skip set_content(), so the answer
    // goes out without a content type.
    answer.content_type.clear();
    return answer;
}

// The status stays at the default of Answer.
Answer Answer::streamed(std::vector<std::string> pieces, std::string content_type) {
    Answer answer;
    answer.pieces = std::move(pieces);
    answer.content_type = std::move(content_type);
    return answer;
}

Answer Answer::text(int status, std::string body, std::string content_type) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

FakeWorkspace::FakeWorkspace(Options options) : server_(std::make_unique<httplib::Server>()) {
    // The listener makes its workers once it runs; the constructor waits for them, so a test
    // that counts the process's threads before its own work does not count them coming.
    auto workers_made = std::make_shared<std::atomic<bool>>(false);
    // Called by the library on the listener thread once it starts listening. The flag is shared
    // because the constructor waits on it too.
    server_->new_task_queue = [workers_made] {
        // The library takes ownership of the pool and deletes it when listening ends.
        auto* pool = new httplib::ThreadPool(kWorkers);
        *workers_made = true;
        return pool;
    };
    // An idle kept-alive connection holds a worker until its time-out runs out, even while
    // the server stops.
    if (options.keep_alive) {
        // In seconds, so an idle connection holds up a stop only briefly.
        server_->set_keep_alive_timeout(1);
        server_->set_keep_alive_max_count(kKeptAliveRequests);
    } else server_->set_keep_alive_max_count(1);
    // A head and a body written apart would otherwise wait for the client's delayed
    // acknowledgement.
    server_->set_tcp_nodelay(true);
    // The library calls this only for the listening socket, which is how it becomes known.
    server_->set_socket_options([this](int sock) {
        // Setting a callback replaces the library's own, so its defaults are applied here by hand.
        httplib::default_socket_options(sock);
        listening_ = sock;
    });

    // Where an Answer fills several kinds of body, the first in this order is used: `stream`,
    // `provide`, `pieces`, `body`.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Recorded recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        recorded.path = path_of(req.target);
        if (auto mark = req.target.find('?'); mark != std::string::npos)
            recorded.query = vesparol_common::url::parse_form(std::string_view(req.target).substr(mark + 1));
        for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
        recorded.body = req.body;
        recorded.remote_port = req.remote_port;
        recorded.at = std::chrono::steady_clock::now();

        Answer answer = answer_for(recorded);

        // Held during the waits below, which give it up while they sleep. Because the variable is
        // also notified for new requests and holds, the delay tests stopping_ and otherwise sleeps
        // on.
        std::unique_lock lock(mutex_);
        if (answer.delay.count() > 0)
            changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
        // An answer in pieces is held later, after its first piece, so that the client already has
        // the head and some body.
        if (answer.hold && answer.pieces.empty()) hold_until_released(lock);
        lock.unlock();

        res.status = answer.status;
        for (const auto& [key, value] : answer.headers) res.set_header(key, value);
        if (answer.stream) {
            res.set_chunked_content_provider(answer.content_type, [stream = answer.stream](std::size_t, httplib::DataSink& sink) {
                return stream(sink);
            });
            return;
        }
        if (answer.provide) {
            auto provide = answer.provide;
            // A known length is announced to the client up front; without one the body goes out in
            // chunks.
            if (answer.provided_length)
                res.set_content_provider(static_cast<std::size_t>(*answer.provided_length), answer.content_type,
                                         [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            else
                res.set_chunked_content_provider(answer.content_type, [provide](std::size_t offset, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
            return;
        }
        if (!answer.pieces.empty()) {
            // The library calls this after the handler has returned and `answer` is gone, hence
            // the copies in the capture. A single call writes all the pieces.
            res.set_chunked_content_provider(
                answer.content_type,
                [this, pieces = answer.pieces, hold = answer.hold, gap = answer.piece_gap,
                 cut_off = answer.cut_off](std::size_t, httplib::DataSink& sink) {
                    for (std::size_t i = 0; i < pieces.size(); ++i) {
                        // The gap lies between pieces, not before the first: three pieces with a
                        // gap of 20 ms take 40 ms. Stopping the server cuts it short.
                        if (i > 0 && gap.count() > 0) {
                            std::unique_lock waiting(mutex_);
                            changed_.wait_for(waiting, gap, [this] { return stopping_; });
                        }
                        // A failed write means the connection is gone, so the rest is given up.
                        if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
                        if (i == 0 && hold) {
                            std::unique_lock held(mutex_);
                            hold_until_released(held);
                        }
                    }
                    // Returning false without done() closes the connection before the final chunk,
                    // which the client sees as a broken body.
                    if (cut_off) return false;
                    sink.done();
                    return true;
                });
            return;
        }
        // With neither a body nor a content type, just the status and headers are sent.
        if (!answer.body.empty() || !answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    server_->Options(any, handle);

    // The system picks a free port, so several fakes can run side by side. The task queue and
    // socket options have to be set before this point, as binding creates the listening socket.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake workspace could not bind a port on 127.0.0.1");
    // Listening again on a listening socket only changes its backlog.
    if (listening_ < 0 || ::listen(listening_, kListenBacklog) != 0)
        throw std::runtime_error("the fake workspace could not widen its accept queue");
    address_ = fmt::format("http://127.0.0.1:{}", port_);
    // Shared with the listener, which sets it only when it ends, long after this constructor
    // has returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The socket is already bound and listening by now, so a client that connects early waits in
    // the accept queue.
    listener_ = std::thread([this, ended] {
        server_->listen_after_bind();
        *ended = true;
    });
    // Stopping a server that has not started listening does nothing, so the destructor
    // could wait for ever on a listener that starts afterwards.
    while (!(server_->is_running() && *workers_made) && !*ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable would end the process.
        listener_.join();
        throw std::runtime_error("the fake workspace could not listen on 127.0.0.1");
    }
}

// Expects `lock` to hold mutex_, and returns with it held again. Once the fake is stopping it does
// not wait at all.
void FakeWorkspace::hold_until_released(std::unique_lock<std::mutex>& lock) {
    if (stopping_) return;
    // Remembering the count lets one release() free just the requests held at that moment: those
    // that saw 4 go on when it becomes 5, while one arriving later sees 5 and waits for 6.
    std::size_t seen = releases_;
    ++held_;
    // Tells wait_for_held() that one more request is waiting.
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || releases_ != seen; });
    --held_;
    changed_.notify_all();
}

// The flag goes up before the server stops, because a worker still waiting in a hold or delay
// would keep the join below from returning.
FakeWorkspace::~FakeWorkspace() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (realtime_) realtime_->close();
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::uint64_t FakeWorkspace::listen_drops() const {
    // The kernel counts each handshake it drops at a full accept queue among the listening
    // socket's drops.
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    // The kernel writes back how many bytes it filled in. If the drop counter is not among them,
    // or the call fails, the result is 0, the same as for no drops.
    if (::getsockopt(listening_, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 || size <= SK_MEMINFO_DROPS * sizeof info[0])
        return 0;
    return info[SK_MEMINFO_DROPS];
}

FakeWorkspace::Route& FakeWorkspace::route(std::string method, std::string_view path) {
    std::vector<std::string> pattern = segments(path);
    for (Route& existing : routes_)
        if (existing.method == method && existing.pattern == pattern) return existing;
    routes_.push_back(Route{std::move(method), std::move(pattern), {}, {}});
    return routes_.back();
}

void FakeWorkspace::script(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(mutex_);
    route(std::move(method), path).queue.push_back(std::move(answer));
}

void FakeWorkspace::script_default(std::string method, std::string path, Answer answer) {
    // Naming Responder picks the overload below. Each request gets its own copy of the answer.
    script_default(std::move(method), std::move(path), Responder([answer](const Recorded&) { return answer; }));
}

void FakeWorkspace::script_default(std::string method, std::string path, Responder responder) {
    std::lock_guard lock(mutex_);
    route(std::move(method), path).fallback = std::move(responder);
}

Answer FakeWorkspace::answer_for(const Recorded& request) {
    std::optional<Fault> fault;
    Answer answer = scripted_or_served(request, fault);
    if (!fault) return answer;
    // Added to any delay the answer was scripted with: 100 ms and a fault of 50 ms make 150 ms.
    if (fault->kind == Fault::Kind::Delayed) answer.delay += fault->delay;
    if (fault->kind == Fault::Kind::Dropped) {
        // The head goes out with a piece of the body, then the connection closes: what the
        // client read is no answer.
        answer.pieces = {answer.body.empty() ? std::string("{") : answer.body.substr(0, answer.body.size() / 2)};
        // Half the body is sent, 5 of 10 characters, or "{" when there is none. This flag then
        // makes the writer break off instead of finishing.
        answer.cut_off = true;
        // Otherwise the connection would stay open after that piece until release().
        answer.hold = false;
        if (answer.content_type.empty()) answer.content_type = "application/json";
    }
    return answer;
}

Answer FakeWorkspace::scripted_or_served(const Recorded& request, std::optional<Fault>& fault) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        // Logged before anything is decided, so refused and faulted requests are seen by
        // requests() and wait_for_requests() too.
        requests_.push_back(request);
        changed_.notify_all();
        // Comes before the faults, so a refused request does not use up a seeded one.
        if (auto refused = refuse_unauthorised(request)) return *refused;
        fault = take_fault(request);
        if (fault && fault->kind == Fault::Kind::Unavailable) {
            // Already served by this answer, so answer_for() gets no fault to apply. The scripted
            // queue is left untouched for the next request.
            fault.reset();
            return error_answer(503, "Service unavailable.");
        }
        std::vector<std::string> path = segments(request.path);
        for (Route& candidate : routes_) {
            if (!method_matches(candidate.method, request.method) || !matches(candidate.pattern, path)) continue;
            // One-off answers go first, in the order scripted, then the fallback. A matching route
            // with neither is passed over, and later routes get their chance.
            if (!candidate.queue.empty()) {
                Answer answer = std::move(candidate.queue.front());
                candidate.queue.erase(candidate.queue.begin());
                return answer;
            }
            if (candidate.fallback) {
                // Copied because it is called after the lock is gone, when another thread may be
                // changing the routes.
                responder = candidate.fallback;
                break;
            }
        }
    }
    // Outside the lock, so that a responder may look at the fake itself.
    if (responder) return responder(request);
    // Asked after the scripts, so a test can override a built-in answer for a path.
    if (auto served = serve_records(request)) return *served;
    if (auto served = serve_kickoffs(request)) return *served;
    return Answer::json(404, {{"detail", fmt::format("the fake workspace has no answer for {} {}", request.method,
                                                     request.path)}});
}

std::vector<Recorded> FakeWorkspace::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FakeWorkspace::request_lines(std::size_t body_chars) const {
    std::string out = "requests:\n";
    // requests() takes the lock and returns a copy, so the text is built without holding it.
    for (const Recorded& r : requests())
        out += "  " + r.method + " " + r.target + " " + r.body.substr(0, body_chars) + "\n";
    return out;
}

// Goes through the server like any client, so the request is logged and meets scripts and faults.
// On failure the test is marked failed and a null value returned.
json::Json FakeWorkspace::post_record(std::string_view collection, const json::Json& body) {
    httplib::Client client("127.0.0.1", port());
    auto answer = client.Post(fmt::format("/api/collections/{}/records", collection), body.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << "creating a record in " << collection;
    if (!answer || answer->status != 200) return json::Json();
    // Told not to throw: a body that is not JSON gives the library's discarded value.
    return json::Json::parse(answer->body, nullptr, false);
}

// Both arguments may be wildcards: "*" for the method, and "*" or a final "**" in the path.
std::vector<Recorded> FakeWorkspace::requests(std::string_view method, std::string_view path) const {
    std::vector<std::string> pattern = segments(path);
    std::vector<Recorded> out;
    std::lock_guard lock(mutex_);
    for (const Recorded& request : requests_)
        if (method_matches(method, request.method) && matches(pattern, segments(request.path)))
            out.push_back(request);
    return out;
}

bool FakeWorkspace::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts the requests in the log, including earlier ones, until clear_requests() empties it.
    // False means the time ran out.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t FakeWorkspace::held_count() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool FakeWorkspace::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void FakeWorkspace::release() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

void FakeWorkspace::seed_fault(std::string method, std::string path, Fault fault) {
    std::lock_guard lock(mutex_);
    // Strikes once. The same fault seeded twice hits two matching requests.
    faults_.push_back({{std::move(method), segments(path)}, fault});
}

// The caller holds mutex_. Seeded faults go before the random ones, and a request gets at most
// one.
std::optional<FakeWorkspace::Fault> FakeWorkspace::take_fault(const Recorded& request) {
    std::vector<std::string> path = segments(request.path);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!method_matches(it->first.first, request.method) || !matches(it->first.second, path)) continue;
        // Copied first, since erasing the entry ends its life.
        Fault fault = it->second;
        faults_.erase(it);
        return fault;
    }
    for (RateFault& rated : rate_faults_) {
        if (!method_matches(rated.method, request.method) || !matches(rated.pattern, path)) continue;
        // The draw starts at 0, so a rate of 0 does not strike. At a rate of 0.25 a draw of 0.2
        // strikes, while 0.3 moves on to the next entry.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rated.random) >= rated.rate) continue;
        ++rated.strikes;
        return rated.fault;
    }
    return std::nullopt;
}

void FakeWorkspace::fault_rate(std::string method, std::string path, Fault fault, double rate, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    // Each entry has its own generator, drawn from just when a matching request reaches it. The
    // same seed and the same order of requests thus repeat the same strikes.
    rate_faults_.push_back(RateFault{std::move(method), segments(path), fault, rate, std::mt19937(seed), 0});
}

// In the order of the fault_rate() calls, one count for each.
std::vector<std::size_t> FakeWorkspace::rate_strikes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> strikes;
    for (const RateFault& rated : rate_faults_) strikes.push_back(rated.strikes);
    return strikes;
}

// Made on first use and without taking mutex_, so the first call must not run beside another one.
FakeRealtime& FakeWorkspace::realtime() {
    if (!realtime_) realtime_ = std::make_unique<FakeRealtime>(*this);
    return *realtime_;
}

// Empties the log alone; routes, faults, strikes and held requests stay as they are.
void FakeWorkspace::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace vesparol_testkit
