#pragma once

#include <string_view>

#include "common/json.hpp"

namespace vesparol_testkit {

// A JSON literal of a test; a typo in it throws, which fails the test that wrote it.
inline vesparol_common::json::Json j(std::string_view text) { return vesparol_common::json::Json::parse(text); }

}  // namespace vesparol_testkit
