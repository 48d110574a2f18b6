#pragma once

#include <expected>
#include <vector>

#include "common/http.hpp"
#include "common/http_transfer.hpp"

// What both drivers of the HTTP client, blocking and asynchronous, share on top of the
// transfer core: a request checked and turned into a transfer's set-up, and a finished
// transfer turned into the client's answer. Only the two drivers include this header.
namespace vesparol_common::http::detail {

// The set-up of `request` on a client with `settings`; refused when a header could not be
// sent as given. `whole_request` false leaves the transfer without a whole-request time-out
// (a stream stays open as long as it runs).
std::expected<http_transfer::Setup, Error> setup_of(const Settings& settings, Request request,
                                                    bool whole_request = true);

// The sensitive header values of `request`, kept out of every failure text.
std::vector<std::string> hidden_values(const Request& request);

// The answer's status and headers as the client gives them, without a body.
Response response_of(const http_transfer::Head& head);

// A finished transfer as the client's answer or failure.
std::expected<Response, Error> answer_of(http_transfer::Outcome outcome, const http_transfer::Setup& setup,
                                         const std::vector<std::string>& hidden);

}  // namespace vesparol_common::http::detail
