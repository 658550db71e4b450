/*
 * Compares ParseRequest with the JSON library's own parser, on texts both must accept and texts
 * both must refuse. The remaining tests cover what that comparison leaves open: the nesting limit,
 * checked on both sides of its boundary, and long strings that mix plain runs, escapes and
 * multi-byte characters.
 */
#include "proto/parse.h"

#include <gtest/gtest.h>

namespace brellox::proto {
namespace {

// The library parser is the reference for what is JSON and what value it means.
TEST(ParseRequest, AgreesWithTheLibraryParser) {
  for (const std::string text : {
           R"({"v":2,"id":"a","type":"status","n":null})",
           R"(  {"a" : [1, -2, 3.5, 1e2, -0, 0.25E-3, true, false, null, {}, []]}  )",
           R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808,
               "tooNeg":-9223372036854775809})",
           R"({"s":"plain \"q\" \\ \/ \b\f\n\r\t \u00e9 \u2028 \ud83d\ude00 é 😀"})",
           R"({"dup":1,"dup":2})",
           R"("top-level string")",
           "\xEF\xBB\xBF{\"bom\":1}",
           R"([[[[[[[[[[1]]]]]]]]]])",
       }) {
    auto got = ParseRequest(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    json want = json::parse(text);
    // The dump is compared as well because the library's equality treats 1 and 1.0 as equal, while
    // their printed forms differ.
    EXPECT_EQ(got->dump(), want.dump()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Non-negative integers are unsigned and negative ones signed, as the library makes them.
  EXPECT_TRUE((*ParseRequest("7")).is_number_unsigned());
  // The library reports true here for unsigned numbers too, so this line alone does not prove the
  // sign; the next one reads the value back.
  EXPECT_TRUE((*ParseRequest("-7")).is_number_integer());
  EXPECT_TRUE((*ParseRequest("-7")).get<int64_t>() == -7);
  EXPECT_TRUE((*ParseRequest("18446744073709551616")).is_number_float());
}

TEST(ParseRequest, RefusesWhatIsNotJSON) {
  for (const std::string text : {
           "",
           " ",
           "[1,2",
           "{\"a\":1,}",
           "[1,]",
           "{\"a\" 1}",
           "{1:2}",
           "01",
           "1.",
           ".5",
           "-",
           "1e",
           "+1",
           "tru",
           "nul",
           "\"open",
           "\"bad \\x escape\"",
           "\"\\u12\"",
           "\"\\ud800\"",
           "\"\\udc00\"",
           "\"\\ud800\\u0041\"",
           "\"tab\there\"",
           "\"\xFF\"",
           "\"\xC3\"",
           "\"\xED\xA0\x80\"",
           "\"\xC0\xAF\"",
           "\"\xF4\x90\x80\x80\"",
           "{} {}",
           "[1] x",
           "NaN",
       }) {
    EXPECT_FALSE(ParseRequest(text)) << text;
    // This checks the list itself: a text the library accepts would not belong here.
    EXPECT_FALSE(json::accept(text)) << "the reference accepts " << text;
  }
}

TEST(ParseRequest, NestingIsBounded) {
  auto nest = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(ParseRequest(nest(kMaxDepth, '[', ']')));
  EXPECT_FALSE(ParseRequest(nest(kMaxDepth + 1, '[', ']')));
  std::string objects;
  // The loop runs kMaxDepth + 1 times, so with the limit of 256 it opens 257 objects, one too
  // many.
  for (size_t i = 0; i <= kMaxDepth; i++) {
    objects += "{\"a\":";
  }
  objects += "1" + std::string(kMaxDepth + 1, '}');
  auto r = ParseRequest(objects);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nesting too deep"), std::string::npos);
  // A frame of nothing but "[" fails at the limit, long before its end.
  EXPECT_FALSE(ParseRequest(std::string(1 << 20, '[')));
}

TEST(ParseRequest, LongStringsWithEscapesKeepEveryByte) {
  std::string raw, want;
  for (int i = 0; i < 5000; i++) {
    // One round is 23 raw bytes and decodes to 17. When decoding, an 8-byte step covers a to h,
    // byte steps take i and j, and then three escapes and a raw three-byte character follow, so
    // the bulk and single paths alternate 5000 times.
    raw += "abcdefghij\\\"\\n\\u00e9\xE2\x82\xAC";
    want += "abcdefghij\"\n\xC3\xA9\xE2\x82\xAC";
  }
  auto r = ParseRequest("{\"s\":\"" + raw + "\"}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["s"].get<std::string>(), want);
}

}  // namespace
}  // namespace brellox::proto
