#include "common/download.hpp"

#include "common/http_transfer.hpp"

namespace vesparol_common::download {

namespace transfer = http_transfer;

std::string status_text(std::uint16_t status, std::string_view sent_reason) {
    return transfer::status_text(status, sent_reason);
}

std::expected<Answer, std::string> get(const std::string& url, std::uint64_t limit, const Settings& settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    transfer::Setup setup;
    setup.url = url;
    setup.user_agent = settings.user_agent;
    setup.timeout = settings.timeout;
    // Large release files arrive in fewer, bigger pieces.
    setup.buffer_size = 512L * 1024L;
    setup.body_limit = limit;
    setup.success_body_only = true;
    auto outcome = transfer::perform(setup);
    if (!outcome) {
        if (outcome.error() == transfer::StartFailure::OutOfMemory) return std::unexpected(std::string("out of memory"));
        return std::unexpected(std::string(transfer::kNoHandle));
    }
    if (outcome->failed()) return std::unexpected(transfer::download_words(*outcome, setup));

    Answer answer;
    answer.status = outcome->head.status;
    answer.status_text = status_text(answer.status, outcome->head.reason);
    answer.body = std::move(outcome->body);
    answer.too_large = outcome->too_large;
    return answer;
}

}  // namespace vesparol_common::download
