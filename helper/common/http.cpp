#include "common/http.hpp"

#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/curl_support.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace vesparol_common::http {

namespace {

// Idle transfer handles kept per client; each one keeps its own open connections.
constexpr std::size_t kMaxIdleHandles = 16;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// The library's own detail texts may name the host or the address; ours never do, and
// never hold a sensitive header value either.
std::string scrub(std::string detail, const Request& request) {
    for (const Header& header : request.headers)
        if (header.sensitive) replace_all(detail, header.value, "(hidden)");
    replace_all(detail, request.url, "the address");
    if (auto parsed = url::parse(request.url)) replace_all(detail, parsed->hostname(), "the host");
    return detail;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

struct Failure {
    CURLcode code;
    long os_errno;
    bool connected;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;
    std::string detail;  // the library's error buffer
};

std::string with_os_error(std::string what, long os_errno) {
    if (os_errno == 0) return what;
    return fmt::format("{}: {}", what, curl_support::lower_first(files::error_text(static_cast<int>(os_errno))));
}

std::string describe(const Failure& f, const Request& request) {
    switch (f.code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "could not resolve the proxy's name";
        case CURLE_OPERATION_TIMEDOUT: {
            bool connect_first = f.connect_timeout.count() > 0 &&
                                 (f.total_timeout.count() == 0 || f.connect_timeout < f.total_timeout);
            if (!f.connected && connect_first)
                return fmt::format("connection timed out after {} ms", f.connect_timeout.count());
            return curl_support::timed_out(f.total_timeout);
        }
        case CURLE_SEND_ERROR:
            return with_os_error("could not send the request", f.os_errno);
        case CURLE_RECV_ERROR:
            return with_os_error("could not read the answer", f.os_errno);
        case CURLE_WEIRD_SERVER_REPLY:
            return "the answer was not HTTP";
        default:
            break;
    }
    if (auto text = curl_support::common_failure(f.code, f.os_errno)) return *text;
    if (is_tls_failure(f.code)) {
        std::string detail = f.detail.empty() ? curl_easy_strerror(f.code) : f.detail;
        return fmt::format("TLS failure: {}", scrub(std::move(detail), request));
    }
    return curl_support::library_text(f.code);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue", for one) starts a new set of headers.
        response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Header lines handed to the library, wiped before they are freed so that no secret
// lingers in freed memory.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = list_; item != nullptr; item = item->next)
            ::explicit_bzero(item->data, std::strlen(item->data));
        curl_slist_free_all(list_);
    }

    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (next == nullptr) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

std::string header_line(const Header& header) {
    // An empty value needs the library's "Name;" form; "Name:" would drop the header.
    if (header.value.empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

}  // namespace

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
        // Dropping the options now leaves no pointer to this request's buffers behind;
        // open connections and caches survive the reset.
        curl_easy_reset(handle);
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
    if (auto started = curl_support::global_init(); !started) return std::unexpected(started.error());
    auto pool = std::make_shared<Pool>();
    pool->settings = std::move(settings);
    CURL* first = curl_easy_init();
    if (first == nullptr) return std::unexpected(std::string(curl_support::kNoHandle));
    pool->idle.push_back(first);
    return Client(std::move(pool));
}

const Settings& Client::settings() const { return pool_->settings; }

// One request on its way: the handle borrowed from its client's pool and everything the
// handle points at while the transfer runs. Never moved once prepared.
struct Client::Transfer {
    std::shared_ptr<Pool> pool;
    const Request* request;
    HeaderList headers;
    std::string method;
    std::chrono::milliseconds total{0};
    Response response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* handle = nullptr;

    Transfer(std::shared_ptr<Pool> from, const Request& sent) : pool(std::move(from)), request(&sent) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (handle != nullptr) pool->give_back(handle);
    }

    // Checks the request and sets the handle up; the error is the request's whole answer.
    std::optional<std::string> prepare() {
        const Settings& settings = pool->settings;
        bool has_content_type = false;
        for (const Header& header : request->headers) {
            if (header.name.empty() || header.name.find_first_of(":\r\n") != std::string::npos)
                return std::string("a request header has an invalid name");
            if (header.value.find_first_of("\r\n") != std::string::npos)
                return fmt::format("the value of the request header {} holds a line break", header.name);
            if (equals_ignoring_case(header.name, "Content-Type")) has_content_type = true;
            if (!headers.add(header_line(header))) return std::string("out of memory");
        }
        // No "Expect: 100-continue" round trip for large bodies.
        if (!headers.add("Expect:")) return std::string("out of memory");

        method = request->method.empty() ? std::string("GET") : request->method;
        bool sends_body = !request->body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
        // Without this the library would label every body as a form.
        if (sends_body && !has_content_type && !headers.add("Content-Type:")) return std::string("out of memory");

        handle = pool->borrow();
        if (handle == nullptr) return std::string(curl_support::kNoHandle);
        total = request->timeout.value_or(settings.timeout);

        curl_easy_setopt(handle, CURLOPT_URL, request->url.c_str());
        curl_support::secure_defaults(handle, settings.user_agent);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
        if (settings.connect_timeout.count() > 0)
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        if (total.count() > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);

        if (method == "GET" && !sends_body) {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !sends_body) {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (sends_body) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request->body.data());
        }
        return std::nullopt;
    }

    // The answer once the library is done with the transfer; gives the handle back.
    std::expected<Response, std::string> finish(CURLcode code) {
        std::expected<Response, std::string> result;
        if (code != CURLE_OK) {
            const Settings& settings = pool->settings;
            Failure failure{code, 0, false, settings.connect_timeout, total, error_buffer};
            curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &failure.os_errno);
            curl_off_t connect_time = 0;
            if (curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK)
                failure.connected = connect_time > 0;
            result = std::unexpected(describe(failure, *request));
        } else {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            response.status = static_cast<std::uint16_t>(status);
            result = std::move(response);
        }
        pool->give_back(handle);
        handle = nullptr;
        return result;
    }
};

std::expected<Response, std::string> Client::send(const Request& request) const {
    Transfer transfer(pool_, request);
    if (auto refused = transfer.prepare()) return std::unexpected(std::move(*refused));
    return transfer.finish(curl_easy_perform(transfer.handle));
}

std::vector<std::expected<Response, std::string>> send_all(std::span<const Sending> sendings) {
    using Result = std::expected<Response, std::string>;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return std::vector<Result>(sendings.size(), std::unexpected(std::string(curl_support::kNoHandle)));

    std::vector<std::optional<Result>> results(sendings.size());
    std::vector<std::unique_ptr<Client::Transfer>> transfers(sendings.size());
    std::size_t left = 0;
    for (std::size_t i = 0; i < sendings.size(); ++i) {
        auto transfer = std::make_unique<Client::Transfer>(sendings[i].client.pool_, sendings[i].request);
        if (auto refused = transfer->prepare()) {
            results[i] = std::unexpected(std::move(*refused));
            continue;
        }
        curl_easy_setopt(transfer->handle, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        if (curl_multi_add_handle(multi, transfer->handle) != CURLM_OK) {
            results[i] = std::unexpected(std::string(curl_support::kNoHandle));
            continue;
        }
        transfers[i] = std::move(transfer);
        ++left;
    }

    // Every transfer carries its own time-outs, so this loop ends when the last one does.
    while (left > 0) {
        int still = 0;
        CURLMcode code = curl_multi_perform(multi, &still);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* index = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index);
            auto i = reinterpret_cast<std::size_t>(index);
            curl_multi_remove_handle(multi, transfers[i]->handle);
            results[i] = transfers[i]->finish(message->data.result);
            transfers[i].reset();
            --left;
        }
        if (code != CURLM_OK) break;
        if (left > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // Only after a failure of the library itself are transfers still attached here.
    for (auto& transfer : transfers)
        if (transfer) curl_multi_remove_handle(multi, transfer->handle);
    curl_multi_cleanup(multi);

    std::vector<Result> out;
    out.reserve(sendings.size());
    for (auto& result : results)
        out.push_back(result ? std::move(*result) : Result(std::unexpected(std::string("the transfer was abandoned"))));
    return out;
}

}  // namespace vesparol_common::http
