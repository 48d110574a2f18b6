/*
 * Turns requests into transfers for the process's shared engine and turns their outcomes back into
 * answers or errors. The `detail` functions are the two ends of that path: `setup_of` checks and
 * translates a request before it starts, and `answer_of` and `response_of` translate what came
 * back. In between, a blocking call starts its transfer with a completion that fills a slot in a
 * `Waits`, then sleeps until the last slot is filled. Clients and channels hold a plain pointer to
 * the engine and raise its connection budget while they live, so each raise needs its matching
 * reduction.
 */
#include "common/http.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/http_detail.hpp"
#include "common/http_engine.hpp"
#include "common/http_transfer.hpp"
#include "common/text.hpp"

namespace vesparol_common::http {

namespace transfer = vesparol_common::http_transfer;

namespace {

// The sizes are compared first, so names of different length cost no lower-cased copies.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

std::string header_line(const Header& header) {
    // An empty value needs the library's "Name;" form; "Name:" would drop the header.
    if (header.value.empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

// The size limit is looked at before the library's code, so an oversized body is TooLarge whatever
// code came with it. One library code covers both time-outs: when the whole-request limit ran out
// it is TimedOut, otherwise the time went on connecting and it counts as Connect.
Error::Kind kind_of(const transfer::Outcome& outcome, const transfer::Setup& setup) {
    if (outcome.too_large) return Error::Kind::TooLarge;
    switch (outcome.code) {
        case CURLE_OPERATION_TIMEDOUT:
            return transfer::whole_request_timed_out(outcome, setup) ? Error::Kind::TimedOut : Error::Kind::Connect;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::Kind::Connect;
        default:
            return Error::Kind::Other;
    }
}

}  // namespace

namespace detail {

// Takes the request by value so that its body and address can be moved out; the headers are read
// before that. With `whole_request` false the time-out stays unset, even if the request carries
// one of its own.
std::expected<transfer::Setup, Error> setup_of(const Settings& settings, Request request, bool whole_request) {
    transfer::Setup setup;
    bool has_content_type = false;
    for (const Header& header : request.headers) {
        // Each header becomes one line of text, so a colon in the name would shift where the value
        // begins, and a line break in either part would begin another header.
        if (header.name.empty() || header.name.find_first_of(":\r\n") != std::string::npos)
            return std::unexpected(Error{Error::Kind::Other, "a request header has an invalid name"});
        if (header.value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(Error{Error::Kind::Other,
                                         fmt::format("the value of the request header {} holds a line break", header.name)});
        if (equals_ignoring_case(header.name, "Content-Type")) has_content_type = true;
        setup.header_lines.push_back(header_line(header));
    }
    // No "Expect: 100-continue" round trip for large bodies.
    setup.header_lines.emplace_back("Expect:");

    setup.method = request.method.empty() ? std::string("GET") : request.method;
    const std::string& method = setup.method;
    // An empty POST still sends a body of zero bytes, while an empty DELETE sends none and leaves
    // `setup.body` untouched. A DELETE with text in its body does send it.
    bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    // Without this the library would label every body as a form.
    if (sends_body && !has_content_type) setup.header_lines.emplace_back("Content-Type:");
    if (sends_body) setup.body = std::move(request.body);

    setup.url = std::move(request.url);
    setup.user_agent = settings.user_agent;
    setup.connect_timeout = settings.connect_timeout;
    // A time-out given in the request wins even when it is zero: with 30 s in the settings and 0
    // in the request, the setup gets 0.
    if (whole_request) setup.timeout = request.timeout.value_or(settings.timeout);
    setup.body_limit = settings.body_limit;
    setup.idle_close = settings.idle_close;
    return setup;
}

// Returns copies, so the list stays usable after the request itself has been moved away.
// `answer_of` hands it to the wording of failures, which must not show these values.
std::vector<std::string> hidden_values(const Request& request) {
    std::vector<std::string> out;
    for (const Header& header : request.headers)
        if (header.sensitive) out.push_back(header.value);
    return out;
}

// `too_large` is tested before `failed()` so that the message can name the limit. The limit is
// read without a check, so an outcome may be marked too large only if its setup had one.
std::expected<Response, Error> answer_of(transfer::Outcome outcome, const transfer::Setup& setup,
                                         const std::vector<std::string>& hidden) {
    if (outcome.too_large) return std::unexpected(Error{Error::Kind::TooLarge, transfer::larger_than(*setup.body_limit)});
    if (outcome.failed())
        return std::unexpected(Error{kind_of(outcome, setup), transfer::client_words(outcome, setup, hidden)});
    Response response = response_of(outcome.head);
    response.body = std::move(outcome.body);
    return response;
}

// Fills in status and headers only; the body stays empty, which is what a streamed head needs, and
// `answer_of` adds the body afterwards.
Response response_of(const transfer::Head& head) {
    Response response;
    response.status = head.status;
    // A line without a name is no header.
    for (const auto& [name, value] : head.headers)
        if (!name.empty()) response.headers.emplace_back(name, value);
    return response;
}

}  // namespace detail

std::string describe(const Request& request) {
    std::string out = fmt::format("{} {}", request.method.empty() ? "GET" : request.method, request.url);
    for (const Header& header : request.headers)
        out += fmt::format("\n{}: {}", header.name, header.sensitive ? "(hidden)" : header.value);
    if (!request.body.empty()) out += fmt::format("\n({} bytes of body)", request.body.size());
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

namespace {

using Result = std::expected<Response, Error>;

// Where a blocking caller waits for the ends of its transfers, which come on the engine's
// thread.
struct Waits {
    // Guards `results` and `left`, which the engine's thread writes and the waiting caller reads.
    std::mutex mutex;
    std::condition_variable ended;
    // A slot is empty until its transfer ends; `left` counts the empty ones, so zero means that
    // every slot may be read.
    std::vector<std::optional<Result>> results;
    std::size_t left;

    explicit Waits(std::size_t count) : results(count), left(count) {}

    // The completion holds a share of the `Waits`, because the waiter may see `left` at zero and
    // return before `notify_all` runs. Without that share the condition variable could be gone by
    // then.
    static Completion completion(const std::shared_ptr<Waits>& waits, std::size_t i) {
        return [waits, i](Result result) {
            bool last = false;
            {
                std::lock_guard lock(waits->mutex);
                waits->results[i] = std::move(result);
                last = --waits->left == 0;
            }
            // Woken outside the lock, the waiter need not wait for it again.
            if (last) waits->ended.notify_all();
        };
    }

    // Moves the results out, so it can be called once only. With a count of zero it returns an
    // empty list without sleeping.
    std::vector<Result> all() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return left == 0; });
        std::vector<Result> out;
        out.reserve(results.size());
        for (auto& result : results) out.push_back(std::move(*result));
        return out;
    }

    // Needs a `Waits` made for at least one transfer, since `front` of an empty list is undefined.
    Result one() { return std::move(all().front()); }
};

}  // namespace

// A client's settings and its share of the shared engine's connection cache, given back
// when the last copy goes.
struct Client::State {
    Settings settings;
    detail::Engine* engine;

    State(Settings given, detail::Engine* shared) : settings(std::move(given)), engine(shared) {
        engine->budget(share());
    }
    ~State() { engine->budget(-share()); }
    // A copy would give the same share back a second time; copies of a client share one State
    // instead.
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Added at construction and subtracted at destruction, so `kept_connections` must not change
    // in between or the engine's budget would drift.
    long share() const { return static_cast<long>(settings.kept_connections); }

    TransferId start(const Request& request, Completion done) const {
        return engine->start(detail::active_of(settings, request, std::move(done), true));
    }
};

std::expected<void, std::string> prepare() {
    if (auto started = transfer::global_init(); !started) return started;
    if (detail::shared_engine() == nullptr) return std::unexpected(std::string(transfer::kNoHandle));
    return {};
}

// `prepare` has to succeed first: State's constructor uses the engine at once, and only then is
// the pointer known not to be null.
std::expected<Client, std::string> Client::create(Settings settings) {
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    return Client(std::make_shared<State>(std::move(settings), detail::shared_engine()));
}

const Settings& Client::settings() const { return state_->settings; }

std::expected<Response, Error> Client::send(const Request& request) const {
    auto waits = std::make_shared<Waits>(1);
    state_->start(request, Waits::completion(waits, 0));
    return waits->one();
}

struct Channel::State {
    detail::Engine* engine;
    // Held for the whole transfer and taken before `mutex`. `interrupt` takes `mutex` alone, so it
    // gets through while a request waits.
    std::mutex sending;  // one request at a time
    std::mutex mutex;    // guards `interrupted` and `in_flight`
    bool interrupted = false;
    std::optional<TransferId> in_flight;

    // The long poll's connection stays in the cache beside the client's own.
    explicit State(detail::Engine* shared) : engine(shared) { engine->budget(1); }
    ~State() { engine->budget(-1); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Channel::Channel(std::unique_ptr<State> state) : state_(std::move(state)) {}
Channel::~Channel() = default;

// Plain `new` because the constructor is private and out of reach of `make_shared`.
std::shared_ptr<Channel> Channel::create() {
    if (!transfer::global_init()) return nullptr;
    detail::Engine* engine = detail::shared_engine();
    if (engine == nullptr) return nullptr;
    return std::shared_ptr<Channel>(new Channel(std::make_unique<State>(engine)));
}

// The flag is never cleared, so an interrupted channel stays unusable. Cancelling under the lock
// ensures that the id still belongs to this channel's current request.
void Channel::interrupt() {
    std::lock_guard lock(state_->mutex);
    state_->interrupted = true;
    if (state_->in_flight) state_->engine->cancel(*state_->in_flight);
}

bool Channel::interrupted() const {
    std::lock_guard lock(state_->mutex);
    return state_->interrupted;
}

std::expected<Response, Error> Client::send(const Request& request, Channel& channel) const {
    Channel::State& state = *channel.state_;
    std::lock_guard sending(state.sending);
    auto waits = std::make_shared<Waits>(1);
    {
        // Started under the lock `interrupt` takes: an interruption either comes first and
        // the request never starts, or finds it in flight and cancels it.
        std::lock_guard lock(state.mutex);
        if (state.interrupted) return std::unexpected(Error{Error::Kind::Cancelled, detail::kCancelled});
        state.in_flight = state_->start(request, Waits::completion(waits, 0));
    }
    Result result = waits->one();
    // The lock is not held during the wait, so an interruption may come after the transfer ended
    // but before the id is cleared. Cancelling an ended transfer does nothing, and the result
    // already received is returned.
    std::lock_guard lock(state.mutex);
    state.in_flight.reset();
    return result;
}

// All transfers start before the wait begins, and index `i` ties each answer to its request in
// whatever order they end. An empty span gives an empty list.
std::vector<std::expected<Response, Error>> send_all(std::span<const Sending> sendings) {
    auto waits = std::make_shared<Waits>(sendings.size());
    for (std::size_t i = 0; i < sendings.size(); ++i)
        sendings[i].client.state_->start(sendings[i].request, Waits::completion(waits, i));
    return waits->all();
}

}  // namespace vesparol_common::http
