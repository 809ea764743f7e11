// The schemas under which stream_pusher writes, shared with the tests that read its files.
#pragma once

#include <string_view>

namespace vando::test {

constexpr std::string_view kStateSchema =
    R"({"type":"record","name":"vando.test.PusherState","fields":[)"
    R"({"name":"writer","type":"long"},{"name":"seq","type":"long"}]})";
constexpr std::string_view kOutputSchemaA =
    R"({"type":"record","name":"vando.test.PusherOutput","fields":[)"
    R"({"name":"writer","type":"long"},{"name":"seq","type":"long"}]})";
constexpr std::string_view kOutputSchemaB =
    R"({"type":"record","name":"vando.test.PusherOutput","fields":[)"
    R"({"name":"writer","type":"long"},{"name":"seq","type":"long"},)"
    R"({"name":"tag","type":"string"}]})";

}  // namespace vando::test
