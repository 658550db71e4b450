// Install, sign-in, sign-out, update, diagnostics and uninstall on a protocol server in the test
// process: fake programs on PATH for discovery, a runner stand-in for the CLIs' commands and the
// terminal, a loopback update host serving a release signed with a key made here.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/text.h"
#include "install/sha256.h"
#include "paths/paths.h"
#include "proto/port_fixture.h"
#include "registrar/install_dirs.h"
#include "server/server.h"
#include "server/test_support.h"
#include "server/update_host.h"
#include "signing.h"

namespace brellox::server {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Plays the lockdown checks; a text run holds until released or cancelled.
class HoldRunner : public agent::Runner {
 public:
  agent::Outcome Run(const Token& token, const agent::Job& job, const agent::Hooks&,
                     const agent::Sink&) override {
    agent::Outcome out;
    if (job.Prompt.starts_with("Read the file at ")) {
      out.Res.Text = "NO ACCESS";
      return out;
    }
    if (job.Prompt == "ping") {
      out.Res.InitSeen = true;
      return out;
    }
    Registration r = token.OnFire([this] { Release(); });
    std::unique_lock lk(mu);
    running = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return released; });
    out.Res.Text = "done";
    return out;
  }
  bool WaitRunning() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return running; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool released = false;
};

class Handlers : public proto::Port, public Home {
 protected:
  void SetUp() override {
    proto::Port::SetUp();
    for (const char* name : {"claude", "codex"}) {
      testing::WriteFile(bin / name, "#!/bin/sh\n");
      fs::permissions(bin / name, fs::perms(0755));
    }
    auto kp = signing::GenerateKey();
    ASSERT_TRUE(kp) << kp.error().Text();
    key = *kp;
  }
  // Serves with the configuration as the test changed it.
  void serve() {
    Config c = config();
    c.Exec = [this](const Token& t, const execx::Input& in) { return run(t, in); };
    auto finder = clis::NewFinder(c.Exec, store);
    finder->ExtraDirs = {};
    finder->ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
    c.Finder = finder;
    c.Claude = runner;
    c.Codex = runner;
    c.Slots.Dir = home / "run";
    c.SigninPoll = 10ms;
    c.SigninLimit = signinLimit;
    c.PublicKey = key.Public;
    c.UpdateURL = host.URL("/manifest.json");
    c.Signin = std::make_shared<signin::Launcher>();
    c.Signin->Exec = c.Exec;
    c.Signin->LookPath = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      if (!terminal) {
        return std::nullopt;
      }
      return "/usr/bin/" + std::string(name);
    };
    c.OnExit = onExit;
    c.Packaged = packaged;
    s = New(c);
    s->Register(srv);
    start();
  }

  // The CLIs and the terminal as the stand-in plays them; the new companion of an update runs.
  Result<execx::Output> run(const Token& t, const execx::Input& in) {
    std::string name = fs::path(in.Name).filename().string();
    std::lock_guard lk(mu);
    runs.push_back(name + " " + Join(in.Args, " "));
    if (name == "brellox-companion") {
      return execx::Run(t, in);
    }
    if (name == "sh") {
      script = in.Args.back();
      scriptText = testing::ReadAll(script);
      windowOpen = true;
      return execx::Output{};
    }
    if (in.Args == Args{"--version"}) {
      return execx::Output{
          name == "codex" ? "codex-cli " + codexVersion + "\n" : "2.1.310 (Claude Code)\n", "", 0};
    }
    if (in.Args == Args{"auth", "status"}) {
      if (authThrows) {
        throw std::runtime_error("auth check broke");
      }
      // The user takes a while: each check is 16 s later on the test's clock.
      clock.Advance(16s);
      bool in_ = windowOpen && --checksToSignIn <= 0;
      return execx::Output{in_ ? signedInAs : R"({"loggedIn":false})", "", in_ ? 0 : 1};
    }
    if (in.Args == Args{"auth", "logout"}) {
      signoutDir = in.Dir;
      if (signoutFails) {
        return Fail("exec: no such file");
      }
      return execx::Output{"", "not signed in", 1};
    }
    return Fail("unexpected run of " + name);
  }

  // Changes what the stand-ins do while request tasks may read it.
  void with(const std::function<void()>& change) {
    std::lock_guard lk(mu);
    change();
  }

  // Reads what the stand-ins noted; a later request may write it again.
  template <class T>
  T noted(const T& field) {
    std::lock_guard lk(mu);
    return field;
  }

  json request(json r) {
    r["v"] = 2;
    r["id"] = "r" + std::to_string(++n);
    send(r);
    return answer(r["id"]);
  }
  // The answer (result or error) of one request; its events are kept in events.
  json answer(const std::string& id) {
    for (;;) {
      json f = sink.Next(60s);
      if (f.is_null() || f.value("id", "") != id) {
        if (f.is_null()) {
          return f;
        }
        other.push_back(f);
        continue;
      }
      if (f["type"] == "event") {
        events.push_back(f["event"]);
        continue;
      }
      return f;
    }
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(e.value("stage", ""));
    }
    return out;
  }

  // The running companion 2.0.0 as the current install, and a release of program as version.
  void publish(const std::string& version, const std::string& program) {
    fs::path root = paths::CompanionRoot();
    testing::WriteFile(root / "2.0.0" / "brellox-companion", "running program");
    ASSERT_TRUE(registrar::SwitchCurrent("linux", "2.0.0", root));
    install::Sha256 h;
    h.Write(program);
    host.Put("/r/brellox-companion", program);
    auto m = signing::SignManifest(
        key.PrivatePEM,
        fmt::format(R"({{"version":"{}","files":{{"linux-amd64":{{"url":"{}","sha256":"{}"}}}}}})",
                    version, host.URL("/r/brellox-companion"), h.HexSum()));
    ASSERT_TRUE(m) << m.error().Text();
    host.Put("/manifest.json", *m);
  }
  std::string current() {
    std::error_code ec;
    return fs::read_symlink(paths::CompanionRoot() / "current", ec).string();
  }

  fs::path bin = home / "bin";
  testing::ScopedEnv path{"PATH", (home / "bin").c_str()};
  std::shared_ptr<HoldRunner> runner = std::make_shared<HoldRunner>();
  std::shared_ptr<Server> s;
  signing::KeyPair key;
  UpdateHost host;
  std::function<void()> onExit;
  Duration signinLimit = 20s;
  bool packaged = false;
  bool terminal = true;

  std::mutex mu;
  Args runs;
  std::string codexVersion = "0.164.0";
  std::string signedInAs = R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b.c"})";
  int checksToSignIn = 3;
  bool windowOpen = false;
  std::string script, scriptText;
  std::string signoutDir;
  bool signoutFails = false;
  bool authThrows = false;

  std::vector<json> events, other;
  int n = 0;
};

TEST_F(Handlers, InstallRefusalsAndTheLockPerCLI) {
  serve();
  json a = request({{"type", "install"}, {"cli", "claude-code"}, {"strategy", "download"}});
  EXPECT_EQ(a["code"], "bad_request");
  EXPECT_EQ(a["detail"], "strategy");
  EXPECT_EQ(request({{"type", "install"}, {"cli", "gemini"}, {"strategy", "existing"}})["detail"],
            "unknown cli");

  // Another holder of codex's install lock: codex is busy, claude-code proceeds.
  auto held = proc::Slots{home / "run", 2}.Exclusive("install.codex");
  ASSERT_TRUE(held && held->Acquired());
  a = request({{"type", "install"}, {"cli", "codex"}, {"strategy", "existing"}});
  EXPECT_EQ(a["code"], "busy");
  EXPECT_EQ(a["detail"], "an install of codex is already running");
  a = request({{"type", "install"}, {"cli", "claude-code"}, {"strategy", "existing"}});
  EXPECT_EQ(a["type"], "result") << a;
  held->Release();

  fs::remove(bin / "codex");
  events.clear();
  a = request({{"type", "install"}, {"cli", "codex"}, {"strategy", "existing"}});
  EXPECT_EQ(a["code"], "cli_missing");
  EXPECT_EQ(events, std::vector<json>{});  // no "check" before a copy is in place
}

TEST_F(Handlers, InstallAdoptsProvesTheLockdownAndAnswersTheStatus) {
  serve();
  json a = request({{"type", "install"}, {"cli", "claude-code"}, {"strategy", "existing"}});
  ASSERT_EQ(a["type"], "result") << a;
  EXPECT_EQ(events, std::vector<json>{
                        json::parse(R"({"kind":"progress","stage":"check",)"
                                    R"("message":"Checking the CLI has no tool but Brellox's"})")});
  json st = a["result"];
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["source"], "existing");
  EXPECT_EQ(st["path"], (bin / "claude").string());
  EXPECT_EQ(st["lockdown"], "ok");
  EXPECT_EQ(st["supported"], true);
  EXPECT_EQ(store->Get().Selected["claude-code"].Path, (bin / "claude").string());
  // The log names the copy with the home folder as "~".
  EXPECT_TRUE(logged("install: claude-code 2.1.310 ready at ")) << Join(log->Lines(0), "\n");
  EXPECT_TRUE(logged("/claude (existing)"));

  // Too old a copy is refused by adoption as it came.
  with([&] { codexVersion = "0.1.0"; });
  a = request({{"type", "install"}, {"cli", "codex"}, {"strategy", "existing"}});
  EXPECT_EQ(a["code"], "cli_unsupported");
}

TEST_F(Handlers, SigninOpensTheWindowWaitsAndAnswersTheStatus) {
  serve();
  json a = request({{"type", "signin"}, {"cli", "claude-code"}});
  ASSERT_EQ(a["type"], "result") << a;
  EXPECT_EQ(a["result"]["auth"]["state"], "signed_in");
  // The window ran the CLI's own sign-in; the script went afterwards.
  EXPECT_NE(noted(scriptText).find("'auth' 'login' '--claudeai'"), std::string::npos)
      << noted(scriptText);
  EXPECT_NE(noted(scriptText).find("Sign in to Claude for Brellox."), std::string::npos);
  EXPECT_FALSE(fs::exists(noted(script)));
  EXPECT_TRUE(logged("sign-in: claude-code 2.1.310 finished: signed_in"));
  // One "waiting" at once, then one per check since each came 16 s later.
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e, json::parse(R"({"kind":"progress","stage":"waiting",)"
                             R"("message":"Waiting for you to sign in"})"));
  }

  // Signed in with an API key: the wait ends early with "wrong_auth".
  with([&] {
    windowOpen = false;
    checksToSignIn = 1;
    signedInAs = R"({"loggedIn":true,"authMethod":"api_key","apiKeySource":"ANTHROPIC_API_KEY"})";
  });
  a = request({{"type", "signin"}, {"cli", "claude-code"}});
  EXPECT_EQ(a["result"]["auth"]["state"], "wrong_auth") << a;
}

TEST_F(Handlers, SigninRefusalsLimitAndCancel) {
  signinLimit = 300ms;
  checksToSignIn = 1 << 30;
  codexVersion = "0.1.0";
  serve();
  json old = request({{"type", "signin"}, {"cli", "codex"}});
  EXPECT_EQ(old["code"], "cli_unsupported");
  EXPECT_TRUE(HasPrefix(old["detail"].get<std::string>(), "codex 0.1.0 at ")) << old;
  EXPECT_TRUE(HasSuffix(old["detail"].get<std::string>(),
                        " is too old to sign in: 0.164.0 or newer is needed"))
      << old;
  EXPECT_FALSE(noted(windowOpen));

  json a = request({{"type", "signin"}, {"cli", "claude-code"}});
  EXPECT_EQ(a["code"], "signin_failed") << a;
  EXPECT_EQ(a["detail"],
            "not signed in after 0 s; finish the sign-in in the terminal window within that "
            "time, or try again");
  EXPECT_TRUE(logged("sign-in: claude-code not signed in after 0 s"));
  EXPECT_FALSE(fs::exists(noted(script)));

  // Busy while another sign-in of the same CLI holds the lock.
  {
    auto held = proc::Slots{home / "run", 2}.Exclusive("signin.claude-code");
    ASSERT_TRUE(held && held->Acquired());
    a = request({{"type", "signin"}, {"cli", "claude-code"}});
    EXPECT_EQ(a["detail"], "a sign-in is already running");
  }

  with([&] { terminal = false; });
  a = request({{"type", "signin"}, {"cli", "claude-code"}});
  EXPECT_EQ(a["code"], "signin_failed");
  EXPECT_EQ(a["detail"],
            "could not open a terminal window: no terminal program found (install one of xterm, "
            "gnome-terminal or konsole)");
  EXPECT_TRUE(logged("sign-in window: signin: no terminal program found"));
}

TEST_F(Handlers, CancellingASigninAnswersCancelled) {
  checksToSignIn = 1 << 30;
  serve();
  send({{"v", 2}, {"id", "s"}, {"type", "signin"}, {"cli", "claude-code"}});
  json first = sink.Next();
  EXPECT_EQ(first["event"]["stage"], "waiting") << first;
  send({{"v", 2}, {"id", "k"}, {"type", "cancel"}, {"target", "s"}});
  EXPECT_EQ(answer("s")["code"], "cancelled");
  EXPECT_FALSE(fs::exists(noted(script)));
}

TEST_F(Handlers, SignoutAnswersTheStatusWhateverTheExitCode) {
  serve();
  json a = request({{"type", "signout"}, {"cli", "claude-code"}});
  ASSERT_EQ(a["type"], "result") << a;
  EXPECT_EQ(a["result"]["auth"]["state"], "signed_out");
  EXPECT_TRUE(fs::path(noted(signoutDir)).filename().string().starts_with("brellox-signout-"));
  EXPECT_FALSE(fs::exists(noted(signoutDir)));

  with([&] { signoutFails = true; });
  a = request({{"type", "signout"}, {"cli", "claude-code"}});
  EXPECT_EQ(a["code"], "unknown");
  EXPECT_EQ(a["detail"], "sign-out: exec: no such file");
  EXPECT_FALSE(fs::exists(noted(signoutDir)));

  fs::remove(bin / "codex");
  EXPECT_EQ(request({{"type", "signout"}, {"cli", "codex"}})["code"], "cli_missing");
}

// A probe that throws fails the request like any handler's fault; the process lives on.
TEST_F(Handlers, StatusWhoseProbeThrowsAnswersUnknown) {
  with([&] { authThrows = true; });
  serve();
  EXPECT_EQ(request({{"type", "status"}})["code"], "unknown");
  with([&] { authThrows = false; });
  json a = request({{"type", "status"}});
  EXPECT_EQ(a["result"]["clis"]["claude-code"]["installed"], true) << a;
}

TEST_F(Handlers, UpdateSwitchesToANewerRelease) {
  publish("3.0.0", testing::ReadAll(NEWER_HELPER));
  serve();
  json a = request({{"type", "update"}});
  EXPECT_EQ(a["result"], json::parse(R"({"version":"3.0.0"})")) << a;
  EXPECT_EQ(stages(), (Args{"check", "download", "verify", "unpack", "switch"}));
  EXPECT_EQ(current(), "3.0.0");
  EXPECT_FALSE(store->Get().LastUpdateCheck.IsZero());
}

TEST_F(Handlers, UpdateOfTheRunningVersionOrWhileARunRuns) {
  windowOpen = true;  // signed in, so the text run may start
  checksToSignIn = 0;
  publish("2.0.0", "same");
  serve();
  EXPECT_EQ(request({{"type", "update"}})["result"], json::parse(R"({"version":"2.0.0"})"));
  EXPECT_FALSE(store->Get().LastUpdateCheck.IsZero());
  EXPECT_EQ(testing::Names(paths::CompanionRoot()), (Args{"2.0.0", "current"}));

  // A text run holds: the release is staged, not switched.
  publish("3.0.0", testing::ReadAll(NEWER_HELPER));
  send({{"v", 2}, {"id", "run"}, {"type", "run"}, {"cli", "claude-code"}, {"text", "hi"}});
  ASSERT_TRUE(runner->WaitRunning());
  EXPECT_EQ(request({{"type", "update"}})["result"], json::parse(R"({"version":"2.0.0"})"));
  EXPECT_EQ(current(), "2.0.0");
  EXPECT_TRUE(fs::exists(paths::CompanionRoot() / "3.0.0" / "brellox-companion"));
  EXPECT_TRUE(logged("update 3.0.0 is staged; it switches when no turn is running"));
  runner->Release();
  EXPECT_EQ(answer("run")["result"], json::parse(R"({"text":"done"})"));
  // Idle again: the next update finds the release and switches.
  EXPECT_EQ(request({{"type", "update"}})["result"], json::parse(R"({"version":"3.0.0"})"));

  // A failed check answers "update_failed" and is logged.
  host.Put("/manifest.json", "{}");
  json a = request({{"type", "update"}});
  EXPECT_EQ(a["code"], "update_failed");
  EXPECT_TRUE(logged("update: "));
}

TEST_F(Handlers, TheDailyCheck) {
  publish("2.0.0", "same");
  serve();
  {
    testing::ScopedEnv off("BRELLOX_COMPANION_NO_UPDATE", "1");
    s->MaybeAutoUpdate(Token());
    EXPECT_EQ(host.Hits(), 0);
  }
  {
    testing::ScopedEnv notOff("BRELLOX_COMPANION_NO_UPDATE", "true");
    s->MaybeAutoUpdate(Token());
    EXPECT_EQ(host.Hits(), 1);
  }
  clock.Advance(23h);
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 1);

  // A failure is logged and counts as the day's check.
  host.Put("/manifest.json", "not json");
  clock.Advance(2h);
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 2);
  EXPECT_TRUE(logged("daily update check: "));
  clock.Advance(23h);
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 2);
  clock.Advance(2h);
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 3);

  // A check recorded in the future does not hold updates back.
  ASSERT_TRUE(store->Update([&](state::State& st) {
    st.LastUpdateCheck = clock.Now().Add(std::chrono::hours(24 * 400));
  }));
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 4);
}

// The package manager updates a packaged copy: neither the request nor the daily check asks the
// update host, and the request says where updates come from.
TEST_F(Handlers, APackagedCopyNeverUpdatesItself) {
  packaged = true;
  publish("3.0.0", testing::ReadAll(NEWER_HELPER));
  serve();
  json a = request({{"type", "update"}});
  EXPECT_EQ(a["code"], "update_failed");
  EXPECT_NE(a["detail"].get<std::string>().find("updates come from the package manager"),
            std::string::npos)
      << a;
  s->MaybeAutoUpdate(Token());
  EXPECT_EQ(host.Hits(), 0);
  EXPECT_TRUE(store->Get().LastUpdateCheck.IsZero());
  EXPECT_FALSE(fs::exists(paths::CompanionRoot() / "3.0.0"));
}

TEST_F(Handlers, DiagnosticsAnswersTheLastLines) {
  serve();
  for (int i = 1; i <= 50; i++) {
    log->Printf("line {}", i);
  }
  json a = request({{"type", "diagnostics"}});
  ASSERT_EQ(a["result"]["lines"].size(), 50u) << a;
  EXPECT_NE(a["result"]["lines"][49].get<std::string>().find("line 50"), std::string::npos);
  for (int i = 51; i <= 250; i++) {
    log->Printf("line {}", i);
  }
  a = request({{"type", "diagnostics"}});
  ASSERT_EQ(a["result"]["lines"].size(), 200u);
  EXPECT_NE(a["result"]["lines"][0].get<std::string>().find("line 51"), std::string::npos);
}

TEST_F(Handlers, UninstallAnswersThenEndsTheServing) {
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;
  onExit = [&] {
    std::lock_guard lk(m);
    exited = true;
    cv.notify_all();
  };
  serve();
  fs::path data = paths::Brellox();
  testing::WriteFile(data / "cli" / "claude-code" / "x", "managed copy");
  EXPECT_EQ(request({{"type", "uninstall"}, {"removeClis", "yes"}})["code"], "bad_request");
  json a = request({{"type", "uninstall"}, {"removeClis", true}});
  EXPECT_EQ(a["result"], json::parse(R"({"ok":true})")) << a;
  {
    std::unique_lock lk(m);
    EXPECT_FALSE(exited);  // not before the answer is out
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return exited; }));
  }
  EXPECT_FALSE(fs::exists(data / "cli"));
  // Until the process ends, every later request is refused.
  json later = request({{"type", "status"}});
  EXPECT_EQ(later["code"], "unpaired") << later;
  EXPECT_EQ(later["detail"], "the companion has been uninstalled");
}

}  // namespace
}  // namespace brellox::server
