// The real Windows claude.exe and codex.exe driven through brellox-companion.exe under Wine:
// discovery on PATH and in the managed folder, status, the tool-structure check on the locked
// programs and on unlocked controls, and Codex turns against a loopback stand-in model that
// answer, are cancelled, or lose their port. scripts/test-windows lays the programs out in the
// prefix (C:\brellox-test-clis), each beside the Wine-only ProcessPrng DLL.

#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include "codex/model_catalog.h"
#include "fakeresponses/server.h"
#include "host/program_win32.h"
#include "httpd/server.h"
#include "testing/mcp_test_server.h"
#include "testing/process_tree_win32.h"

namespace brellox {
namespace {

using namespace hosttest;
using testing::Below;
using testing::Proc;
using testing::StillRunning;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLayouts = L"C:\\brellox-test-clis";
// Folders for PATH whose name has spaces and needs more than the ANSI code page.
const fs::path kTools = kLayouts / L"on path" / L"Zo\u00eb \u6771\u4eac tools";
const fs::path kClaude = kTools / "claude" / "claude.exe";
const fs::path kCodex = kTools / "codex" / "bin" / "codex.exe";

const json kSignedOut = json::parse(R"({"state":"signed_out","account":null,"plan":null,)"
                                    R"("method":null})");

std::vector<std::string> names(const std::vector<Proc>& procs) {
  std::vector<std::string> out;
  for (const auto& p : procs) {
    out.push_back(p.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Hard links to the laid-out programs (a copy where the disk has none), folder by folder.
void linkTree(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    fs::path dest = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dest);
      continue;
    }
    std::error_code ec;
    fs::create_hard_link(e.path(), dest, ec);
    if (ec) {
      fs::copy_file(e.path(), dest);
    }
  }
}

// A user's wrapper: starts real with the companion's arguments and then extra ones of its own.
fs::path wrapper(const fs::path& dir, const fs::path& real, const std::vector<std::string>& extra) {
  fs::create_directories(dir);
  fs::path exe = dir / real.filename();
  fs::copy_file(testing::BesideSelf("brellox_cli_wrapper.exe"), exe);
  std::string lines = narrow(real) + "\n";
  for (const auto& a : extra) {
    lines += a + "\n";
  }
  testing::WriteFile(dir / "wrapper.txt", lines);
  return exe;
}

// The Responses stand-in for a turn that is still running: the answer's first text, and then
// nothing until codex hangs up.
class HeldModel {
 public:
  HeldModel() {
    httpd::Options o;
    o.Handle = [](httpd::Request& r, httpd::ResponseWriter& w) {
      if (r.Method != "POST") {
        (void)w.Send(404, "");
        return;
      }
      w.SetHeader("Content-Type", "text/event-stream");
      auto events = fakeresponses::Answer("Thinking");
      for (size_t i = 0; i < 3; i++) {
        if (!w.Write(events[i])) {
          return;
        }
      }
      (void)w.Gone().WaitFor(300s);
    };
    auto s = httpd::Server::Start(std::move(o));
    if (s) {
      srv = std::move(*s);
      URL = srv->URL() + "/v1";
    }
  }
  std::unique_ptr<httpd::Server> srv;
  std::string URL;
};

// The helper folders codex makes at every start in its home, by default the profile folder's
// ".codex", which codex finds through the system (not USERPROFILE): here the prefix's own.
std::vector<std::string> codexHelpers() {
  PWSTR profile = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile) != S_OK) {
    ADD_FAILURE() << "no profile folder";
    return {};
  }
  fs::path dir = fs::path(profile) / ".codex" / "tmp" / "arg0-windows";
  CoTaskMemFree(profile);
  return testing::Names(dir);
}

class RealCLIs : public Paired {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kClaude) && fs::exists(kCodex))
        << "no real Windows CLIs under " << narrow(kLayouts) << "; run scripts/test-windows";
  }
  void onPath() { home->path = {kClaude.parent_path(), kCodex.parent_path()}; }
  json status() {
    json st = request({{"type", "status"}}, 120s);
    EXPECT_TRUE(st.contains("result")) << st;
    return st["result"]["clis"];
  }
  // The answer of a request; its events go to events.
  json answer(json m, Duration limit = 180s) {
    events.clear();
    m["v"] = 2;
    m["id"] = "a" + std::to_string(++n);
    port->Send(m);
    for (;;) {
      json r = port->Read(limit);
      if (r.value("type", "") != "event") {
        return r;
      }
      events.push_back(r["event"]);
    }
  }
  // codex's private folder set to answer turns from model (its URL): a ChatGPT sign-in it
  // cannot check offline makes the sign-in probe "unknown", so turns run on the structure check.
  void codexProvider(const std::string& model) {
    fs::path cfg = home->dir / ".brellox/config/codex";
    testing::WriteFile(cfg / "config.toml",
                       "model_provider = \"standin\"\n"
                       "[model_providers.standin]\n"
                       "name = \"standin\"\n"
                       "base_url = \"" +
                           model +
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
    extraEnv.push_back("BRELLOX_COMPANION_DEV=1");
  }
  json codexTurn(const std::string& mcpURL, const std::string& prompt = "hi") {
    std::string url = mcpURL;
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    return {{"type", "turn"},
            {"cli", "codex"},
            {"system", "Be brief."},
            {"prompt", prompt},
            {"mcp", {{"url", url}, {"token", "aaaa.bbbb.cccc"}}}};
  }
  // Starts a Codex turn against a held model; what the turn runs below the companion once its
  // first text has arrived.
  std::vector<Proc> startHeldTurn(const std::string& mcpURL) {
    // What the companion runs itself (under Wine, the conhost.exe of its own console).
    std::vector<Proc> own = Below(static_cast<DWORD>(port->Pid()));
    json t = codexTurn(mcpURL);
    t["v"] = 2;
    t["id"] = "t";
    port->Send(t);
    for (int i = 0; i < 100; i++) {
      json m = port->Read(180s);
      if (m.value("type", "") != "event") {
        ADD_FAILURE() << "the turn ended before its first text: " << m;
        return {};
      }
      if (m["event"]["kind"] == "text_delta") {
        EXPECT_EQ(m["event"]["text"], "Thinking");
        break;
      }
    }
    std::vector<Proc> turn;
    for (auto& p : Below(static_cast<DWORD>(port->Pid()))) {
      if (std::any_of(own.begin(), own.end(), [&](const Proc& o) { return o.pid == p.pid; })) {
        CloseHandle(p.h);
      } else {
        turn.push_back(p);
      }
    }
    for (auto& o : own) {
      CloseHandle(o.h);
    }
    return turn;
  }

  std::vector<json> events;
};

TEST_F(RealCLIs, StatusFindsBothOnPathSignedOut) {
  onPath();
  const std::vector<std::string> helpersBefore = codexHelpers();
  start();
  json clis = status();
  for (const auto& [cli, exe, version] :
       std::vector<std::tuple<std::string, fs::path, std::string>>{
           {"claude-code", kClaude, "2.1.310"}, {"codex", kCodex, "0.164.0"}}) {
    SCOPED_TRACE(cli);
    EXPECT_EQ(clis[cli]["installed"], true);
    EXPECT_EQ(clis[cli]["source"], "existing");
    EXPECT_EQ(clis[cli]["path"], narrow(exe));
    EXPECT_EQ(clis[cli]["version"], version);
    EXPECT_EQ(clis[cli]["supported"], true);
    EXPECT_EQ(clis[cli]["lockdown"], "unknown");
    EXPECT_EQ(clis[cli]["auth"], kSignedOut);
  }
  // The version probes ran with a codex home of their own: none left a helper folder in the
  // user's.
  EXPECT_EQ(codexHelpers(), helpersBefore);
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

TEST_F(RealCLIs, StatusFindsBothManagedSignedOut) {
  linkTree(kLayouts / "managed", home->dir / ".brellox" / "cli");
  start();
  json clis = status();
  fs::path cli = home->dir / ".brellox" / "cli";
  for (const auto& [id, exe, version] : std::vector<std::tuple<std::string, fs::path, std::string>>{
           {"claude-code", cli / "claude-code" / "2.1.310" / "claude.exe", "2.1.310"},
           {"codex", cli / "codex" / "0.164.0" / "bin" / "codex.exe", "0.164.0"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(clis[id]["installed"], true);
    EXPECT_EQ(clis[id]["source"], "managed");
    EXPECT_EQ(clis[id]["path"], narrow(exe));
    EXPECT_EQ(clis[id]["version"], version);
    EXPECT_EQ(clis[id]["auth"], kSignedOut);
  }
  // Nothing the companion started outlives it, so its home goes with the test.
  std::vector<Proc> left = Below(static_cast<DWORD>(port->Pid()));
  port->CloseInput();
  EXPECT_EQ(port->Wait(), 0);
  port.reset();
  EXPECT_EQ(StillRunning(left, 20s), std::vector<std::string>{});
}

// Adopting each copy runs the structure check: claude with the agent arguments lists no tool in
// its init line; codex with the patched catalog and the overrides offers only exec and wait.
// Their scratch folders sit in the home, whose name has a space and non-ANSI letters.
TEST_F(RealCLIs, TheStructureCheckPassesOnBoth) {
  onPath();
  start();
  for (const auto& [cli, exe] :
       std::vector<std::pair<std::string, fs::path>>{{"claude-code", kClaude}, {"codex", kCodex}}) {
    SCOPED_TRACE(cli);
    json a = answer({{"type", "install"}, {"cli", cli}, {"strategy", "existing"}});
    ASSERT_EQ(a["type"], "result") << a;
    EXPECT_EQ(a["result"]["source"], "existing");
    EXPECT_EQ(a["result"]["path"], narrow(exe));
    EXPECT_EQ(a["result"]["lockdown"], "ok");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stage"], "check");
  }
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

// The same programs started by a user's wrapper that brings a tool back: claude's Bash, and a
// codex catalog in which the models offer apply_patch.
TEST_F(RealCLIs, TheStructureCheckNamesTheToolOfAnUnlockedControl) {
  fs::path controls = home->dir / "controls";
  fs::create_directories(controls / "codex-home");
  // The catalog the check gives codex, with apply_patch on every model.
  auto patched = codex::CatalogFrom(
      Token().WithTimeout(60s).first, {}, narrow(kCodex),
      {"SystemRoot=" + ownVar(L"SystemRoot"), "CODEX_HOME=" + narrow(controls / "codex-home")});
  ASSERT_TRUE(patched) << patched.error().Text();
  std::string out = *patched;
  auto models = ParseOrderedJSON(out);
  ASSERT_TRUE(models) << out.substr(0, 300);
  for (auto& m : (*models)["models"]) {
    m["apply_patch_tool_type"] = "freeform";
  }
  fs::path catalog = testing::WriteFile(controls / "catalog.json", MarshalWire(*models));
  home->path = {
      wrapper(controls / "claude", kClaude, {"--tools", "PowerShell"}).parent_path(),
      wrapper(controls / "codex", kCodex, {"-c", "model_catalog_json='" + narrow(catalog) + "'"})
          .parent_path()};
  start();
  for (const auto& [cli, detail] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code",
            "lockdown: claude-code 2.1.310 has tools of its own that Brellox cannot switch off "
            "(PowerShell), so it is not used; install the copy the extension offers, or update "
            "this one"},
           {"codex",
            "lockdown: codex 0.164.0 has tools of its own that Brellox cannot switch off (nested "
            "tool apply_patch), so it is not used; install the copy the extension offers, or "
            "update this one"}}) {
    SCOPED_TRACE(cli);
    json a = answer({{"type", "install"}, {"cli", cli}, {"strategy", "existing"}});
    EXPECT_EQ(a["type"], "error") << a;
    EXPECT_EQ(a["code"], "cli_unsupported") << a;
    EXPECT_EQ(a["detail"], detail) << a;
  }
}

// A turn through the companion: the structure check against its own stand-in, then the turn
// against the one the private codex folder names.
TEST_F(RealCLIs, ACodexTurnStreamsAndAnswers) {
  auto model = fakeresponses::Server::Start("Hello from the stand-in");
  ASSERT_TRUE(model);
  auto mcp = testing::MCPTestServer::Start();
  ASSERT_TRUE(mcp);
  onPath();
  codexProvider((*model)->URL);
  start();
  // Longer than a Windows command line, with what a command line would have to quote.
  const std::string prompt =
      "say \"hi\" 100% ^ & | < > back\\slash \\\" \\\\server\\share "
      "Zo\u00eb \u6771\u4eac " +
      std::string(40000, 'x');
  json a = answer(codexTurn((*mcp)->URL(), prompt));
  ASSERT_EQ(a["type"], "result") << a;
  EXPECT_TRUE(a["result"].contains("usage")) << a;
  std::string text;
  for (const auto& e : events) {
    if (e["kind"] == "text_delta") {
      text += e["text"].get<std::string>();
    }
  }
  EXPECT_EQ(text, "Hello from the stand-in");
  auto bodies = (*model)->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Be brief."), std::string::npos);
  std::string sent = MarshalWire(json(prompt));
  EXPECT_NE(bodies[0].find(sent.substr(1, sent.size() - 2)), std::string::npos);
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

// Cancelling a running turn ends everything below the companion that the turn started, at once
// through the job, and takes the scratch folder away.
TEST_F(RealCLIs, CancellingACodexTurnEndsItsWholeTree) {
  HeldModel model;
  ASSERT_TRUE(model.srv);
  auto mcp = testing::MCPTestServer::Start();
  ASSERT_TRUE(mcp);
  onPath();
  codexProvider(model.URL);
  start();
  std::vector<Proc> procs = startHeldTurn((*mcp)->URL());
  ASSERT_FALSE(procs.empty());
  std::vector<std::string> seen = names(procs);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "codex.exe"), seen.end()) << Join(seen, " ");
  port->Send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "t"}});
  EXPECT_EQ(port->Read(30s), json::parse(R"({"v":2,"type":"error","code":"cancelled",)"
                                         R"("retryable":true,"id":"t"})"));
  EXPECT_EQ(StillRunning(procs, 20s), std::vector<std::string>{}) << Join(seen, " ");
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

TEST_F(RealCLIs, ClosingThePortMidTurnEndsItsWholeTree) {
  HeldModel model;
  ASSERT_TRUE(model.srv);
  auto mcp = testing::MCPTestServer::Start();
  ASSERT_TRUE(mcp);
  onPath();
  codexProvider(model.URL);
  start();
  std::vector<Proc> procs = startHeldTurn((*mcp)->URL());
  ASSERT_FALSE(procs.empty());
  std::vector<std::string> seen = names(procs);
  port->CloseInput();
  EXPECT_EQ(port->Wait(30s), 0);
  port.reset();
  EXPECT_EQ(StillRunning(procs, 20s), std::vector<std::string>{}) << Join(seen, " ");
  EXPECT_EQ(home->ScratchLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brellox
