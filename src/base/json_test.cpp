#include "base/json.h"

#include <gtest/gtest.h>

namespace brellox {
namespace {

TEST(JSON, WireRules) {
  json m = {{"b", 1}, {"a", "<x>&\xE2\x80\xA8\xE2\x80\xA9"}, {"c", "bad\xff"}};
  EXPECT_EQ(MarshalWire(m), "{\"a\":\"<x>&\\u2028\\u2029\",\"b\":1,\"c\":\"bad\xEF\xBF\xBD\"}");
  ordered_json r;
  r["v"] = 2;
  r["id"] = "x";
  r["type"] = "result";
  EXPECT_EQ(MarshalWire(r), R"({"v":2,"id":"x","type":"result"})");
}

TEST(JSON, FileRules) {
  ordered_json r;
  r["z"] = "a<b>&c";
  r["a"] = json::array({1});
  EXPECT_EQ(MarshalFile(r), "{\n  \"z\": \"a\\u003cb\\u003e\\u0026c\",\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(ParseJSON(R"({"a":1})"));
  auto bad = ParseJSON("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("[json"), std::string::npos);
}

}  // namespace
}  // namespace brellox
