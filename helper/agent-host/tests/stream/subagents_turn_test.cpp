#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/acp/lines.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/subagents.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
namespace subagents = vesparol_agent_host::subagents;
namespace acp = vesparol_agent_host::agent::acp;
namespace json = vesparol_common::json;
using stream::Json;

const std::string kSubagentData = VESPAROL_AGENT_HOST_TESTS_DIR "/stream/data";

// One run of a turn with a single answer row, routed the way the turn routes agent updates:
// child traffic through the tracker, each update folded into the row, tool calls stamped with
// the run's clock, and each sub-agent's facts kept on its entry. The clock moves one second
// per adapter line.
class TurnRun {
public:
    Json row = stream::new_stream_msg();

    void on_update(const Json& params, std::int64_t now) {
        std::vector<Json> updates;
        std::vector<std::string> ids;
        if (subagents::Subagents::concerns(params)) {
            auto translated = tracker_.translate(params);
            updates = std::move(translated.updates);
            ids = std::move(translated.touched);
        } else {
            updates.push_back(params.contains("update") ? params["update"] : Json());
        }
        for (const Json& update : updates) {
            const std::string id = json::text_or_empty(update, "toolCallId");
            if (id.starts_with("sub:")) ids.push_back(id);
            if (!stream::apply_acp_update(row, update)) continue;
            if (auto ended = stamp(update, now)) tracker_.note_duration(ended->first, ended->second);
        }
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const auto& id : ids) {
            auto facts = tracker_.sub_of(id);
            Json* entry = entry_of(id);
            if (facts && entry && (!entry->contains("sub") || entry->at("sub") != *facts)) (*entry)["sub"] = *facts;
        }
    }

private:
    Json* entry_of(const std::string& id) {
        for (Json& entry : row["acp_tools"])
            if (entry.is_object() && json::text_or_empty(entry, "id") == id) return &entry;
        return nullptr;
    }

    // When a call was first and last seen, and the older sub-agent tool's own facts; gives the
    // call's duration when this update ended it.
    std::optional<std::pair<std::string, std::int64_t>> stamp(const Json& update, std::int64_t now) {
        const std::string id = json::text_or_empty(update, "toolCallId");
        if (id.empty()) return std::nullopt;
        auto legacy = subagents::note_legacy(update);
        Json* entry = entry_of(id);
        if (!entry) return std::nullopt;
        if (!entry->contains("at")) (*entry)["at"] = now;
        std::optional<std::pair<std::string, std::int64_t>> ended;
        const std::string status = json::text_or_empty(*entry, "status");
        if ((status == "completed" || status == "failed") && !entry->contains("end")) {
            (*entry)["end"] = now;
            ended.emplace(id, (*entry)["at"].is_number_integer() ? now - (*entry)["at"].get<std::int64_t>() : 0);
        }
        if (legacy) {
            if (!entry->contains("sub")) (*entry)["sub"] = Json::object();
            if (entry->at("sub").is_object())
                for (const auto& [key, value] : legacy->facts.items()) (*entry)["sub"][key] = value;
        }
        const bool has_sub = entry->contains("sub") && entry->at("sub").is_object();
        if (ended && has_sub && !id.starts_with("sub:") && !entry->at("sub").contains("ms"))
            (*entry)["sub"]["ms"] = ended->second;
        return ended;
    }

    subagents::Subagents tracker_;
};

// A turn in which the agent hands work to an announced sub-agent (its task and answer as
// session messages, its model, tool calls, usage and own answer under its child session) and
// to Claude Code's own sub-agent tool, read through the connection's line reading, must fold
// into the committed row byte for byte.
TEST(StreamGoldenTurn, SubagentTrafficBecomesTheCommittedRow) {
    auto lines = vesparol_common::files::read(kSubagentData + "/subagents-turn.jsonl");
    auto golden = vesparol_common::files::read(kSubagentData + "/subagents-turn-row.json");
    ASSERT_TRUE(lines && golden);
    TurnRun run;
    std::int64_t now = 1'700'000'000'000;
    int updates = 0;
    for (std::string_view line : vesparol_common::text::split(*lines, '\n')) {
        if (line.empty()) continue;
        now += 1000;
        acp::LineAction action = acp::classify_line(line);
        if (auto* update = std::get_if<acp::LineAction::Update>(&action.kind)) {
            EXPECT_EQ(update->session_id, "s1");
            run.on_update(update->params, now);
            ++updates;
        }
    }
    EXPECT_EQ(updates, 17);
    stream::finalize_stream_msg(run.row, "end_turn", "(no answer)");
    EXPECT_EQ(json::pretty(run.row) + "\n", *golden);
}

}  // namespace
