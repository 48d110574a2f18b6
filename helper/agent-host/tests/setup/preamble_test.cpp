/*
 * Checks how a JSON object of session details becomes the query string of the preamble path: a
 * fixed key order, percent-encoded values, and unusable values left out.
 */
#include <gtest/gtest.h>

#include "agent-host/src/setup.hpp"

namespace setup = vesparol_agent_host::setup;
using vesparol_agent_host::pb::Json;

namespace {

TEST(PreambleQuery, CarriesTheSixKeysInOrderWhenTheyAreNonEmptyTexts) {
    // The keys stand in another order here than in the path, and purpose and probe do not reach
    // it.
    Json full = {{"timezone", "Europe/Paris"}, {"server", "https://w.example/mcp"}, {"language", "fr"},
                 {"agent_id", "a 1"},        {"card_id", "c/1"},                  {"board_id", "b1"},
                 {"purpose", "chat"},        {"probe", true}};
    EXPECT_EQ(setup::preamble_query_path(full),
              "/v1/ai/assistant/preamble?board_id=b1&card_id=c%2F1&agent_id=a%201&language=fr"
              "&server=https%3A%2F%2Fw.example%2Fmcp&timezone=Europe%2FParis");
    // An empty text, a number and a null are each skipped, so language comes first and takes no
    // ampersand.
    Json sparse = {{"board_id", ""}, {"card_id", 7}, {"agent_id", nullptr}, {"language", "en"}};
    EXPECT_EQ(setup::preamble_query_path(sparse), "/v1/ai/assistant/preamble?language=en");
    // With nothing to send the question mark stays, and an array counts as an empty object.
    EXPECT_EQ(setup::preamble_query_path(Json::object()), "/v1/ai/assistant/preamble?");
    EXPECT_EQ(setup::preamble_query_path(Json::array()), "/v1/ai/assistant/preamble?");
}

}  // namespace
