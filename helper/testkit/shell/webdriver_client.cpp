/*
 * Runs a WebKitWebDriver process and speaks the WebDriver protocol to it over loopback HTTP.
 * start() picks a port, launches the driver and polls it until it answers; new_session() then
 * stores the session id that the script, URL and screenshot requests put in their paths, so it has
 * to come first. Those requests go through call(), which turns transport failures, malformed
 * replies and driver errors into one error string. Destruction ends the session while the driver
 * still runs, then stops the process.
 */
#include "testkit/shell/webdriver_client.hpp"

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/wait.hpp"

namespace vesparol_testkit::shell {

namespace {

namespace http = vesparol_common::http;

// A loopback port nobody listens on at this moment.
int webdriver_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    int port = 0;
    // The port is still zero here, so the kernel picks a free one and getsockname reports which.
    // It comes back in network byte order, hence ntohs. A failure of either call leaves the result
    // at 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

std::expected<WebDriverClient, std::string> WebDriverClient::start(const std::vector<std::string>& env) {
    int port = webdriver_free_port();
    vesparol_common::proc_stream::Options options;
    options.program = "WebKitWebDriver";
    options.args = {"--port=" + std::to_string(port), "--host=local"};
    options.env = env;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto driver = vesparol_common::proc_stream::Child::start(options);
    if (!driver) return std::unexpected("WebKitWebDriver did not start: " + driver.error());
    http::Settings settings;
    settings.user_agent = "vesparol-tests";
    settings.timeout = std::chrono::seconds(60);
    auto client = http::Client::create(settings);
    if (!client) return std::unexpected(client.error());
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The process exists before it listens, so early requests fail and count as not ready. Polling
    // goes on until a 200 or the default limit of wait_until.
    bool ready = wait_until([&] {
        auto answer = client->send({.method = "GET", .url = base + "/status"});
        return answer && answer->status == 200;
    });
    if (!ready) return std::unexpected(std::string("WebKitWebDriver never answered"));
    return WebDriverClient(std::move(*driver), std::move(*client), std::move(base));
}

// The driver moves with the client: the one moved from stops nothing.
WebDriverClient::WebDriverClient(WebDriverClient&& other) noexcept
    : driver_(std::move(other.driver_)), http_(other.http_), base_(std::move(other.base_)), session_(std::move(other.session_)) {
    // Moving from an optional leaves it engaged, so without this reset the old object's destructor
    // would also try to stop the driver.
    other.driver_.reset();
}

WebDriverClient::~WebDriverClient() {
    if (!driver_) return;
    // Needs a living driver to answer it, so it comes before the signal.
    end_session();
    driver_->signal_group(SIGTERM);
    (void)driver_->wait();
}

// Sends one command and returns the "value" member of the reply. The body is used for POST alone;
// callers of other methods pass an empty Json.
std::expected<Json, std::string> WebDriverClient::call(const std::string& method, const std::string& path,
                                                       const Json& body) {
    http::Request request{.method = method, .url = base_ + path};
    request.headers.push_back({"Content-Type", "application/json"});
    if (method == "POST") request.body = vesparol_common::json::compact(body);
    auto answer = http_.send(request);
    if (!answer) return std::unexpected(answer.error().message);
    auto parsed = vesparol_common::json::parse(answer->body);
    // WebDriver wraps successes and errors alike in an object with "value", so a reply without it
    // did not come from a working command. A null value passes, as from a script that returns
    // nothing.
    if (!parsed || !parsed->is_object() || !parsed->contains("value"))
        return std::unexpected("the driver answered " + std::to_string(answer->status) + ": " + answer->body);
    const Json& value = (*parsed)["value"];
    if (answer->status != 200) {
        // dump() gives the message as JSON text, with its quotes. Without a message the whole
        // reply body serves as the error.
        std::string message = value.is_object() && value.contains("message") ? value["message"].dump() : answer->body;
        return std::unexpected(message);
    }
    return value;
}

std::expected<void, std::string> WebDriverClient::new_session(const std::string& binary,
                                                              const std::vector<std::string>& args) {
    Json options = Json::object();
    options["binary"] = binary;
    options["args"] = args;
    Json body = Json::object();
    // Indexing creates the nested objects on the way down. The key is WebKitGTK's own capability,
    // and under alwaysMatch the driver must honour it or refuse the session.
    body["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = options;
    auto value = call("POST", "/session", body);
    if (!value) return std::unexpected(value.error());
    if (!value->contains("sessionId")) return std::unexpected("no session: " + value->dump());
    // Stored only on success, so a failed attempt leaves session_ as it was.
    session_ = (*value)["sessionId"].get<std::string>();
    return {};
}

// The script is a function body: it reads args as arguments[0] and so on, and must use return to
// hand back a value.
std::expected<Json, std::string> WebDriverClient::execute(const std::string& script, const Json& args) {
    Json body = Json::object();
    body["script"] = script;
    body["args"] = args;
    return call("POST", "/session/" + session_ + "/execute/sync", body);
}

// Differs from execute in when it ends: the driver adds a callback as the script's last argument,
// and the value passed to that callback is the result.
std::expected<Json, std::string> WebDriverClient::execute_async(const std::string& script, const Json& args) {
    Json body = Json::object();
    body["script"] = script;
    body["args"] = args;
    return call("POST", "/session/" + session_ + "/execute/async", body);
}

std::expected<std::string, std::string> WebDriverClient::current_url() {
    auto value = call("GET", "/session/" + session_ + "/url", Json());
    if (!value) return std::unexpected(value.error());
    return value->is_string() ? value->get<std::string>() : value->dump();
}

std::expected<std::string, std::string> WebDriverClient::screenshot() {
    auto value = call("GET", "/session/" + session_ + "/screenshot", Json());
    if (!value) return std::unexpected(value.error());
    return value->get<std::string>();
}

// Does nothing without a session, so it may be called by a test and again by the destructor. The
// id is cleared even if the request fails, so it is not tried twice.
void WebDriverClient::end_session() {
    if (session_.empty()) return;
    (void)call("DELETE", "/session/" + session_, Json());
    session_.clear();
}

}  // namespace vesparol_testkit::shell
