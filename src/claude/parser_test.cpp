#include "claude/parser.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace brellox::claude {
namespace {

// Feeds the lines to a fresh parser and flushes it, as the adapter does at the end of output.
struct Fed {
  std::vector<std::string> events;  // wire bytes
  std::vector<agent::RateLimit> windows;
  std::unique_ptr<Parser> p;
};

Fed feed(const std::vector<std::string>& lines) {
  Fed f;
  f.p =
      std::make_unique<Parser>([&f](const events::Event& e) { f.events.push_back(MarshalWire(e)); },
                               [&f](const agent::RateLimit& w) { f.windows.push_back(w); });
  for (const auto& l : lines) {
    f.p->Line(l);
  }
  f.p->flush();
  return f;
}

using Lines = std::vector<std::string>;

TEST(Parser, Events) {
  struct Case {
    const char* name;
    Lines lines;
    Lines want;
  } cases[] = {
      {"one message id across lines; a new id flushes it",
       {
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hel"}]}})",
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":""},{"type":"tool_use","id":"t1","name":"mcp__brellox__search","input":{"q":"x"}}]}})",
           R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"lo"}]}})",
       },
       {
           R"({"input":{"q":"x"},"kind":"tool_start","toolId":"t1","toolName":"search"})",
           R"({"content":[{"text":"Hel","type":"text"},{"id":"t1","input":{"q":"x"},"name":"search","type":"tool_use"}],"kind":"message","role":"assistant"})",
           R"({"content":[{"text":"lo","type":"text"}],"kind":"message","role":"assistant"})",
       }},
      {"the prefix goes everywhere",
       {
           R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"mcp__brellox__search","input":{}}}})",
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"mcp__brellox__search"},{"type":"tool_use","id":"t2","name":"mcp__brellox__x","input":null}]}})",
           R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"found"},{"type":"tool_result","tool_use_id":"t2","content":"no","is_error":true}]}})",
       },
       {
           R"({"kind":"tool_call","toolName":"search"})",
           R"({"input":{},"kind":"tool_start","toolId":"t1","toolName":"search"})",
           R"({"input":{},"kind":"tool_start","toolId":"t2","toolName":"x"})",
           R"({"content":[{"id":"t1","input":{},"name":"search","type":"tool_use"},{"id":"t2","input":{},"name":"x","type":"tool_use"}],"kind":"message","role":"assistant"})",
           R"({"content":[{"content":"found","tool_use_id":"t1","type":"tool_result"},{"content":"no","is_error":true,"tool_use_id":"t2","type":"tool_result"}],"kind":"message","role":"user"})",
           R"({"content":"found","isError":false,"kind":"tool_result","toolId":"t1","toolName":"search"})",
           R"({"content":"no","isError":true,"kind":"tool_result","toolId":"t2","toolName":"x"})",
       }},
      {"nothing is shown from a tool that is not the service's on",
       {
           R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"mcp__brellox__search","input":{}}}})",
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"so"},{"type":"tool_use","id":"t2","name":"mcp__other__x","input":null}]}})",
           R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash"}}})",
           R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"no","is_error":true}]}})",
       },
       {
           R"({"kind":"tool_call","toolName":"search"})",
       }},
      {"tool ids are made safe, and results find their tools by the safe id",
       {
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"to ol/1","name":"mcp__brellox__a","input":{}}]}})",
           R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"to ol/1"},{"type":"tool_result","tool_use_id":"never-seen","content":null}]}})",
       },
       {
           R"({"input":{},"kind":"tool_start","toolId":"to_ol_1","toolName":"a"})",
           R"({"content":[{"id":"to_ol_1","input":{},"name":"a","type":"tool_use"}],"kind":"message","role":"assistant"})",
           R"({"content":[{"content":"","tool_use_id":"to_ol_1","type":"tool_result"},{"content":"","tool_use_id":"never-seen","type":"tool_result"}],"kind":"message","role":"user"})",
           R"({"content":"","isError":false,"kind":"tool_result","toolId":"to_ol_1","toolName":"a"})",
           R"({"content":"","isError":false,"kind":"tool_result","toolId":"never-seen","toolName":""})",
       }},
      {"result texts of each shape",
       {
           R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"one"},{"type":"image","source":{}},{"type":"text","text":7},{"type":"text","text":"two"}]},{"type":"tool_result","tool_use_id":"b","content":{"k":[1,"<"]}},{"type":"tool_result","tool_use_id":"c","content":12.5},{"type":"text","text":"skipped"}]}})",
       },
       {
           R"({"content":[{"content":"one\ntwo","tool_use_id":"a","type":"tool_result"},{"content":"{\"k\":[1,\"<\"]}","tool_use_id":"b","type":"tool_result"},{"content":"12.5","tool_use_id":"c","type":"tool_result"}],"kind":"message","role":"user"})",
           R"({"content":"one\ntwo","isError":false,"kind":"tool_result","toolId":"a","toolName":""})",
           R"({"content":"{\"k\":[1,\"<\"]}","isError":false,"kind":"tool_result","toolId":"b","toolName":""})",
           R"({"content":"12.5","isError":false,"kind":"tool_result","toolId":"c","toolName":""})",
       }},
      {"a user line flushes; plain-text user content does nothing at all",
       {
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"a"}]}})",
           R"({"type":"user","message":{"role":"user","content":"just text"}})",
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"b"}]}})",
           R"({"type":"user","message":{"content":[{"type":"text","text":"no results"}]}})",
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"c"}]}})",
       },
       {
           R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"kind":"message","role":"assistant"})",
           R"({"content":[{"text":"c","type":"text"}],"kind":"message","role":"assistant"})",
       }},
      {"streamed text, empty deltas included; other stream events are quiet",
       {
           R"({"type":"stream_event","event":{"type":"message_start","message":{}}})",
           R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}})",
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
           R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":""}}})",
       },
       {
           R"({"kind":"text_delta","text":"Hi"})",
           R"({"kind":"text_delta","text":""})",
       }},
      {"lines that are not JSON or of another shape never stop the run",
       {
           "",
           "not json",
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"text",)",
           "[1,2]",
           R"("assistant")",
           R"({"type":7})",
           R"({"type":"mystery","message":{}})",
           R"({"type":"assistant","message":{"id":5,"content":[{"type":"text","text":"x"}]}})",
           R"({"type":"assistant","message":{"id":"m","content":"text"}})",
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":["x"]}]}})",
           R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":1}]}})",
           R"({"type":"stream_event","event":"x"})",
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":1}}})",
           R"({"type":"rate_limit_event","rate_limit_info":{"status":1}})",
           R"({"type":"rate_limit_event"})",
           "\xff\xfe",
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"still here"}}})",
       },
       {
           R"({"kind":"text_delta","text":"still here"})",
       }},
  };
  for (const auto& tc : cases) {
    auto f = feed(tc.lines);
    EXPECT_EQ(f.events, tc.want) << tc.name;
  }
}

TEST(Parser, ResultLine) {
  struct Case {
    const char* name;
    Lines lines;
    bool done;
    std::string text, structured;
    std::optional<agent::Usage> usage;
  } cases[] = {
      {"no result line",
       {R"({"type":"assistant","message":{"id":"m","content":[]}})"},
       false,
       "",
       "",
       std::nullopt},
      {"text, structured output and usage",
       {R"({"type":"result","subtype":"success","is_error":false,"result":"done","structured_output":{"b":[1,2],"a":"<"},"usage":{"input_tokens":3,"output_tokens":7,"cache_creation_input_tokens":100,"cache_read_input_tokens":2000}})"},
       true,
       "done",
       R"({"b":[1,2],"a":"<"})",
       agent::Usage{2103, 7}},
      {"null result empties the text; null structured output is none",
       {R"({"type":"result","result":"first"})",
        R"({"type":"result","result":null,"structured_output":null})"},
       true,
       "",
       "",
       std::nullopt},
      {"a result that is not a string leaves the text",
       {R"({"type":"result","result":"kept"})", R"({"type":"result","result":{"x":1}})",
        R"({"type":"result"})"},
       true,
       "kept",
       "",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    auto f = feed(tc.lines);
    EXPECT_EQ(f.p->done(), tc.done) << tc.name;
    EXPECT_EQ(f.p->finalText(), tc.text) << tc.name;
    EXPECT_EQ(f.p->structured(), tc.structured) << tc.name;
    ASSERT_EQ(f.p->usage().has_value(), tc.usage.has_value()) << tc.name;
    if (tc.usage) {
      EXPECT_EQ(f.p->usage()->InputTokens, tc.usage->InputTokens) << tc.name;
      EXPECT_EQ(f.p->usage()->OutputTokens, tc.usage->OutputTokens) << tc.name;
    }
    EXPECT_FALSE(f.p->Failure()) << tc.name;
  }
}

TEST(Parser, ResultFlushesThePendingMessage) {
  auto f = feed({
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"a"}]}})",
      R"({"type":"result","subtype":"success","result":"a"})",
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"late"}]}})",
  });
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0],
            R"({"content":[{"text":"a","type":"text"}],"kind":"message","role":"assistant"})");
}

TEST(Parser, InitRecord) {
  auto f = feed({R"({"type":"system","subtype":"other","tools":["x"]})"});
  EXPECT_FALSE(f.p->initSeen());
  f = feed({R"({"type":"system","subtype":"init","tools":["mcp__brellox__a","Read"]})"});
  EXPECT_TRUE(f.p->initSeen());
  EXPECT_EQ(f.p->tools(), (std::vector<std::string>{"mcp__brellox__a", "Read"}));
  EXPECT_EQ(f.p->foreignTool(), "Read");
  f = feed({R"({"type":"system","subtype":"init","tools":[]})"});
  EXPECT_TRUE(f.p->initSeen());
  EXPECT_TRUE(f.p->tools().empty());
  EXPECT_EQ(f.p->foreignTool(), "");
  // A call names the first foreign tool as well; later lines are not taken.
  f = feed({R"({"type":"system","subtype":"init","tools":["mcp__brellox__a"]})",
            R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"mcp__other__x","input":{}}]}})",
            R"({"type":"system","subtype":"init","tools":["Bash"]})"});
  EXPECT_EQ(f.p->foreignTool(), "mcp__other__x");
  EXPECT_EQ(f.p->tools(), std::vector<std::string>{"mcp__brellox__a"});
  EXPECT_TRUE(f.events.empty());
}

const std::string kRejected =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1767225600,"rateLimitType":"five_hour"}})";
const std::string kAllowed =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1767225600,"rateLimitType":"five_hour"}})";

std::string failureOf(const Lines& lines) {
  auto f = feed(lines);
  auto e = f.p->Failure();
  if (!e) {
    return "none";
  }
  std::string s = e->Text();
  if (!e->ResetsAt.IsZero()) {
    s += " @" + e->ResetsAt.WireText();
  }
  return s;
}

std::string apiError(const std::string& kind, const std::string& status = "0") {
  return R"({"type":"assistant","is_api_error_message":true,"error":")" + kind +
         R"(","api_error_status":)" + status +
         R"(,"message":{"id":"e","content":[{"type":"text","text":"API Error"}]}})";
}

std::string errorResult(const std::string& extra = "") {
  return R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"api_error")" +
         extra + "}";
}

TEST(Parser, Failure) {
  struct Case {
    const char* name;
    Lines lines;
    std::string want;
  } cases[] = {
      {"no result line", {apiError("rate_limit")}, "none"},
      {"success", {R"({"type":"result","subtype":"success","is_error":false})"}, "none"},
      {"empty subtype", {R"({"type":"result"})"}, "none"},
      {"max turns is a success",
       {R"({"type":"result","subtype":"error_max_turns","result":"x"})"},
       "none"},
      {"error subtype without is_error",
       {R"({"type":"result","subtype":"error_during_execution","terminal_reason":"crash"})"},
       "unknown: terminal=crash subtype=error_during_execution kind="},
      {"rate limit after a rejected window",
       {kRejected, apiError("rate_limit"), errorResult()},
       "quota_exhausted @2026-01-01T00:00:00Z"},
      {"rate limit without one", {kAllowed, apiError("rate_limit"), errorResult()}, "rate_limited"},
      {"server error, status from the API line",
       {apiError("server_error", "529"), errorResult(R"(,"api_error_status":500)")},
       "overloaded: status 529"},
      {"server error, status from the result line",
       {apiError("server_error", "null"), errorResult(R"(,"api_error_status":503)")},
       "overloaded: status 503"},
      {"billing", {apiError("billing_error", "402"), errorResult()}, "not_entitled"},
      {"authentication", {apiError("authentication_failed", "401"), errorResult()}, "signed_out"},
      {"status 401", {apiError("invalid_request", "401"), errorResult()}, "signed_out"},
      {"status 403 from the result", {errorResult(R"(,"api_error_status":403)")}, "not_entitled"},
      {"status 429 after rejected",
       {kRejected, errorResult(R"(,"api_error_status":429)")},
       "quota_exhausted @2026-01-01T00:00:00Z"},
      {"status 429", {errorResult(R"(,"api_error_status":429)")}, "rate_limited"},
      {"status 503, no API error",
       {errorResult(R"(,"api_error_status":503)")},
       "overloaded: status 503"},
      {"status not a number",
       {errorResult(R"(,"api_error_status":"503")")},
       "unknown: terminal=api_error subtype=success kind="},
      {"rejected alone", {kRejected, errorResult()}, "quota_exhausted @2026-01-01T00:00:00Z"},
      {"rejected stays after an allowed window",
       {kRejected, kAllowed, errorResult()},
       "quota_exhausted @2026-01-01T00:00:00Z"},
      {"otherwise",
       {apiError("overloaded_error"), errorResult()},
       "unknown: terminal=api_error subtype=success kind=overloaded_error"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(failureOf(tc.lines), tc.want) << tc.name;
  }
}

std::string windowText(const agent::RateLimit& w) {
  std::string s = w.Kind + " " + w.Status;
  if (w.UsedPercent) {
    s += fmt::format(" {}%", *w.UsedPercent);
  }
  if (!w.ResetsAt.IsZero()) {
    s += " @" + w.ResetsAt.WireText();
  }
  return s;
}

TEST(Parser, RateLimits) {
  struct Case {
    const char* name;
    std::string info;
    std::string event;
    Lines windows;
  } cases[] = {
      {"one window, a fraction",
       R"({"status":"allowed","resetsAt":1767225600.9,"rateLimitType":"five_hour","utilization":0.42})",
       R"({"kind":"rate_limit","resetsAt":"2026-01-01T00:00:00Z","status":"allowed","usedPercent":42})",
       {"five_hour allowed 42% @2026-01-01T00:00:00Z"}},
      {"a percentage stays",
       R"({"status":"allowed","resetsAt":0,"rateLimitType":"seven_day","utilization":42})",
       R"({"kind":"rate_limit","status":"allowed","usedPercent":42})",
       {"seven_day allowed 42%"}},
      {"exactly one is a fraction",
       R"({"status":"allowed_warning","utilization":1})",
       R"({"kind":"rate_limit","status":"allowed_warning","usedPercent":100})",
       {" allowed_warning 100%"}},
      {"unified windows in name order; the current one is the info's type",
       R"({"status":"allowed","rateLimitType":"seven_day","unifiedWindows":{"seven_day":{"status":"allowed_warning","resetsAt":1767830400,"utilization":0.9},"five_hour":{"status":"allowed","resetsAt":1767225600,"utilization":0.1}}})",
       R"({"kind":"rate_limit","resetsAt":"2026-01-08T00:00:00Z","status":"allowed","usedPercent":90})",
       {"five_hour allowed 10% @2026-01-01T00:00:00Z",
        "seven_day allowed_warning 90% @2026-01-08T00:00:00Z"}},
      {"without a matching type the first window is current",
       R"({"unifiedWindows":{"seven_day":{"status":"rejected","resetsAt":1767830400},"five_hour":{"status":"allowed"}}})",
       R"({"kind":"rate_limit","status":"allowed"})",
       {"five_hour allowed", "seven_day rejected @2026-01-08T00:00:00Z"}},
      {"negative reset is unknown",
       R"({"status":"allowed","resetsAt":-5})",
       R"({"kind":"rate_limit","status":"allowed"})",
       {" allowed"}},
  };
  for (const auto& tc : cases) {
    auto f = feed({R"({"type":"rate_limit_event","rate_limit_info":)" + tc.info + "}"});
    ASSERT_EQ(f.events.size(), 1u) << tc.name;
    EXPECT_EQ(f.events[0], tc.event) << tc.name;
    Lines got;
    for (const auto& w : f.windows) {
      got.push_back(windowText(w));
    }
    EXPECT_EQ(got, tc.windows) << tc.name;
  }
}

TEST(Parser, RejectedWindowOfAUnifiedReportNamesTheReset) {
  // The seven-day window is rejected while the current five-hour one is not: the reset the
  // user waits for is the rejected window's.
  auto lines = Lines{
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"status":"allowed","resetsAt":1767225600},"seven_day":{"status":"rejected","resetsAt":1767830400}}}})",
      apiError("rate_limit", "429"), errorResult()};
  EXPECT_EQ(failureOf(lines), "quota_exhausted @2026-01-08T00:00:00Z");
  // The info's own "rejected" marks the current window when no window says so.
  lines[0] =
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"status":"allowed","resetsAt":1767225600}}}})";
  EXPECT_EQ(failureOf(lines), "quota_exhausted @2026-01-01T00:00:00Z");
}

TEST(Parser, RecordedToolCallTurn) {
  // Written by the real claude in the suite's tool-call turn against the stand-ins.
  std::ifstream f(BRELLOX_CLAUDE_TESTDATA "/tool_turn.jsonl");
  Lines lines;
  for (std::string l; std::getline(f, l);) {
    lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  auto fed = feed(lines);
  EXPECT_EQ(
      fed.events,
      (Lines{
          R"({"kind":"tool_call","toolName":"echo"})",
          R"({"input":{"message":"hi"},"kind":"tool_start","toolId":"toolu_standin_01","toolName":"echo"})",
          R"({"content":[{"id":"toolu_standin_01","input":{"message":"hi"},"name":"echo","type":"tool_use"}],"kind":"message","role":"assistant"})",
          R"({"content":[{"content":"echo: hi","tool_use_id":"toolu_standin_01","type":"tool_result"}],"kind":"message","role":"user"})",
          R"({"content":"echo: hi","isError":false,"kind":"tool_result","toolId":"toolu_standin_01","toolName":"echo"})",
          R"({"kind":"text_delta","text":"Hello from"})",
          R"({"kind":"text_delta","text":" the stand-in"})",
          R"({"kind":"text_delta","text":" model."})",
          R"({"content":[{"text":"Hello from the stand-in model.","type":"text"}],"kind":"message","role":"assistant"})",
      }));
  EXPECT_TRUE(fed.p->done());
  EXPECT_FALSE(fed.p->Failure());
  EXPECT_EQ(fed.p->finalText(), "Hello from the stand-in model.");
  EXPECT_EQ(fed.p->tools(), Lines{"mcp__brellox__echo"});
  ASSERT_TRUE(fed.p->usage());
  EXPECT_EQ(fed.p->usage()->InputTokens, 42);
  EXPECT_EQ(fed.p->usage()->OutputTokens, 18);
}

}  // namespace
}  // namespace brellox::claude
