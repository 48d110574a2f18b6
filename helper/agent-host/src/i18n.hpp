#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The few texts the agent host writes into the workspace for people to read, in the person's
// language: English, Spanish, French, German or Portuguese.
namespace vesparol_agent_host::i18n {

// (name, value): fills every "{name}" of a text.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// The text of `key` in the language of `locale`, its placeholders filled in the order given.
// Only the exact two-letter codes "en", "es", "fr", "de" and "pt" choose a language; any other
// locale ("pt-BR", "DE", "it", "") gives English. A key outside the table is its own text.
// A placeholder without a pair stays as written, braces included.
std::string t(std::string_view locale, std::string_view key, const Placeholders& values = {});

}  // namespace vesparol_agent_host::i18n
