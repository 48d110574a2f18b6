#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// What the Claude adapter upgrade reads from npm.
namespace vesparol_agent_host::agent {

// An unexpected answer is quoted back cut to this many bytes.
inline constexpr std::size_t kNpmAnswerQuoteBytes = 200;

// The version in npm's answer: read lossily as UTF-8, trimmed of white space and then of
// double quotes. Only a plain version is taken, since it goes into the package argument that
// npx runs; anything else is "npm returned an unexpected version `{}`" with the text cut.
std::expected<std::string, std::string> npm_version(std::string_view output);

}  // namespace vesparol_agent_host::agent
