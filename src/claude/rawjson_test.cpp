#include "claude/rawjson.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace brellox::claude::rawjson {
namespace {

// The JSON library is the judge of what is valid JSON; the scanner must agree with it.
TEST(RawJSON, ValidAgreesWithTheJSONLibrary) {
  const char* texts[] = {
      "{}",
      " { } ",
      "[]",
      "[1,2]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.5e+3",
      "-12.25E-2",
      R"("a\"b\\c\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
      R"({"a":{"b":[{"c":null}]},"d":"e"})",
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{a:1}",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "0x10",
      "NaN",
      "tru",
      "nulll",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "{} {}",
      "[] x",
      "{\"a\":1}\n",
      "\t[\r\n1\r\n]\t",
      "[[[[[[[[]]]]]]]]",
      "\"\\\"",
  };
  for (const char* t : texts) {
    EXPECT_EQ(Valid(t), json::accept(t)) << t;
  }
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(Valid(deep));  // refused, not recursed into
}

TEST(RawJSON, ObjectsAndValues) {
  auto o = Object::Parse(
      R"( {"s":"x\u0041\n\ud83d\ude00\ud800z","n":-12.9,"i":42,"big":1e300,"b":true,"z":null,)"
      R"("o":{"k":[1, {"x":2}]},"dup":1,"dup":"last","k\u0065y":"escaped key"} )");
  ASSERT_TRUE(o);
  // A lone surrogate becomes U+FFFD.
  EXPECT_EQ(o->Get("s")->String(), "xA\n\xF0\x9F\x98\x80\xEF\xBF\xBDz");
  EXPECT_DOUBLE_EQ(o->Get("n")->Number(), -12.9);
  EXPECT_EQ(o->Get("n")->Int(), -12);
  EXPECT_EQ(o->Get("i")->Int(), 42);
  EXPECT_EQ(o->Get("big")->Int(), INT64_MAX);
  EXPECT_TRUE(o->Get("b")->IsBool() && o->Get("b")->Bool());
  EXPECT_FALSE(o->Get("z"));
  ASSERT_TRUE(o->Find("z"));
  EXPECT_TRUE(o->Find("z")->IsNull());
  EXPECT_FALSE(o->Get("missing"));
  EXPECT_EQ(o->Get("o")->Text(), R"({"k":[1, {"x":2}]})");
  EXPECT_EQ(o->Get("dup")->String(), "last");
  EXPECT_EQ(o->Get("key")->String(), "escaped key");

  auto els = Elements(R"([ "a" , {"b":1},[],3 ])");
  ASSERT_TRUE(els);
  ASSERT_EQ(els->size(), 4u);
  EXPECT_EQ((*els)[1].Text(), R"({"b":1})");
  EXPECT_TRUE((*els)[2].IsArray());
  EXPECT_TRUE((*els)[3].IsNumber());

  EXPECT_FALSE(Object::Parse("[1]"));
  EXPECT_FALSE(Object::Parse(R"({"a":1} x)"));
  EXPECT_FALSE(Elements("{}"));
}

}  // namespace
}  // namespace brellox::claude::rawjson
