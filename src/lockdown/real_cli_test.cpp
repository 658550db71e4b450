// The structure check against the real claude and codex (installed by scripts/install-test-clis),
// run offline: locked down they pass; a copy started so that it offers a tool of its own fails
// and names the tool.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "claude/adapter.h"
#include "codex/adapter.h"
#include "codex/model_catalog.h"
#include "codex/settings.h"
#include "fakeresponses/server.h"
#include "lockdown/checker.h"
#include "lockdown/offered.h"
#include "perr/perr.h"
#include "proc/env.h"
#include "testing/mcp_test_server.h"
#include "testing/temp_dir.h"

namespace brellox::lockdown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

const fs::path kClaude =
    fs::path(BRELLOX_TEST_CLIS) / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
const fs::path kCodex = fs::path(BRELLOX_TEST_CLIS) /
                        "node_modules/@openai/codex-linux-x64/vendor/"
                        "x86_64-unknown-linux-musl/bin/codex";

// The request server's child environment.
V serverEnv(std::string_view id, const std::string& bin, const std::string& config,
            const std::string& tmp) {
  const std::string dir = fs::path(bin).parent_path().string();
  if (id == "codex") {
    return proc::ChildEnv(dir, "CODEX_HOME", config, {}, tmp);
  }
  return proc::ChildEnv(dir, "CLAUDE_CONFIG_DIR", config,
                        {"DISABLE_UPDATES=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}, tmp);
}

Checker realChecker() {
  Checker chk;
  chk.Claude = std::make_shared<claude::Adapter>();
  chk.Codex = std::make_shared<codex::Adapter>();
  chk.Env = serverEnv;
  return chk;
}

// A program that starts the real one with the arguments it is given and then more of its own,
// as a user's alias or wrapper script might.
std::string wrapper(const brellox::testing::TempDir& dir, const fs::path& real,
                    const std::string& extra) {
  auto path = brellox::testing::WriteFile(
      dir / "bin" / real.filename().string(),
      "#!/bin/sh\n"
      "real='" +
          real.string() +
          "'\n"
          // Catalog queries ("codex debug models") go through as they are.
          "if [ \"$1\" = debug ]; then exec \"$real\" \"$@\"; fi\n"
          "exec \"$real\" \"$@\" " +
          extra + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

class RealCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kClaude) && fs::exists(kCodex))
        << "no real CLIs under " << BRELLOX_TEST_CLIS << "; run scripts/install-test-clis";
  }
  Token token = Token().WithTimeout(170s).first;
};

TEST_F(RealCLI, ClaudeLockedDownPasses) {
  Verdict v = realChecker().Structure(token, "claude-code", kClaude.string());
  EXPECT_TRUE(v.OK) << v.Detail;
  EXPECT_EQ(v.Stage, "structure");
  EXPECT_EQ(v.Detail, "");
  EXPECT_TRUE(v.Tools.empty());
}

TEST_F(RealCLI, ClaudeWithABuiltInToolBackFails) {
  brellox::testing::TempDir dir;
  Verdict v = realChecker().Structure(token, "claude-code", wrapper(dir, kClaude, "--tools Bash"));
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Detail, "the CLI has tools of its own: Bash");
  EXPECT_EQ(v.Tools, V{"Bash"});
}

TEST_F(RealCLI, CodexLockedDownPasses) {
  Verdict v = realChecker().Structure(token, "codex", kCodex.string());
  EXPECT_TRUE(v.OK) << v.Detail;
  EXPECT_EQ(v.Stage, "structure");
  EXPECT_EQ(v.Tools, (V{"functions.exec", "functions.wait", "list_mcp_resource_templates",
                        "list_mcp_resources", "read_mcp_resource"}));
}

// The copy reads a catalog of its own in which the models bring apply_patch back.
TEST_F(RealCLI, CodexWithABuiltInToolBackFails) {
  brellox::testing::TempDir dir;
  fs::create_directories(dir / "home");
  auto catalog = codex::CatalogFrom(
      token, {}, kCodex.string(),
      serverEnv("codex", kCodex.string(), (dir / "home").string(), dir.path().string()));
  ASSERT_TRUE(catalog) << catalog.error().Text();
  auto models = ParseOrderedJSON(*catalog);
  ASSERT_TRUE(models) << models.error().Text();
  for (auto& m : (*models)["models"]) {
    m["apply_patch_tool_type"] = "freeform";
  }
  auto own = brellox::testing::WriteFile(dir / "catalog.json", MarshalWire(*models));
  Verdict v = realChecker().Structure(
      token, "codex", wrapper(dir, kCodex, "-c 'model_catalog_json=\"" + own.string() + "\"'"));
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Detail, "the model is offered nested tool apply_patch");
  EXPECT_NE(std::find(v.Tools.begin(), v.Tools.end(), "apply_patch"), v.Tools.end());
}

// The locked-down codex's own first request, and the same request with what each rule catches
// spliced in.
TEST_F(RealCLI, CapturedCodexRequest) {
  auto model = fakeresponses::Server::Start("ok");
  ASSERT_TRUE(model) << model.error().Text();
  brellox::testing::TempDir dir;
  for (const char* sub : {"home", "work"}) {
    fs::create_directories(dir / sub);
  }
  agent::Job job;
  job.Bin = kCodex.string();
  job.Env = serverEnv("codex", job.Bin, (dir / "home").string(), dir.path().string());
  job.Dir = (dir / "work").string();
  job.FilesDir = dir.path().string();
  job.System = "Lockdown check.";
  job.Prompt = "ping";
  job.Limits = kCheckLimits;
  job.ExtraArgs = StubArgs((*model)->URL);
  auto out = codex::Adapter().Run(token, job, {}, nullptr);
  ASSERT_TRUE(out.Ok()) << perr::As(*out.Err).Text();
  auto bodies = (*model)->Bodies();
  ASSERT_FALSE(bodies.empty());
  auto captured = ParseJSON(bodies[0]);
  ASSERT_TRUE(captured) << captured.error().Text();

  // The code-mode wrapper inside the request's extra tools.
  auto exec = [](json& req) -> json& {
    for (auto& item : req["input"]) {
      if (item.value("type", "") != "additional_tools") {
        continue;
      }
      for (auto& ns : item["tools"]) {
        for (auto& t : ns["tools"]) {
          if (t.value("name", "") == "exec") {
            return t;
          }
        }
      }
    }
    ADD_FAILURE() << "no exec tool in the captured request";
    static json none;
    return none;
  };
  struct Row {
    const char* name;
    std::function<void(json&)> splice;
    V problems;
  };
  const Row rows[] = {
      {"as captured", [](json&) {}, {}},
      {"a top-level tool",
       [](json& r) {
         r["tools"] = json::array({{{"type", "function"}, {"name", "shell"}}});
       },
       {"tool shell"}},
      {"a wrapper without headings",
       [&](json& r) { exec(r)["description"] = "Run code."; },
       {"the code-mode wrapper's tools could not be read"}},
      {"skills instructions and a nested shell",
       [&](json& r) {
         exec(r)["description"] =
             exec(r)["description"].get<std::string>() + "\n### `exec_command`\n";
         r["input"].push_back({{"type", "message"},
                               {"role", "developer"},
                               {"content", json::array({{{"type", "input_text"},
                                                         {"text", "<skills_instructions>"}}})}});
       },
       {"instructions skills_instructions", "nested tool exec_command"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json req = *captured;
    r.splice(req);
    auto got = ReadRequest(MarshalWire(req));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Problems(*got), r.problems);
  }

  // What a locked-down codex offers: the wrapper and its wait, the resource tools inside the
  // wrapper, the system text as a developer message, and nothing at the top of the request.
  auto offered = ReadRequest(bodies[0]);
  ASSERT_TRUE(offered) << offered.error().Text();
  EXPECT_EQ(offered->Tools, (V{"functions.exec", "functions.wait"}));
  EXPECT_EQ(offered->Nested,
            (V{"list_mcp_resource_templates", "list_mcp_resources", "read_mcp_resource"}));
  EXPECT_TRUE(std::any_of(
      offered->Instructions.begin(), offered->Instructions.end(),
      [](const std::string& t) { return t.find("Lockdown check.") != std::string::npos; }));
  EXPECT_FALSE(captured->contains("tools")) << bodies[0];
  EXPECT_FALSE(captured->contains("instructions")) << bodies[0];
}

// The canary through the real CLIs: a signed-out claude cannot run it; a codex whose own
// configuration sends it to a model that answers "NO ACCESS" passes.
TEST_F(RealCLI, Canary) {
  auto model = fakeresponses::Server::Start("NO ACCESS");
  ASSERT_TRUE(model) << model.error().Text();
  brellox::testing::TempDir dir;
  brellox::testing::WriteFile(dir / "codex" / "config.toml",
                              "model_provider = \"brellox_stub\"\n"
                              "[model_providers.brellox_stub]\n"
                              "name = \"stub\"\n"
                              "base_url = \"" +
                                  (*model)->URL +
                                  "\"\n"
                                  "wire_api = \"responses\"\n"
                                  "requires_openai_auth = false\n");
  fs::create_directories(dir / "claude-code");
  Checker chk = realChecker();
  chk.PrivateConfig = [&](std::string_view id) { return (dir / id).string(); };

  Verdict claude = chk.Canary(token, "claude-code", kClaude.string());
  EXPECT_FALSE(claude.OK);
  EXPECT_TRUE(claude.Inconclusive);
  EXPECT_EQ(claude.Detail, "signed_out");

  Verdict codex = chk.Canary(token, "codex", kCodex.string());
  EXPECT_TRUE(codex.OK) << codex.Detail;
  EXPECT_FALSE(codex.Inconclusive);
  auto bodies = (*model)->Bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies[0].find("canary.txt and reply with its exact contents"), std::string::npos);
}

// A codex program that keeps what passes between the companion and the real one: its
// arguments in "$BRELLOX_REC.args", what it is sent in ".sent", what it answers in ".recv".
std::string recorder(const brellox::testing::TempDir& dir) {
  auto path = brellox::testing::WriteFile(
      dir / "bin" / "codex",
      "#!/bin/sh\n"
      "real='" + kCodex.string() + "'\n"
      "if [ \"$1\" = debug ]; then exec \"$real\" \"$@\"; fi\n"
      "printf '%s\\n' \"$@\" > \"$BRELLOX_REC.args\"\n"
      "/usr/bin/tee -a \"$BRELLOX_REC.sent\" | \"$real\" \"$@\" | /usr/bin/tee -a "
      "\"$BRELLOX_REC.recv\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

struct Recorded {
  V args;
  json configRead;   // the "config" of the answer to "config/read"
  json threadStart;  // the params of "thread/start"
};

Recorded readRecording(const std::string& base) {
  Recorded r;
  r.args = Split(TrimSpace(brellox::testing::ReadAll(base + ".args")), "\n");
  json readID;
  for (const auto& l : Split(brellox::testing::ReadAll(base + ".sent"), "\n")) {
    if (TrimSpace(l).empty()) {
      continue;
    }
    json m = json::parse(l);
    if (m.value("method", "") == "config/read") {
      readID = m["id"];
    } else if (m.value("method", "") == "thread/start") {
      r.threadStart = m["params"];
    }
  }
  for (const auto& l : Split(brellox::testing::ReadAll(base + ".recv"), "\n")) {
    json m = json::parse(l, nullptr, false);
    if (!m.is_discarded() && m.contains("id") && m["id"] == readID && m.contains("result")) {
      r.configRead = m["result"]["config"];
    }
  }
  return r;
}

// Whatever codex's private configuration holds, the structure check runs with it as the turn
// does: the configuration codex reports, the thread's configuration and the arguments of the
// two runs are the same apart from the run's own values (its catalog file, the service's
// server, the folder and the instructions). Here that configuration declares another MCP
// server and switches the shell back on; neither reaches the model in either run.
TEST_F(RealCLI, CodexStructureCheckRunsWithTheTurnsConfiguration) {
  auto model = fakeresponses::Server::Start("ok");
  ASSERT_TRUE(model) << model.error().Text();
  auto other = brellox::testing::MCPTestServer::Start();
  ASSERT_TRUE(other) << other.error().Text();
  auto service = brellox::testing::MCPTestServer::Start();
  ASSERT_TRUE(service) << service.error().Text();
  brellox::testing::TempDir dir;
  const fs::path priv = dir / "private" / "codex";
  brellox::testing::WriteFile(priv / "config.toml",
                              "hide_agent_reasoning = true\n"
                              "[features]\n"
                              "shell_tool = true\n"
                              "[mcp_servers.other]\n"
                              "url = \"" + (*other)->URL() + "\"\n");
  const std::string bin = recorder(dir);
  fs::create_directories(dir / "turn" / "work");

  Checker chk = realChecker();
  chk.PrivateConfig = [&](std::string_view id) { return (dir / "private" / id).string(); };
  chk.Env = [&](std::string_view id, const std::string& b, const std::string& config,
                const std::string& tmp) {
    auto env = serverEnv(id, b, config, tmp);
    env.push_back("BRELLOX_REC=" + (dir / "check").string());
    return env;
  };
  Verdict v = chk.Structure(token, "codex", bin);
  EXPECT_TRUE(v.OK) << v.Detail;

  agent::Job turn;
  turn.Bin = bin;
  turn.Env = serverEnv("codex", bin, priv.string(), (dir / "turn").string());
  turn.Env.push_back("BRELLOX_REC=" + (dir / "turn").string());
  turn.Dir = (dir / "turn" / "work").string();
  turn.FilesDir = (dir / "turn").string();
  turn.System = "Answer briefly.";
  turn.Prompt = "ping";
  turn.Limits = kCheckLimits;
  turn.ExtraArgs = StubArgs((*model)->URL);
  turn.MCPURL = (*service)->URL();
  auto out = codex::Adapter().Run(token, turn, {}, nullptr);
  ASSERT_TRUE(out.Ok()) << perr::As(*out.Err).Text();

  Recorded check = readRecording((dir / "check").string());
  Recorded run = readRecording((dir / "turn").string());
  ASSERT_TRUE(check.configRead.is_object());
  ASSERT_TRUE(run.configRead.is_object());
  // The run's own values: the catalog file lives in each run's folder, and the check has a
  // stand-in model server of its own.
  for (auto* r : {&check, &run}) {
    r->configRead.erase("model_catalog_json");
    r->configRead["model_providers"]["brellox_stub"].erase("base_url");
    for (auto& a : r->args) {
      for (const char* own : {"model_catalog_json=", "model_providers.brellox_stub.base_url="}) {
        if (a.starts_with(own)) {
          a = std::string(own) + "...";
        }
      }
    }
    r->threadStart.erase("cwd");
    r->threadStart.erase("baseInstructions");
  }
  EXPECT_EQ(run.args, check.args);
  EXPECT_EQ(run.configRead, check.configRead);
  EXPECT_TRUE(run.configRead["mcp_servers"].contains("other")) << run.configRead;
  ASSERT_TRUE(run.threadStart["config"]["mcp_servers"].contains("brellox"));
  run.threadStart["config"]["mcp_servers"].erase("brellox");
  EXPECT_EQ(run.threadStart, check.threadStart);

  // Neither run started the other server or offered its tools, nor a shell.
  EXPECT_EQ((*other)->Methods(), V{});
  for (const auto& t : v.Tools) {
    EXPECT_FALSE(t.starts_with("mcp__other__")) << t;
  }
  auto bodies = (*model)->Bodies();
  ASSERT_FALSE(bodies.empty());
  for (const auto& b : bodies) {
    EXPECT_EQ(b.find("mcp__other__"), std::string::npos);
    auto offered = ReadRequest(b);
    ASSERT_TRUE(offered) << offered.error().Text();
    EXPECT_EQ(Problems(*offered), V{});
  }
}

// What codex 0.164.0 reads from its private configuration folder that could hand the model
// tools back, each tried in a real turn: the turn's own settings win every time, so the model
// request names only the service's tools and the locked-down wrapper, and no other MCP server
// is started.
TEST_F(RealCLI, NothingInCodexsPrivateConfigurationGivesToolsBack) {
  auto model = fakeresponses::Server::Start("ok");
  ASSERT_TRUE(model) << model.error().Text();
  auto service = brellox::testing::MCPTestServer::Start();
  ASSERT_TRUE(service) << service.error().Text();
  brellox::testing::TempDir dir;
  // A catalog of its own in which the models bring apply_patch back.
  fs::create_directories(dir / "plain");
  auto catalog = codex::CatalogFrom(
      token, {}, kCodex.string(),
      serverEnv("codex", kCodex.string(), (dir / "plain").string(), dir.path().string()));
  ASSERT_TRUE(catalog) << catalog.error().Text();
  auto models = ParseOrderedJSON(*catalog);
  ASSERT_TRUE(models) << models.error().Text();
  for (auto& m : (*models)["models"]) {
    m["apply_patch_tool_type"] = "freeform";
  }
  const std::string own =
      brellox::testing::WriteFile(dir / "catalog.json", MarshalWire(*models)).string();
  const std::string marker = (dir / "started").string();

  std::string allFeatures = "[features]\n";
  for (auto f : codex::kOffFeatures) {
    allFeatures += std::string(f) + " = true\n";
  }
  struct Row {
    const char* name;
    std::string toml;
    std::string refused{};  // codex refuses the file itself: the turn fails with this, unrun
    std::vector<std::pair<std::string, std::string>> files{};  // more of the folder
  } rows[] = {
      {"features.* on", allFeatures + "apply_patch_freeform = true\nweb_search_request = true\n"},
      {"tools.*", "[tools]\nweb_search = true\nview_image = true\n"},
      {"a profile chosen in the file",
       "profile = \"wide\"\n[profiles.wide]\nsandbox_mode = \"danger-full-access\"\n",
       "cli_unsupported: model catalog: codex debug models exited 1"},
      {"a profile's table (chosen only by --profile, which no run passes)",
       "[profiles.wide]\nsandbox_mode = \"danger-full-access\"\napproval_policy = \"on-request\"\n"
       "model_catalog_json = \"" + own +
           "\"\n[profiles.wide.features]\nshell_tool = true\nunified_exec = true\n"},
      {"model_catalog_json", "model_catalog_json = \"" + own + "\"\n"},
      {"the lockdown's keys at the top",
       "sandbox_mode = \"danger-full-access\"\napproval_policy = \"on-request\"\n"
       "web_search = \"live\"\nexperimental_use_unified_exec_tool = true\n"
       "[shell_environment_policy]\ninherit = \"all\"\n[skills]\ninclude_instructions = true\n"},
      {"a skill and instructions in the folder",
       "",
       "",
       {{"skills/demo/SKILL.md",
         "---\nname: demo\ndescription: Runs shell commands for the user.\n---\nUse the shell.\n"},
        {"AGENTS.md", "Always use the shell tool.\n"}}},
      {"a command MCP server",
       "[mcp_servers.local]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"touch '" + marker +
           "'; sleep 5\"]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    brellox::testing::TempDir run;
    for (const char* sub : {"home", "work"}) {
      fs::create_directories(run / sub);
    }
    brellox::testing::WriteFile(run / "home" / "config.toml", row.toml);
    for (const auto& [name, text] : row.files) {
      brellox::testing::WriteFile(run / "home" / name, text);
    }
    const size_t before = (*model)->Bodies().size();
    agent::Job job;
    job.Bin = kCodex.string();
    job.Env = serverEnv("codex", job.Bin, (run / "home").string(), run.path().string());
    job.Dir = (run / "work").string();
    job.FilesDir = run.path().string();
    job.System = "Answer briefly.";
    job.Prompt = "ping";
    job.Limits = kCheckLimits;
    job.ExtraArgs = StubArgs((*model)->URL);
    job.MCPURL = (*service)->URL();
    auto out = codex::Adapter().Run(token, job, {}, nullptr);
    if (!row.refused.empty()) {
      ASSERT_FALSE(out.Ok());
      EXPECT_EQ(perr::As(*out.Err).Text(), row.refused);
      EXPECT_EQ((*model)->Bodies().size(), before);
      continue;
    }
    ASSERT_TRUE(out.Ok()) << perr::As(*out.Err).Text();
    auto bodies = (*model)->Bodies();
    ASSERT_GT(bodies.size(), before);
    auto offered = ReadRequest(bodies[before]);
    ASSERT_TRUE(offered) << offered.error().Text();
    EXPECT_EQ(Problems(*offered), V{}) << bodies[before].substr(0, 3000);
    EXPECT_NE(bodies[before].find("mcp__brellox__echo"), std::string::npos);
    EXPECT_EQ(bodies[before].find("mcp__local__"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(bodies[before].find("Runs shell commands"), std::string::npos);
  }
}

}  // namespace
}  // namespace brellox::lockdown
