#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/cli.hpp"

// Between the command line's source files: the commands that live outside cli.cpp.
namespace vesparol_helper::cli::detail {

// Writes the text and a line feed, and flushes, so lines keep their order with the log's.
void say(std::ostream& stream, std::string_view text);

int update_command(const std::filesystem::path& home, const cmd::Update& update, const Context& context);
int service_command(const cmd::Service& service, bool home_explicit, const Context& context);
int agents_command(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                   const cmd::Agents& agents, const Context& context);

}  // namespace vesparol_helper::cli::detail
