// The real pinned codex (installed by scripts/install-test-clis) driven through the adapter, with
// the stand-in model as its provider and a loopback MCP server as the service's tools.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "codex/adapter.h"
#include "codex/standins.h"
#include "fakeresponses/server.h"
#include "mcpproxy/proxy.h"
#include "proc/env.h"
#include "testing/mcp_test_server.h"
#include "testing/proc_watch.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCodex = fs::path(BRELLOX_TEST_CLIS) /
                        "node_modules/@openai/codex-linux-x64/vendor/"
                        "x86_64-unknown-linux-musl/bin/codex";

// A fresh signed-out codex setup in a temporary folder. Its program is a wrapper that keeps a
// copy of everything the companion writes to codex in "sent.log".
struct RealCodex {
  brellox::testing::TempDir tmp;
  std::string wrapper;
  agent::Job job;

  RealCodex() {
    for (const char* sub : {"home", "work", "files", "tmp"}) {
      fs::create_directories(tmp / sub);
    }
    wrapper = brellox::testing::WriteFile(tmp / "codex",
                                          "#!/bin/sh\n/usr/bin/tee -a \"$SENT_LOG\" | exec "
                                          "\"$REAL_CODEX\" \"$@\"\n")
                  .string();
    fs::permissions(wrapper, fs::perms::owner_all);
    job.Bin = wrapper;
    job.Env = proc::ChildEnv(kCodex.parent_path().string(), "CODEX_HOME", (tmp / "home").string(),
                             {}, (tmp / "tmp").string());
    job.Env.push_back("SENT_LOG=" + (tmp / "sent.log").string());
    job.Env.push_back("REAL_CODEX=" + kCodex.string());
    job.Dir = (tmp / "work").string();
    job.FilesDir = (tmp / "files").string();
    job.System = "Answer briefly.";
    job.Prompt = "ping";
    job.Limits = {40s, 60s, 180s};
  }

  std::vector<json> sent() const {
    std::vector<json> out;
    if (!fs::exists(tmp / "sent.log")) {
      return out;
    }
    for (const auto& l : Split(brellox::testing::ReadAll(tmp / "sent.log"), "\n")) {
      if (!TrimSpace(l).empty()) {
        out.push_back(json::parse(l));
      }
    }
    return out;
  }
  int count(std::string_view method) const {
    int n = 0;
    for (const auto& m : sent()) {
      n += m.value("method", "") == method;
    }
    return n;
  }
  // Processes still running whose environment names this setup's folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> pids;
    const std::string mark = "CODEX_HOME=" + (tmp / "home").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      // A process may end while it is read: it is no leftover then.
      auto env = ReadFile(e.path() / "environ");
      if (env && env->find(mark) != std::string::npos) {
        pids.push_back(e.path().filename().string());
      }
    }
    return pids;
  }
};

struct Collected {
  std::vector<json> events;
  std::vector<std::string> logs;
  agent::Hooks hooks() {
    agent::Hooks h;
    h.Log = [this](std::string_view l) { logs.emplace_back(l); };
    return h;
  }
  agent::Sink sink() {
    return [this](const events::Event& e) { events.push_back(e); };
  }
  std::vector<json> ofKind(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["kind"] == kind) {
        out.push_back(e);
      }
    }
    return out;
  }
};

std::string code(const agent::Outcome& o) {
  return o.Err ? perr::As(*o.Err).Text() : "ok";
}

class RealCodexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kCodex)) << "run scripts/install-test-clis"; }
};

TEST_F(RealCodexTest, TurnWithTheStandInModel) {
  auto model = fakeresponses::Server::Start("Hello from the stand-in.");
  ASSERT_TRUE(model) << model.error().Text();
  RealCodex c;
  c.job.ExtraArgs = ProviderArgs((*model)->URL);
  Collected got;
  Adapter a;
  a.Version = "1.2.3";
  auto out = a.Run(Token().WithTimeout(120s).first, c.job, got.hooks(), got.sink());
  ASSERT_TRUE(out.Ok()) << code(out) << "\n" << Join(got.logs, "\n");
  EXPECT_EQ(out.Res.Text, "Hello from the stand-in.");
  ASSERT_TRUE(out.Res.Usage);
  EXPECT_EQ(out.Res.Usage->InputTokens, 1);
  EXPECT_EQ(out.Res.Usage->OutputTokens, 1);
  EXPECT_FALSE(got.ofKind("text_delta").empty());
  auto bodies = (*model)->Bodies();
  ASSERT_GE(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("additional_tools"), std::string::npos);
  EXPECT_TRUE(c.leftovers().empty());
}

TEST_F(RealCodexTest, CancellingSendsOneInterrupt) {
  auto model = ModelStandIn::Start(ModelStandIn::Mode::Hold);
  ASSERT_TRUE(model) << model.error().Text();
  RealCodex c;
  c.job.ExtraArgs = (*model)->ProviderArgs();
  auto [tok, cancel] = Token().WithTimeout(120s).first.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    (void)(*model)->FirstRequest().WaitFor(100s);
    cancel();
  });
  Collected got;
  auto out = Adapter().Run(tok, c.job, got.hooks(), got.sink());
  cancel();
  canceller.join();
  EXPECT_EQ(code(out), "cancelled") << Join(got.logs, "\n");
  EXPECT_EQ(c.count("turn/interrupt"), 1);
  EXPECT_TRUE(c.leftovers().empty()) << Join(c.leftovers(), " ");
}

TEST_F(RealCodexTest, ProbeOfASignedOutCopy) {
  RealCodex c;
  auto [auth, quota] = Adapter().Probe(Token(), c.wrapper, c.job.Dir, c.job.Env);
  EXPECT_EQ(auth.State, "signed_out");
  EXPECT_EQ(quota.State, "unknown");
  EXPECT_EQ(c.count("account/read"), 1);
  EXPECT_EQ(c.count("account/rateLimits/read"), 0);
  EXPECT_TRUE(c.leftovers().empty());
}

// The stand-in model calls the service's echo tool through the code-mode wrapper; the MCP
// server answers with JSON, or with an event stream that reports progress first (which codex
// 0.164.0 does not pass on as a notification).
TEST_F(RealCodexTest, ToolCallThroughTheServicesMCPServer) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "event stream" : "json");
    auto model = ModelStandIn::Start(ModelStandIn::Mode::ToolThenReply);
    ASSERT_TRUE(model) << model.error().Text();
    auto mcp = brellox::testing::MCPTestServer::Start({stream, stream ? "halfway" : ""});
    ASSERT_TRUE(mcp) << mcp.error().Text();
    RealCodex c;
    c.job.ExtraArgs = (*model)->ProviderArgs();
    c.job.MCPURL = (*mcp)->URL();
    Collected got;
    auto out = Adapter().Run(Token().WithTimeout(150s).first, c.job, got.hooks(), got.sink());
    ASSERT_TRUE(out.Ok()) << code(out) << "\n" << Join(got.logs, "\n");
    EXPECT_EQ(out.Res.Text, ModelStandIn::kReply);

    auto requests = (*model)->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(MarshalWire(requests[0]).find("### `mcp__brellox__echo`"), std::string::npos);
    EXPECT_NE(MarshalWire(requests[1]).find("echo: hi"), std::string::npos);

    auto calls = (*mcp)->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["name"], "echo");
    EXPECT_EQ(calls[0]["arguments"], json({{"message", "hi"}}));
    EXPECT_TRUE(calls[0]["_meta"].contains("progressToken")) << calls[0];

    auto toolCalls = got.ofKind("tool_call");
    auto starts = got.ofKind("tool_start");
    auto results = got.ofKind("tool_result");
    ASSERT_EQ(toolCalls.size(), 1u);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(toolCalls[0]["toolName"], "echo");
    EXPECT_EQ(starts[0]["toolName"], "echo");
    EXPECT_EQ(starts[0]["input"], json({{"message", "hi"}}));
    EXPECT_EQ(results[0]["toolId"], starts[0]["toolId"]);
    EXPECT_EQ(results[0]["content"], "echo: hi");
    EXPECT_EQ(results[0]["isError"], false);
    EXPECT_TRUE(c.leftovers().empty());
  }
}

// The service's tool through the real relay, with a second MCP server declared in codex's own
// configuration folder: the call goes through with the relay's credential, the other server
// is never started and its tools never reach the model, and no process of the run carries the
// relay's address, secret or credential in its command line or environment.
TEST_F(RealCodexTest, OnlyTheServicesServerThroughTheRelayAndNoSecretInAnyProcess) {
  auto model = ModelStandIn::Start(ModelStandIn::Mode::ToolThenReply);
  ASSERT_TRUE(model) << model.error().Text();
  auto mcp = brellox::testing::MCPTestServer::Start();
  ASSERT_TRUE(mcp) << mcp.error().Text();
  auto other = brellox::testing::MCPTestServer::Start();
  ASSERT_TRUE(other) << other.error().Text();
  brellox::testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", "1");
  std::string upstream = (*mcp)->URL();
  upstream.replace(upstream.find("127.0.0.1"), 9, "localhost");
  auto relay = mcpproxy::Proxy::Start({.URL = upstream, .Token = "aaaa.bbbb.cccc"});
  ASSERT_TRUE(relay) << relay.error().Text();

  RealCodex c;
  brellox::testing::WriteFile(c.tmp / "home" / "config.toml",
                              "[mcp_servers.other]\nurl = \"" + (*other)->URL() + "\"\n");
  c.job.ExtraArgs = (*model)->ProviderArgs();
  const fs::path home = c.tmp / "user";
  fs::create_directories(home);
  for (auto& e : c.job.Env) {
    if (e.starts_with("HOME=")) {
      e = "HOME=" + home.string();
    }
  }
  c.job.MCPURL = (*relay)->URL();
  c.job.MCPHeaders = {{std::string(mcpproxy::kCredentialHeader), (*relay)->Credential()}};
  Collected got;
  brellox::testing::ProcWatch watch("CODEX_HOME=" + (c.tmp / "home").string());
  auto out = Adapter().Run(Token().WithTimeout(150s).first, c.job, got.hooks(), got.sink());
  watch.Stop();
  ASSERT_TRUE(out.Ok()) << code(out) << "\n" << Join(got.logs, "\n");
  EXPECT_EQ(out.Res.Text, ModelStandIn::kReply);

  ASSERT_EQ((*mcp)->Calls().size(), 1u);
  EXPECT_GE((*relay)->Stats().OK, 3);  // initialize, tools/list, tools/call at least
  EXPECT_EQ((*other)->Methods(), std::vector<std::string>{});
  auto requests = (*model)->Requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) {
    const std::string text = MarshalWire(r);
    EXPECT_NE(text.find("mcp__brellox__echo"), std::string::npos);
    EXPECT_EQ(text.find("mcp__other__"), std::string::npos);
  }
  // The thread was told to leave the other server off.
  for (const auto& m : c.sent()) {
    if (m.value("method", "") == "thread/start") {
      EXPECT_EQ(m["params"]["config"]["mcp_servers"]["other"], json({{"enabled", false}}));
    }
  }

  const std::string url = c.job.MCPURL;
  const std::string withSecret = url.substr(0, url.rfind('/'));
  const std::string secret = withSecret.substr(withSecret.rfind('/') + 1);
  const std::string address = withSecret.substr(0, withSecret.rfind('/'));
  auto seen = watch.Processes();
  int codexes = 0;
  for (const auto& [pid, p] : seen) {
    codexes += p.cmdline.find("app-server") != std::string::npos;
    for (const auto& s : {address, secret, (*relay)->Credential()}) {
      EXPECT_EQ(p.cmdline.find(s), std::string::npos) << pid << " " << s;
      EXPECT_EQ(p.environ.find(s), std::string::npos) << pid << " " << s;
    }
  }
  EXPECT_GE(codexes, 1);
  EXPECT_TRUE(c.leftovers().empty());
  // Nor does any file outside the private folder name it afterwards.
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(brellox::testing::ReadAll(e.path()).find(address), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace brellox::codex
