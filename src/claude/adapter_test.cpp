#include "claude/adapter.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "perr/perr.h"
#include "testing/temp_dir.h"

namespace brellox::claude {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFake = BRELLOX_FAKE_CLAUDE;

std::string codeOf(const agent::Outcome& o) {
  return o.Err ? perr::As(*o.Err).Text() : "ok";
}

// True once the process is gone (or was never there), waiting at most limit for it.
bool goneWithin(const std::string& pidText, std::chrono::milliseconds limit) {
  pid_t pid = static_cast<pid_t>(std::stol(pidText));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;
  }
  struct pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

// One adapter run of the fake program with a script, collecting what reaches the caller.
class AdapterRun : public ::testing::Test {
 protected:
  AdapterRun() {
    job.Bin = kFake;
    job.Dir = dir.path().string();
    job.Env = {"FAKE_CLAUDE_SCRIPT=" + (dir / "script").string()};
    job.System = "be brief";
    job.Prompt = "hello";
    job.Limits = {20s, 20s, 60s};
    hooks.Log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    };
    hooks.Touch = [this] {
      std::lock_guard lk(mu);
      touches++;
    };
    hooks.RateLimit = [this](const agent::RateLimit& w) { windows.push_back(w.Kind); };
  }

  agent::Outcome run(const std::vector<std::string>& script, const Token& token = Token()) {
    std::string text;
    for (const auto& l : script) {
      text += l + "\n";
    }
    testing::WriteFile(dir / "script", text);
    agent::Sink sink = [this](const events::Event& e) {
      events.push_back(MarshalWire(e));
      if (onEvent) {
        onEvent();
      }
    };
    return Adapter().Run(token, job, hooks, sink);
  }

  testing::TempDir dir;
  agent::Job job;
  agent::Hooks hooks;
  std::function<void()> onEvent;
  std::mutex mu;
  std::vector<std::string> events, logs, windows;
  int touches = 0;
};

const std::string kInit = R"(out {"type":"system","subtype":"init","tools":["mcp__brellox__a"]})";
const std::string kSuccess =
    R"(out {"type":"result","subtype":"success","is_error":false,"result":"hi there","usage":{"input_tokens":5,"output_tokens":2}})";
const std::string kDelta =
    R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})";

TEST(Args, Table) {
  agent::Job s;
  auto args = Args(s, "/f/mcp.json", "/f/system.txt");
  std::vector<std::string> want = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--input-format",
                                   "stream-json",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   "/f/mcp.json",
                                   "--allowedTools",
                                   "mcp__brellox",
                                   "--setting-sources",
                                   "",
                                   "--disable-slash-commands",
                                   "--no-session-persistence",
                                   "--system-prompt-file",
                                   "/f/system.txt",
                                   "--max-turns",
                                   "10"};
  EXPECT_EQ(args, want);

  struct Case {
    int64_t maxTurns;
    std::string schema;
    std::vector<std::string> tail;
  } cases[] = {
      {-3, "", {"--max-turns", "10"}},
      {1, "", {"--max-turns", "1"}},
      {25, R"({"type":"object"})", {"--max-turns", "25", "--json-schema", R"({"type":"object"})"}},
  };
  for (const auto& tc : cases) {
    s.MaxTurns = tc.maxTurns;
    s.Schema = tc.schema;
    auto a = Args(s, "m", "s");
    std::vector<std::string> tail(a.end() - static_cast<long>(tc.tail.size()), a.end());
    EXPECT_EQ(tail, tc.tail) << tc.maxTurns;
    EXPECT_EQ(a.size(), want.size() + (tc.schema.empty() ? 0 : 2));
  }
}

TEST(Args, ConfigAndInput) {
  EXPECT_EQ(*MCPConfig("http://127.0.0.1:5/mcp"),
            R"({"mcpServers":{"brellox":{"type":"http","url":"http://127.0.0.1:5/mcp"}}})");
  EXPECT_EQ(*MCPConfig(""), R"({"mcpServers":{}})");
  EXPECT_EQ(*MCPConfig("http://127.0.0.1:5/s/mcp", {{"Brellox-Relay-Key", "k\"1"}}),
            R"({"mcpServers":{"brellox":{"type":"http","url":"http://127.0.0.1:5/s/mcp",)"
            R"("headers":{"Brellox-Relay-Key":"k\"1"}}}})");
  auto in = Input("look <here>", {{"image/png", "aGk="}, {"image/gif", "Ynll"}});
  EXPECT_EQ(*in,
            R"({"type":"user","message":{"role":"user","content":[)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGk="}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"Ynll"}},)"
            R"({"type":"text","text":"look <here>"}]}})"
            "\n");
}

TEST_F(AdapterRun, SuccessfulRun) {
  job.FilesDir = (dir / "files").string();
  fs::create_directory(job.FilesDir);
  job.MCPURL = "http://127.0.0.1:9/mcp";
  job.Images = {{"image/png", "aGk="}};
  int binds = 0;
  hooks.Bind = [&](std::function<void()> touch) {
    binds++;
    touch();
  };
  job.MCPHeaders = {{"Brellox-Relay-Key", "k1"}};
  job.Env.push_back("XDG_CACHE_HOME=/home/me/.cache");
  auto out = run({
      "args " + (dir / "args").string(),
      "env " + (dir / "env").string(),
      "stdin " + (dir / "stdin").string(),
      "err warming up",
      kInit,
      "out not json at all",
      kDelta,
      R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"seven_day":{},"five_hour":{}}}})",
      R"(out {"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"hi there"}]}})",
      kSuccess,
  });
  ASSERT_EQ(codeOf(out), "ok");
  EXPECT_EQ(out.Res.Text, "hi there");
  EXPECT_EQ(out.Res.JSON, "");
  ASSERT_TRUE(out.Res.Usage);
  EXPECT_EQ(out.Res.Usage->InputTokens, 5);
  EXPECT_EQ(out.Res.Usage->OutputTokens, 2);
  EXPECT_TRUE(out.Res.InitSeen);
  EXPECT_EQ(out.Res.Tools, std::vector<std::string>{"mcp__brellox__a"});
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"kind":"text_delta","text":"hi"})",
          R"({"kind":"rate_limit","status":"allowed"})",
          R"({"content":[{"text":"hi there","type":"text"}],"kind":"message","role":"assistant"})",
      }));
  EXPECT_EQ(windows, (std::vector<std::string>{"five_hour", "seven_day"}));
  EXPECT_EQ(touches, 6);
  EXPECT_EQ(binds, 1);
  EXPECT_EQ(logs, std::vector<std::string>{"claude stderr tail: warming up\n"});

  // The scratch files, private, and the program saw exactly the arguments and input made.
  fs::path files = job.FilesDir;
  EXPECT_EQ(testing::ReadAll(files / "system.txt"), "be brief");
  EXPECT_EQ(testing::ReadAll(files / "mcp.json"), *MCPConfig(job.MCPURL, job.MCPHeaders));
  // The CLI's cache (where it logs the MCP server's address) is the run's own.
  EXPECT_EQ(testing::ReadAll(dir / "env"),
            "FAKE_CLAUDE_SCRIPT=" + (dir / "script").string() + "\nXDG_CACHE_HOME=" +
                (files / "cache").string() + "\n");
  EXPECT_TRUE(fs::is_directory(files / "cache"));
  for (const char* name : {"system.txt", "mcp.json"}) {
    struct stat st;
    ASSERT_EQ(::stat((files / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto args = json::parse(testing::ReadAll(dir / "args")).get<std::vector<std::string>>();
  EXPECT_EQ(args, Args(job, (files / "mcp.json").string(), (files / "system.txt").string()));
  EXPECT_EQ(testing::ReadAll(dir / "stdin"), *Input(job.Prompt, job.Images));
}

TEST_F(AdapterRun, Outcomes) {
  const std::string authFailed =
      R"(out {"type":"assistant","is_api_error_message":true,"error":"authentication_failed","message":{"id":"x","content":[]}})";
  const std::string errorResult =
      R"(out {"type":"result","subtype":"success","is_error":true,"terminal_reason":"x"})";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    agent::ProxyCounts proxy;  // {0,0,0}: the relay saw nothing
    std::string want;
    bool carriesInit;
  } cases[] = {
      {"nothing, clean exit", {}, {}, "cli_crashed: no result", false},
      {"nothing, relay only failed", {}, {4, 4, 0}, "mcp_unreachable", false},
      {"nothing, relay got through once", {}, {4, 3, 1}, "cli_crashed: no result", false},
      {"exit status without a result", {kInit, "exit 3"}, {}, "cli_crashed: exit status 3", true},
      {"a failure from the parser",
       {kInit, authFailed, errorResult},
       {2, 2, 0},
       "signed_out",
       true},
      {"an unknown failure while unreachable",
       {kInit, errorResult},
       {2, 2, 0},
       "mcp_unreachable",
       true},
      {"an unknown failure",
       {kInit, errorResult},
       {},
       "unknown: terminal=x subtype=success kind=",
       true},
      {"a line over the limit",
       {kInit, "long 67108864", "hang"},
       {},
       "cli_crashed: output: proc: output line too long",
       false},
  };
  for (const auto& tc : cases) {
    hooks.ProxyStats = [&tc] { return tc.proxy; };
    auto out = run(tc.script);
    EXPECT_EQ(codeOf(out), tc.want) << tc.name;
    EXPECT_EQ(out.Res.InitSeen, tc.carriesInit) << tc.name;
    EXPECT_EQ(out.Res.Tools.size(), tc.carriesInit ? 1u : 0u) << tc.name;
    EXPECT_EQ(out.Res.Text, "") << tc.name;
    EXPECT_FALSE(out.Res.Usage) << tc.name;
  }
}

// What the CLI says it offers or calls is checked on every line of every run: a tool that is
// not the service's stops the program at once (each script would hang on otherwise), shows
// nothing of it, and fails as unsupported so the gate withdraws the copy's verdict.
TEST_F(AdapterRun, AToolOfItsOwnStopsTheRunAtOnce) {
  const std::string deferred = "the CLI offered or called the tool ";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string want;
    std::vector<std::string> events;
    std::vector<std::string> tools;  // the init line's list, kept for the structure check
  } cases[] = {
      {"listed in the init line",
       {R"(out {"type":"system","subtype":"init","tools":["mcp__brellox__a","Bash","Read"]})",
        kDelta, "hang"},
       "cli_unsupported: " + deferred + R"("Bash", which it must not have)",
       {},
       {"mcp__brellox__a", "Bash", "Read"}},
      {"called by a streamed block after text",
       {kInit, kDelta,
        R"(out {"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"WebFetch"}}})",
        kDelta, "hang"},
       "cli_unsupported: " + deferred + R"("WebFetch", which it must not have)",
       {R"({"kind":"text_delta","text":"hi"})"},
       {"mcp__brellox__a"}},
      {"called in an assistant message",
       {kInit,
        R"(out {"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"so"},{"type":"tool_use","id":"t2","name":"mcp__other__echo","input":{}}]}})",
        "hang"},
       "cli_unsupported: " + deferred + R"("mcp__other__echo", which it must not have)",
       {},
       {"mcp__brellox__a"}},
  };
  for (const auto& tc : cases) {
    events.clear();
    auto out = run(tc.script);
    EXPECT_EQ(codeOf(out), tc.want) << tc.name;
    EXPECT_EQ(events, tc.events) << tc.name;
    EXPECT_TRUE(out.Res.InitSeen) << tc.name;
    EXPECT_EQ(out.Res.Tools, tc.tools) << tc.name;
  }
}

TEST_F(AdapterRun, SetupErrors) {
  job.FilesDir = (dir / "missing").string();
  EXPECT_EQ(codeOf(run({kSuccess})), "unknown: write system prompt: open " +
                                         (dir / "missing" / "system.txt").string() +
                                         ": No such file or directory");
  job.FilesDir = "";
  job.Bin = (dir / "no-such-claude").string();
  EXPECT_EQ(codeOf(run({kSuccess})),
            "cli_crashed: start: fork/exec " + job.Bin + ": No such file or directory");
}

TEST_F(AdapterRun, WatchdogFiresEvenWhenTheCallerAlsoCancelled) {
  job.Limits = {200ms, 20s, 60s};
  // The program ignores the stop's first two levels, so the run lasts until the kill, and the
  // caller's deadline, later than the first-output limit, passes meanwhile.
  auto [token, cancel] = Token().WithTimeout(800ms);
  auto out = run({"stubborn", "background " + (dir / "pid").string(), "hang"}, token);
  EXPECT_EQ(codeOf(out), "cli_hung: watchdog: first_output");
  EXPECT_TRUE(token.Fired());
  EXPECT_FALSE(out.Res.InitSeen);
  EXPECT_TRUE(goneWithin(testing::ReadAll(dir / "pid"), 5s));
  cancel();
}

TEST_F(AdapterRun, Silence) {
  job.Limits = {20s, 300ms, 60s};
  EXPECT_EQ(codeOf(run({kInit, "hang"})), "cli_hung: watchdog: silence");
}

TEST_F(AdapterRun, LinesThatAreNotJSONStillCountAsLife) {
  job.Limits = {20s, 1500ms, 60s};
  auto out =
      run({"out noise", "sleep 600", "out noise", "sleep 600", "out noise", "sleep 600", kSuccess});
  EXPECT_EQ(codeOf(out), "ok");
  EXPECT_EQ(touches, 4);
}

TEST_F(AdapterRun, CancellationEndsTheWholeTree) {
  auto [token, cancel] = Token().WithCancel();
  onEvent = cancel;
  auto out = run({"background " + (dir / "pid").string(), kInit, kDelta, "hang"}, token);
  EXPECT_EQ(codeOf(out), "cancelled");
  EXPECT_FALSE(out.Res.InitSeen);  // rules before the parser's leave the result empty
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(goneWithin(testing::ReadAll(dir / "pid"), 5s));
}

TEST_F(AdapterRun, AProcessLeftBehindDoesNotHoldTheRun) {
  // It keeps the output pipe open; the run still ends with the program, and takes it along.
  auto out = run({kInit, kSuccess, "background " + (dir / "pid").string(), "exit 0"});
  EXPECT_EQ(codeOf(out), "ok");
  EXPECT_EQ(out.Res.Text, "hi there");
  EXPECT_TRUE(goneWithin(testing::ReadAll(dir / "pid"), 5s));
}

TEST(Adapter, RunsAreIndependent) {
  // Two runs at once, each with its own program, folder and sink.
  auto one = [](std::string text, std::vector<std::string>* events, std::string* code) {
    testing::TempDir dir;
    testing::WriteFile(
        dir / "script",
        R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
            text + R"("}}})" + "\n" + kSuccess + "\n");
    agent::Job job;
    job.Bin = kFake;
    job.Dir = dir.path().string();
    job.Env = {"FAKE_CLAUDE_SCRIPT=" + (dir / "script").string()};
    job.Limits = {20s, 20s, 60s};
    auto out = Adapter().Run(Token(), job, {}, [&](const events::Event& e) {
      events->push_back(e["text"].get<std::string>());
    });
    *code = codeOf(out);
  };
  std::vector<std::string> a, b;
  std::string codeA, codeB;
  std::thread other(one, "b", &b, &codeB);
  one("a", &a, &codeA);
  other.join();
  EXPECT_EQ(codeA, "ok");
  EXPECT_EQ(codeB, "ok");
  EXPECT_EQ(a, std::vector<std::string>{"a"});
  EXPECT_EQ(b, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace brellox::claude
