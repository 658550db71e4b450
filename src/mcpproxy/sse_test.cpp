/*
 * Feeds server-sent event text to sseState and compares the progress items that come back, then
 * checks the text tokenText gives for several JSON values. note builds the JSON of one
 * notification, the tests wrap it in data lines and line ends, and feedAll passes the chunks to
 * one sseState in order. Unfinished bytes stay in that object between calls, so chunks of one
 * stream must go to the same object and unrelated streams to different ones.
 */
#include "mcpproxy/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellox::mcpproxy {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// progress, outside the unnamed one below. Otherwise a failed comparison would print raw bytes
// instead of the token and message.
void PrintTo(const progress& p, std::ostream* os) {
  *os << "{" << p.token << ", " << p.message << "}";
}

namespace {

std::vector<progress> feedAll(sseState& s, const std::vector<std::string>& chunks) {
  std::vector<progress> out;
  for (const auto& c : chunks) {
    for (auto& p : s.feed(c)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Both arguments are pasted in as raw JSON, so a string must bring its own quotes: note("3",
// "\"step\"") has a numeric token, and note("\"t\"", "5") has a message that is a number.
std::string note(const std::string& token, const std::string& message) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
         token + R"(,"progress":1,"total":3,"message":)" + message + "}}";
}

TEST(Feed, Events) {
  const struct {
    const char* name;
    std::string stream;
    std::vector<progress> want;
  } cases[] = {
      {"one event",
       "event: message\ndata: " + note("\"t1\"", "\"half way\"") + "\n\n",
       {{"t1", "half way"}}},
      {"CR LF line ends, id and comment lines",
       ": keep-alive\r\nid: 7\r\nevent: message\r\ndata: " + note("3", "\"step\"") + "\r\n\r\n",
       {{"3", "step"}}},
      {"data lines joined with line feeds",
       "data: {\"method\":\"notifications/progress\",\ndata:  \"params\":{\"progressToken\":\"a\","
       "\ndata:\"message\":\"m\"}}\n\n",
       {{"a", "m"}}},
      {"stream order over several events",
       "data: " + note("1", "\"one\"") + "\n\ndata: " + note("2", "\"two\"") + "\n\n",
       {{"1", "one"}, {"2", "two"}}},
      {"number tokens in their shortest form",
       "data: " + note("1.0", "\"a\"") + "\n\ndata: " + note("2.5", "\"b\"") + "\n\n",
       {{"1", "a"}, {"2.5", "b"}}},
      {"escaped method name",
       "data: {\"method\":\"notifications\\/progre\\u0073s\",\"params\":"
       "{\"progressToken\":\"x\",\"message\":\"esc\"}}\n\n",
       {{"x", "esc"}}},
      {"empty message", "data: " + note("\"t\"", "\"\"") + "\n\n", {}},
      {"no message",
       "data: {\"method\":\"notifications/progress\",\"params\":{\"progressToken\":\"t\"}}\n\n",
       {}},
      {"message not a string", "data: " + note("\"t\"", "5") + "\n\n", {}},
      {"another method",
       "data: {\"method\":\"notifications/message\",\"params\":{\"message\":\"m\"}}\n\n",
       {}},
      {"an answer", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", {}},
      {"unparsable data skipped, the next event still read",
       "data: {\"method\":\"notifications/progress\",\n\ndata: " + note("\"t\"", "\"ok\"") + "\n\n",
       {{"t", "ok"}}},
      {"no data line", "event: message\nid: 1\n\n", {}},
      {"an event not yet ended", "data: " + note("\"t\"", "\"later\"") + "\n", {}},
  };
  for (const auto& c : cases) {
    sseState s;
    EXPECT_EQ(feedAll(s, {c.stream}), c.want) << c.name;
  }
}

// Whatever the chunk boundaries, even between a CR and its LF, each notification comes out once.
TEST(Feed, SplitAnywhere) {
  std::string stream = "event: message\r\ndata: " + note("\"tok\"", "\"first\"") +
                       "\r\n\r\ndata: " + note("9", "\"second\"") + "\r\n\r\n";
  const std::vector<progress> want = {{"tok", "first"}, {"9", "second"}};
  for (size_t i = 0; i <= stream.size(); i++) {
    // The first cut takes every position and the second moves in steps of 11, which keeps the
    // number of runs down. When i equals j the middle chunk is empty, and feed must leave its
    // state unchanged for it.
    for (size_t j = i; j <= stream.size(); j += 11) {
      sseState s;
      auto got = feedAll(s, {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      ASSERT_EQ(got, want) << "split at " << i << " and " << j;
      // Both events are closed by an empty line, so a byte left here would mean that a line end
      // was joined wrongly.
      EXPECT_EQ(s.pending(), 0u);
    }
  }
  // One byte per chunk splits every CR LF and every empty line, so this relies on feed dropping
  // the held CR and searching again from the last byte already scanned.
  sseState bytewise;
  std::vector<std::string> bytes;
  for (char c : stream) {
    bytes.emplace_back(1, c);
  }
  EXPECT_EQ(feedAll(bytewise, bytes), want);
}

TEST(Feed, PendingOverTheCapIsDropped) {
  sseState s;
  // The prefix is 7 bytes, so the text is 7 bytes over the cap and holds no empty line that could
  // complete an event.
  std::string big = "data: \"" + std::string(sseState::kMaxPending, 'x');
  EXPECT_TRUE(s.feed(big).empty());
  EXPECT_EQ(s.pending(), 0u);
  // The tail of the dropped event ends it; the next event is read as usual.
  auto got = feedAll(s, {"xx\"\n\n", "data: " + note("\"t\"", "\"after\"") + "\n\n"});
  // The leftover line xx" does not begin with "data:", so its event yields nothing and only the
  // following one is reported.
  EXPECT_EQ(got, (std::vector<progress>{{"t", "after"}}));
}

TEST(TokenText, Forms) {
  EXPECT_EQ(tokenText(json("abc")), "abc");
  EXPECT_EQ(tokenText(json(42)), "42");
  EXPECT_EQ(tokenText(json(-7)), "-7");
  // This is the largest 64-bit unsigned value. It does not fit in int64_t, so it must go through
  // the unsigned branch.
  EXPECT_EQ(tokenText(json::parse("18446744073709551615")), "18446744073709551615");
  // 42.0 and 1e2 parse as floating point. Being whole and below 1e18, they are printed as
  // integers, so they match tokens written as 42 and 100.
  EXPECT_EQ(tokenText(json::parse("42.0")), "42");
  EXPECT_EQ(tokenText(json::parse("1e2")), "100");
  EXPECT_EQ(tokenText(json::parse("0.25")), "0.25");
  EXPECT_EQ(tokenText(json(nullptr)), "");
  EXPECT_EQ(tokenText(json::parse("[1,\"a\"]")), "[1,\"a\"]");
}

}  // namespace
}  // namespace brellox::mcpproxy
