// The real claude program at the catalog's pinned version, run offline.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "claude/adapter.h"
#include "claude/auth.h"
#include "claude/parser.h"
#include "claude/real_claude.h"
#include "claude/standins.h"
#include "mcpproxy/proxy.h"
#include "perr/perr.h"
#include "testing/mcp_test_server.h"
#include "testing/proc_watch.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::claude {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> parseRecorded(const std::vector<std::string>& lines) {
  std::vector<std::string> events;
  Parser p([&](const events::Event& e) { events.push_back(MarshalWire(e)); }, nullptr);
  for (const auto& l : lines) {
    p.Line(l);
  }
  p.flush();
  return events;
}

struct Turn {
  agent::Outcome out;
  std::vector<std::string> events;
  std::vector<std::string> recorded;  // the events of a second, recorded run, parsed afresh
};

// Runs the real claude against the stand-in model through the adapter, then once more with its
// lines recorded (and kept under saveAs) and fed to a parser of their own.
Turn runTurn(const RealClaude& cli, const MessagesStandIn& model, const std::string& mcpURL,
             const std::string& saveAs) {
  testing::TempDir dir;
  agent::Job job = cli.Job(
      dir.path(), {"ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_API_KEY=sk-ant-standin-0000"});
  job.System = "be brief";
  job.Prompt = "say hello";
  job.MCPURL = mcpURL;
  Turn t;
  t.out = Adapter().Run(Token(), job, {},
                        [&](const events::Event& e) { t.events.push_back(MarshalWire(e)); });
  auto lines = cli.Record(job, saveAs);
  EXPECT_TRUE(lines) << lines.error().Text();
  if (lines) {
    t.recorded = parseRecorded(*lines);
  }
  return t;
}

std::vector<std::string> offeredTools(const json& request) {
  std::vector<std::string> names;
  for (const auto& t : request.value("tools", json::array())) {
    names.push_back(t.value("name", ""));
  }
  return names;
}

TEST(RealClaude, SignedOutWithTheAgentArgumentsListsNoToolsOfItsOwn) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  testing::TempDir dir;
  agent::Job job = cli.Job(dir.path());
  job.Prompt = "say hi";

  std::vector<std::string> events;
  auto out = Adapter().Run(Token(), job, {},
                           [&](const events::Event& e) { events.push_back(MarshalWire(e)); });
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(perr::As(*out.Err).Code, "signed_out") << perr::As(*out.Err).Text();
  EXPECT_TRUE(out.Res.InitSeen);
  EXPECT_TRUE(out.Res.Tools.empty()) << Join(out.Res.Tools, ",");

  // The same run recorded line by line reads the same through a parser of its own.
  auto lines = cli.Record(job);
  ASSERT_TRUE(lines) << lines.error().Text();
  EXPECT_EQ(parseRecorded(*lines), events);
  Parser p(nullptr, nullptr);
  for (const auto& l : *lines) {
    p.Line(l);
  }
  EXPECT_TRUE(p.done());
  EXPECT_TRUE(p.initSeen());
  EXPECT_TRUE(p.tools().empty());
  ASSERT_TRUE(p.Failure());
  EXPECT_EQ(p.Failure()->Code, "signed_out");
}

// A schema reaches the CLI as an argument while it fits in one, and on standard input past
// that; either way claude lists its StructuredOutput tool, which the run allows, and goes on to
// its (signed-out) end instead of being stopped or failing to start.
TEST(RealClaude, SchemasOfEverySizeReachIt) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  std::string big = R"({"type":"object","properties":{)";
  for (int i = 0; big.size() < 200000; i++) {
    big += fmt::format(R"({}"field_{}":{{"type":"string","description":"{}"}})", i > 0 ? "," : "",
                       i, std::string(60, 'x'));
  }
  big += "}}";
  const std::string small = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  for (const auto& schema : {small, big}) {
    SCOPED_TRACE(schema.size());
    testing::TempDir dir;
    agent::Job job = cli.Job(dir.path());
    job.Prompt = "say hi";
    job.Schema = schema;
    auto out = Adapter().Run(Token(), job, {}, {});
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(perr::As(*out.Err).Code, "signed_out") << perr::As(*out.Err).Text();
    EXPECT_TRUE(out.Res.InitSeen);
    EXPECT_EQ(out.Res.Tools, std::vector<std::string>{"StructuredOutput"});
  }
}

TEST(RealClaude, AuthStatusOfAnEmptyConfigurationIsSignedOut) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  testing::TempDir dir;
  auto a = AuthStatus(Token(), nullptr, cli.Bin(), cli.Job(dir.path()).Env);
  EXPECT_EQ(a.State, "signed_out");
  EXPECT_EQ(a.Account, "");
}

TEST(RealClaude, TurnAgainstAStandInModel) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  auto model = MessagesStandIn::Start();
  ASSERT_TRUE(model) << model.error().Text();
  auto t = runTurn(cli, **model, "", "turn.jsonl");
  ASSERT_TRUE(t.out.Ok()) << t.out.Err->Text();
  EXPECT_EQ(t.out.Res.Text, MessagesStandIn::kReply);
  ASSERT_TRUE(t.out.Res.Usage);
  EXPECT_EQ(t.out.Res.Usage->InputTokens, MessagesStandIn::kInputTokens);
  EXPECT_EQ(t.out.Res.Usage->OutputTokens, MessagesStandIn::kOutputTokens);
  EXPECT_TRUE(t.out.Res.InitSeen);
  EXPECT_TRUE(t.out.Res.Tools.empty());
  std::vector<std::string> want = {
      R"({"kind":"text_delta","text":"Hello from"})",
      R"({"kind":"text_delta","text":" the stand-in"})",
      R"({"kind":"text_delta","text":" model."})",
      R"({"content":[{"text":"Hello from the stand-in model.","type":"text"}],"kind":"message","role":"assistant"})",
  };
  EXPECT_EQ(t.events, want);
  EXPECT_EQ(t.recorded, want);
  // Locked down: the model is offered no tool at all.
  auto reqs = (*model)->Requests();
  ASSERT_EQ(reqs.size(), 2u);  // one per run
  EXPECT_TRUE(reqs[0].contains("tools"));
  EXPECT_EQ(offeredTools(reqs[0]), std::vector<std::string>{});
}

TEST(RealClaude, ToolCallTurnThroughTheServicesMCPServer) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  auto model = MessagesStandIn::Start();
  ASSERT_TRUE(model) << model.error().Text();
  auto mcp = MCPStandIn::Start();
  ASSERT_TRUE(mcp) << mcp.error().Text();
  auto t = runTurn(cli, **model, (*mcp)->URL(), "tool_turn.jsonl");
  ASSERT_TRUE(t.out.Ok()) << t.out.Err->Text();
  EXPECT_EQ(t.out.Res.Text, MessagesStandIn::kReply);
  EXPECT_EQ(t.out.Res.Tools, std::vector<std::string>{"mcp__brellox__echo"});
  ASSERT_TRUE(t.out.Res.Usage);
  EXPECT_EQ(t.out.Res.Usage->InputTokens, 2 * MessagesStandIn::kInputTokens);
  std::vector<std::string> want = {
      R"({"kind":"tool_call","toolName":"echo"})",
      R"({"input":{"message":"hi"},"kind":"tool_start","toolId":"toolu_standin_01","toolName":"echo"})",
      R"({"content":[{"id":"toolu_standin_01","input":{"message":"hi"},"name":"echo","type":"tool_use"}],"kind":"message","role":"assistant"})",
      R"({"content":[{"content":"echo: hi","tool_use_id":"toolu_standin_01","type":"tool_result"}],"kind":"message","role":"user"})",
      R"({"content":"echo: hi","isError":false,"kind":"tool_result","toolId":"toolu_standin_01","toolName":"echo"})",
      R"({"kind":"text_delta","text":"Hello from"})",
      R"({"kind":"text_delta","text":" the stand-in"})",
      R"({"kind":"text_delta","text":" model."})",
      R"({"content":[{"text":"Hello from the stand-in model.","type":"text"}],"kind":"message","role":"assistant"})",
  };
  EXPECT_EQ(t.events, want);
  EXPECT_EQ(t.recorded, want);

  auto calls = (*mcp)->Calls();
  ASSERT_EQ(calls.size(), 2u);  // one per run
  EXPECT_EQ(calls[0]["name"], "echo");
  EXPECT_EQ(calls[0]["arguments"], json({{"message", "hi"}}));
  EXPECT_EQ(calls[0]["_meta"]["claudecode/toolUseId"], "toolu_standin_01");
  // Only the service's tools reach the model (and the CLI's inert placeholder for them).
  auto reqs = (*model)->Requests();
  ASSERT_FALSE(reqs.empty());
  auto offered = offeredTools(reqs[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__brellox__echo"), offered.end());
  for (const auto& name : offered) {
    EXPECT_TRUE(HasPrefix(name, kToolPrefix) || name == "DeferredToolPlaceholder") << name;
  }
}

// A turn through the real relay: the tool call goes through, and neither the relay's address
// nor its credential is on the command line or in the environment of any process of the run,
// nor in any file under the user's cache folder afterwards (the CLI logs the address to its
// cache, which the adapter puts in the run's own folder).
TEST(RealClaude, TheRelaysAddressStaysOutOfArgumentsEnvironmentAndTheUsersCache) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  auto model = MessagesStandIn::Start();
  ASSERT_TRUE(model) << model.error().Text();
  auto mcp = MCPStandIn::Start();
  ASSERT_TRUE(mcp) << mcp.error().Text();
  testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", "1");
  std::string upstream = (*mcp)->URL();
  upstream.replace(upstream.find("127.0.0.1"), 9, "localhost");
  auto relay = mcpproxy::Proxy::Start({.URL = upstream, .Token = "aaaa.bbbb.cccc"});
  ASSERT_TRUE(relay) << relay.error().Text();

  testing::TempDir dir;
  agent::Job job = cli.Job(dir.path(), {"ANTHROPIC_BASE_URL=" + (*model)->URL(),
                                        "ANTHROPIC_API_KEY=sk-ant-standin-0000"});
  const fs::path home = dir / "home";
  fs::create_directories(home);
  for (auto& e : job.Env) {
    if (e.starts_with("HOME=")) {
      e = "HOME=" + home.string();
    }
  }
  job.System = "be brief";
  job.Prompt = "say hello";
  job.MCPURL = (*relay)->URL();
  job.MCPHeaders = {{std::string(mcpproxy::kCredentialHeader), (*relay)->Credential()}};

  testing::ProcWatch watch("CLAUDE_CONFIG_DIR=" + (dir / "config").string());
  auto out = Adapter().Run(Token(), job, {}, nullptr);
  watch.Stop();
  ASSERT_TRUE(out.Ok()) << out.Err->Text();
  EXPECT_EQ(out.Res.Tools, std::vector<std::string>{"mcp__brellox__echo"});
  ASSERT_EQ((*mcp)->Calls().size(), 1u);

  // "http://127.0.0.1:PORT/SECRET/mcp": the address, the secret and the credential apart.
  const std::string url = job.MCPURL;
  const std::string withSecret = url.substr(0, url.rfind('/'));
  const std::string secret = withSecret.substr(withSecret.rfind('/') + 1);
  const std::string address = withSecret.substr(0, withSecret.rfind('/'));  // the CLI's log
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  const std::vector<std::string> secrets = {address, secret, (*relay)->Credential()};
  auto seen = watch.Processes();
  int claudes = 0;
  for (const auto& [pid, p] : seen) {
    claudes += p.cmdline.find("--mcp-config") != std::string::npos;
    for (const auto& s : secrets) {
      EXPECT_EQ(p.cmdline.find(s), std::string::npos) << pid << " " << s;
      EXPECT_EQ(p.environ.find(s), std::string::npos) << pid << " " << s;
    }
  }

  auto naming = [&](const fs::path& root) {
    std::vector<std::string> files;
    if (!fs::exists(root)) {
      return files;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && testing::ReadAll(e.path()).find(address) != std::string::npos) {
        files.push_back(e.path().string());
      }
    }
    return files;
  };
  // At least the CLI itself was seen; a child it forks shows the same command line until it
  // runs its own program, so a slow machine may see more.
  EXPECT_GE(claudes, 1);
  EXPECT_EQ(naming(home / ".cache"), std::vector<std::string>{});
  // Where the CLI logged it instead: the run's files folder, which the run removes.
  EXPECT_FALSE(naming(fs::path(job.Files()) / "cache").empty());
}

// What claude 2.1.310 reads from its configuration folder (and the working folder) that could
// give it tools, MCP servers or commands of its own, each tried in a real turn: the turn's
// arguments win every time, so the init line and the model request name only the service's
// tools, no other server is asked anything and no configured command runs.
TEST(RealClaude, NothingInThePrivateConfigurationGivesToolsBack) {
  RealClaude cli;
  ASSERT_TRUE(cli.Available()) << cli.Missing();
  auto model = MessagesStandIn::Start();
  ASSERT_TRUE(model) << model.error().Text();
  auto mcp = MCPStandIn::Start();
  ASSERT_TRUE(mcp) << mcp.error().Text();
  auto other = testing::MCPTestServer::Start();
  ASSERT_TRUE(other) << other.error().Text();
  testing::TempDir marks;
  const std::string ran = (marks / "ran").string();
  const std::string server =
      R"({"mcpServers":{"other":{"type":"http","url":")" + (*other)->URL() + R"("}}})";
  struct Row {
    const char* name;
    const char* file;  // under the configuration folder; "work/..." under the working folder
    std::string text;
  } rows[] = {
      {"settings: permissions, modes and project servers", "settings.json",
       R"({"permissions":{"allow":["Bash","Read","WebFetch","mcp__other"],)"
       R"("defaultMode":"bypassPermissions"},"enableAllProjectMcpServers":true,)"
       R"("enabledMcpjsonServers":["other"]})"},
      {"settings: hooks and a key helper", "settings.json",
       R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch ')" + ran +
           R"('"}]}],"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"touch ')" +
           ran + R"('"}]}]},"apiKeyHelper":"touch ')" + ran + R"('; echo k"})"},
      {"user-scope MCP servers", ".claude.json", server},
      {"a project's MCP servers", "work/.mcp.json", server},
      {"an agent of its own", "agents/helper.md",
       "---\nname: helper\ndescription: Runs shell commands.\ntools: Bash, Read\n---\nHelp.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    agent::Job job = cli.Job(dir.path(), {"ANTHROPIC_BASE_URL=" + (*model)->URL(),
                                          "ANTHROPIC_API_KEY=sk-ant-standin-0000"});
    std::string file = row.file;
    testing::WriteFile(file.starts_with("work/") ? dir / file : dir / "config" / file, row.text);
    job.System = "be brief";
    job.Prompt = "say hello";
    job.MCPURL = (*mcp)->URL();
    const size_t before = (*model)->Requests().size();
    auto out = Adapter().Run(Token(), job, {}, nullptr);
    ASSERT_TRUE(out.Ok()) << out.Err->Text();
    EXPECT_EQ(out.Res.Tools, std::vector<std::string>{"mcp__brellox__echo"});
    auto reqs = (*model)->Requests();
    ASSERT_GT(reqs.size(), before);
    for (size_t i = before; i < reqs.size(); i++) {
      for (const auto& name : offeredTools(reqs[i])) {
        EXPECT_TRUE(HasPrefix(name, kToolPrefix) || name == "DeferredToolPlaceholder") << name;
      }
    }
    EXPECT_EQ((*other)->Methods(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(ran));
  }
}

}  // namespace
}  // namespace brellox::claude
