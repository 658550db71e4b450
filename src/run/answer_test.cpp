/*
 * Runs the reply builder over a table of results, plain and structured. Each row goes through one
 * call, whose reply or error is reduced to a string and compared with the expected one.
 */
#include "run/answer.h"

#include <gtest/gtest.h>

#include "perr/perr.h"

namespace brellox::run {
namespace {

TEST(Answer, Replies) {
  struct Case {
    const char* name;
    // When false, even a valid json field must have no effect: text "t" beside {"a":1} still gives
    // {"text":"t"}.
    bool structured;
    std::string text, json;
    std::string want;  // the reply on the wire, or the coded error
  } cases[] = {
      {"text as it is", false, "  ```json {} ``` ", "", R"({"text":"  ```json {} ``` "})"},
      {"text ignores JSON", false, "t", R"({"a":1})", R"({"text":"t"})"},
      {"JSON field wins", true, R"({"b":2})", R"({"a":1})", R"({"json":{"a":1}})"},
      {"invalid JSON field falls back to text", true, R"([1,2])", "{", R"({"json":[1,2]})"},
      {"json fence", true, "\n```json\n{\"ok\":true}\n```\n", "", R"({"json":{"ok":true}})"},
      {"bare fence", true, "```\n\"s\"\n```", "", R"({"json":"s"})"},
      {"no closing fence", true, "```json 42", "", R"({"json":42})"},
      {"plain JSON text", true, " null ", "", R"({"json":null})"},
      {"not JSON", true, "Sure! Here it is.", "", "unknown: the answer is not JSON"},
      {"empty", true, "", "", "unknown: the answer is not JSON"},
      {"fence label other than json", true, "```yaml\na: 1\n```", "",
       "unknown: the answer is not JSON"},
  };
  for (const auto& tc : cases) {
    agent::Result res;
    res.Text = tc.text;
    res.JSON = tc.json;
    auto r = Answer(tc.structured, res);
    // Both outcomes share one string form, so want can hold a serialised reply or an error's code
    // and detail joined by a colon.
    std::string got = r ? MarshalWire(*r) : perr::As(r.error()).Text();
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace brellox::run
