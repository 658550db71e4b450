// Turns and text runs on a protocol server in the test process: fake programs on PATH for
// discovery, runners that play the CLI, and a loopback upstream behind the real relay.

#include <gtest/gtest.h>

#include "http/client.h"
#include "httpd/server.h"
#include "proto/port_fixture.h"
#include "server/server.h"
#include "server/test_support.h"
#include "testing/mcp_test_server.h"

namespace brellox::server {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "aaaa.bbbb.cccc";
const std::string kMCP = "https://mcp.brellox.com/mcp";

// Released once; a waiter also wakes when its token fires.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(const Token& t) {
    Registration r = t.OnFire([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return open_ || t.Fired(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Plays the lockdown checks, then the turn: two text deltas and the usage, unless told to hold
// (until released or cancelled) or to fail.
class TurnRunner : public agent::Runner {
 public:
  using TurnFunc = std::function<agent::Outcome(const Token&, const agent::Job&,
                                                const agent::Hooks&, const agent::Sink&)>;
  std::atomic<bool> hold{false};
  std::atomic<bool> offersTool{false};
  Latch release;
  std::atomic<bool> noUsage{false};
  std::atomic<bool> holdCheck{false};  // the structure check waits for checkRelease
  Latch checkRelease;
  std::atomic<int> checks{0};
  // The test sets these while request tasks may read them.
  void OnTurn(TurnFunc f) {
    std::lock_guard lk(mu);
    onTurn = std::move(f);
  }
  void Fail(std::optional<perr::Error> e) {
    std::lock_guard lk(mu);
    fail = std::move(e);
  }

  agent::Outcome Run(const Token& token, const agent::Job& job, const agent::Hooks& hooks,
                     const agent::Sink& sink) override {
    agent::Outcome out;
    if (job.Prompt == "ping") {
      checks++;
      if (holdCheck) {
        (void)checkRelease.Wait(token);
      }
      postToStandIn(token, job);
      out.Res.InitSeen = true;
      if (offersTool) {
        out.Res.Tools = {"Bash"};
      }
      return out;
    }
    if (job.Prompt.starts_with("Read the file at ")) {
      out.Res.Text = "NO ACCESS";
      return out;
    }
    TurnFunc turn;
    std::optional<perr::Error> failure;
    {
      std::lock_guard lk(mu);
      jobs.push_back(job);
      running++;
      cv.notify_all();
      turn = onTurn;
      failure = fail;
    }
    if (turn) {
      out = turn(token, job, hooks, sink);
    } else {
      if (hooks.Bind) {
        hooks.Bind([] {});
      }
      if (sink) {
        sink(events::TextDelta("Hel"));
        sink(events::TextDelta("lo"));
      }
      if (hold && !release.Wait(token)) {
        out.Err = perr::New("cancelled");
      } else if (failure) {
        out.Err = *failure;
      } else {
        out.Res.Text = job.Schema.empty() ? "Hello" : "```json\n{\"a\":1}\n```";
        if (!noUsage) {
          out.Res.Usage = agent::Usage{12, 34};
        }
      }
    }
    std::lock_guard lk(mu);
    running--;
    return out;
  }
  // The Codex structure check reads the request the CLI sends the stand-in model server.
  static void postToStandIn(const Token& token, const agent::Job& job) {
    const std::string key = "model_providers.brellox_stub.base_url=\"";
    for (const auto& a : job.ExtraArgs) {
      if (a.starts_with(key)) {
        http::Request r;
        r.Method = "POST";
        r.URL = a.substr(key.size(), a.size() - key.size() - 1) + "/responses";
        r.Body = R"({"model":"m","input":[]})";
        r.Headers = {{"Content-Type", "application/json"}};
        (void)http::NewClient()->Do(token, r);
      }
    }
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return running >= n; });
  }
  agent::Job Last() {
    std::lock_guard lk(mu);
    return jobs.back();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<agent::Job> jobs;
  int running = 0;
  TurnFunc onTurn;  // replaces the default turn when set
  std::optional<perr::Error> fail;
};

class Turns : public proto::Port, public Home {
 protected:
  void SetUp() override {
    proto::Port::SetUp();
    for (const char* name : {"claude", "codex"}) {
      testing::WriteFile(bin / name, "#!/bin/sh\n");
      fs::permissions(bin / name, fs::perms(0755));
    }
    Config c = config();
    c.Exec = [this](const Token&, const execx::Input& in) -> Result<execx::Output> {
      bool codex = fs::path(in.Name).filename() == "codex";
      std::lock_guard lk(authMu);
      if (in.Args == std::vector<std::string>{"--version"}) {
        return execx::Output{codex ? "codex-cli 0.164.0\n" : claudeVersion + " (Claude Code)\n", "",
                             0};
      }
      if (in.Args == std::vector<std::string>{"auth", "status"}) {
        authRuns++;
        return execx::Output{authAnswer, "", 0};
      }
      return Fail("unexpected run of " + in.Name);
    };
    auto finder = clis::NewFinder(c.Exec, store);
    finder->ExtraDirs = {};
    finder->ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
    c.Finder = finder;
    c.Claude = claude;
    c.Codex = codex;
    c.Slots.Dir = home / "run";
    s = New(c);
    s->Register(srv);
    start();
  }

  json turnReq(const std::string& id, json extra = json::object()) {
    json r = req(id, "turn");
    r["cli"] = "claude-code";
    r["system"] = "be brief";
    r["prompt"] = "hi";
    r["mcp"] = {{"url", kMCP}, {"token", kToken}};
    r.update(extra);
    return r;
  }
  json runReq(const std::string& id, json extra = json::object()) {
    json r = req(id, "run");
    r["cli"] = "claude-code";
    r["text"] = "hi";
    r.update(extra);
    return r;
  }
  // The answer (result or error) of one request; the frames of others are kept for later.
  json answer(const std::string& id) {
    for (;;) {
      auto it = std::find_if(frames.begin(), frames.end(), [&](const json& f) {
        return f.value("id", "") == id && f["type"] != "event";
      });
      if (it != frames.end()) {
        json f = *it;
        frames.erase(it);
        return f;
      }
      json f = sink.Next();
      if (f.is_null()) {
        return f;
      }
      frames.push_back(std::move(f));
    }
  }
  std::vector<json> eventsOf(const std::string& id) {
    std::vector<json> out;
    for (const auto& f : frames) {
      if (f.value("id", "") == id && f["type"] == "event") {
        out.push_back(f);
      }
    }
    return out;
  }
  std::vector<std::string> scratchLeft() {
    std::vector<std::string> out;
    for (const auto& n : testing::Names(home / "tmp")) {
      if (n.starts_with("brellox-turn-") || n.starts_with("brellox-run-")) {
        out.push_back(n);
      }
    }
    return out;
  }

  fs::path bin = home / "bin";
  testing::ScopedEnv path{"PATH", (home / "bin").c_str()};
  // Set before the port serves: loopback MCP URLs are allowed.
  testing::ScopedEnv dev{"BRELLOX_COMPANION_DEV", "1"};
  std::shared_ptr<TurnRunner> claude = std::make_shared<TurnRunner>();
  std::shared_ptr<TurnRunner> codex = std::make_shared<TurnRunner>();
  std::shared_ptr<Server> s;
  std::string claudeVersion = "2.1.310";
  std::mutex authMu;
  std::string authAnswer = R"({"loggedIn":true,"authMethod":"claude.ai"})";
  std::atomic<int> authRuns{0};
  std::vector<json> frames;
};

TEST_F(Turns, ATurnStreamsItsEventsAndAnswersWithTheUsage) {
  send(turnReq("t1"));
  json a = answer("t1");
  EXPECT_EQ(a, json::parse(R"({"v":2,"id":"t1","type":"result","result":)"
                           R"({"usage":{"inputTokens":12,"outputTokens":34}}})"));
  auto ev = eventsOf("t1");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], json::parse(R"({"v":2,"id":"t1","type":"event","seq":1,)"
                               R"("event":{"kind":"text_delta","text":"Hel"}})"));
  EXPECT_EQ(ev[1]["seq"], 2);

  agent::Job job = claude->Last();
  EXPECT_EQ(job.Bin, (bin / "claude").string());
  EXPECT_EQ(job.Version, "2.1.310");
  EXPECT_EQ(job.System, "be brief");
  EXPECT_EQ(job.Prompt, "hi");
  EXPECT_EQ(job.MaxTurns, 10);
  EXPECT_TRUE(job.MCPURL.starts_with("http://127.0.0.1:")) << job.MCPURL;
  // The relay's credential goes to the CLI beside the URL, never inside it.
  ASSERT_EQ(job.MCPHeaders.size(), 1u);
  EXPECT_EQ(job.MCPHeaders[0].first, "Brellox-Relay-Key");
  EXPECT_EQ(job.MCPHeaders[0].second.size(), 32u);
  EXPECT_EQ(job.MCPURL.find(job.MCPHeaders[0].second), std::string::npos);
  EXPECT_EQ(fs::path(job.Dir), fs::path(job.FilesDir) / "work");
  EXPECT_TRUE(fs::path(job.FilesDir).filename().string().starts_with("brellox-turn-"));
  EXPECT_EQ(job.Limits.First, 45s);
  EXPECT_NE(std::find(job.Env.begin(), job.Env.end(),
                      "CLAUDE_CONFIG_DIR=" + (home / ".brellox/config/claude-code").string()),
            job.Env.end());
  EXPECT_NE(std::find(job.Env.begin(), job.Env.end(), "TMPDIR=" + job.FilesDir), job.Env.end());
  EXPECT_TRUE(fs::is_directory(home / ".brellox/config/claude-code"));
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(s->Idle());

  claude->noUsage = true;
  send(turnReq("t2"));
  EXPECT_EQ(answer("t2")["result"], json::object());
}

TEST_F(Turns, MaxTurnsAndSchemaShapeTheRun) {
  struct Case {
    json limits;
    int64_t want;
  };
  int i = 0;
  for (const auto& c : std::vector<Case>{{nullptr, 10},
                                         {json::object(), 10},
                                         {{{"maxTurns", 0}}, 10},
                                         {{{"maxTurns", -3}}, 10},
                                         {{{"maxTurns", 5}}, 5},
                                         {{{"maxTurns", 30}}, 30},
                                         {{{"maxTurns", 31}}, 30}}) {
    std::string id = "t" + std::to_string(++i);
    json r = turnReq(id);
    if (!c.limits.is_null()) {
      r["limits"] = c.limits;
    }
    send(r);
    EXPECT_EQ(answer(id)["type"], "result") << c.limits;
    EXPECT_EQ(claude->Last().MaxTurns, c.want) << c.limits;
  }

  send(runReq("r1", {{"schema", nullptr}}));
  EXPECT_EQ(answer("r1"),
            json::parse(R"({"v":2,"id":"r1","type":"result","result":{"text":"Hello"}})"));
  EXPECT_EQ(claude->Last().MaxTurns, 1);
  EXPECT_EQ(claude->Last().Schema, "");
  EXPECT_EQ(claude->Last().MCPURL, "");
  EXPECT_TRUE(fs::path(claude->Last().FilesDir).filename().string().starts_with("brellox-run-"));
  EXPECT_TRUE(eventsOf("r1").empty());  // a text run sends no events

  send(runReq("r2", {{"schema", {{"type", "object"}}}}));
  EXPECT_EQ(answer("r2")["result"], json::parse(R"({"json":{"a":1}})"));
  EXPECT_EQ(claude->Last().MaxTurns, 3);
  EXPECT_EQ(claude->Last().Schema, R"({"type":"object"})");

  // The schema reaches the CLI compact, with the caller's member order at every level.
  sendRaw(R"({"v":2,"id":"r3","type":"run","cli":"claude-code","text":"hi","schema":)"
          R"({ "type": "object", "properties": {"zeta": {"type": "string"}, "alpha": {"type":)"
          R"( "number"}}, "required": ["zeta"]}})");
  EXPECT_EQ(answer("r3")["type"], "result");
  EXPECT_EQ(claude->Last().Schema,
            R"({"type":"object","properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}},)"
            R"("required":["zeta"]})");
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(s->Idle());
}

TEST_F(Turns, RequestsThatFailTheirChecks) {
  std::string max(8388608, 'x');
  json fifteen = json::array();
  for (int i = 0; i < 15; i++) {
    fifteen.push_back({{"media_type", "image/png"}, {"data", "iVBORw0KGgo="}});
  }
  struct Case {
    std::string name;
    json msg;
    std::string code, detail;
  };
  std::vector<Case> cases = {
      {"cli of the wrong type", turnReq("", {{"cli", 5}}), "bad_request",
       "fields: json: cannot unmarshal number into field cli of type string"},
      {"provider id", turnReq("", {{"cli", "claude"}}), "bad_request", "unknown cli"},
      {"system of 8 MiB passes on to the mcp check",
       turnReq("", {{"system", max},
                    {"mcp", {{"url", "https://evil.example/mcp"}, {"token", kToken}}}}),
       "bad_request", "mcp"},
      {"system over 8 MiB", turnReq("", {{"system", max + "x"}}), "turn_too_large", ""},
      {"prompt over 8 MiB", turnReq("", {{"prompt", max + "x"}}), "turn_too_large", ""},
      {"images not a list", turnReq("", {{"images", "x"}}), "bad_request",
       "fields: json: cannot unmarshal string into field images of type []image"},
      {"fifteen images", turnReq("", {{"images", fifteen}}), "turn_too_large", "15 images"},
      {"mcp token of the wrong shape", turnReq("", {{"mcp", {{"url", kMCP}, {"token", "abc"}}}}),
       "bad_request", "mcp"},
      {"no mcp", turnReq("", {{"mcp", nullptr}}), "bad_request", "mcp"},
      {"maxTurns of the wrong type", turnReq("", {{"limits", {{"maxTurns", "5"}}}}), "bad_request",
       "fields: json: cannot unmarshal string into field maxTurns of type int"},
      {"run text over 8 MiB", runReq("", {{"text", max + "x"}}), "turn_too_large", ""},
      {"run schema over 256 KiB",
       runReq("", {{"schema", {{"description", std::string(262144, 'd')}}}}), "bad_request",
       "schema"},
      {"run unknown cli", runReq("", {{"cli", "gpt"}}), "bad_request", "unknown cli"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    json m = c.msg;
    m["id"] = "c" + std::to_string(i);
    send(m);
    json a = answer(m["id"]);
    EXPECT_EQ(a["code"], c.code) << c.name;
    EXPECT_EQ(a.value("detail", ""), c.detail) << c.name;
  }
  EXPECT_TRUE(claude->jobs.empty());
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
}

TEST_F(Turns, PreparationRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cli, code;
  };
  std::vector<Case> cases = {
      {"codex missing", [&] { fs::remove(bin / "codex"); }, "codex", "cli_missing"},
      {"too old", [&] { claudeVersion = "2.1.299"; }, "claude-code", "cli_unsupported"},
      {"signed out", [&] { authAnswer = R"({"loggedIn":false})"; }, "claude-code", "signed_out"},
      {"api key", [&] { authAnswer = R"({"loggedIn":true,"authMethod":"api_key"})"; },
       "claude-code", "wrong_auth"},
      {"lockdown", [&] { claude->offersTool = true; }, "claude-code", "cli_unsupported"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    {
      std::lock_guard lk(authMu);
      cases[i].arrange();
    }
    s->dropAuth("claude-code");
    std::string id = "p" + std::to_string(i);
    send(runReq(id, {{"cli", cases[i].cli}}));
    EXPECT_EQ(answer(id)["code"], cases[i].code) << cases[i].name;
    std::lock_guard lk(authMu);
    claudeVersion = "2.1.310";
    authAnswer = R"({"loggedIn":true,"authMethod":"claude.ai"})";
  }
  EXPECT_TRUE(claude->jobs.empty());
  EXPECT_TRUE(codex->jobs.empty());
}

TEST_F(Turns, AFailedRunLeavesItsTrace) {
  send(runReq("ok"));
  ASSERT_EQ(answer("ok")["type"], "result");
  int probes = authRuns.load();

  claude->Fail(perr::New("signed_out"));
  send(runReq("out"));
  EXPECT_EQ(answer("out")["code"], "signed_out");
  EXPECT_TRUE(logged("claude-code call ended: signed_out"));
  claude->Fail(std::nullopt);
  send(runReq("again"));
  ASSERT_EQ(answer("again")["type"], "result");
  EXPECT_EQ(authRuns.load(), probes + 1);  // the cached sign-in was dropped

  claude->Fail(perr::Newf("cli_unsupported", "the CLI offered Bash"));
  send(turnReq("bad"));
  json a = answer("bad");
  EXPECT_EQ(a["code"], "cli_unsupported");
  EXPECT_EQ(a["detail"], "the CLI offered Bash");
  EXPECT_TRUE(logged("claude-code call ended: cli_unsupported: the CLI offered Bash"));
  auto v = store->Get()
               .Lockdown[state::LockdownKey("claude-code", (bin / "claude").string(), "2.1.310")];
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Stage, "turn");
  EXPECT_EQ(v.Reason, "the CLI offered Bash");
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(s->Idle());
}

TEST_F(Turns, AThirdTurnOfOneCLIIsBusyWhileTheOtherCLIRuns) {
  claude->hold = true;
  codex->hold = true;
  send(turnReq("a"));
  send(turnReq("b"));
  ASSERT_TRUE(claude->WaitRunning(2));
  EXPECT_FALSE(s->Idle());
  send(turnReq("c"));
  json c = answer("c");
  EXPECT_EQ(c["code"], "busy");
  EXPECT_EQ(c["detail"], "two runs of claude-code are already running on this computer");
  send(turnReq("x", {{"cli", "codex"}}));
  ASSERT_TRUE(codex->WaitRunning(1));
  claude->release.Open();
  codex->release.Open();
  for (const char* id : {"a", "b", "x"}) {
    EXPECT_EQ(answer(id)["type"], "result") << id;
  }
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(s->Idle());
}

TEST_F(Turns, CancelEndsARunningTurn) {
  claude->hold = true;
  send(turnReq("t"));
  ASSERT_TRUE(claude->WaitRunning(1));
  send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "t"}});
  EXPECT_EQ(answer("t")["code"], "cancelled");
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(s->Idle());
}

// A turn waiting on another's lockdown check of the same CLI is answered as soon as it is
// cancelled; a turn of the other CLI is not held up by that check at all.
TEST_F(Turns, ATurnWaitingOnAnothersCheckIsCancelledAtOnce) {
  claude->holdCheck = true;
  send(turnReq("a"));
  ASSERT_TRUE(eventually([&] { return claude->checks.load() == 1; }));
  send(turnReq("b"));
  ASSERT_TRUE(eventually(
      [&] { return logged("lockdown: waiting for the check of claude-code already running"); }));
  send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "b"}});
  EXPECT_EQ(answer("b")["code"], "cancelled");
  send(turnReq("x", {{"cli", "codex"}}));
  EXPECT_EQ(answer("x")["type"], "result");
  EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const json& f) {
    return f.value("id", "") == "a" && f["type"] != "event";
  }));  // still checking
  claude->checkRelease.Open();
  EXPECT_EQ(answer("a")["type"], "result");
  EXPECT_EQ(claude->checks.load(), 1);
  EXPECT_TRUE(s->Idle());
}

// A loopback MCP server that records the bearer token of every request.
class Upstream {
 public:
  Upstream() {
    httpd::Options o;
    o.Handle = [this](const httpd::Request& r, httpd::ResponseWriter& w) {
      {
        std::lock_guard lk(mu);
        auth.emplace_back(r.Get("Authorization"));
      }
      w.SetHeader("Content-Type", "application/json");
      (void)w.Send(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    };
    srv = std::move(*httpd::Server::Start(o));
  }
  std::string URL() const { return "http://localhost:" + std::to_string(srv->Port()) + "/mcp"; }
  std::vector<std::string> Auth() {
    std::lock_guard lk(mu);
    return auth;
  }
  std::unique_ptr<httpd::Server> srv;
  std::mutex mu;
  std::vector<std::string> auth;
};

TEST_F(Turns, RelayedTrafficCarriesTheTokenAndMcpTokenChangesItWithoutReply) {
  Upstream up;
  Latch firstDone, second;
  std::atomic<int> activity{0};
  auto client = http::NewClient();
  claude->OnTurn(
      [&](const Token& t, const agent::Job& job, const agent::Hooks& hooks, const agent::Sink&) {
        hooks.Bind([&] { activity++; });
        auto post = [&] {
          http::Request r;
          r.Method = "POST";
          r.URL = job.MCPURL;
          r.Body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
          r.Headers = {{"Content-Type", "application/json"}};
          // The relay's credential, which the CLI sends from its private configuration.
          r.Headers.insert(r.Headers.end(), job.MCPHeaders.begin(), job.MCPHeaders.end());
          auto resp = client->Do(t, r);
          EXPECT_TRUE(resp && resp->Status == 200);
        };
        post();
        firstDone.Open();
        second.Wait(t);
        post();
        agent::Outcome out;
        auto counts = hooks.ProxyStats();
        out.Res.Usage = agent::Usage{counts.Requests, counts.Successes};
        return out;
      });
  send(turnReq("t", {{"mcp", {{"url", up.URL()}, {"token", kToken}}}}));
  ASSERT_TRUE(claude->WaitRunning(1));
  ASSERT_TRUE(firstDone.Wait(Token()));
  send({{"v", 2},
        {"id", "m1"},
        {"type", "mcp_token"},
        {"target", "t"},
        {"token", "dddd.eeee.ffff"}});
  send({{"v", 2}, {"id", "m2"}, {"type", "mcp_token"}, {"target", "t"}, {"token", "bad"}});
  send({{"v", 2}, {"id", "m3"}, {"type", "mcp_token"}, {"target", "gone"}, {"token", kToken}});
  // The reading task handles mcp_token in order, so a status after them sees them done.
  send(req("s", "status"));
  ASSERT_EQ(answer("s")["type"], "result");
  second.Open();
  json a = answer("t");
  EXPECT_EQ(a["result"]["usage"], json::parse(R"({"inputTokens":2,"outputTokens":2})"));
  EXPECT_EQ(up.Auth(), (std::vector<std::string>{"Bearer " + kToken, "Bearer dddd.eeee.ffff"}));
  EXPECT_GE(activity.load(), 2);  // the relay's activity reached the run's watchdog
  for (const auto& f : frames) {
    EXPECT_FALSE(f.value("id", "").starts_with("m")) << f;  // no reply to any mcp_token
  }
}

TEST_F(Turns, ToolProgressFromTheRelayReachesTheExtension) {
  auto mcp = testing::MCPTestServer::Start({true, "halfway there"});
  ASSERT_TRUE(mcp);
  claude->OnTurn(
      [](const Token& t, const agent::Job& job, const agent::Hooks&, const agent::Sink&) {
        http::Request r;
        r.Method = "POST";
        r.URL = job.MCPURL;
        r.Body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo",)"
                 R"("arguments":{"message":"hi"},)"
                 R"("_meta":{"progressToken":"p1","claudecode/toolUseId":"toolu_01"}}})";
        r.Headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
        r.Headers.insert(r.Headers.end(), job.MCPHeaders.begin(), job.MCPHeaders.end());
        auto resp = http::NewClient()->Do(t, r);
        EXPECT_TRUE(resp && resp->Status == 200);
        return agent::Outcome{};
      });
  std::string url = (*mcp)->URL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  send(turnReq("t", {{"mcp", {{"url", url}, {"token", kToken}}}}));
  EXPECT_EQ(answer("t")["result"], json::object());
  auto ev = eventsOf("t");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], json::parse(R"({"kind":"tool_progress","message":"halfway there",)"
                                        R"("toolId":"toolu_01"})"));
  EXPECT_EQ((*mcp)->Methods(), std::vector<std::string>{"tools/call"});
}

}  // namespace
}  // namespace brellox::server
