/*
 * Finds a fixed text by its key in the language of a locale and fills in its placeholders. `t`
 * runs the steps in order: `language_of` picks the column, `text_of` finds the row and returns a
 * view of the text, and `fill_placeholder` rewrites a copy of it once per given value. Missing
 * input is not an error: an unknown locale gives English, an unknown key gives the key itself, and
 * a placeholder without a value stays in the text, braces included. The table is constant and no
 * other state is kept, so calls do not affect one another.
 */
#include "agent-host/src/i18n.hpp"

#include <array>
#include <cstddef>

namespace vesparol_agent_host::i18n {

namespace {

// Column order of the table.
enum class Language : std::size_t { en, es, fr, de, pt };
// Has to equal the number of `Language` values, since it sizes both the texts of an entry and the
// list of codes in `language_of`. A new language goes at the end of the enum, with this count
// raised, a code added and a sixth text given per key; putting it in the middle would shift the
// columns after it and show texts in the wrong language.
constexpr std::size_t kLanguages = 5;

// One row of the table. `texts` is indexed by the number of a `Language`, so the order of the
// texts carries their meaning and nothing else marks them. A row given fewer than five texts still
// builds: the rest are empty views, which `text_of` answers with the English one. More than five
// do not compile. The English text must therefore be present in each row.
struct Entry {
    std::string_view key;
    std::array<std::string_view, kLanguages> texts;
};

// Built into the program; the same placeholders appear in all five texts of a key.
constexpr std::array kTable = std::to_array<Entry>({
    {"assistant.acp.turn_limit",
     {"The agent paused at its per-turn limit. Ask it to continue if you want more.",
      "El agente se detuvo en su límite por turno. Pídele que continúe si quieres más.",
      "L'agent s'est arrêté à sa limite par tour. Demandez-lui de continuer pour en voir plus.",
      "Der Agent hat sein Limit pro Runde erreicht. Bitte ihn weiterzumachen, wenn du mehr willst.",
      "O agente parou no seu limite por ronda. Peça-lhe para continuar se quiser mais."}},
    {"assistant.acp.permission_timeout",
     {"Nobody answered the permission request in time, so the run was stopped.",
      "Nadie respondió a la solicitud de permiso a tiempo, así que se detuvo la ejecución.",
      "Personne n'a répondu à la demande d'autorisation à temps, l'exécution a donc été arrêtée.",
      "Niemand hat rechtzeitig auf die Berechtigungsanfrage geantwortet, daher wurde der Lauf gestoppt.",
      "Ninguém respondeu ao pedido de permissão a tempo, então a execução foi interrompida."}},
    {"assistant.acp.signed_out",
     {"{tool} is not signed in on this computer. Run {command} in your terminal, then try again.",
      "{tool} no tiene sesión iniciada en este ordenador. Ejecuta {command} en tu terminal y vuelve a intentarlo.",
      "{tool} n'est pas connecté sur cet ordinateur. Lancez {command} dans votre terminal, puis réessayez.",
      "{tool} ist auf diesem Computer nicht angemeldet. Führe {command} im Terminal aus und versuche es erneut.",
      "O {tool} não tem sessão iniciada neste computador. Execute {command} no seu terminal e tente novamente."}},
    {"assistant.acp.needs_key",
     {"{tool} runs on a Gemini API key. Add it on this computer's page in Vesparol, then try again.",
      "{tool} funciona con una clave de API de Gemini. Añádela en la página de este ordenador en Vesparol y vuelve a intentarlo.",
      "{tool} fonctionne avec une clé API Gemini. Ajoutez-la sur la page de cet ordinateur dans Vesparol, puis réessayez.",
      "{tool} läuft mit einem Gemini-API-Schlüssel. Füge ihn auf der Seite dieses Computers in Vesparol hinzu und versuche es erneut.",
      "O {tool} funciona com uma chave de API do Gemini. Adicione-a na página deste computador no Vesparol e tente novamente."}},
    {"assistant.acp.usage_limit",
     {"{tool} has used up its usage for now, so it stopped. {said}",
      "{tool} ha agotado su uso por ahora, así que se ha detenido. {said}",
      "{tool} a épuisé son quota pour le moment, il s'est donc arrêté. {said}",
      "{tool} hat sein Nutzungslimit vorerst aufgebraucht und hat angehalten. {said}",
      "O {tool} esgotou o seu uso por agora, por isso parou. {said}"}},
    {"assistant.acp.usage_limit_grok_plan",
     {"Just upgraded your Grok plan? Grok Build keeps the plan it signed in with: run grok logout, then grok login, in your terminal, then try again.",
      "¿Acabas de mejorar tu plan de Grok? Grok Build conserva el plan con el que inició sesión: ejecuta grok logout y luego grok login en tu terminal, y vuelve a intentarlo.",
      "Vous venez de passer à un forfait Grok supérieur ? Grok Build garde le forfait de sa connexion : lancez grok logout, puis grok login, dans votre terminal, puis réessayez.",
      "Gerade deinen Grok-Tarif erweitert? Grok Build behält den Tarif seiner Anmeldung: Führe grok logout und dann grok login in deinem Terminal aus und versuche es erneut.",
      "Acabou de melhorar o seu plano do Grok? O Grok Build mantém o plano com que iniciou sessão: execute grok logout e depois grok login no seu terminal e tente de novo."}},
    {"assistant.acp.adapter_outdated",
     {"This model needs Claude Code {need} or newer, but the agent on this computer runs {have}. Update the Claude agent adapter there, or pick another model.",
      "Este modelo necesita Claude Code {need} o superior, pero el agente de este equipo usa {have}. Actualiza allí el adaptador del agente de Claude o elige otro modelo.",
      "Ce modèle requiert Claude Code {need} ou plus récent, mais l'agent de cet ordinateur utilise {have}. Mettez à jour l'adaptateur de l'agent Claude sur cet ordinateur ou choisissez un autre modèle.",
      "Dieses Modell braucht Claude Code {need} oder neuer, der Agent auf diesem Computer läuft aber mit {have}. Aktualisiere dort den Claude-Agent-Adapter oder wähle ein anderes Modell.",
      "Este modelo precisa do Claude Code {need} ou mais recente, mas o agente neste computador usa {have}. Atualize aí o adaptador do agente Claude ou escolha outro modelo."}},
    {"assistant.acp.permission_q.question",
     {"{agent} is waiting for permission: {title}",
      "{agent} está esperando permiso: {title}",
      "{agent} attend une autorisation : {title}",
      "{agent} wartet auf eine Freigabe: {title}",
      "{agent} está aguardando permissão: {title}"}},
    {"assistant.acp.permission_q.allow_once",
     {"Allow once",
      "Permitir una vez",
      "Autoriser une fois",
      "Einmal erlauben",
      "Permitir uma vez"}},
    {"assistant.acp.permission_q.allow_always",
     {"Always allow",
      "Permitir siempre",
      "Toujours autoriser",
      "Immer erlauben",
      "Permitir sempre"}},
    {"assistant.acp.permission_q.reject",
     {"Reject",
      "Rechazar",
      "Refuser",
      "Ablehnen",
      "Rejeitar"}},
    {"assistant.acp.tools_unreachable",
     {"Your agent could not reach this workspace's tools just now, so it did not start. Try again in a moment.",
      "Tu agente no pudo acceder a las herramientas de este espacio de trabajo, así que no se inició. Inténtalo de nuevo en un momento.",
      "Votre agent n'a pas pu joindre les outils de cet espace de travail, il n'a donc pas démarré. Réessayez dans un instant.",
      "Dein Agent konnte die Tools dieses Arbeitsbereichs gerade nicht erreichen und ist daher nicht gestartet. Versuch es gleich noch einmal.",
      "O seu agente não conseguiu acessar as ferramentas deste espaço de trabalho, por isso não iniciou. Tente novamente daqui a pouco."}},
    {"assistant.acp.agent",
     {"Agent",
      "Agente",
      "Agent",
      "Agent",
      "Agente"}},
    {"card_chat.setup_failed",
     {"Could not reach your agent. Check that your computer is online and try again.",
      "No se pudo contactar con tu agente. Comprueba que tu ordenador esté en línea e inténtalo de nuevo.",
      "Impossible de joindre votre agent. Vérifiez que votre ordinateur est en ligne et réessayez.",
      "Dein Agent war nicht erreichbar. Prüfe, ob dein Computer online ist, und versuch es erneut.",
      "Não foi possível contactar o seu agente. Verifique se o seu computador está online e tente novamente."}},
    {"card_chat.agent_generic",
     {"Your agent",
      "Tu agente",
      "Votre agent",
      "Dein Agent",
      "O seu agente"}},
    {"card_chat.kickoff.mode_degraded",
     {"This coding tool has no matching permission mode, so the run uses a stricter one.",
      "Esta herramienta de código no tiene un modo de permisos equivalente, así que la ejecución usa uno más estricto.",
      "Cet outil de code n'a pas de mode d'autorisation correspondant, l'exécution en utilise donc un plus strict.",
      "Dieses Coding-Tool hat keinen passenden Berechtigungsmodus, daher nutzt der Lauf einen strengeren.",
      "Esta ferramenta de código não tem um modo de permissão correspondente, então a execução usa um mais restrito."}},
    {"card_chat.kickoff.mode_failed",
     {"The run's permission mode could not be applied, so it keeps this chat's current mode.",
      "No se pudo aplicar el modo de permisos de la ejecución, así que sigue con el modo actual de este chat.",
      "Le mode d'autorisation de l'exécution n'a pas pu être appliqué, elle garde donc le mode actuel de ce chat.",
      "Der Berechtigungsmodus des Laufs ließ sich nicht anwenden, daher behält er den aktuellen Modus dieses Chats.",
      "Não foi possível aplicar o modo de permissão da execução, então ela mantém o modo atual deste chat."}},
    {"card_chat.kickoff_model_unavailable",
     {"{tool} on this computer does not offer {model}, so the run uses {used}.",
      "{tool} en este ordenador no ofrece {model}, así que la ejecución usa {used}.",
      "{tool} sur cet ordinateur ne propose pas {model}, l'exécution utilise donc {used}.",
      "{tool} bietet auf diesem Computer {model} nicht an, daher nutzt der Lauf {used}.",
      "O {tool} neste computador não oferece {model}, por isso a execução usa {used}."}},
    {"card_chat.kickoff_model_unavailable_default",
     {"{tool} on this computer does not offer {model}, so the run uses its default model.",
      "{tool} en este ordenador no ofrece {model}, así que la ejecución usa su modelo predeterminado.",
      "{tool} sur cet ordinateur ne propose pas {model}, l'exécution utilise donc son modèle par défaut.",
      "{tool} bietet auf diesem Computer {model} nicht an, daher nutzt der Lauf sein Standardmodell.",
      "O {tool} neste computador não oferece {model}, por isso a execução usa o modelo padrão."}},
    {"overseer2.pulse.error",
     {"Vesparol AI could not answer that.",
      "Vesparol AI no pudo responder eso.",
      "Vesparol AI n'a pas pu répondre.",
      "Vesparol AI konnte das nicht beantworten.",
      "O Vesparol AI não conseguiu responder."}},
});

// Takes the bare two-letter code and compares it exactly, case included. "de" gives German, while
// "DE", "de-AT" and the empty locale match nothing and end at English, so a caller with a regional
// locale has to cut it down to the code first to get its language.
Language language_of(std::string_view locale) {
    constexpr std::array<std::pair<std::string_view, Language>, kLanguages> codes{{
        {"en", Language::en},
        {"es", Language::es},
        {"fr", Language::fr},
        {"de", Language::de},
        {"pt", Language::pt},
    }};
    // The codes are paired with their values by name, so their order here is free, unlike that of
    // the texts in the table.
    for (const auto& [code, language] : codes)
        if (locale == code) return language;
    // English is also what `text_of` falls back on for an empty text, so both kinds of gap end in
    // the same language.
    return Language::en;
}

// Searches the table from the top, so of two rows with the same key the first would win and the
// second would never be shown. The view returned points into the table, which lives as long as the
// program, or, for an unknown key, at the caller's own characters; `t` copies it at once and so
// does not depend on how long the key lives.
std::string_view text_of(Language language, std::string_view key) {
    for (const Entry& entry : kTable) {
        if (entry.key.size() != key.size() || entry.key != key) continue;
        std::string_view text = entry.texts[static_cast<std::size_t>(language)];
        // An empty text stands for a missing translation. If the Portuguese text of a row were
        // empty, "pt" would get that row's English one; the other languages would keep theirs.
        return text.empty() ? entry.texts[static_cast<std::size_t>(Language::en)] : text;
    }
    // Showing the key keeps the message from being blank and names the row that was not found.
    return key;
}

// One pass from left to right, so a value holding its own placeholder is inserted once.
void fill_placeholder(std::string& text, std::string_view name, std::string_view value) {
    // The search is for the name with its braces, so "tool" does not match the plain word in a
    // sentence, nor the start of a longer name such as "{tools}". The two extra characters
    // reserved are the braces.
    std::string placeholder;
    placeholder.reserve(name.size() + 2);
    placeholder.append("{").append(name).append("}");
    // The result is built apart from `text`, which stays unchanged during the loop, so the
    // positions found in it remain valid whatever the length of the value. `from` is the first
    // character not yet copied.
    std::string out;
    std::size_t from = 0;
    // Each hit copies the stretch before it and then the value, and moves `from` behind the
    // placeholder. For "{tool} / {tool}" and the value "X", the first hit is at 0 and sets `from`
    // to 6; the second is at 9, adds " / " and "X", and sets it to 15. No further hit ends the
    // loop with "X / X".
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
        out.append(text, from, at - from).append(value);
        from = at + placeholder.size();
    }
    // A hit leaves `from` at 2 or more, as the braces alone take two characters, so zero means
    // that nothing was found. `out` is then still empty and must not replace the text.
    if (from == 0) return;
    // Adds what follows the last hit. When the text ends in the placeholder, `from` equals its
    // length, which is a valid start and adds nothing.
    out.append(text, from);
    text = std::move(out);
}

}  // namespace

// The entry point for callers. It returns a string of its own, independent of the table and of the
// arguments.
std::string t(std::string_view locale, std::string_view key, const Placeholders& values) {
    std::string text(text_of(language_of(locale), key));
    // Values are filled in one after the other, each over the result of the one before, so text
    // brought in by an earlier value is searched again for the later names. If {said} is filled
    // first with a value that contains "{tool}", a following "tool" replaces it there too. A name
    // the text does not use changes nothing, so the same values can be passed for different keys.
    for (const auto& [name, value] : values) fill_placeholder(text, name, value);
    return text;
}

}  // namespace vesparol_agent_host::i18n
