/*
 * Checks the brand table and the functions that read it against values written by hand. One test
 * compares the whole table with a second copy built in code. The others feed small inputs to a
 * single reader each: model names, agent records, mode ids or reported mode lists. Their expected
 * answers follow from that same table, so a change to a model list, a prefix or a mode map usually
 * has to be made in expected_document and in the case lists further down. Most cases sit in local
 * arrays walked by one loop, with a trace that names the failing row.
 */
#include "agent-host/src/tools/brands.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace brands = vesparol_agent_host::brands;
using brands::Json;
using brands::PolicyMode;
using Strings = std::vector<std::string>;

// The document as the web application and the host agree on it, written out from the
// shared contract rather than from the file, so that any drift in a key, a value or an
// order shows up here.
Json expected_document() {
    // Turns rows of id, name and description into an array of objects. The three keys are inserted
    // in this order, which the text comparison also sees.
    auto modes = [](std::initializer_list<std::array<const char*, 3>> rows) {
        Json out = Json::array();
        for (const auto& [id, name, description] : rows)
            out.push_back(Json{{"id", id}, {"name", name}, {"description", description}});
        return out;
    };
    // Keys are assigned in the order the table must hold them, so moving one of these statements
    // changes the dumped text and fails the comparison.
    Json doc = Json::object();
    // The about text is taken from the table itself, so the comparison cannot notice a change in
    // it. DocumentMatchesTheSharedContractKeyForKey checks it separately.
    doc["about"] = brands::table().at("about");
    doc["brands"] = {"claude", "codex", "antigravity", "cursor", "grok"};
    doc["names"] = {{"claude", "Claude Code"},
                    {"codex", "Codex"},
                    {"antigravity", "Antigravity"},
                    {"cursor", "Cursor CLI"},
                    {"grok", "Grok Build"}};
    doc["levels_by_client"] = {"cursor", "grok"};
    // Json::array() spells out an empty list, which bare braces would not produce. The key has to
    // be present even for a brand that lists no models.
    doc["models"] = {{"claude", {"fable", "opus", "sonnet", "haiku"}},
                     {"codex", Json::array()},
                     {"cursor", Json::array()},
                     {"grok", Json::array()},
                     {"antigravity",
                      {"gemini-3.8-flash-high", "gemini-3.8-flash-medium", "gemini-3.8-flash-low",
                       "gemini-3.7-flash-high", "gemini-3.7-flash-medium", "gemini-3.7-flash-low",
                       "gemini-3.6-flash-high", "gemini-3.6-flash-medium", "gemini-3.6-flash-low",
                       "gemini-3.1-pro-high", "gemini-3.1-pro-low", "claude-sonnet-4-6", "claude-opus-4-6-thinking",
                       "gpt-oss-120b-medium"}}};
    doc["efforts"] = {{"claude", {"", "low", "medium", "high", "xhigh", "max"}},
                      {"codex", {"", "minimal", "low", "medium", "high", "xhigh"}},
                      {"antigravity", Json::array()},
                      {"cursor", Json::array()},
                      {"grok", {"", "low", "medium", "high", "xhigh"}}};
    doc["queue_efforts"] = {{"claude", "high"}};
    // These stay arrays of pairs because the outer and inner calls say Json::array. With plain
    // braces, pairs that start with a string would be turned into an object. The one-entry list
    // for antigravity is also spelled out, since single-element braces can be read as the element
    // itself.
    doc["model_brands"] = Json::array({
        Json::array({"claude", {"claude-", "fable", "opus", "sonnet", "haiku"}}),
        Json::array({"codex", {"gpt-", "codex", "codex-", "o1", "o1-", "o3", "o3-", "o4", "o4-"}}),
        Json::array({"antigravity", Json::array({"gemini-"})}),
        Json::array({"cursor", {"composer", "composer-", "cursor-"}}),
        Json::array({"grok", {"grok", "grok-"}}),
    });
    Json surfaces = Json::object();
    surfaces["claude"] = {{"mode_current", "default"},
                          {"modes", modes({{"default", "Manual", "Always ask before making changes"},
                                           {"acceptEdits", "Accept edits", "Automatically accept all file edits"},
                                           {"plan", "Plan", "Create a plan before making changes"},
                                           {"auto", "Auto", "Claude handles permission decisions"},
                                           {"bypassPermissions", "Bypass permissions", "Accepts all permissions"}})}};
    surfaces["codex"] = {
        {"mode_current", "read-only"},
        {"modes", modes({{"read-only", "Read-only", "Requires approval to edit files and run commands."},
                         {"agent", "Agent", "Read and edit files, and run commands."},
                         {"agent-full-access", "Agent (full access)",
                          "Codex can edit files outside this workspace and run commands with network access. "
                          "Exercise caution when using."}})}};
    surfaces["antigravity"] = {{"mode_current", "default"},
                               {"modes", modes({{"default", "Default", "Ask before tool calls"},
                                                {"accept-edits", "Accept edits", "Auto-approve file edits"},
                                                {"plan", "Plan", "Read-only planning"}})}};
    surfaces["cursor"] = {{"mode_current", "agent"},
                          {"modes", modes({{"agent", "Agent", "Full tool access; asks before changes"},
                                           {"plan", "Plan", "Read-only planning"},
                                           {"ask", "Ask", "Read-only questions and answers"}})}};
    surfaces["grok"] = {{"mode_current", "default"},
                        {"modes", modes({{"default", "Ask", "Asks before edits and commands"}})}};
    doc["mode_surfaces"] = surfaces;
    doc["permission_levels"] = {"ask", "accept_edits", "autonomous"};
    // Builds one row of policy_mode_map, giving the mode id that stands for each permission level
    // in the order ask, accept edits, autonomous.
    auto levels = [](const char* ask, const char* edits, const char* autonomous) {
        return Json{{"ask", ask}, {"accept_edits", edits}, {"autonomous", autonomous}};
    };
    // Several levels may share one mode: antigravity uses accept-edits for two of them, cursor and
    // grok use one mode for all three. Going from mode back to level is therefore ambiguous, and
    // PolicyOfMode pins which level wins.
    doc["policy_mode_map"] = {{"claude", levels("default", "acceptEdits", "bypassPermissions")},
                              {"codex", levels("read-only", "agent", "agent-full-access")},
                              {"antigravity", levels("default", "accept-edits", "accept-edits")},
                              {"cursor", levels("agent", "agent", "agent")},
                              {"grok", levels("default", "default", "default")}};
    // The reverse order of permission_levels, from most to least permissive. ResolvePolicyMode
    // expects the search to move down this list and not up.
    doc["policy_ladder"] = {"autonomous", "accept_edits", "ask"};
    return doc;
}

TEST(BrandTable, DocumentMatchesTheSharedContractKeyForKey) {
    const Json& table = brands::table();
    // Compared as text, so key order inside every object counts as much as the values.
    EXPECT_EQ(table.dump(2), expected_document().dump(2));

    const Json& about = table.at("about");
    ASSERT_TRUE(about.is_string());
    EXPECT_THAT(about.get<std::string>(), testing::HasSubstr("web application"));
    // Compares addresses, not contents: both calls must return the same object, so references
    // handed out earlier keep pointing at the live table.
    EXPECT_EQ(&brands::table(), &table) << "parsed once and kept";
}

TEST(BrandTable, DirectReads) {
    EXPECT_EQ(brands::brands(), (Strings{"claude", "codex", "antigravity", "cursor", "grok"}));
    EXPECT_EQ(brands::permission_levels(), (Strings{"ask", "accept_edits", "autonomous"}));
    EXPECT_TRUE(brands::is_brand("grok"));
    // Brand ids are matched exactly. Neither case nor surrounding spaces are forgiven, and a model
    // family such as gemini is not a brand.
    for (const char* word : {"Claude", "", " claude", "gemini"}) EXPECT_FALSE(brands::is_brand(word)) << word;

    EXPECT_EQ(brands::name_of("cursor"), "Cursor CLI");
    // An empty or unknown brand gets the first brand's display name, so a caller cannot use
    // name_of to find out whether a brand exists.
    EXPECT_EQ(brands::name_of(""), "Claude Code");
    EXPECT_EQ(brands::name_of("nobody"), "Claude Code");

    EXPECT_EQ(brands::efforts("codex"), (Strings{"", "minimal", "low", "medium", "high", "xhigh"}));
    // A known brand with an empty list and an unknown brand give the same answer here; is_brand
    // tells them apart.
    EXPECT_TRUE(brands::efforts("cursor").empty());
    EXPECT_TRUE(brands::efforts("nobody").empty());
    EXPECT_TRUE(brands::efforts("").empty()) << "the empty brand is not rewritten here";

    EXPECT_TRUE(brands::levels_by_client("cursor"));
    EXPECT_TRUE(brands::levels_by_client("grok"));
    EXPECT_FALSE(brands::levels_by_client("claude"));
    EXPECT_FALSE(brands::levels_by_client(""));
}

// The model name is matched without regard to case or outer spaces, and the answer must be one of
// the allowed brands or empty.
TEST(BrandTable, BrandOfModel) {
    struct Case {
        std::string model;
        Strings allowed;
        std::string brand;
    };
    // An exact entry in a brand's model list beats a prefix: claude-sonnet-4-6 is listed under
    // antigravity, so that brand wins when allowed, and with claude alone the prefix "claude-"
    // decides. Entries ending in a dash match as prefixes and the others as whole names, so o3 and
    // o3-mini belong to codex while o3x matches neither "o3" nor "o3-". Unknown or wrongly cased
    // allowed brands are passed over, and an empty allowed list gives no brand.
    const Case cases[] = {
        {"  SONNET ", {"claude"}, "claude"},
        {"claude-sonnet-4-6", {"claude", "antigravity"}, "antigravity"},
        {"claude-sonnet-4-6", {"claude"}, "claude"},
        {"o3", {"codex"}, "codex"},
        {"o3-mini", {"codex"}, "codex"},
        {"o3x", {"codex"}, ""},
        {"gpt-5", {"grok", "codex"}, "codex"},
        {"sonnet", {"codex", "grok"}, ""},
        {"sonnet", {"nobody", "Claude", "claude"}, "claude"},
        {"grok-4", {"grok"}, "grok"},
        {"composer", {"cursor"}, "cursor"},
        {"gemini-2", {"antigravity"}, "antigravity"},
        {"", {"claude"}, ""},
        {"   ", {"claude"}, ""},
        {"opus", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(brands::brand_of_model(c.model, c.allowed), c.brand);
    }
}

TEST(BrandTable, AgentBrands) {
    // The list is filtered, not rejected: the wrongly cased name and the number drop out, while
    // the repeated grok stays twice. Callers must not expect unique entries.
    EXPECT_EQ(brands::agent_brands(Json::parse(R"({"agent_acp_brands":["grok","Codex",3,"grok"]})")),
              (Strings{"grok", "grok"}));
    // An empty list counts as no list, so the single-brand key is used instead.
    EXPECT_EQ(brands::agent_brands(Json::parse(R"({"agent_acp_brands":[],"agent_acp_brand":"codex"})")),
              Strings{"codex"});
    EXPECT_EQ(brands::agent_brands(Json::parse(R"({"agent_acp_brand":"codex"})")), Strings{"codex"});
    EXPECT_TRUE(brands::agent_brands(Json::parse(R"({"agent_acp_brand":"gemini"})")).empty());
    // A record that is not an object gives no brands rather than an exception. The next check does
    // the same for a list key that holds a plain string.
    EXPECT_TRUE(brands::agent_brands(Json::parse(R"(["claude"])")).empty());
    EXPECT_TRUE(brands::agent_brands(Json::parse(R"({"agent_acp_brands":"claude"})")).empty());
}

TEST(BrandTable, RunBrand) {
    struct Case {
        const char* record;
        const char* model;
        const char* brand;
    };
    // The model decides first, among the record's brands: gpt-5 picks codex although the record
    // prefers grok. When the model fits none of them, as sonnet does here, the record's single
    // brand is used if it is in the list, otherwise the first listed one. With no brands in the
    // record the model is judged alone, so an empty record with gpt-5 gives codex, and with no
    // model either the answer is empty.
    const Case cases[] = {
        {R"({"agent_acp_brands":["codex","grok"],"agent_acp_brand":"grok"})", "sonnet", "grok"},
        {R"({"agent_acp_brands":["codex","grok"]})", "", "codex"},
        {R"({"agent_acp_brands":["codex"],"agent_acp_brand":"claude"})", "opus", "codex"},
        {R"({"agent_acp_brands":["codex","grok"],"agent_acp_brand":"grok"})", "gpt-5", "codex"},
        {R"({})", "gpt-5", "codex"},
        {R"({"agent_acp_brand":"cursor"})", "", "cursor"},
        {R"({"agent_acp_brand":"gemini"})", "", ""},
        {R"({})", "", ""},
        {R"(null)", "opus", "claude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " / " + c.model);
        EXPECT_EQ(brands::run_brand(Json::parse(c.record), c.model), c.brand);
    }
}

TEST(BrandTable, PolicyOfMode) {
    struct Case {
        const char* brand;
        const char* mode;
        const char* level;
    };
    // When a mode serves several levels the least permissive one is reported: cursor's agent mode
    // gives ask, and antigravity's accept-edits gives accept_edits, not autonomous. Modes such as
    // plan and auto are offered by claude but stand for no level, so they give an empty string, as
    // do unknown brands and ids in another case.
    const Case cases[] = {
        {"claude", "acceptEdits", "accept_edits"}, {"claude", "bypassPermissions", "autonomous"},
        {"antigravity", "accept-edits", "accept_edits"}, {"cursor", "agent", "ask"},
        {"grok", "default", "ask"}, {"claude", "plan", ""}, {"claude", "auto", ""},
        {"cursor", "plan", ""}, {"claude", "", ""}, {"nobody", "default", ""},
        {"claude", "AcceptEdits", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.brand) + " / " + c.mode);
        EXPECT_EQ(brands::policy_of_mode(c.brand, c.mode), c.level);
    }
}

TEST(BrandTable, ResolvePolicyMode) {
    // Builds a reported mode list in which the name merely repeats the id, because the expected
    // answers depend on ids alone.
    auto offered = [](Strings ids) {
        Json out = Json::array();
        for (auto& id : ids) out.push_back(Json{{"id", id}, {"name", id}});
        return out;
    };
    struct Case {
        const char* brand;
        const char* level;
        Json modes;
        PolicyMode expected;
    };
    // If the mode for the wanted level is not offered, the next lower level is tried: autonomous
    // needs bypassPermissions, which is missing in the first row, so acceptEdits is taken and the
    // returned level drops with it. The search never goes up, so codex asked for ask while
    // offering just its two wider modes gets an empty result. A null or empty list means nothing
    // was reported, and the mapped mode is then used unchecked.
    const Case cases[] = {
        {"claude", "autonomous", offered({"default", "acceptEdits", "plan"}), {"acceptEdits", "accept_edits"}},
        {"claude", "autonomous", Json(), {"bypassPermissions", "autonomous"}},
        {"claude", "autonomous", Json::array(), {"bypassPermissions", "autonomous"}},
        {"claude", "autonomous", offered({"plan"}), {}},
        {"codex", "ask", offered({"read-only", "agent", "agent-full-access"}), {"read-only", "ask"}},
        {"codex", "ask", Json(), {"read-only", "ask"}},
        {"codex", "ask", offered({"agent", "agent-full-access"}), {}},
        {"codex", "everything", Json(), {}},
        {"nobody", "ask", Json(), {}},
        // Entries without a usable id do not count as reported modes.
        {"claude", "accept_edits", Json::parse(R"([{"id":""},{"name":"x"},3])"), {"acceptEdits", "accept_edits"}},
        {"claude", "accept_edits", Json::parse(R"([{"id":""},{"id":"default"}])"), {"default", "ask"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.brand) + " / " + c.level + " / " + c.modes.dump());
        EXPECT_EQ(brands::resolve_policy_mode(c.brand, c.level, c.modes), c.expected);
    }
}

TEST(BrandTable, BaseModelIds) {
    // Covers the choice of key and the removal of repeats. modelId is read first and id is used
    // when it is absent or null. "opus[1m]" loses its suffix and becomes the same id as the next
    // entry, so opus appears once, at its first position. Entries with neither key, or that are
    // not objects, are skipped.
    Json models = Json::parse(R"([
        {"modelId":"opus[1m]"},
        {"modelId":"opus"},
        {"id":" sonnet "},
        {"modelId":null,"id":"haiku"},
        {"name":"only a name"},
        7
    ])");
    EXPECT_EQ(brands::base_model_ids(models), (Strings{"opus", "sonnet", "haiku"}));

    // Limits of the suffix removal. "x]y]" has no opening bracket and stays whole, "a[b]c[d]"
    // loses just the last group, and "plain [note] ", where a space follows the bracket, is
    // trimmed but keeps its note. "[all]" would leave nothing, so it is dropped. A numeric id
    // becomes text.
    Json odd = Json::parse(R"([
        {"modelId":"x]y]"},
        {"modelId":"a[b]c[d]"},
        {"id":42},
        {"modelId":"plain [note] "},
        {"modelId":"[all]"}
    ])");
    EXPECT_EQ(brands::base_model_ids(odd), (Strings{"x]y]", "a[b]c", "42", "plain [note]"}));
    EXPECT_TRUE(brands::base_model_ids(Json::parse(R"({"modelId":"opus"})")).empty());
}

}  // namespace
