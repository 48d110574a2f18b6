#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/proc_stream.hpp"

// Drives a WebKitGTK window through WebKitWebDriver, the engine's own W3C WebDriver server:
// the driver runs on a loopback port of its own for the client's life and starts the
// browser program of a session itself.
namespace vesparol_testkit::shell {

using vesparol_common::json::Json;

class WebDriverClient {
public:
    // The driver started with `env` (which the browser it starts inherits); the error says
    // why it is not there.
    static std::expected<WebDriverClient, std::string> start(const std::vector<std::string>& env);

    WebDriverClient(WebDriverClient&& other) noexcept;
    WebDriverClient& operator=(WebDriverClient&&) = delete;
    ~WebDriverClient();

    // A session whose browser is `binary` with `args`; the error is the driver's message.
    std::expected<void, std::string> new_session(const std::string& binary, const std::vector<std::string>& args);
    // Runs `script` in the page: its value, or the thrown error's message.
    std::expected<Json, std::string> execute(const std::string& script, const Json& args = Json::array());
    std::expected<Json, std::string> execute_async(const std::string& script, const Json& args = Json::array());
    std::expected<std::string, std::string> current_url();
    // The window's screenshot as a PNG's base64 text.
    std::expected<std::string, std::string> screenshot();
    void end_session();

private:
    WebDriverClient(vesparol_common::proc_stream::Child driver, vesparol_common::http::Client http, std::string base)
        : driver_(std::move(driver)), http_(std::move(http)), base_(std::move(base)) {}
    std::expected<Json, std::string> call(const std::string& method, const std::string& path, const Json& body);

    std::optional<vesparol_common::proc_stream::Child> driver_;
    vesparol_common::http::Client http_;
    std::string base_;
    std::string session_;
};

}  // namespace vesparol_testkit::shell
