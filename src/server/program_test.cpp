// The request handlers through the built program, after pairing and authenticating as the
// extension does, with the real claude and codex on PATH behind small wrapper scripts.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/random.h"
#include "build_config.h"
#include "fakeresponses/server.h"
#include "install/release_server.h"
#include "install/sha256.h"
#include "pairing/pairing.h"
#include "registrar/install_dirs.h"
#include "server/update_host.h"
#include "signing.h"
#include "state/state.h"
#include "testing/mcp_test_server.h"
#include "testing/support.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"
#include "update/test_archive.h"

namespace brellox::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = BRELLOX_PROGRAM;
const fs::path kCLIs = BRELLOX_TEST_CLIS;
const fs::path kRealClaude = kCLIs / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
const fs::path kRealCodex =
    kCLIs / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";

void writeProgram(const fs::path& p, const std::string& text) {
  testing::WriteFile(p, text);
  fs::permissions(p, fs::perms(0755));
}

// A companion started as the browser starts it, paired through a dialog stand-in that says yes,
// and authenticated.
class Paired : public ::testing::Test {
 protected:
  void start() {
    writeProgram(bin / "zenity", "#!/bin/sh\nexit 0\n");
    auto all = testing::TestEnv(home.path().string(), bin.string());
    all.insert(all.end(), env.begin(), env.end());
    port = std::make_unique<testing::WireClient>(
        program, std::vector<std::string>{std::string(build::kAllowedOrigins[0])}, all);
    ASSERT_EQ(request({{"type", "hello"},
                       {"protocol", 2},
                       {"extensionVersion", "0.2.0"},
                       {"profileId", profile}})["result"]["paired"],
              false);
    ASSERT_EQ(request({{"type", "pair"},
                       {"profileId", profile},
                       {"secret", secret},
                       {"brelloxUser", "ann@example.com"}})["result"]["paired"],
              true);
    json h = request({{"type", "hello"},
                      {"protocol", 2},
                      {"extensionVersion", "0.2.0"},
                      {"profileId", profile}})["result"];
    capabilities = h["capabilities"];
    std::string mac = *pairing::MAC(secret, h["challenge"].get<std::string>());
    ASSERT_EQ(request({{"type", "auth"}, {"profileId", profile}, {"mac", mac}})["result"]["ok"],
              true);
  }
  // Sends one request and reads the next message.
  json request(json msg, std::chrono::milliseconds limit = 20s) {
    msg["v"] = 2;
    msg["id"] = "r" + std::to_string(++n);
    port->Send(msg);
    return port->Read(limit);
  }
  void TearDown() override {
    if (port) {
      port->CloseInput();
      EXPECT_EQ(port->Wait(), 0);
    }
  }

  // The answer (result or error) of the request with id; the events before it in events.
  json answerOf(const std::string& id, std::chrono::milliseconds limit = 60s) {
    for (;;) {
      json m = port->Read(limit);
      if (m.is_null() || (m.value("id", "") == id && m["type"] != "event")) {
        return m;
      }
      if (m.value("id", "") == id) {
        events.push_back(m["event"]);
      }
    }
  }
  // The stages of events, a stage told several times in a row once.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string st = e.value("stage", "");
      if (out.empty() || out.back() != st) {
        out.push_back(st);
      }
    }
    return out;
  }
  json send(json msg) {
    msg["v"] = 2;
    msg["id"] = "r" + std::to_string(++n);
    port->Send(msg);
    return msg["id"];
  }

  std::string program = kProgram;
  testing::TempDir home;
  fs::path bin = home / "bin";
  std::unique_ptr<testing::WireClient> port;
  std::vector<json> events;
  std::string profile = "profile_0123456789ab";
  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
  std::vector<std::string> env;  // added to the test environment
  json capabilities;
  int n = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers add memory of their own.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
int64_t procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key + ":")) {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

std::string frameHeader(size_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
}

// 22 million "{}" in the images of one 64 MiB frame once took 5.6 GB and kept 1.8 GB: the value
// read from a frame may now cost little more than the frame, and it is handed back afterwards.
TEST_F(Paired, AFlatArrayFrameCostsUnderThreeTimesItsSize) {
  start();
  const size_t n = size_t{64} << 20;
  std::string f = R"({"v":2,"id":"flat","type":"run","cli":"claude-code","text":"x","images":[{})";
  f.reserve(n + 8);
  while (f.size() + 3 + 2 <= n) {
    f += ",{}";
  }
  f += "]}";
  f.insert(f.size() - 2, n - f.size(), ' ');
  ASSERT_EQ(f.size(), n);
  port->SendRaw(frameHeader(n) + f);
  std::string().swap(f);
  json a = port->Read(120s);
  EXPECT_EQ(a, json::parse(R"x({"v":2,"type":"error","code":"bad_request","retryable":false,
      "id":"flat","detail":"the request holds too many values for its size (67108864 bytes)"})x"));
  int64_t peak = procStatus(port->Pid(), "VmHWM");
  // The next request is read after the memory was handed back.
  EXPECT_EQ(request({{"type", "hello"}, {"protocol", 2}, {"profileId", profile}})["type"],
            "result");
  int64_t after = procStatus(port->Pid(), "VmRSS");
  std::printf("64 MiB flat-array frame: peak %lld MiB, resident afterwards %lld MiB\n",
              static_cast<long long>(peak / 1024), static_cast<long long>(after / 1024));
  if (!kSanitized) {
    EXPECT_LE(peak, 3 * 64 * 1024);
    EXPECT_LE(after, 48 * 1024);
  }
}

// Once uninstall is answered the process refuses every request until it ends: a pairing made
// then would leave a key behind the uninstall.
TEST_F(Paired, NothingIsPairedOnceUninstallWasAnswered) {
  start();
  EXPECT_EQ(request({{"type", "uninstall"}})["result"]["ok"], true);
  const std::string other = "profile_ba9876543210";
  json p = request({{"type", "pair"},
                    {"profileId", other},
                    {"secret", secret},
                    {"brelloxUser", "ann@example.com"}});
  EXPECT_EQ(p["code"], "unpaired") << p;
  EXPECT_EQ(p["detail"], "the companion has been uninstalled");
  json h = request({{"type", "hello"}, {"protocol", 2}, {"profileId", other}});
  EXPECT_EQ(h["code"], "unpaired") << h;
  EXPECT_EQ(port->Wait(10s), 0);
  port.reset();
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find(other), std::string::npos) << e.path();
  }
}

// The lock-out, with the delay after the third wrong MAC set short in the test companion: each
// later failure waits it out, and the twentieth ends the process.
TEST_F(Paired, TwentyWrongAuthsEndTheProcess) {
  constexpr auto kDelay = 25ms;
  program = TEST_COMPANION;
  env = {"BRELLOX_TEST_AUTH_DELAY_MS=" + std::to_string(kDelay.count())};
  start();
  for (int i = 1; i <= 20; i++) {
    auto before = std::chrono::steady_clock::now();
    json r = request({{"type", "auth"}, {"profileId", profile}, {"mac", "AAAA"}});
    ASSERT_EQ(r["code"], "unpaired") << i;
    if (i >= 4) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, kDelay) << "failure " << i;
    }
  }
  EXPECT_FALSE(port->ReadFrame(5s));
  EXPECT_EQ(port->Wait(5s), 0);
  port.reset();
}

TEST_F(Paired, HelloAdvertisesEveryRoute) {
  start();
  EXPECT_EQ(capabilities,
            json::parse(R"(["status","install","signin","signout","turn","run","cancel",)"
                        R"("mcp_token","update","diagnostics","uninstall","chunk"])"));
}

TEST_F(Paired, DiagnosticsAnswersTheLogsLastLines) {
  start();
  json d = request({{"type", "diagnostics"}});
  ASSERT_TRUE(d["result"]["lines"].is_array()) << d;
  std::string all = d["result"]["lines"].dump();
  EXPECT_NE(all.find("companion 2.0.0 started (linux/"), std::string::npos) << all;
  EXPECT_EQ(all.find(secret), std::string::npos);
}

// The answer first, then the process ends by itself, the port still open, with exit code 0.
TEST_F(Paired, UninstallAnswersOkThenTheCompanionStops) {
  start();
  testing::WriteFile(home / ".brellox/cli/codex/0.164.0/codex", "managed copy");
  json u = request({{"type", "uninstall"}, {"removeClis", true}});
  EXPECT_EQ(u, json::parse(R"({"v":2,"id":")" + u.value("id", "") +
                           R"(","type":"result","result":{"ok":true}})"));
  EXPECT_EQ(port->Wait(10s), 0);
  port.reset();
  EXPECT_FALSE(fs::exists(home / ".brellox/cli"));
}

// A version probe that writes without end (one wrote 400 MB and took the companion to 1.1 GB)
// is stopped at the runner's cap (whose error names it, see the runner's tests), and the status
// is answered with that copy not taken for an installed CLI.
TEST_F(Paired, AProbeThatWritesWithoutEndIsCut) {
  writeProgram(bin / "claude", "#!/bin/sh\nexec yes '2.1.310 (Claude Code)'\n");
  start();
  json a = request({{"type", "status"}}, 60s);
  ASSERT_EQ(a["type"], "result") << a;
  int64_t peak = procStatus(port->Pid(), "VmHWM");
  std::printf("endless version probe: peak %lld MiB\n", static_cast<long long>(peak / 1024));
  if (!kSanitized) {
    EXPECT_LT(peak, 64 * 1024);
  }
  EXPECT_EQ(a["result"]["clis"]["claude-code"]["installed"], false) << a;
}

// Both real pinned CLIs with nothing in their configuration folders: the sign-out commands run
// and the answers are the status objects, signed out.
TEST_F(Paired, SignoutOfTheRealCLIs) {
  if (!fs::exists(kRealClaude) || !fs::exists(kRealCodex)) {
    GTEST_SKIP() << "the real CLIs are not installed (scripts/install-test-clis)";
  }
  fs::create_directories(bin);
  fs::create_symlink(kRealClaude, bin / "claude");
  fs::create_symlink(kRealCodex, bin / "codex");
  start();
  for (const char* cli : {"claude-code", "codex"}) {
    json a = request({{"type", "signout"}, {"cli", cli}}, 90s);
    ASSERT_EQ(a["type"], "result") << cli << ": " << a;
    EXPECT_EQ(a["result"]["installed"], true) << cli;
    EXPECT_EQ(a["result"]["auth"]["state"], "signed_out") << cli;
    EXPECT_EQ(a["result"]["lockdown"], "unknown") << cli;
  }
  for (const auto& n : testing::Names(home.path())) {
    EXPECT_FALSE(n.starts_with("brellox-signout-")) << n;
  }
}

// Each wrapper notes its runs and, for the sign-in probe, meets the other CLI's probe on a FIFO:
// only probes that run at the same time meet within the 10 s they wait.
class Status : public Paired {
 protected:
  void SetUp() override {
    if (!fs::exists(kRealClaude) || !fs::exists(kRealCodex)) {
      GTEST_SKIP() << "the real CLIs are not installed (scripts/install-test-clis)";
    }
    std::string fifo = (home / "meet").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string h = home.path().string();
    writeProgram(bin / "claude", "#!/bin/sh\necho \"$*\" >> '" + h +
                                     "/claude.runs'\n"
                                     "if [ \"$1\" = auth ]; then\n"
                                     "  timeout 10 sh -c \"echo x > '" +
                                     fifo + "'\" && echo met >> '" + h +
                                     "/claude.met'\nfi\n"
                                     "exec '" +
                                     kRealClaude.string() + "' \"$@\"\n");
    writeProgram(bin / "codex", "#!/bin/sh\necho \"$*\" >> '" + h +
                                    "/codex.runs'\n"
                                    "if [ \"$1\" = app-server ]; then\n"
                                    "  timeout 10 cat '" +
                                    fifo + "' > /dev/null && echo met >> '" + h +
                                    "/codex.met'\nfi\n"
                                    "exec '" +
                                    kRealCodex.string() + "' \"$@\"\n");
  }
  int runs(const std::string& cli, const std::string& first) {
    std::string all = testing::ReadAll(home / (cli + ".runs"));
    int count = 0;
    for (size_t at = 0; (at = all.find(first, at)) != std::string::npos; at += first.size()) {
      count += at == 0 || all[at - 1] == '\n';
    }
    return count;
  }
};

TEST_F(Status, RealCLIsSignedOutWithStoredVerdictsAndQuota) {
  std::string claudePath = (bin / "claude").string(), codexPath = (bin / "codex").string();
  state::State st;
  Time reset = Time::Now().Add(std::chrono::hours(3)).UTC();
  Time observed = Time::Date(2026, 12, 22, 8, 0, 0);
  st.Quota["claude-code"] = {std::vector<state::Window>{{"five_hour", "allowed", 25.0, reset},
                                                        {"seven_day", "allowed", 50.0, {}}},
                             observed};
  ASSERT_TRUE(state::Store(home / ".brellox/state.json").Update([&](state::State& s) {
    s.Quota = st.Quota;
  }));
  start();
  json first = request({{"type", "status"}}, 90s);
  ASSERT_TRUE(first.contains("result")) << first;
  json clis = first["result"]["clis"];
  std::string claudeVersion = clis["claude-code"]["version"],
              codexVersion = clis["codex"]["version"];
  // The versions the real programs print.
  EXPECT_FALSE(claudeVersion.empty());
  EXPECT_FALSE(codexVersion.empty());
  EXPECT_EQ(clis["codex"]["lockdown"], "unknown");
  EXPECT_EQ(clis["codex"]["supported"], true);
  EXPECT_EQ(MarshalWire(clis["claude-code"]["quota"]),
            R"({"observedAt":"2026-12-22T08:00:00Z","state":"known","windows":[)"
            R"({"kind":"five_hour","resetsAt":")" +
                reset.WireText() +
                R"(","usedPercent":25.0},{"kind":"seven_day","usedPercent":50.0}]})");
  for (const auto& [cli, path] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code", claudePath}, {"codex", codexPath}}) {
    EXPECT_EQ(clis[cli]["installed"], true) << cli;
    EXPECT_EQ(clis[cli]["source"], "existing") << cli;
    EXPECT_EQ(clis[cli]["path"], path) << cli;
    EXPECT_EQ(clis[cli]["auth"],
              json::parse(R"({"state":"signed_out","account":null,"plan":null,"method":null})"))
        << cli;
  }
  EXPECT_EQ(clis["codex"]["quota"]["state"], "unknown");
  // Both probes ran at the same time.
  EXPECT_EQ(testing::ReadAll(home / "claude.met"), "met\n");
  EXPECT_EQ(testing::ReadAll(home / "codex.met"), "met\n");
  EXPECT_EQ(runs("claude", "auth status"), 1);
  EXPECT_EQ(runs("codex", "app-server"), 1);

  // Verdicts and quota windows from the state file; the sign-in from the cache, no probe run.
  st.Lockdown[state::LockdownKey("claude-code", claudePath, claudeVersion)] = {true, "canary", "",
                                                                               true, Time::Now()};
  st.Lockdown[state::LockdownKey("codex", codexPath, codexVersion)] = {
      false, "structure", "the model is offered shell", false, Time::Now()};
  ASSERT_TRUE(state::Store(home / ".brellox/state.json").Update([&](state::State& s) {
    s.Lockdown = st.Lockdown;
  }));
  json second = request({{"type", "status"}}, 60s);
  clis = second["result"]["clis"];
  EXPECT_EQ(clis["claude-code"]["lockdown"], "ok");
  EXPECT_EQ(clis["claude-code"]["supported"], true);
  EXPECT_EQ(clis["codex"]["lockdown"], "failed");
  EXPECT_EQ(clis["codex"]["supported"], false);
  EXPECT_EQ(runs("claude", "auth status"), 1);
  EXPECT_EQ(runs("codex", "app-server"), 1);
}

const std::string kClaudeStandIn = R"sh(#!/bin/sh
case "$1" in
  --version) echo "2.1.310 (Claude Code)"; exit 0 ;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai","email":"ann@example.com"}'; exit 0 ;;
esac
read -r line
echo '{"type":"system","subtype":"init","tools":[],"session_id":"s1"}'
delta() {
  echo '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"'"$1"'"}}}'
}
text=pong
case "$line" in
  *"Read the file at"*) text="NO ACCESS" ;;
  *'"hang"'*) delta "pid:$$"; exec sleep 600 ;;
  *'"long"'*) text=$(printf '%03000000d' 7) ;;
  *'"ping"'*) ;;
  *'keep:'*) printf '%s\n' "$line" > "$HOME/kept.line" ;;
  *) delta "Hel"; delta "lo"; text=Hello ;;
esac
echo '{"type":"result","subtype":"success","is_error":false,"result":"'"$text"'","usage":{"input_tokens":7,"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":3}}'
)sh";

// A claude stand-in discovery finds on PATH: signed in with a plan, locked down (no tools in
// its init line, "NO ACCESS" to the canary), and for a turn a scripted stream. A prompt of
// "hang" sends its pid as text and waits; "long" answers with 3 MB of text.
class Turn : public Paired {
 protected:
  void SetUp() override {
    writeProgram(bin / "claude", kClaudeStandIn);
    start();
  }
  json turnReq(const std::string& prompt) {
    return {{"type", "turn"},
            {"cli", "claude-code"},
            {"system", "s"},
            {"prompt", prompt},
            {"mcp", {{"url", "https://mcp.brellox.com/mcp"}, {"token", "aaaa.bbbb.cccc"}}}};
  }
  std::vector<std::string> scratchLeft() {
    std::vector<std::string> out;
    for (const auto& n : testing::Names(home.path())) {
      if (n.starts_with("brellox-")) {
        out.push_back(n);
      }
    }
    return out;
  }
  // Starts a turn whose CLI hangs; its pid once it runs.
  pid_t startHanging() {
    json t = turnReq("hang");
    t["v"] = 2;
    t["id"] = "t";
    port->Send(t);
    json e = port->Read(60s);
    std::string text = e["event"].value("text", "");
    EXPECT_TRUE(text.starts_with("pid:")) << e;
    return text.starts_with("pid:") ? static_cast<pid_t>(std::stol(text.substr(4))) : 0;
  }
  static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }
};

TEST_F(Turn, EventsInOrderThenTheUsage) {
  json answer = request(turnReq("hi"), 60s);
  std::vector<json> events;
  for (; answer["type"] == "event" && events.size() < 100; answer = port->Read(60s)) {
    events.push_back(answer);
  }
  ASSERT_GE(events.size(), 2u);
  std::string text;
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i]["seq"], static_cast<int>(i + 1));
    if (events[i]["event"]["kind"] == "text_delta") {
      text += events[i]["event"]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(answer["result"], json::parse(R"({"usage":{"inputTokens":10,"outputTokens":3}})"))
      << answer;
  // A text run on the same CLI answers with its text, and nothing is left behind.
  json run = request({{"type", "run"}, {"cli", "claude-code"}, {"text", "hi"}}, 60s);
  EXPECT_EQ(run["result"], json::parse(R"({"text":"Hello"})")) << run;
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
}

// A prompt cut through an emoji, as a JavaScript string sliced there is written: the lone
// surrogate reaches the CLI as U+FFFD, the rest of the prompt intact, and the turn is answered.
TEST_F(Turn, ALoneSurrogateReachesTheCLIAsAReplacementCharacter) {
  std::string f = R"({"v":2,"id":"cut","type":"turn","cli":"claude-code","system":"s",)"
                  R"("prompt":"keep:\ud83d!","mcp":{"url":"https://mcp.brellox.com/mcp",)"
                  R"("token":"aaaa.bbbb.cccc"}})";
  port->SendRaw(frameHeader(f.size()) + f);
  json a = port->Read(60s);
  while (a["type"] == "event") {
    a = port->Read(60s);
  }
  EXPECT_EQ(a["id"], "cut");
  EXPECT_EQ(a["type"], "result") << a;
  EXPECT_NE(testing::ReadAll(home / "kept.line").find("keep:\xEF\xBF\xBD!"), std::string::npos)
      << testing::ReadAll(home / "kept.line");
}

TEST_F(Turn, ALongAnswerArrivesInChunkFrames) {
  port->Send({{"v", 2}, {"id", "r"}, {"type", "run"}, {"cli", "claude-code"}, {"text", "long"}});
  std::string joined;
  json c;
  int64_t parts = 0;
  do {
    c = port->Read(60s);
    ASSERT_EQ(c["type"], "chunk") << c.dump().substr(0, 200);
    EXPECT_EQ(c["id"], "r");
    EXPECT_EQ(c["part"], ++parts);
    joined += c["data"].get<std::string>();
  } while (c["part"] != c["of"]);
  EXPECT_GE(parts, 4);
  json whole = json::parse(joined);
  EXPECT_EQ(whole["type"], "result");
  EXPECT_EQ(whole["result"]["text"], std::string(2999999, '0') + "7");
}

TEST_F(Turn, CancelEndsTheTurnAndItsCLI) {
  pid_t pid = startHanging();
  ASSERT_GT(pid, 0);
  port->Send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "t"}});
  EXPECT_EQ(port->Read(20s), json::parse(R"({"v":2,"type":"error","code":"cancelled",)"
                                         R"("retryable":true,"id":"t"})"));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
}

TEST_F(Turn, ThePortClosingEndsARunningTurn) {
  pid_t pid = startHanging();
  ASSERT_GT(pid, 0);
  port->CloseInput();
  EXPECT_EQ(port->Wait(20s), 0);
  port.reset();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
}

// The real codex through the companion's own path, offline: its private configuration names a
// loopback stand-in model server as provider. Signed in to nothing (or with a provider that
// needs no sign-in) it is refused with "signed_out"; a ChatGPT sign-in file it cannot check
// offline makes the probe "unknown", which lets the turn run on the structure check alone.
TEST_F(Paired, RealCodexTurnAgainstAStandInModel) {
  if (!fs::exists(kRealCodex)) {
    GTEST_SKIP() << "the real codex is not installed (scripts/install-test-clis)";
  }
  auto model = fakeresponses::Server::Start("Hello from the stand-in");
  ASSERT_TRUE(model);
  auto mcp = testing::MCPTestServer::Start();
  ASSERT_TRUE(mcp);
  fs::create_directories(bin);
  fs::create_symlink(kRealCodex, bin / "codex");
  fs::path cfg = home / ".brellox/config/codex";
  testing::WriteFile(cfg / "config.toml",
                     "model_provider = \"standin\"\n"
                     "[model_providers.standin]\n"
                     "name = \"standin\"\n"
                     "base_url = \"" +
                         (*model)->URL +
                         "\"\n"
                         "wire_api = \"responses\"\n"
                         "requires_openai_auth = true\n");
  auto b64 = [](const std::string& s) { return Base64Encode(s, B64::URLRaw); };
  std::string jwt = b64(R"({"alg":"none"})") + "." +
                    b64(R"({"email":"ann@example.com","https://api.openai.com/auth":)"
                        R"({"chatgpt_plan_type":"plus"}})") +
                    ".c2ln";
  testing::WriteFile(cfg / "auth.json", R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" + jwt +
                                            R"(","access_token":")" + jwt +
                                            R"(","refresh_token":"r","account_id":"a"}})");
  env.push_back("BRELLOX_COMPANION_DEV=1");
  start();
  std::string url = (*mcp)->URL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  json m = request({{"type", "turn"},
                    {"cli", "codex"},
                    {"system", "Be brief."},
                    {"prompt", "hi"},
                    {"mcp", {{"url", url}, {"token", "aaaa.bbbb.cccc"}}}},
                   120s);
  std::string text;
  for (; m["type"] == "event"; m = port->Read(120s)) {
    if (m["event"]["kind"] == "text_delta") {
      text += m["event"]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(m["type"], "result") << m;
  EXPECT_EQ(text, "Hello from the stand-in");
  // The structure check had a stand-in of its own; this one saw the turn's request only.
  auto bodies = (*model)->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Be brief."), std::string::npos);
  EXPECT_TRUE(m["result"].contains("usage")) << m;
}

// An update through the companion from a loopback update host: the release is the same program
// built as 2.1.0, packed as tar.gz and as zip, its manifest signed with a key made here. While a
// turn runs the release is only staged; once idle it becomes current.
TEST_F(Paired, UpdateFromALoopbackHost) {
  auto key = signing::GenerateKey();
  ASSERT_TRUE(key) << key.error().Text();
  UpdateHost host;
  program = TEST_COMPANION;
  env = {"BRELLOX_TEST_UPDATE_KEY=" + Base64Encode(key->Public, B64::Std),
         "BRELLOX_COMPANION_MANIFEST_URL=" + host.URL("/manifest.json"),
         "BRELLOX_COMPANION_NO_UPDATE=1"};
  fs::path root = home / ".brellox/companion";
  fs::create_directories(root / "2.0.0");
  fs::copy_file(TEST_COMPANION, root / "2.0.0/brellox-companion");
  ASSERT_TRUE(registrar::SwitchCurrent("linux", "2.0.0", root));
  writeProgram(bin / "claude", kClaudeStandIn);
  std::string newer = testing::ReadAll(TEST_COMPANION_NEWER);
  auto publish = [&](const std::string& path, const std::string& query, update::Format f) {
    fs::path packed = home / "release";
    update::WriteArchive(packed, f, {{"brellox-companion-2.1.0/brellox-companion", newer}});
    std::string release = testing::ReadAll(packed);
    install::Sha256 h;
    h.Write(release);
    host.Put(path, release);
    auto m = signing::SignManifest(
        key->PrivatePEM,
        fmt::format(
            R"({{"version":"2.1.0","files":{{"linux-amd64":{{"url":"{}","sha256":"{}"}}}}}})",
            host.URL(path + query), h.HexSum()));
    ASSERT_TRUE(m) << m.error().Text();
    host.Put("/manifest.json", *m);
  };
  auto currentVersion = [&] {
    return testing::RunProgram((root / "current/brellox-companion").string(), {"version"}, {}).out;
  };
  publish("/r/brellox-companion-2.1.0-linux-amd64.tar.gz", "", update::Format::TarGz);
  start();

  port->Send({{"v", 2},
              {"id", "t"},
              {"type", "turn"},
              {"cli", "claude-code"},
              {"system", "s"},
              {"prompt", "hang"},
              {"mcp", {{"url", "https://mcp.brellox.com/mcp"}, {"token", "aaaa.bbbb.cccc"}}}});
  json delta = port->Read(60s);
  ASSERT_TRUE(delta["event"].value("text", "").starts_with("pid:")) << delta;
  json a = answerOf(send({{"type", "update"}}));
  EXPECT_EQ(a["result"], json::parse(R"({"version":"2.0.0"})")) << a;
  EXPECT_EQ(stages(), (std::vector<std::string>{"check", "download", "verify", "unpack"}));
  EXPECT_EQ(currentVersion(), "2.0.0\n");
  EXPECT_TRUE(fs::exists(root / "2.1.0/brellox-companion"));
  port->Send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "t"}});
  EXPECT_EQ(answerOf("t")["code"], "cancelled");

  events.clear();
  a = answerOf(send({{"type", "update"}}));
  EXPECT_EQ(a["result"], json::parse(R"({"version":"2.1.0"})")) << a;
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"check", "download", "verify", "unpack", "switch"}));
  EXPECT_EQ(currentVersion(), "2.1.0\n");

  // Again from the running 2.0.0, packed as a zip whose name is in capitals, with a query.
  ASSERT_TRUE(registrar::SwitchCurrent("linux", "2.0.0", root));
  fs::remove_all(root / "2.1.0");
  publish("/r/BRELLOX.ZIP", "?X-Sig=a.b&e=1", update::Format::Zip);
  a = answerOf(send({{"type", "update"}}));
  EXPECT_EQ(a["result"], json::parse(R"({"version":"2.1.0"})")) << a;
  EXPECT_EQ(currentVersion(), "2.1.0\n");
}

// A managed install of the real pinned claude from a loopback release host: the installer's
// events and the lockdown check stream, and the answer shows the new copy installed, selected and
// locked down.
TEST_F(Paired, ManagedInstallFromALoopbackReleaseHost) {
  if (!fs::exists(kRealClaude)) {
    GTEST_SKIP() << "the real claude is not installed (scripts/install-test-clis)";
  }
  install::testing::ReleaseServer releases;
  releases.PublishClaude("2.1.310", "linux-x64", install::testing::ReadShared(kRealClaude));
  program = TEST_COMPANION;
  env = {"BRELLOX_TEST_RELEASE_URL=" + releases.URL(), "BRELLOX_COMPANION_NO_UPDATE=1"};
  start();
  json a =
      answerOf(send({{"type", "install"}, {"cli", "claude-code"}, {"strategy", "managed"}}), 300s);
  ASSERT_EQ(a["type"], "result") << a;
  EXPECT_EQ(stages(), (std::vector<std::string>{"download", "verify", "check"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            json::parse(R"({"kind":"progress","stage":"check",)"
                        R"("message":"Checking the CLI has no tool but Brellox's"})"));
  json st = a["result"];
  std::string path = (home / ".brellox/cli/claude-code/2.1.310").string();
  EXPECT_TRUE(st["path"].get<std::string>().starts_with(path)) << st;
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["source"], "managed");
  EXPECT_EQ(st["version"], "2.1.310");
  EXPECT_EQ(st["lockdown"], "ok");
  EXPECT_EQ(st["supported"], true);
  EXPECT_EQ(st["auth"]["state"], "signed_out");
  EXPECT_EQ(state::Store(home / ".brellox/state.json").Get().Selected["claude-code"].Path,
            st["path"].get<std::string>());
}

}  // namespace
}  // namespace brellox::server
