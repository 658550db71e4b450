#include "proto/parse.h"

#include <gtest/gtest.h>

#include <vector>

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
           "\"tab\there\"",
           "{} {}",
           "[1] x",
           "NaN",
           "\xFF",
           "{\"a\":1\xFF}",
       }) {
    EXPECT_FALSE(ParseRequest(text)) << text;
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

// Broken text inside a string reads as U+FFFD, one per broken escape or byte, and the rest of the
// string is kept; the library's reader refuses all of these.
TEST(ParseRequest, BrokenTextInStringsReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("\ud83d")", r},
           {R"("a\ud83db")", "a" + r + "b"},
           {R"("\udc00")", r},
           {R"("\ud800\u0041")", r + "A"},
           {R"("\ud800\ud800\ude00")", r + "\xF0\x90\x88\x80"},
           {"\"\xFF\"", r},
           {"\"x\xC3\"", "x" + r},
           {"\"\xED\xA0\x80\"", r + r + r},
           {"\"\xC0\xAF\"", r + r},
           {"\"\xF4\x90\x80\x80\"", r + r + r + r},
           // Every byte broken: the decoded text is three times the raw one.
           {"\"" + std::string(40, '\xFF') + "\"", [&] {
              std::string w;
              for (int i = 0; i < 40; i++) {
                w += r;
              }
              return w;
            }()},
           {"\"\xFF" + std::string(30, 'a') + "\"", r + std::string(30, 'a')},
       }) {
    auto got = ParseRequest(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->get<std::string>(), c.want) << c.text;
    EXPECT_FALSE(json::accept(c.text)) << c.text;
  }
  // Keys too.
  auto obj = ParseRequest("{\"k\\ud83d\":1}");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->contains("k" + r));
}

// Strings made of random pieces, each with its known reading: runs of broken bytes grow the text
// up to threefold, which the decoder must measure rather than overrun.
TEST(ParseRequest, RandomMixesOfBrokenAndWholeTextDecodeExactly) {
  const std::string r = "\xEF\xBF\xBD";
  struct Piece {
    std::string raw, want;
  };
  const std::vector<Piece> pieces = {
      {"a", "a"},
      {"plain text of some length ", "plain text of some length "},
      {"\xFF", r},
      {"\x80", r},
      {"\xC3", r},  // a lead byte whose next piece is never its continuation
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\n", "\n"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud83d.", r + "."},
      {"\\ude00", r},
  };
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  for (int round = 0; round < 2000; round++) {
    std::string raw = "\"", want;
    size_t n = next() % 64;
    size_t prev = SIZE_MAX;
    for (size_t k = 0; k < n; k++) {
      size_t p = next() % pieces.size();
      // A lone lead byte followed by a continuation byte would make a whole character.
      if (prev == 4 && (p == 3 || p == 5)) {
        p = 0;
      }
      raw += pieces[p].raw;
      want += pieces[p].want;
      prev = p;
    }
    raw += "\"";
    auto got = ParseRequest(raw);
    ASSERT_TRUE(got) << raw;
    ASSERT_EQ(got->get<std::string>(), want) << raw;
  }
}

// A frame of many tiny values is refused once its value would cost more than its budget,
// long before the end: a flat array of "{}" costs far more than its three bytes each.
TEST(ParseRequest, WhatTheValueMayCostIsBounded) {
  std::string flat = "[";
  for (int i = 0; i < 100000; i++) {
    flat += "{},";
  }
  flat += "{}]";
  auto r = ParseRequest(flat, kMaxDepth, flat.size());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too many values"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(ParseRequest(flat));  // within the default slack
  // A long string costs about its length: a budget of its size plus a little takes it.
  std::string big = "{\"s\":\"" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_TRUE(ParseRequest(big, kMaxDepth, big.size() + 256));
}

TEST(ParseRequest, OrderedKeepsTheTextsMemberOrder) {
  auto r = ParseRequestOrdered(R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":3}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(MarshalWire(*r), R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":3}})");
}

TEST(ScanMembers, FindsTopLevelMembersWithoutBuildingThem) {
  struct Case {
    std::string text;
    Scan want;
    std::string members;  // key=value; ...
  };
  for (const auto& c : std::vector<Case>{
           {R"({"v":2,"id":"a","type":"run","x":{"id":"inner"},"y":[1,{"z":2}]})", Scan::Done,
            R"(v=2;id="a";type="run";x={"id":"inner"};y=[1,{"z":2}];)"},
           {R"( {"\u0069d" : "e", "s":"\ud83d"} )", Scan::Done, R"(id="e";s="\ud83d";)"},
           {R"({"id":"a","images":[{},{},)", Scan::Cut, R"(id="a";images~[{},{},;)"},
           {R"({"id":"a","text":"unfinished)", Scan::Cut, R"(id="a";text~"unfinished;)"},
           {R"({"id":"a","n":tr)", Scan::Cut, R"(id="a";n~tr;)"},
           {R"({"id":"a","n")", Scan::Cut, R"(id="a";)"},
           {R"({"id":"a","bad":[1,,2]})", Scan::Malformed, R"(id="a";)"},
           {R"({"id":"a"} x)", Scan::Malformed, R"(id="a";)"},
           {"{\"id\":\"a\",\"ctl\":\"\t\"}", Scan::Malformed, R"(id="a";)"},
           {R"([1,2])", Scan::NotObject, ""},
           {"", Scan::NotObject, ""},
       }) {
    std::string got;
    EXPECT_EQ(ScanMembers(c.text,
                          [&](std::string_view k, std::string_view v, bool whole) {
                            got += std::string(k) + (whole ? "=" : "~") + std::string(v) + ";";
                          }),
              c.want)
        << c.text;
    EXPECT_EQ(got, c.members) << c.text;
  }
  // Nesting is bounded here too.
  std::string deep = "{\"a\":" + std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']') + "}";
  std::string err;
  EXPECT_EQ(ScanMembers(deep, [](auto, auto, bool) {}, &err), Scan::Malformed);
  EXPECT_NE(err.find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace brellox::proto
