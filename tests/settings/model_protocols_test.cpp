#include "settings/model_protocols.h"

#include <gtest/gtest.h>

using namespace vv;
using settings::RelayProtocol;

TEST(ModelProtocols, RecordsOnlyChanges) {
    struct Case {
        const char* text;
        const char* model;
        RelayProtocol protocol;
        std::optional<std::string> want;
    } cases[] = {
        {"", "m", RelayProtocol::ChatCompletions, R"({"m":"chatCompletions"})"},
        {"not json", " m ", RelayProtocol::Responses, R"({"m":"responses"})"},
        {"[1]", "m", RelayProtocol::Responses, R"({"m":"responses"})"},
        {R"({"m": "responses"})", "m", RelayProtocol::Responses, std::nullopt},
        {R"({"m": "responses", "n": 1})", " m", RelayProtocol::Responses, std::nullopt},
        {R"({"a": "x", "m": "responses", "b": "y"})", "m", RelayProtocol::ChatCompletions,
         R"({"a":"x","m":"chatCompletions","b":"y"})"},
        {R"({"a": "x"})", "z", RelayProtocol::Responses, R"({"a":"x","z":"responses"})"},
        {R"({"m": 5})", "m", RelayProtocol::Responses, R"({"m":"responses"})"},
        {R"({"m": "responses"})", "  ", RelayProtocol::ChatCompletions, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings::relay_profile_parse_model_protocols(c.text, c.model, c.protocol), c.want) << c.text;
}
