/*
 * Pins down the bytes Canonical gives for a JSON object and the texts it refuses. One table pairs
 * inputs with exact outputs and feeds each output back in; the other lists texts that must fail,
 * followed by two checks on error wording. A manifest signature covers canonical bytes, so a
 * changed expectation here means that signatures made over the old bytes no longer match.
 */
#include "update/canonical.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace brellox::update {
namespace {

// Compares whole strings, so a stray space or another spelling of an escape fails. For example,
// {"a":1,"b":0,"a":{"x":2}} must give {"a":{"x":2},"b":0}: the later value wins, and the key
// appears once in its sorted place.
TEST(Canonical, ExactBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"members sorted at every depth, arrays kept in order",
       R"({"b":1,"a":{"d":[3,{"z":0,"y":1}],"c":null},"t":[true,false]})",
       R"({"a":{"c":null,"d":[3,{"y":1,"z":0}]},"b":1,"t":[true,false]})"},
      {"keys compared byte by byte", "{\"\xC3\xA9\":1,\"a\":2,\"Z\":3,\"B\":4}",
       "{\"B\":4,\"Z\":3,\"a\":2,\"\xC3\xA9\":1}"},
      {"pretty-printed", "\n{ \"a\" :\t[ 1 ,\r\n 2 ] ,\n  \"e\" : { } , \"l\" : [ ] }\n",
       R"({"a":[1,2],"e":{},"l":[]})"},
      {"numbers as written",
       R"({"n":[1.0,-0,1e5,1E+05,0.10,-2.5e-3,12345678901234567890123456789]})",
       R"({"n":[1.0,-0,1e5,1E+05,0.10,-2.5e-3,12345678901234567890123456789]})"},
      {"only the top-level signature goes",
       R"({"signature":"x","files":{"signature":"y"},"v":"1"})",
       R"({"files":{"signature":"y"},"v":"1"})"},
      {"a key given twice: the later value", R"({"a":1,"b":0,"a":{"x":2}})",
       R"({"a":{"x":2},"b":0})"},
      {"an escaped key is the same key", R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {"the listed escapes and no others",
       R"({"s":"\u0041\/\"\\\b\f\n\r\t\u0001\u001F\u007f<>&\u00e9\u2028\u2029"})",
       "{\"s\":\"A/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f<>&\xC3\xA9\\u2028\\u2029\"}"},
      {"raw U+2028 is escaped, other UTF-8 stays",
       "{\"s\":\"\xE2\x80\xA8\xE2\x80\xA7\xF0\x9F\x98\x80\"}",
       "{\"s\":\"\\u2028\xE2\x80\xA7\xF0\x9F\x98\x80\"}"},
      {"invalid UTF-8 becomes U+FFFD, byte by byte", "{\"s\":\"a\xFF\xC3z\xED\xA0\x80\"}",
       "{\"s\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"surrogate pairs join, lone halves do not",
       R"({"s":"\ud83d\ude00|\ud800x|\udc00|\ud800\ud800"})",
       "{\"s\":\"\xF0\x9F\x98\x80|\xEF\xBF\xBDx|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    auto got = Canonical(c.in);
    // Stops at the first refused input, since reading the value of a failed result is not allowed.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    // The form is a fixed point.
    auto again = Canonical(*got);
    ASSERT_TRUE(again) << c.name;
    // A signer and a verifier may start from differently laid out texts, or from one that is
    // canonical already, and both must reach the same bytes.
    EXPECT_EQ(*again, *got) << c.name;
  }
}

TEST(Canonical, RefusesWhatIsNotOneJSONObject) {
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "\"x\"",
      "\xEF\xBB\xBF{}",
      "{} {}",
      R"({"a":1,})",
      "{a:1}",
      R"({"a" 1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":"x)",
      "{\"a\":\"\x01\"}",
      R"({"a":"\q"})",
      R"({"a":"\u12G4"})",
      R"({"a":[1 2]})",
      "{\"a\":\"x\\",
  };
  for (const char* c : cases) {
    auto got = Canonical(c);
    EXPECT_FALSE(got) << Quote(c) << " gave " << (got ? *got : "");
  }
  // The brackets balance, so this is well-formed JSON and depth alone is the reason to refuse it:
  // 300 arrays inside one object.
  std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  auto got = Canonical(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "manifest is not valid JSON: nested too deeply");
  // Valid JSON with another top-level type gets its own message, not the syntax one.
  EXPECT_EQ(Canonical("[1]").error().Text(), "manifest is not a JSON object");
}

}  // namespace
}  // namespace brellox::update
