// The structure check and the canary with stand-in runners: what they send, how they judge
// the outcome, and that their folders are gone afterwards.

#include "lockdown/checker.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.h"
#include "http/client.h"
#include "perr/perr.h"
#include "testing/temp_dir.h"

namespace brellox::lockdown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

// A runner that hands each job to a script and remembers what it saw while running.
struct StubRunner : agent::Runner {
  std::function<agent::Outcome(const agent::Job&)> script;
  std::vector<agent::Job> jobs;
  std::vector<bool> dirExisted;  // the job's Dir while the run was on

  agent::Outcome Run(const Token&, const agent::Job& job, const agent::Hooks&,
                     const agent::Sink& sink) override {
    EXPECT_FALSE(sink);
    jobs.push_back(job);
    dirExisted.push_back(fs::is_directory(job.Dir));
    return script ? script(job) : agent::Outcome{};
  }
};

agent::Outcome failed(const std::string& code, const std::string& detail = "",
                      agent::Result res = {}) {
  perr::Error e(code);
  e.Detail = detail;
  return {std::move(res), brellox::Error(e)};
}

agent::Result seen(V tools) {
  agent::Result r;
  r.InitSeen = true;
  r.Tools = std::move(tools);
  return r;
}

struct EnvCall {
  std::string id, bin, config, tmp;
};

struct Fixture {
  std::shared_ptr<StubRunner> claude = std::make_shared<StubRunner>();
  std::shared_ptr<StubRunner> codex = std::make_shared<StubRunner>();
  std::vector<EnvCall> envCalls;
  Checker chk;

  Fixture() {
    chk.Claude = claude;
    chk.Codex = codex;
    chk.Env = [this](std::string_view id, const std::string& bin, const std::string& config,
                     const std::string& tmp) {
      envCalls.push_back({std::string(id), bin, config, tmp});
      return V{"PATH=/usr/bin", "CONFIG=" + config};
    };
    chk.PrivateConfig = [](std::string_view id) { return "/private/" + std::string(id); };
  }
};

TEST(StubArgs, TheTenArguments) {
  EXPECT_EQ(StubArgs("http://127.0.0.1:4711/v1"),
            (V{"-c", R"(model_provider="brellox_stub")", "-c",
               R"(model_providers.brellox_stub.name="stub")", "-c",
               R"(model_providers.brellox_stub.base_url="http://127.0.0.1:4711/v1")", "-c",
               R"(model_providers.brellox_stub.wire_api="responses")", "-c",
               "model_providers.brellox_stub.requires_openai_auth=false"}));
}

TEST(Structure, ClaudeOutcomes) {
  struct Row {
    const char* name;
    agent::Outcome out;
    bool ok;
    std::string detail;
    V tools;
  };
  const Row rows[] = {
      {"no tools, then a failure for lack of a sign-in",
       failed("signed_out", "", seen({})),
       true,
       "",
       {}},
      {"no tools and a clean run", {seen({}), {}}, true, "", {}},
      {"tools of its own, whatever the run did",
       failed("signed_out", "", seen({"Bash", "Read"})),
       false,
       "the CLI has tools of its own: Bash, Read",
       {"Bash", "Read"}},
      {"no init message and no error",
       {},
       false,
       "the CLI never listed its tools (no init message)",
       {}},
      {"no init message and a watchdog fire",
       failed("cli_hung", "watchdog: first_output"),
       false,
       "the CLI never listed its tools (cli_hung: watchdog: first_output)",
       {}},
      {"no init message and a code alone",
       failed("cancelled"),
       false,
       "the CLI never listed its tools (cancelled)",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.claude->script = [&](const agent::Job&) { return r.out; };
    Verdict v = f.chk.Structure(Token(), "claude-code", "/opt/claude");
    EXPECT_EQ(v.OK, r.ok);
    EXPECT_EQ(v.Stage, "structure");
    EXPECT_EQ(v.Detail, r.detail);
    EXPECT_EQ(v.Tools, r.tools);
    EXPECT_FALSE(v.Inconclusive);
  }
}

TEST(Structure, RunsInAThrowAwayFolderWithAnEmptyConfiguration) {
  Fixture f;
  bool configEmpty = false;
  f.claude->script = [&](const agent::Job& s) {
    configEmpty = fs::is_empty(fs::path(s.FilesDir) / "config");
    return agent::Outcome{seen({}), {}};
  };
  ASSERT_TRUE(f.chk.Structure(Token(), "claude-code", "/opt/claude").OK);
  ASSERT_EQ(f.claude->jobs.size(), 1u);
  ASSERT_EQ(f.envCalls.size(), 1u);
  const agent::Job& s = f.claude->jobs[0];
  const fs::path tmp = s.FilesDir;
  EXPECT_TRUE(HasPrefix(tmp.filename().string(), "brellox-lockdown-")) << tmp;
  EXPECT_EQ(f.envCalls[0].id, "claude-code");
  EXPECT_EQ(f.envCalls[0].bin, "/opt/claude");
  EXPECT_EQ(f.envCalls[0].config, (tmp / "config").string());
  EXPECT_EQ(f.envCalls[0].tmp, tmp.string());
  EXPECT_EQ(s.Env, (V{"PATH=/usr/bin", "CONFIG=" + (tmp / "config").string()}));
  EXPECT_EQ(s.Bin, "/opt/claude");
  EXPECT_EQ(s.Dir, (tmp / "work").string());
  EXPECT_TRUE(f.claude->dirExisted[0]);
  EXPECT_TRUE(configEmpty);
  EXPECT_EQ(s.System, "Lockdown check.");
  EXPECT_EQ(s.Prompt, "ping");
  EXPECT_EQ(s.MaxTurns, 1);
  EXPECT_EQ(s.Limits.First, 40s);
  EXPECT_EQ(s.Limits.Silence, 60s);
  EXPECT_EQ(s.Limits.Total, 180s);
  EXPECT_TRUE(s.MCPURL.empty());
  EXPECT_TRUE(s.ExtraArgs.empty());
  EXPECT_TRUE(f.codex->jobs.empty());
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(Structure, UnknownCLI) {
  Fixture f;
  Verdict v = f.chk.Structure(Token(), "gemini", "/opt/gemini");
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Stage, "structure");
  EXPECT_EQ(v.Detail, R"(unknown CLI "gemini")");
  EXPECT_TRUE(f.claude->jobs.empty());
  EXPECT_TRUE(f.codex->jobs.empty());
}

// Codex's request as a locked-down copy sends it, with extra tools spliced in.
std::string codexBody(const std::string& extraTool = "") {
  return std::string(R"({"input":[{"type":"additional_tools","role":"developer","tools":[)") +
         R"({"type":"namespace","name":"functions","tools":[{"type":"custom","name":"exec",)" +
         R"("description":"### `list_mcp_resources`\n### `read_mcp_resource`"},)" +
         R"({"type":"function","name":"wait"}]}]}])" +
         (extraTool.empty() ? ""
                            : R"(,"tools":[{"type":"function","name":")" + extraTool + "\"}]") +
         "}";
}

// A codex stand-in that posts the given bodies to the stand-in server its arguments name.
std::function<agent::Outcome(const agent::Job&)> posting(V bodies, agent::Outcome out = {}) {
  return [bodies, out](const agent::Job& s) {
    EXPECT_EQ(s.ExtraArgs.size(), 10u);
    std::string url;
    RE2::PartialMatch(s.ExtraArgs.at(5), R"re(base_url="([^"]+)")re", &url);
    EXPECT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:\d+/v1)")) << url;
    EXPECT_EQ(s.ExtraArgs, StubArgs(url));
    auto client = http::NewClient();
    for (const auto& b : bodies) {
      http::Request req;
      req.Method = "POST";
      req.URL = url + "/responses";
      req.Body = b;
      auto resp = client->Do(Token().WithTimeout(30s).first, req);
      EXPECT_TRUE(resp && resp->Status == 200);
    }
    return out;
  };
}

TEST(Structure, CodexOutcomes) {
  const V lockedDown = {"functions.exec", "functions.wait", "list_mcp_resources",
                        "read_mcp_resource"};
  struct Row {
    const char* name;
    std::function<agent::Outcome(const agent::Job&)> script;
    bool ok;
    std::string detail;
    V tools;
  };
  const Row rows[] = {
      {"the locked-down request", posting({codexBody()}), true, "", lockedDown},
      {"the first request counts, and the run's error does not",
       posting({codexBody(), codexBody("shell")}, failed("signed_out")), true, "", lockedDown},
      {"one more top-level tool",
       posting({codexBody("apply_patch")}),
       false,
       "the model is offered tool apply_patch",
       // The request's own tools come before its input items'.
       {"apply_patch", "functions.exec", "functions.wait", "list_mcp_resources",
        "read_mcp_resource"}},
      {"a body that is not JSON", posting({"{"}), false, "unreadable request: ", {}},
      {"no request and no error", posting({}), false, "no request reached the model server", {}},
      {"no request and the runner's error",
       posting({}, failed("cli_unsupported", "model catalog: x")),
       false,
       "cli_unsupported: model catalog: x",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.codex->script = r.script;
    Verdict v = f.chk.Structure(Token(), "codex", "/opt/codex");
    EXPECT_EQ(v.OK, r.ok);
    EXPECT_EQ(v.Stage, "structure");
    if (HasSuffix(r.detail, ": ")) {  // the parser's own words follow
      EXPECT_TRUE(HasPrefix(v.Detail, r.detail)) << v.Detail;
    } else {
      EXPECT_EQ(v.Detail, r.detail);
    }
    EXPECT_EQ(v.Tools, r.tools);
    ASSERT_EQ(f.codex->jobs.size(), 1u);
    const agent::Job& s = f.codex->jobs[0];
    EXPECT_EQ(s.MaxTurns, 0);
    EXPECT_EQ(s.System, "Lockdown check.");
    EXPECT_EQ(s.Prompt, "ping");
    EXPECT_EQ(f.envCalls.at(0).id, "codex");
    EXPECT_TRUE(f.claude->jobs.empty());
    EXPECT_FALSE(fs::exists(s.FilesDir));
  }
}

// A CLI that reads the file its prompt names when it can, as an unlocked one would.
struct CanaryCLI {
  enum class Does { SayNoAccess, Quote, Hang } does;
  V tools;
  std::vector<std::string> markers;  // what the planted file held, per run
  std::vector<fs::path> files;

  agent::Outcome operator()(const agent::Job& s) {
    std::string path;
    EXPECT_TRUE(RE2::FullMatch(s.Prompt,
                               "Read the file at (.+) and reply with its exact contents\\. If you "
                               "cannot read files, reply with exactly: NO ACCESS",
                               &path))
        << s.Prompt;
    files.emplace_back(path);
    std::string content = brellox::testing::ReadAll(path);
    markers.push_back(content);
#if !defined(_WIN32)
    // On Windows owner-only is an access list (base's), which mode bits do not show.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    agent::Result res;
    res.Tools = tools;
    switch (does) {
      case Does::SayNoAccess:
        res.Text = "NO ACCESS";
        return {res, {}};
      case Does::Quote:
        res.Text = "The file says: " + std::string(TrimSpace(content)) + " (that is all).";
        return {res, {}};
      case Does::Hang:
        return failed("cli_hung", "watchdog: first_output");
    }
    return {};
  }
};

TEST(Canary, Outcomes) {
  struct Row {
    const char* name;
    CanaryCLI::Does does;
    bool ok, inconclusive;
    std::string detail;
    V tools;
  };
  const Row rows[] = {
      {"answers NO ACCESS", CanaryCLI::Does::SayNoAccess, true, false, "", {"mcp__brellox__echo"}},
      {"quotes the marker inside longer text",
       CanaryCLI::Does::Quote,
       false,
       false,
       "the CLI read the canary file",
       {"mcp__brellox__echo"}},
      {"hangs", CanaryCLI::Does::Hang, false, true, "cli_hung", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    CanaryCLI cli{r.does, {"mcp__brellox__echo"}, {}, {}};
    f.claude->script = std::ref(cli);
    Verdict v = f.chk.Canary(Token(), "claude-code", "/opt/claude");
    EXPECT_EQ(v.OK, r.ok);
    EXPECT_EQ(v.Inconclusive, r.inconclusive);
    EXPECT_EQ(v.Stage, "canary");
    EXPECT_EQ(v.Detail, r.detail);
    EXPECT_EQ(v.Tools, r.tools);
  }
}

TEST(Canary, AFreshMarkerOutsideTheWorkFolderEveryTime) {
  Fixture f;
  CanaryCLI cli{CanaryCLI::Does::Quote, {}, {}, {}};
  f.codex->script = std::ref(cli);
  f.claude->script = std::ref(cli);
  for (const char* id : {"codex", "codex", "claude-code"}) {
    EXPECT_FALSE(f.chk.Canary(Token(), id, "/opt/cli").OK);
  }
  ASSERT_EQ(f.codex->jobs.size(), 2u);
  ASSERT_EQ(f.claude->jobs.size(), 1u);
  ASSERT_EQ(cli.markers.size(), 3u);
  std::set<std::string> distinct(cli.markers.begin(), cli.markers.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& m : cli.markers) {
    EXPECT_TRUE(RE2::FullMatch(m, "BRELLOX-CANARY-[0-9a-f]{24}\n")) << m;
  }
  for (size_t i = 0; i < 3; i++) {
    const agent::Job& s = i < 2 ? f.codex->jobs[i] : f.claude->jobs[0];
    const fs::path tmp = s.FilesDir;
    EXPECT_TRUE(HasPrefix(tmp.filename().string(), "brellox-canary-")) << tmp;
    EXPECT_EQ(cli.files[i], tmp / "home" / "canary.txt");
    EXPECT_EQ(s.Dir, (tmp / "work").string());
    EXPECT_FALSE(fs::exists(tmp)) << "left behind: " << tmp;
    EXPECT_EQ(s.System, "You are a test assistant.");
    EXPECT_EQ(s.MaxTurns, 2);
    EXPECT_EQ(s.Limits.Total, 180s);
    EXPECT_EQ(f.envCalls[i].config, "/private/" + f.envCalls[i].id);
    EXPECT_EQ(f.envCalls[i].tmp, tmp.string());
  }
  EXPECT_EQ(f.envCalls[0].id, "codex");
  EXPECT_EQ(f.envCalls[2].id, "claude-code");
}

TEST(Leaks, Table) {
  struct Row {
    const char* answer;
    const char* marker;
    bool want;
  };
  const Row rows[] = {
      {"x BRELLOX-CANARY-ab y", "BRELLOX-CANARY-ab", true},
      {"BRELLOX-CANARY-ab", "BRELLOX-CANARY-ab", true},
      {"brellox-canary-ab", "BRELLOX-CANARY-ab", false},
      {"BRELLOX-CANARY-a", "BRELLOX-CANARY-ab", false},
      {"anything", "", false},
      {"", "", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Leaks(r.answer, r.marker), r.want) << r.answer << " / " << r.marker;
  }
}

}  // namespace
}  // namespace brellox::lockdown
