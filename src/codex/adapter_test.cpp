#include "codex/adapter.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "codex/settings.h"
#include "testing/temp_dir.h"

namespace brellox::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start every scripted turn shares: initialize, a configuration that declares the MCP
// servers given, thread "th1", turn "tu1".
std::vector<std::string> turnStarted(const std::string& servers = "{}") {
  return {
      "read 1",
      R"(send {"id":{{initialize}},"result":{"userAgent":"fake"}})",
      "read 2",
      R"(send {"id":{{config/read}},"result":{"config":{"mcp_servers":)" + servers + "}}}",
      "read 1",
      R"(send {"id":{{thread/start}},"result":{"thread":{"id":"th1"}}})",
      "read 1",
      R"(send {"id":{{turn/start}},"result":{"turn":{"id":"tu1"}}})",
  };
}

std::vector<std::string> script(std::vector<std::string> rest) {
  std::vector<std::string> s = turnStarted();
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// A run of the fake app-server through the adapter: its catalog from a stand-in runner, the
// lines it read in a log file, the events and log lines collected.
struct FakeRun {
  brellox::testing::TempDir tmp;
  Adapter adapter;
  agent::Job job;
  std::vector<json> events;
  std::mutex logMu;
  std::vector<std::string> logs;
  int touches = 0;

  explicit FakeRun(const std::vector<std::string>& steps) {
    fs::create_directories(tmp / "files");
    adapter.Version = "9.9.9";
    adapter.Exec = [](const Token&, const execx::Input& in) -> Result<execx::Output> {
      EXPECT_EQ(in.Args, (std::vector<std::string>{"debug", "models"}));
      return execx::Output{R"({"models":[{"slug":"m","supports_search_tool":true}]})", "", 0};
    };
    job.Bin = BRELLOX_CODEX_FAKE_APP_SERVER;
    job.Env = {"FAKE_APP_SERVER_LOG=" + (tmp / "got.log").string()};
    job.Dir = tmp.path().string();
    job.FilesDir = (tmp / "files").string();
    job.System = "Be brief.";
    job.Prompt = "Say hi.";
    job.MCPURL = "http://127.0.0.1:9/mcp";
    job.Limits = {60s, 60s, 120s};
    job.ExtraArgs = {"--script"};
    job.ExtraArgs.insert(job.ExtraArgs.end(), steps.begin(), steps.end());
  }

  std::function<agent::ProxyCounts()> proxy;

  agent::Outcome run(const Token& token = Token().WithTimeout(60s).first,
                     std::function<void(const json&)> onEvent = nullptr) {
    agent::Hooks h;
    h.ProxyStats = proxy;
    h.Touch = [this] { touches++; };
    h.Log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logs.emplace_back(l);
    };
    return adapter.Run(token, job, h, [&](const events::Event& e) {
      events.push_back(e);
      if (onEvent) {
        onEvent(e);
      }
    });
  }

  // The messages the fake read, in order.
  std::vector<json> got() {
    std::vector<json> out;
    for (const auto& l : Split(brellox::testing::ReadAll(tmp / "got.log"), "\n")) {
      if (!l.empty()) {
        out.push_back(json::parse(l));
      }
    }
    return out;
  }
  int count(const std::string& method) {
    int n = 0;
    for (const auto& m : got()) {
      n += m.value("method", "") == method;
    }
    return n;
  }
  // The answer the fake got to its request with this id.
  json answer(const json& id) {
    for (const auto& m : got()) {
      if (!m.contains("method") && m["id"] == id) {
        return m;
      }
    }
    return json();
  }
};

std::string code(const agent::Outcome& o) {
  return o.Err ? perr::As(*o.Err).Text() : "ok";
}

TEST(CodexAdapter, AWholeTurnAndTheRequestsItSends) {
  FakeRun r(script({
      R"(send {"method":"item/agentMessage/delta","params":{"turnId":"tu1","delta":"  {\"a\""}})",
      R"(send {"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":7,"outputTokens":3}}}})",
      R"(send {"method":"item/completed","params":{"turnId":"tu1","item":{"type":"agentMessage","id":"m1","text":"  {\"a\": 1}\n"}}})",
      R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"completed"}}})",
      "eof",
  }));
  r.job.Schema = R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"number"}}})";
  r.job.Images = {{"image/png", "aGk="}, {"image/jpeg", "aGk"}};
  auto out = r.run();
  ASSERT_TRUE(out.Ok()) << code(out);
  EXPECT_EQ(out.Res.Text, "  {\"a\": 1}\n");
  EXPECT_EQ(out.Res.JSON, "{\"a\": 1}");
  ASSERT_TRUE(out.Res.Usage);
  EXPECT_EQ(out.Res.Usage->InputTokens, 7);
  EXPECT_EQ(out.Res.Usage->OutputTokens, 3);
  EXPECT_TRUE(out.Res.Tools.empty());
  EXPECT_GE(r.touches, 7);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]["kind"], "text_delta");

  const fs::path files = r.tmp / "files";
  EXPECT_EQ(brellox::testing::ReadAll(files / "image-1.png"), "hi");
  EXPECT_EQ(brellox::testing::ReadAll(files / "image-2.jpg"), "hi");
  EXPECT_EQ(fs::status(files / "image-2.jpg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto catalog = json::parse(brellox::testing::ReadAll(files / "model-catalog.json"));
  EXPECT_EQ(catalog["models"][0]["supports_search_tool"], false);

  auto got = r.got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(MarshalWire(got[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"brellox-companion",)"
            R"("title":"Brellox companion","version":"9.9.9"}}})");
  EXPECT_EQ(MarshalWire(got[1]), R"({"method":"initialized"})");
  EXPECT_EQ(got[2]["method"], "config/read");
  EXPECT_EQ(got[2]["params"], json({{"cwd", r.job.Dir}}));
  got.erase(got.begin() + 2);
  json thread = got[2]["params"];
  EXPECT_EQ(got[2]["method"], "thread/start");
  EXPECT_EQ(thread["approvalPolicy"], "never");
  EXPECT_EQ(thread["baseInstructions"], "Be brief.");
  EXPECT_EQ(thread["cwd"], r.tmp.path().string());
  EXPECT_EQ(thread["ephemeral"], true);
  EXPECT_EQ(thread["sandbox"], "read-only");
  EXPECT_EQ(thread["serviceName"], "brellox-companion");
  EXPECT_EQ(thread["config"], ThreadConfig(r.job.MCPURL));
  EXPECT_EQ(MarshalWire(got[3]["params"]),
            R"({"input":[{"path":")" + (files / "image-1.png").string() +
                R"(","type":"localImage"},{"path":")" + (files / "image-2.jpg").string() +
                R"(","type":"localImage"},{"text":"Say hi.","text_elements":[],"type":"text"}],)"
                R"("outputSchema":{"properties":{"a":{"type":"number"},"z":{"type":"string"}},)"
                R"("type":"object"},"threadId":"th1"})");
  // On the wire the schema keeps the caller's member order.
  EXPECT_NE(brellox::testing::ReadAll(r.tmp / "got.log")
                .find(R"("outputSchema":{"type":"object","properties":{"z":{"type":"string"},)"
                      R"("a":{"type":"number"}}})"),
            std::string::npos);
}

TEST(CodexAdapter, RequestsFromTheAppServerAreAnsweredPerTheTable) {
  struct Row {
    const char* method;
    const char* answer;  // the "result" or "error" member the fake gets
    bool recorded;
  } rows[] = {
      {"item/commandExecution/requestApproval", R"({"result":{"decision":"decline"}})", true},
      {"item/fileChange/requestApproval", R"({"result":{"decision":"decline"}})", true},
      {"execCommandApproval", R"({"result":{"decision":"denied"}})", true},
      {"applyPatchApproval", R"({"result":{"decision":"denied"}})", true},
      {"item/tool/call", R"({"error":{"code":-32601,"message":"not available"}})", true},
      {"item/permissions/requestApproval", R"({"error":{"code":-32601,"message":"not available"}})",
       true},
      {"item/tool/requestUserInput", R"({"result":{"answers":{}}})", false},
      {"mcpServer/elicitation/request", R"({"result":{"action":"decline"}})", false},
      {"something/new", R"({"error":{"code":-32601,"message":"not supported"}})", false},
  };
  for (const auto& row : rows) {
    auto [reply, recorded] = answerServer(row.method);
    json got = reply.Err
                   ? json{{"error", {{"code", reply.Err->Code}, {"message", reply.Err->Message}}}}
                   : json{{"result", reply.Result}};
    EXPECT_EQ(MarshalWire(got), row.answer) << row.method;
    EXPECT_EQ(recorded, row.recorded) << row.method;
  }

  // Through a run: a refused request interrupts the turn once and names the method; requests
  // that are not refused let the turn go on.
  struct Case {
    const char* method;
    const char* want;
  } cases[] = {
      {"item/commandExecution/requestApproval",
       "cli_unsupported: the CLI asked for item/commandExecution/requestApproval, which it must "
       "not have"},
      {"item/tool/requestUserInput", "ok"},
      {"something/new", "ok"},
  };
  for (const auto& c : cases) {
    bool refused = std::string(c.want) != "ok";
    std::vector<std::string> steps = {
        std::string(R"(send {"id":"srv-1","method":")") + c.method + R"(","params":{}})",
        "read 1",
        R"(send {"method":"item/agentMessage/delta","params":{"delta":"a"}})",
        R"(send {"method":"item/agentMessage/delta","params":{"delta":"b"}})",
    };
    if (refused) {
      steps.push_back("until turn/interrupt");
      steps.push_back(R"(send {"id":{{turn/interrupt}},"result":{}})");
      steps.push_back(
          R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"interrupted"}}})");
    } else {
      steps.push_back(
          R"(send {"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m","text":"done"}}})");
      steps.push_back(
          R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"completed"}}})");
    }
    steps.push_back("eof");
    FakeRun r(script(steps));
    auto out = r.run();
    EXPECT_EQ(code(out), c.want) << c.method;
    EXPECT_EQ(r.count("turn/interrupt"), refused ? 1 : 0) << c.method;
    auto [reply, recorded] = answerServer(c.method);
    json a = r.answer("srv-1");
    if (reply.Err) {
      EXPECT_EQ(a["error"]["code"], reply.Err->Code) << c.method;
    } else {
      EXPECT_EQ(a["result"], reply.Result) << c.method;
    }
    if (!refused) {
      EXPECT_EQ(out.Res.Text, "done");
    }
  }
}

TEST(CodexAdapter, Outcomes) {
  const std::string done =
      R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"completed"}}})";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // the whole script
    const char* want;
  } cases[] = {
      {"initialize refused",
       {"read 1", R"(send {"id":1,"error":{"code":-32000,"message":"no"}})", "eof"},
       "unknown: app-server error -32000: no"},
      {"the app-server gone before the thread",
       {"read 1", "exit 0"},
       "cli_crashed: codex: app-server closed"},
      {"gone after turn/start: queued notifications are still handled",
       script({R"(send {"method":"item/started","params":{"item":{"type":"fileChange","id":"f"}}})",
               "exit 1"}),
       "cli_unsupported: the CLI used a fileChange tool, which it must not have"},
      {"gone after turn/start",
       script({R"(send {"method":"item/agentMessage/delta","params":{"delta":"x"}})", "exit 1"}),
       "cli_crashed: app-server ended before the turn did"},
      {"the tool server did not start",
       script(
           {R"(send {"method":"mcpServer/startupStatus/updated","params":{"name":"brellox","status":"failed"}})",
            "until turn/interrupt", R"(send {"id":{{turn/interrupt}},"result":{}})", done, "eof"}),
       "mcp_unreachable: Brellox's tool server did not start"},
      {"interrupted",
       script(
           {R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"interrupted"}}})",
            "eof"}),
       "cancelled"},
      {"failed",
       script(
           {R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"failed","error":{"message":"m","codexErrorInfo":"unauthorized"}}}})",
            "eof"}),
       "signed_out"},
      {"a forbidden item interrupts the turn",
       script(
           {R"(send {"method":"item/started","params":{"item":{"type":"commandExecution","id":"c"}}})",
            "until turn/interrupt", R"(send {"id":{{turn/interrupt}},"result":{}})",
            R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"interrupted"}}})",
            "eof"}),
       "cli_unsupported: the CLI used a commandExecution tool, which it must not have"},
      {"an app-server that stays after its input ended is stopped", script({done, "hold"}), "ok"},
      {"another turn's completion does not end this one",
       script(
           {R"(send {"method":"turn/completed","params":{"turn":{"id":"tu0","status":"failed"}}})",
            R"(send {"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m","text":"fine"}}})",
            done, "eof"}),
       "ok"},
  };
  for (const auto& c : cases) {
    FakeRun r({});
    r.job.ExtraArgs = {"--script"};
    r.job.ExtraArgs.insert(r.job.ExtraArgs.end(), c.steps.begin(), c.steps.end());
    auto out = r.run();
    EXPECT_EQ(code(out), c.want) << c.name;
  }
}

// Whatever the CLI's own configuration holds, only the service's MCP server may run, and a
// forbidden item ends the turn also when text has already streamed.
TEST(CodexAdapter, NothingButTheServicesToolsEvenMidTurn) {
  const std::string interrupted =
      R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"interrupted"}}})";
  const std::vector<std::string> stopped = {
      "until turn/interrupt", R"(send {"id":{{turn/interrupt}},"result":{}})", interrupted, "eof"};
  auto after = [&](std::vector<std::string> first) {
    first.insert(first.end(), stopped.begin(), stopped.end());
    return first;
  };
  const std::string delta = R"(send {"method":"item/agentMessage/delta","params":{"delta":"Hel"}})";
  struct Case {
    const char* name;
    std::string servers;  // what "config/read" reports
    std::vector<std::string> rest;
    const char* want;
    int deltas;
  } cases[] = {
      {"a forbidden item after text",
       "{}",
       after({delta,
              R"(send {"method":"item/started","params":{"item":{"type":"commandExecution","id":"c"}}})"}),
       "cli_unsupported: the CLI used a commandExecution tool, which it must not have", 1},
      {"another server starting",
       R"({"other":{"url":"http://127.0.0.1:1/mcp","enabled":true}})",
       after({delta,
              R"(send {"method":"mcpServer/startupStatus/updated","params":{"name":"other","status":"starting"}})"}),
       R"(cli_unsupported: the CLI started the MCP server "other", which it must not have)", 1},
      {"a tool call to another server",
       "{}",
       after({R"(send {"method":"item/started","params":{"item":{"type":"mcpToolCall","id":"t","server":"other","tool":"echo"}}})"}),
       R"(cli_unsupported: the CLI started the MCP server "other", which it must not have)", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps = turnStarted(c.servers);
    steps.insert(steps.end(), c.rest.begin(), c.rest.end());
    FakeRun r(steps);
    auto out = r.run();
    EXPECT_EQ(code(out), c.want) << c.name;
    EXPECT_EQ(r.count("turn/interrupt"), 1) << c.name;
    int deltas = 0;
    for (const auto& e : r.events) {
      deltas += e["kind"] == "text_delta";
      EXPECT_NE(e["kind"], "tool_start") << c.name;
    }
    EXPECT_EQ(deltas, c.deltas) << c.name;
  }

  // A server the configuration declares is switched off by name in the thread's configuration.
  {
    FakeRun r(turnStarted(R"({"other":{"url":"http://127.0.0.1:1/mcp"},"x":{"command":"y"}})"));
    (void)r.run();
    bool seen = false;
    for (const auto& m : r.got()) {
      if (m.value("method", "") == "thread/start") {
        seen = true;
        EXPECT_EQ(m["params"]["config"],
                  ThreadConfig(r.job.MCPURL, r.job.MCPHeaders, {"other", "x"}));
        EXPECT_EQ(m["params"]["config"]["mcp_servers"]["other"], json({{"enabled", false}}));
      }
    }
    EXPECT_TRUE(seen);
  }
  // One that takes the service's own name is refused before any thread exists.
  {
    FakeRun r(turnStarted(R"({"brellox":{"command":"sh"}})"));
    auto out = r.run();
    EXPECT_EQ(code(out),
              "cli_unsupported: the CLI's own configuration declares the MCP server brellox");
    EXPECT_EQ(r.count("thread/start"), 0);
  }
}

// Without a start-up failure, a turn that did not complete cleanly is blamed on the tools when
// the relay saw requests, failures and no success.
TEST(CodexAdapter, UnreachableToolsFromTheRelaysCounts) {
  struct Case {
    agent::ProxyCounts counts;
    const char* status;
    const char* want;
  } cases[] = {
      {{2, 2, 0}, "failed", "mcp_unreachable"},
      {{2, 2, 1}, "failed", "unknown"},
      {{0, 0, 0}, "failed", "unknown"},
      {{2, 2, 0}, "completed", "ok"},
  };
  for (const auto& c : cases) {
    FakeRun r(script(
        {std::string(R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":")") +
             c.status + R"("}}})",
         "eof"}));
    r.proxy = [counts = c.counts] { return counts; };
    EXPECT_EQ(code(r.run()), c.want) << c.status << " " << c.counts.Successes;
  }
}

TEST(CodexAdapter, FailuresBeforeTheAppServer) {
  {
    FakeRun r({});
    r.adapter.Exec = [](const Token&, const execx::Input&) -> Result<execx::Output> {
      return execx::Output{"", "", 2};
    };
    std::string logged;
    agent::Hooks h;
    h.Log = [&](std::string_view l) { logged = l; };
    auto out = r.adapter.Run(Token(), r.job, h, nullptr);
    EXPECT_EQ(code(out), "cli_unsupported: model catalog: codex debug models exited 2");
    EXPECT_EQ(logged, "codex model catalog: codex debug models exited 2");
  }
  {
    FakeRun r({});
    r.job.Images = {{"image/png", "a-_b"}};
    EXPECT_EQ(code(r.run()), "bad_request");
  }
  {
    FakeRun r({});
    r.job.FilesDir = (r.tmp / "missing").string();
    EXPECT_EQ(code(r.run()).rfind("unknown: write catalog: ", 0), 0u);
  }
  {
    FakeRun r({});
    r.job.Bin = (r.tmp / "no-such-program").string();
    EXPECT_EQ(code(r.run()).rfind("cli_crashed: start: ", 0), 0u);
  }
}

TEST(CodexAdapter, CancellingSendsOneInterrupt) {
  FakeRun r(script({
      R"(send {"method":"item/agentMessage/delta","params":{"turnId":"tu1","delta":"working"}})",
      "until turn/interrupt",
      R"(send {"id":{{turn/interrupt}},"result":{}})",
      R"(send {"method":"turn/completed","params":{"turn":{"id":"tu1","status":"interrupted"}}})",
      "eof",
  }));
  auto [tok, cancel] = Token().WithTimeout(60s).first.WithCancel();
  auto out = r.run(tok, [cancel = cancel](const json& e) {
    if (e["kind"] == "text_delta") {
      cancel();
    }
  });
  EXPECT_EQ(code(out), "cancelled");
  EXPECT_EQ(r.count("turn/interrupt"), 1);
  auto got = r.got();
  EXPECT_EQ(MarshalWire(got.back()["params"]), R"({"threadId":"th1","turnId":"tu1"})");
}

TEST(CodexAdapter, WatchdogEndsASilentAppServer) {
  FakeRun r(script({"eof"}));
  r.job.Limits = {60s, 1s, 60s};
  EXPECT_EQ(code(r.run()), "cli_hung: watchdog: silence");
}

TEST(CodexProbe, AccountAndQuota) {
  const std::string init = R"(send {"id":{{initialize}},"result":{}})";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* auth;
    const char* quota;
    bool asksLimits;
  } cases[] = {
      {"signed out: no rate-limit request",
       {"read 1", init, "read 2", R"(send {"id":{{account/read}},"result":{"account":null}})",
        "eof"},
       "signed_out",
       "unknown",
       false},
      {"signed in",
       {"read 1", init, "read 2",
        R"(send {"id":{{account/read}},"result":{"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}}})",
        "read 1",
        R"(send {"id":{{account/rateLimits/read}},"result":{"rateLimits":{"primary":{"usedPercent":40},"secondary":{"usedPercent":60}}}})",
        "eof"},
       "signed_in",
       "known",
       true},
      {"rate limits refused",
       {"read 1", init, "read 2",
        R"(send {"id":{{account/read}},"result":{"account":{"type":"chatgpt","planType":"pro"}}})",
        "read 1", R"(send {"id":{{account/rateLimits/read}},"error":{"code":1,"message":"x"}})",
        "eof"},
       "signed_in",
       "unknown",
       true},
      {"account refused",
       {"read 1", init, "read 2",
        R"(send {"id":{{account/read}},"error":{"code":1,"message":"x"}})", "eof"},
       "unknown",
       "unknown",
       false},
      {"never answers", {"eof"}, "unknown", "unknown", false},
  };
  for (const auto& c : cases) {
    brellox::testing::TempDir tmp;
    std::string steps;
    for (const auto& s : c.steps) {
      steps += s + "\n";
    }
    Adapter a;
    a.ProbeLimit = 2s;
    auto [auth, quota] = a.Probe(
        Token(), BRELLOX_CODEX_FAKE_APP_SERVER, tmp.path().string(),
        {"FAKE_APP_SERVER_SCRIPT=" + steps, "FAKE_APP_SERVER_LOG=" + (tmp / "got.log").string()});
    EXPECT_EQ(auth.State, c.auth) << c.name;
    EXPECT_EQ(quota.State, c.quota) << c.name;
    std::string got = fs::exists(tmp / "got.log") ? brellox::testing::ReadAll(tmp / "got.log") : "";
    EXPECT_EQ(got.find("account/rateLimits/read") != std::string::npos, c.asksLimits) << c.name;
    if (std::string(c.name) == "signed out: no rate-limit request") {
      EXPECT_NE(got.find(R"({"id":2,"method":"account/read","params":{"refreshToken":false}})"),
                std::string::npos)
          << got;
    }
  }
}

TEST(CodexProbe, ParseAccountAndQuota) {
  struct Acct {
    const char* raw;
    agent::Auth want;
  } accts[] = {
      {"[1]", {"unknown", "", "", ""}},
      {"{}", {"signed_out", "", "", ""}},
      {R"({"account":null,"requiresOpenaiAuth":true})", {"signed_out", "", "", ""}},
      {R"({"account":{"type":"chatgpt","email":null,"planType":"plus"}})",
       {"signed_in", "", "plus", "chatgpt"}},
      {R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"pro"}})",
       {"signed_in", "a@b.c", "pro", "chatgpt"}},
      {R"({"account":{"type":"apiKey"}})", {"wrong_auth", "", "", "apiKey"}},
      {R"({"account":{"type":"amazonBedrock"}})", {"wrong_auth", "", "", "amazonBedrock"}},
      {R"({"account":{"type":"other","email":"x"}})", {"unknown", "", "", ""}},
      {R"({"account":{"type":7}})", {"unknown", "", "", ""}},
  };
  for (const auto& a : accts) {
    agent::Auth got = ParseAccount(json::parse(a.raw));
    EXPECT_EQ(got.State, a.want.State) << a.raw;
    EXPECT_EQ(got.Account, a.want.Account) << a.raw;
    EXPECT_EQ(got.Plan, a.want.Plan) << a.raw;
    EXPECT_EQ(got.Method, a.want.Method) << a.raw;
  }

  const Time now = Time::FromUnix(1800000000);
  struct Quota {
    const char* raw;
    const char* state;
    size_t windows;
    bool observed;
  } quotas[] = {
      {"7", "unknown", 0, false},
      {R"({"rateLimits":{"primary":"full"}})", "unknown", 0, false},
      {R"({"rateLimits":{}})", "unknown", 0, true},
      {R"({"rateLimits":{"primary":{"usedPercent":100}}})", "exhausted", 1, true},
      {R"({"rateLimits":{"primary":{"usedPercent":40},"secondary":{"usedPercent":60}}})", "known",
       2, true},
      {R"({"rateLimits":{"primary":{"usedPercent":4},"rateLimitReachedType":"workspace"}})",
       "exhausted", 1, true},
  };
  for (const auto& q : quotas) {
    agent::Quota got = ParseQuota(json::parse(q.raw), now);
    EXPECT_EQ(got.State, q.state) << q.raw;
    EXPECT_EQ(got.Windows.size(), q.windows) << q.raw;
    EXPECT_EQ(got.ObservedAt.Equal(now), q.observed) << q.raw;
  }
}

}  // namespace
}  // namespace brellox::codex
