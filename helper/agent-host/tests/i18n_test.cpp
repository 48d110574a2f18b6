/*
 * Checks the lookup of translated texts by locale and key, and the filling in of {name}
 * placeholders. A table of cases pins exact results, including the fallbacks for unknown locales,
 * keys and names. A second test walks a list of keys through five languages and compares the
 * placeholders of each translation with those of the English text. Both rest on two rules: an
 * unknown key comes back as its own text, and a placeholder without a value keeps its braces.
 */
#include "agent-host/src/i18n.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace i18n = vesparol_agent_host::i18n;
using i18n::Placeholders;

struct Case {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string locale;
    std::string key;
    Placeholders values;
    std::string expected;
};

class TranslationTable : public ::testing::TestWithParam<Case> {};

TEST_P(TranslationTable, GivesTheTextWithItsPlaceholdersFilled) {
    const Case& c = GetParam();
    EXPECT_EQ(i18n::t(c.locale, c.key, c.values), c.expected);
}

// Expected whenever no given value matches: with no pairs at all, and with a pair whose name the
// text does not contain.
const std::string kSignedOut = "{tool} is not signed in on this computer. Run {command} in your terminal, then try again.";

// Locales match exactly, so "pt-BR" and "DE" give English. A filled-in value may itself hold
// braces: the {tool} brought in by "said" is still replaced when the tool pair is applied, while
// "{tool}!" given for tool is not expanded again, which would otherwise never end.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationTable,
    ::testing::Values(
        Case{"german_reject", "de", "assistant.acp.permission_q.reject", {}, "Ablehnen"},
        Case{"portuguese_agent", "pt", "assistant.acp.agent", {}, "Agente"},
        Case{"spanish_allow_once", "es", "assistant.acp.permission_q.allow_once", {}, "Permitir una vez"},
        Case{"french_question", "fr", "assistant.acp.permission_q.question", {{"agent", "Codex"}, {"title", "Lire"}},
             "Codex attend une autorisation : Lire"},
        Case{"english_pulse", "en", "overseer2.pulse.error", {}, "Vesparol AI could not answer that."},
        Case{"region_is_english", "pt-BR", "assistant.acp.agent", {}, "Agent"},
        Case{"upper_case_is_english", "DE", "assistant.acp.permission_q.reject", {}, "Reject"},
        Case{"other_language_is_english", "it", "card_chat.agent_generic", {}, "Your agent"},
        Case{"empty_locale_is_english", "", "assistant.acp.permission_q.allow_always", {}, "Always allow"},
        Case{"both_filled", "en", "assistant.acp.signed_out", {{"tool", "Codex"}, {"command", "codex login"}},
             "Codex is not signed in on this computer. Run codex login in your terminal, then try again."},
        Case{"missing_pairs_keep_braces", "en", "assistant.acp.signed_out", {}, kSignedOut},
        Case{"one_pair_missing", "de", "assistant.acp.signed_out", {{"tool", "Grok"}},
             "Grok ist auf diesem Computer nicht angemeldet. Führe {command} im Terminal aus und versuche es erneut."},
        Case{"unknown_name_changes_nothing", "en", "assistant.acp.signed_out", {{"model", "x"}}, kSignedOut},
        Case{"unknown_key_is_its_own_text", "de", "no.such.key", {}, "no.such.key"},
        Case{"unknown_key_filled", "en", "{who} asked {who} about {what}", {{"who", "Ana"}},
             "Ana asked Ana about {what}"},
        Case{"value_with_later_name_is_filled", "en", "assistant.acp.usage_limit",
             {{"said", "Ask {tool} later."}, {"tool", "Claude Code"}},
             "Claude Code has used up its usage for now, so it stopped. Ask Claude Code later."},
        Case{"value_with_its_own_name_is_inserted_once", "en", "assistant.acp.needs_key", {{"tool", "{tool}!"}},
             "{tool}! runs on a Gemini API key. Add it on this computer's page in Vesparol, then try again."},
        Case{"prefix_of_a_key_is_unknown", "en", "assistant.acp", {}, "assistant.acp"}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects the names between braces as a set, so a translation may reorder or repeat placeholders
// and still compare equal. The signed-out text gives "command" and "tool".
std::set<std::string> placeholders_in(const std::string& text) {
    std::set<std::string> out;
    // The search goes on just after the last opening brace, not after its closing one, so "{a{b}"
    // gives both "a{b" and "b".
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        std::size_t close = text.find('}', open);
        // An opening brace that is never closed adds no name.
        if (close != std::string::npos) out.insert(text.substr(open + 1, close - open - 1));
    }
    return out;
}

// Every key is known in every language (a missing one would come back as the key itself) and
// keeps the placeholders of its English text.
TEST(Translations, EveryKeyHasFiveTextsWithTheSamePlaceholders) {
    // The list is kept by hand: a key that is not added here gets no check from this loop.
    const std::vector<std::string> keys = {
        "assistant.acp.turn_limit",
        "assistant.acp.permission_timeout",
        "assistant.acp.signed_out",
        "assistant.acp.needs_key",
        "assistant.acp.usage_limit",
        "assistant.acp.usage_limit_grok_plan",
        "assistant.acp.adapter_outdated",
        "assistant.acp.permission_q.question",
        "assistant.acp.permission_q.allow_once",
        "assistant.acp.permission_q.allow_always",
        "assistant.acp.permission_q.reject",
        "assistant.acp.tools_unreachable",
        "assistant.acp.agent",
        "card_chat.setup_failed",
        "card_chat.agent_generic",
        "card_chat.kickoff.mode_degraded",
        "card_chat.kickoff.mode_failed",
        "overseer2.pulse.error",
    };
    for (const std::string& key : keys) {
        std::string english = i18n::t("en", key);
        // Stops the whole test, because an unknown key would make the comparisons below
        // meaningless: two texts without placeholders have equal sets.
        ASSERT_NE(english, key);
        for (const char* locale : {"es", "fr", "de", "pt"}) {
            std::string text = i18n::t(locale, key);
            EXPECT_NE(text, key) << locale << " " << key;
            EXPECT_EQ(placeholders_in(text), placeholders_in(english)) << locale << " " << key;
        }
    }
    // Comparing sets cannot notice two placeholders that have changed places, so one full text
    // with both versions filled in pins which goes where.
    EXPECT_EQ(i18n::t("es", "assistant.acp.adapter_outdated", {{"need", "2.1"}, {"have", "1.9"}}),
              "Este modelo necesita Claude Code 2.1 o superior, pero el agente de este equipo usa 1.9. Actualiza allí "
              "el adaptador del agente de Claude o elige otro modelo.");
}

}  // namespace
