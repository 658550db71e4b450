#include "codex/turn.h"

#include <gtest/gtest.h>

namespace brellox::codex {
namespace {

// A turn "tu1" whose events and rate-limit windows are collected.
struct Turn {
  std::vector<json> events;
  std::vector<agent::RateLimit> hooked;
  turnRun run;

  Turn()
      : run([this](const events::Event& e) { events.push_back(e); },
            [this] {
              agent::Hooks h;
              h.RateLimit = [this](const agent::RateLimit& w) { hooked.push_back(w); };
              return h.Safe();
            }(),
            "th1", "tu1") {}

  bool note(std::string_view method, std::string_view params) {
    return run.note(method, json::parse(params));
  }
  std::string wire() const {
    std::string out;
    for (const auto& e : events) {
      out += MarshalWire(e) + "\n";
    }
    return out;
  }
};

TEST(CodexTurn, NotificationsBecomeEvents) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> notes;
    const char* want;  // the events as wire lines
  } cases[] = {
      {"deltas of this turn or of none; others' and empty ones are dropped",
       {{"item/agentMessage/delta", R"({"delta":"He","turnId":"tu1"})"},
        {"item/agentMessage/delta", R"({"delta":"llo"})"},
        {"item/agentMessage/delta", R"({"delta":"other","turnId":"tu2"})"},
        {"item/agentMessage/delta", R"({"delta":"","turnId":"tu1"})"},
        {"item/agentMessage/delta", R"({"delta":5})"}},
       "{\"kind\":\"text_delta\",\"text\":\"He\"}\n{\"kind\":\"text_delta\",\"text\":\"llo\"}\n"},
      {"an MCP call whose arguments are a JSON string; the input seen at the start is kept",
       {{"item/started",
         R"({"turnId":"tu1","item":{"type":"mcpToolCall","id":"call 1","server":"brellox","tool":"echo","arguments":"{\"message\":\"hi\"}"}})"},
        {"item/completed",
         R"({"turnId":"tu1","item":{"type":"mcpToolCall","id":"call 1","server":"brellox","tool":"echo","arguments":{"other":1},"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]}}})"}},
       R"({"kind":"tool_call","toolName":"echo"}
{"input":{"message":"hi"},"kind":"tool_start","toolId":"call_1","toolName":"echo"}
{"content":[{"id":"call_1","input":{"message":"hi"},"name":"echo","type":"tool_use"}],"kind":"message","role":"assistant"}
{"content":[{"content":"a\nb","tool_use_id":"call_1","type":"tool_result"}],"kind":"message","role":"user"}
{"content":"a\nb","isError":false,"kind":"tool_result","toolId":"call_1","toolName":"echo"}
)"},
      {"a failed MCP call never seen starting, object arguments used directly",
       {{"item/completed",
         R"({"item":{"type":"mcpToolCall","id":"c2","tool":"search","arguments":{"q":1},"error":{"message":"denied"}}})"}},
       R"({"content":[{"id":"c2","input":{"q":1},"name":"search","type":"tool_use"}],"kind":"message","role":"assistant"}
{"content":[{"content":"denied","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"kind":"message","role":"user"}
{"content":"denied","isError":true,"kind":"tool_result","toolId":"c2","toolName":"search"}
)"},
      {"an MCP call without arguments starts with an empty input",
       {{"item/started", R"({"item":{"type":"mcpToolCall","id":"c3","tool":"t"}})"}},
       R"({"kind":"tool_call","toolName":"t"}
{"input":{},"kind":"tool_start","toolId":"c3","toolName":"t"}
)"},
      {"items of another turn and other item types say nothing",
       {{"item/started", R"({"turnId":"tu9","item":{"type":"mcpToolCall","id":"x","tool":"t"}})"},
        {"item/completed", R"({"item":{"type":"reasoning","id":"r","text":"hm"}})"},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"m0","text":""}})"}},
       ""},
      {"a finished agent message",
       {{"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hi."}})"}},
       "{\"content\":[{\"text\":\"Hi.\",\"type\":\"text\"}],\"kind\":\"message\",\"role\":"
       "\"assistant\"}\n"},
      {"progress repeats are suppressed only while nothing else came between",
       {{"item/mcpToolCall/progress", R"({"itemId":"c/1","message":"half"})"},
        {"item/mcpToolCall/progress", R"({"itemId":"c/1","message":"half"})"},
        {"item/mcpToolCall/progress", R"({"itemId":"c/1","message":""})"},
        {"item/mcpToolCall/progress", R"({"itemId":"c/1","message":"done"})"},
        {"item/mcpToolCall/progress", R"({"itemId":"c/1","message":"half"})"}},
       R"({"kind":"tool_progress","message":"half","toolId":"c_1"}
{"kind":"tool_progress","message":"done","toolId":"c_1"}
{"kind":"tool_progress","message":"half","toolId":"c_1"}
)"},
      {"rate limits: one event per window, named by its length",
       {{"account/rateLimits/updated",
         R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300,"resetsAt":1767225600},"secondary":{"usedPercent":7.5,"windowDurationMins":10080}}})"}},
       R"({"kind":"rate_limit","resetsAt":"2026-01-01T00:00:00Z","status":"allowed","usedPercent":42}
{"kind":"rate_limit","status":"allowed","usedPercent":7.5}
)"},
      {"unknown methods and parameters that are not objects",
       {{"thread/started", R"({"thread":{}})"}, {"item/started", "[1]"}, {"error", "null"}},
       ""},
  };
  for (const auto& c : cases) {
    Turn t;
    for (const auto& [m, p] : c.notes) {
      EXPECT_FALSE(t.note(m, p)) << c.name;
    }
    EXPECT_EQ(t.wire(), c.want) << c.name;
  }
}

TEST(CodexTurn, ForbiddenItemsAreRecordedSilently) {
  for (std::string_view type : kForbiddenItems) {
    for (const char* method : {"item/started", "item/completed"}) {
      Turn t;
      std::string p = R"({"turnId":"tu1","item":{"type":")" + std::string(type) + R"(","id":"i"}})";
      EXPECT_FALSE(t.note(method, p));
      EXPECT_EQ(t.run.forbiddenItem(), type) << method;
      EXPECT_TRUE(t.events.empty()) << type << " " << method;
    }
  }
  Turn other;
  EXPECT_FALSE(other.note("item/started", R"({"turnId":"tu2","item":{"type":"fileChange"}})"));
  EXPECT_EQ(other.run.forbiddenItem(), "");
}

TEST(CodexTurn, CompletionUsageAndStartupStatus) {
  Turn t;
  EXPECT_FALSE(t.note("turn/completed", R"({"turn":{"id":"tu0","status":"completed"}})"));
  EXPECT_FALSE(t.run.completed());
  EXPECT_FALSE(t.note("thread/tokenUsage/updated",
                      R"({"tokenUsage":{"total":{"inputTokens":10,"outputTokens":2}}})"));
  EXPECT_FALSE(t.note("thread/tokenUsage/updated",
                      R"({"tokenUsage":{"total":{"inputTokens":12,"outputTokens":5}}})"));
  EXPECT_FALSE(t.note("mcpServer/startupStatus/updated", R"({"name":"other","status":"failed"})"));
  EXPECT_EQ(t.run.unreachableReason(), "");
  EXPECT_FALSE(t.note("mcpServer/startupStatus/updated", R"({"name":"brellox","status":"ready"})"));
  EXPECT_EQ(t.run.unreachableReason(), "");
  EXPECT_FALSE(
      t.note("mcpServer/startupStatus/updated", R"({"name":"brellox","status":"failed"})"));
  EXPECT_EQ(t.run.unreachableReason(), "Brellox's tool server did not start");
  EXPECT_TRUE(t.note("turn/completed", R"({"turn":{"id":"tu1","status":"completed"}})"));
  EXPECT_TRUE(t.run.completed());
  EXPECT_EQ(t.run.turnStatus(), "completed");
  ASSERT_TRUE(t.run.usage());
  EXPECT_EQ(t.run.usage()->InputTokens, 12);
  EXPECT_EQ(t.run.usage()->OutputTokens, 5);
}

TEST(CodexTurn, AnswerText) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> messages;  // text, phase
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"thinking", "commentary"}, {"answer", ""}}, "answer"},
      {{{"a", "commentary"}, {"b", "commentary"}}, "a\nb"},
      {{{"a", "final_answer"}, {"c", "commentary"}, {"b", ""}}, "a\nb"},
  };
  for (const auto& c : cases) {
    Turn t;
    int n = 0;
    for (const auto& [text, phase] : c.messages) {
      json item = {{"type", "agentMessage"}, {"id", "m" + std::to_string(n++)}, {"text", text}};
      if (*phase) {
        item["phase"] = phase;
      }
      (void)t.run.note("item/completed", json{{"item", item}});
    }
    EXPECT_EQ(t.run.text(), c.want);
  }
}

TEST(CodexTurn, FailedTurnsAreClassified) {
  const char* full = R"({"rateLimits":{"primary":{"usedPercent":30,"resetsAt":1000},)"
                     R"("secondary":{"usedPercent":100,"resetsAt":2000}}})";
  const char* notFull = R"({"rateLimits":{"primary":{"usedPercent":30,"resetsAt":1000},)"
                        R"("secondary":{"usedPercent":100}}})";
  struct Case {
    const char* name;
    const char* limits;  // a rate-limit update before the end, or null
    const char* error;   // an "error" notification, or null
    const char* turn;    // the completed turn
    const char* code;
    const char* detail;
    int64_t resetsAt;  // Unix seconds; 0: none
  } cases[] = {
      {"no error at all", nullptr, nullptr, R"({"id":"tu1","status":"failed"})", "unknown", "", 0},
      {"unauthorized", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"message":"x","codexErrorInfo":"unauthorized"}})",
       "signed_out", "", 0},
      {"the turn's error wins over the last one", nullptr,
       R"({"error":{"codexErrorInfo":"unauthorized"},"willRetry":false})",
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"rateLimitExceeded"}})",
       "rate_limited", "", 0},
      {"the last error not retried, for a turn without a status", nullptr,
       R"({"error":{"message":"m","codexErrorInfo":{"contextWindowExceeded":null}}})",
       R"({"id":"tu1"})", "turn_too_large", "contextWindowExceeded", 0},
      {"an error that will be retried is not the last one", nullptr,
       R"({"error":{"codexErrorInfo":"unauthorized"},"willRetry":true})",
       R"({"id":"tu1","status":"failed"})", "unknown", "", 0},
      {"object kind", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":null}}}})",
       "overloaded", "httpConnectionFailed", 0},
      {"budget", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"sessionBudgetExceeded"}})",
       "turn_too_large", "sessionBudgetExceeded", 0},
      {"overloaded", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"responseTooManyFailedAttempts"}})",
       "overloaded", "responseTooManyFailedAttempts", 0},
      {"usage limit: the full window's reset", full, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"usageLimitExceeded"}})",
       "quota_exhausted", "", 2000},
      {"usage limit: no full window with a reset, the first window's", notFull, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"usageLimitExceeded"}})",
       "quota_exhausted", "", 1000},
      {"usage limit without windows", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"usageLimitExceeded"}})",
       "quota_exhausted", "", 0},
      {"another kind", nullptr, nullptr,
       R"({"id":"tu1","status":"failed","error":{"codexErrorInfo":"badRequest"}})", "unknown",
       "turn failed: badRequest", 0},
      {"no kind", nullptr, nullptr, R"({"id":"tu1","status":"failed","error":{"message":"boom"}})",
       "unknown", "turn failed: ", 0},
  };
  for (const auto& c : cases) {
    Turn t;
    if (c.limits) {
      (void)t.note("account/rateLimits/updated", c.limits);
    }
    if (c.error) {
      (void)t.note("error", c.error);
    }
    ASSERT_TRUE(t.note("turn/completed", std::string(R"({"turn":)") + c.turn + "}")) << c.name;
    perr::Error e = t.run.failure();
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Detail, c.detail) << c.name;
    EXPECT_EQ(e.ResetsAt.IsZero() ? 0 : e.ResetsAt.Unix(), c.resetsAt) << c.name;
  }
}

TEST(CodexTurn, WindowsAndTheirNames) {
  struct Kind {
    std::optional<int64_t> mins;
    const char* want;
  } kinds[] = {{std::nullopt, "primary"}, {0, "primary"},   {-5, "primary"},
               {300, "five_hour"},        {1440, "day"},    {10080, "seven_day"},
               {40000, "month"},          {45000, "month"}, {39999, "39999m"},
               {45001, "45001m"},         {60, "60m"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(windowKind(k.mins, "primary"), k.want) << k.mins.value_or(-1);
  }

  auto ws = windows(json::parse(
      R"({"secondary":{"usedPercent":60,"resetsAt":0},"primary":{"windowDurationMins":300,"resetsAt":1700000000}})"));
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->size(), 2u);
  EXPECT_EQ((*ws)[0].Kind, "five_hour");
  EXPECT_FALSE((*ws)[0].UsedPercent);
  EXPECT_EQ((*ws)[0].ResetsAt.Unix(), 1700000000);
  EXPECT_EQ((*ws)[0].Status, "");
  EXPECT_EQ((*ws)[1].Kind, "secondary");
  EXPECT_EQ((*ws)[1].UsedPercent, 60.0);
  EXPECT_TRUE((*ws)[1].ResetsAt.IsZero());
  EXPECT_EQ(windows(json::object())->size(), 0u);
  EXPECT_FALSE(windows(json::parse(R"({"primary":{"usedPercent":"lots"}})")));
  EXPECT_FALSE(windows(json::parse(R"([1])")));

  Turn t;
  (void)t.note("account/rateLimits/updated",
               R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300}}})");
  ASSERT_EQ(t.hooked.size(), 1u);
  EXPECT_EQ(t.hooked[0].Kind, "five_hour");
  EXPECT_EQ(t.run.lastWindows().size(), 1u);
}

TEST(CodexTurn, ArgumentsAndContent) {
  struct Args {
    const char* raw;  // JSON; "" for absent
    const char* want;
  } args[] = {
      {"", "{}"},
      {"null", "{}"},
      {R"({"a":1})", R"({"a":1})"},
      {R"("{\"a\":[1,2]}")", R"({"a":[1,2]})"},
      {R"("not json")", "{}"},
      {R"("")", "{}"},
      {R"("null")", "{}"},
      {"[1,2]", "[1,2]"},
      {R"("[true]")", "[true]"},
  };
  for (const auto& a : args) {
    json raw = *a.raw ? json::parse(a.raw) : json();
    EXPECT_EQ(MarshalWire(argsOf(raw)), a.want) << a.raw;
  }
  struct Content {
    const char* v;
    const char* want;
  } contents[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":2},"x",{"type":"text","text":"b"}])",
       "a\nb"},
      {"[]", ""},
      {R"({"k":[1,"<&>"]})", R"({"k":[1,"<&>"]})"},
      {"12", "12"},
  };
  for (const auto& c : contents) {
    EXPECT_EQ(contentText(json::parse(c.v)), c.want) << c.v;
  }
}

}  // namespace
}  // namespace brellox::codex
