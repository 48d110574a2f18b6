#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "agent-host/src/acp/lines.hpp"
#include "agent-host/src/stream.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace {

namespace stream = vesparol_agent_host::stream;
namespace acp = vesparol_agent_host::agent::acp;
namespace json = vesparol_common::json;
using stream::Json;

const std::string kData = VESPAROL_AGENT_HOST_TESTS_DIR "/stream/data";

// A whole turn as the adapters write it (answer and reasoning, a command with its output, an
// edit, a web search, an MCP call, two plans, usage, a tool left pending, Claude Code's
// outdated notice and the prompt's answer) goes through the connection's own line reading
// into one row, which must equal the committed one byte for byte, whether the row's tool
// entries are found through an index or not.
TEST(StreamGoldenTurn, AdapterLinesBecomeTheCommittedRow) {
    auto lines = vesparol_common::files::read(kData + "/turn.jsonl");
    auto golden = vesparol_common::files::read(kData + "/turn-row.json");
    ASSERT_TRUE(lines && golden);
    for (bool indexed : {false, true}) {
        Json row = stream::new_stream_msg();
        stream::ToolIndex tools;
        int updates = 0;
        for (std::string_view line : vesparol_common::text::split(*lines, '\n')) {
            if (line.empty()) continue;
            acp::LineAction action = acp::classify_line(line);
            if (auto* update = std::get_if<acp::LineAction::Update>(&action.kind)) {
                EXPECT_EQ(update->session_id, "s1");
                const Json& params = update->params["update"];
                if (indexed) stream::apply_acp_update(row, params, tools);
                else stream::apply_acp_update(row, params);
                ++updates;
            }
        }
        EXPECT_EQ(updates, 20) << indexed;  // every session update but Claude Code's notice, which the reader drops
        stream::finalize_stream_msg(row, "end_turn", "(no answer)");
        EXPECT_EQ(json::pretty(row) + "\n", *golden) << indexed;
    }
}

}  // namespace
