#include "events/events.h"

#include <gtest/gtest.h>

namespace brellox::events {
namespace {

TEST(Events, Builders) {
  struct Case {
    Event got;
    const char* want;
  } cases[] = {
      {TextDelta("hi <b>"), R"({"kind":"text_delta","text":"hi <b>"})"},
      {ToolCall("search"), R"({"kind":"tool_call","toolName":"search"})"},
      {ToolStart("t1", "search", json{{"q", "x"}}),
       R"({"input":{"q":"x"},"kind":"tool_start","toolId":"t1","toolName":"search"})"},
      {ToolResult("t1", "search", "done", false),
       R"({"content":"done","isError":false,"kind":"tool_result","toolId":"t1","toolName":"search"})"},
      {ToolProgress("call/1 a", "working"),
       R"({"kind":"tool_progress","message":"working","toolId":"call_1_a"})"},
      {ToolProgress("", "working"), R"({"kind":"tool_progress","message":"working"})"},
      {Message("assistant", json::array({{{"type", "text"}, {"text", "x"}}})),
       R"({"content":[{"text":"x","type":"text"}],"kind":"message","role":"assistant"})"},
      {Progress("download", "", std::nullopt), R"({"kind":"progress","stage":"download"})"},
      {Progress("download", "half", 50),
       R"({"kind":"progress","message":"half","percent":50,"stage":"download"})"},
      {Progress("download", "", 0), R"({"kind":"progress","percent":0,"stage":"download"})"},
      {RateLimit("allowed"), R"({"kind":"rate_limit","status":"allowed"})"},
      {RateLimit("allowed", Time(), 0.0),
       R"({"kind":"rate_limit","status":"allowed","usedPercent":0})"},
      // A reset time given in local time goes out in UTC.
      {RateLimit("rejected", Time::Date(2025, 1, 1, 1, 30, 15, 999, 3 * 3600), 87.5),
       R"({"kind":"rate_limit","resetsAt":"2024-12-31T22:30:15Z","status":"rejected","usedPercent":87.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalWire(c.got), c.want);
  }
}

TEST(Events, SafeID) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"toolu_01-AbC", "toolu_01-AbC"},
      {"a/b c", "a_b_c"},
      {"caf\xC3\xA9!", "caf__"},  // one "_" per character, however many bytes
      {"x\xFF\xFEy", "x__y"},     // and per byte that is not UTF-8
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + "\xE2\x82\xAC\xE2\x82\xAC", std::string(119, 'a') + "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeID(c.in), c.want) << c.in;
  }
}

TEST(Events, SafeIDOfNothingIsRandom) {
  std::string a = SafeID("");
  std::string b = SafeID("");
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 10u) << id;
    EXPECT_TRUE(id.starts_with("t_")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brellox::events
