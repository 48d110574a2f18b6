#include "common/http.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/http_detail.hpp"
#include "common/http_transfer.hpp"
#include "common/text.hpp"

namespace vesparol_common::http {

namespace transfer = vesparol_common::http_transfer;

namespace {

// Idle transfer handles kept per client; each one keeps its own open connections.
constexpr std::size_t kMaxIdleHandles = 16;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

std::string header_line(const Header& header) {
    // An empty value needs the library's "Name;" form; "Name:" would drop the header.
    if (header.value.empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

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

std::expected<transfer::Setup, Error> setup_of(const Settings& settings, Request request, bool whole_request) {
    transfer::Setup setup;
    bool has_content_type = false;
    for (const Header& header : request.headers) {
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
    bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    // Without this the library would label every body as a form.
    if (sends_body && !has_content_type) setup.header_lines.emplace_back("Content-Type:");
    if (sends_body) setup.body = std::move(request.body);

    setup.url = std::move(request.url);
    setup.user_agent = settings.user_agent;
    setup.connect_timeout = settings.connect_timeout;
    if (whole_request) setup.timeout = request.timeout.value_or(settings.timeout);
    setup.body_limit = settings.body_limit;
    return setup;
}

std::vector<std::string> hidden_values(const Request& request) {
    std::vector<std::string> out;
    for (const Header& header : request.headers)
        if (header.sensitive) out.push_back(header.value);
    return out;
}

std::expected<Response, Error> answer_of(transfer::Outcome outcome, const transfer::Setup& setup,
                                         const std::vector<std::string>& hidden) {
    if (outcome.too_large) return std::unexpected(Error{Error::Kind::TooLarge, transfer::larger_than(*setup.body_limit)});
    if (outcome.failed())
        return std::unexpected(Error{kind_of(outcome, setup), transfer::client_words(outcome, setup, hidden)});
    Response response = response_of(outcome.head);
    response.body = std::move(outcome.body);
    return response;
}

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

struct Client::Pool {
    Settings settings;
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }

    CURL* borrow() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) {
        transfer::reset(handle);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }
};

std::expected<Client, std::string> Client::create(Settings settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    auto pool = std::make_shared<Pool>();
    pool->settings = std::move(settings);
    CURL* first = curl_easy_init();
    if (first == nullptr) return std::unexpected(std::string(transfer::kNoHandle));
    pool->idle.push_back(first);
    return Client(std::move(pool));
}

const Settings& Client::settings() const { return pool_->settings; }

// One request on its way: the handle borrowed from its client's pool and the transfer the
// handle points at while it runs. Never moved once prepared.
struct Client::Transfer {
    std::shared_ptr<Pool> pool;
    std::vector<std::string> hidden;
    std::optional<transfer::Transfer> run;
    CURL* handle = nullptr;

    explicit Transfer(std::shared_ptr<Pool> from) : pool(std::move(from)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The transfer's buffers go only after the handle no longer points at them.
        if (handle != nullptr) pool->give_back(handle);
    }

    // Checks the request and sets the handle up; the error is the request's whole answer.
    std::optional<Error> prepare(const Request& request) {
        auto setup = detail::setup_of(pool->settings, request);
        if (!setup) return setup.error();
        hidden = detail::hidden_values(request);
        run.emplace(std::move(*setup));
        handle = pool->borrow();
        if (handle == nullptr) return Error{Error::Kind::Other, transfer::kNoHandle};
        if (auto refused = run->attach(handle)) return Error{Error::Kind::Other, std::move(*refused)};
        return std::nullopt;
    }

    // The answer once the library is done with the transfer; gives the handle back.
    std::expected<Response, Error> finish(CURLcode code) {
        transfer::Outcome outcome = run->finish(code);
        pool->give_back(handle);
        handle = nullptr;
        return detail::answer_of(std::move(outcome), run->setup(), hidden);
    }
};

std::expected<Response, Error> Client::send(const Request& request) const {
    Transfer transfer(pool_);
    if (auto refused = transfer.prepare(request)) return std::unexpected(std::move(*refused));
    return transfer.finish(curl_easy_perform(transfer.handle));
}

std::vector<std::expected<Response, Error>> send_all(std::span<const Sending> sendings) {
    using Result = std::expected<Response, Error>;
    transfer::Multi multi = transfer::make_multi();
    if (!multi)
        return std::vector<Result>(sendings.size(), std::unexpected(Error{Error::Kind::Other, transfer::kNoHandle}));

    std::vector<std::optional<Result>> results(sendings.size());
    std::vector<std::unique_ptr<Client::Transfer>> transfers(sendings.size());
    std::size_t left = 0;
    for (std::size_t i = 0; i < sendings.size(); ++i) {
        auto transfer = std::make_unique<Client::Transfer>(sendings[i].client.pool_);
        if (auto refused = transfer->prepare(sendings[i].request)) {
            results[i] = std::unexpected(std::move(*refused));
            continue;
        }
        if (curl_multi_add_handle(multi.get(), transfer->handle) != CURLM_OK) {
            results[i] = std::unexpected(Error{Error::Kind::Other, transfer::kNoHandle});
            continue;
        }
        transfers[i] = std::move(transfer);
        ++left;
    }

    // Every transfer carries its own time-outs, so this loop ends when the last one does.
    while (left > 0) {
        int still = 0;
        CURLMcode code = curl_multi_perform(multi.get(), &still);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto which = std::find_if(transfers.begin(), transfers.end(), [&](const auto& t) {
                return t && t->handle == message->easy_handle;
            });
            if (which == transfers.end()) continue;
            auto i = static_cast<std::size_t>(which - transfers.begin());
            CURLcode result = message->data.result;
            curl_multi_remove_handle(multi.get(), transfers[i]->handle);
            results[i] = transfers[i]->finish(result);
            transfers[i].reset();
            --left;
        }
        if (code != CURLM_OK) break;
        if (left > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // Only after a failure of the library itself are transfers still attached here.
    for (auto& transfer : transfers)
        if (transfer) curl_multi_remove_handle(multi.get(), transfer->handle);
    multi.reset();

    std::vector<Result> out;
    out.reserve(sendings.size());
    for (auto& result : results)
        out.push_back(result ? std::move(*result)
                             : Result(std::unexpected(Error{Error::Kind::Other, "the transfer was abandoned"})));
    return out;
}

}  // namespace vesparol_common::http
