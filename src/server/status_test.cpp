// Status, the sign-in cache and the quota windows, with a fake claude on PATH whose runs the
// test's command runner answers.

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/test_support.h"

namespace brellox::server {
namespace {

class Status : public HomeTest {
 protected:
  void SetUp() override {
    testing::WriteFile(bin / "claude", "#!/bin/sh\n");
    std::filesystem::permissions(bin / "claude", std::filesystem::perms(0755));
  }
  std::shared_ptr<Server> start() {
    Config c = config();
    c.Exec = [this](const Token&, const execx::Input& in) -> Result<execx::Output> {
      if (in.Args == std::vector<std::string>{"--version"}) {
        return execx::Output{"2.1.310 (Claude Code)\n", "", 0};
      }
      if (in.Args == std::vector<std::string>{"auth", "status"}) {
        authRuns++;
        std::lock_guard lk(mu);
        lastEnv = in.Env.value_or(std::vector<std::string>{});
        return execx::Output{authAnswer, "", signedIn ? 0 : 1};
      }
      return Fail("unexpected run of " + in.Name);
    };
    auto finder = clis::NewFinder(c.Exec, store);
    finder->ExtraDirs = {};
    finder->ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
    c.Finder = finder;
    return New(c);
  }
  std::string claudePath() { return (bin / "claude").string(); }

  std::filesystem::path bin = home / "bin";
  testing::ScopedEnv path{"PATH", (home / "bin").c_str()};
  std::atomic<int> authRuns{0};
  bool signedIn = false;
  std::string authAnswer = R"({"loggedIn": false})";
  std::mutex mu;
  std::vector<std::string> lastEnv;
  Token never;
};

TEST(QuotaJSON, ExactBytes) {
  struct Case {
    agent::Quota q;
    std::string want;
  };
  Time reset = Time::Date(2026, 12, 22, 15, 0, 0, 500, 3600);
  for (const auto& c : std::vector<Case>{
           {{}, R"({"state":"unknown","windows":[]})"},
           {{"known",
             {{"seven_day", "allowed", 12.5, reset}, {"five_hour", "rejected", std::nullopt, {}}},
             Time::Date(2026, 12, 22, 9, 30, 0)},
            R"({"observedAt":"2026-12-22T09:30:00Z","state":"known","windows":[)"
            R"({"kind":"seven_day","resetsAt":"2026-12-22T14:00:00Z","usedPercent":12.5},)"
            R"({"kind":"five_hour"}]})"},
           {{"exhausted", {{"five_hour", "rejected", 0.0, {}}}, {}},
            R"({"state":"exhausted","windows":[{"kind":"five_hour","usedPercent":0.0}]})"},
       }) {
    EXPECT_EQ(MarshalWire(quotaJSON(c.q)), c.want);
  }
}

TEST_F(Status, RateLimitWindowsAndTheClaudeQuota) {
  auto s = start();
  EXPECT_EQ(MarshalWire(quotaJSON(s->claudeQuota())), R"({"state":"unknown","windows":[]})");

  Time soon = clock.Now().Add(std::chrono::hours(1));
  s->noteRateLimit("claude-code", {"five_hour", "allowed", 40.0, soon});
  s->noteRateLimit("claude-code", {"seven_day", "allowed", 10.0, {}});
  s->noteRateLimit("claude-code", {"five_hour", "rejected", 100.0, soon});
  s->noteRateLimit("codex", {"primary", "allowed", 5.0, {}});
  auto st = store->Get();
  const auto& windows = *st.Quota["claude-code"].Windows;
  ASSERT_EQ(windows.size(), 2u);  // one five_hour window, the later one
  EXPECT_EQ(windows[0].Kind, "five_hour");
  EXPECT_EQ(windows[0].Status, "rejected");
  EXPECT_EQ(windows[0].UsedPercent, 100.0);
  EXPECT_EQ(st.Quota["codex"].Windows->size(), 1u);

  agent::Quota q = s->claudeQuota();
  EXPECT_EQ(q.State, "exhausted");
  EXPECT_EQ(q.Windows.size(), 2u);
  EXPECT_TRUE(q.ObservedAt.Equal(st.Quota["claude-code"].ObservedAt));

  // The rejected window resets: it disappears and the state falls back.
  clock.Advance(std::chrono::hours(2));
  q = s->claudeQuota();
  EXPECT_EQ(q.State, "known");
  ASSERT_EQ(q.Windows.size(), 1u);
  EXPECT_EQ(q.Windows[0].Kind, "seven_day");
  EXPECT_EQ(store->Get().Quota["claude-code"].Windows->size(), 2u);  // skipped, not deleted

  // Only expired windows left: unknown.
  state::State only;
  only.Quota["claude-code"].Windows = {{"five_hour", "rejected", 100.0, soon}};
  ASSERT_TRUE(store->Update([&](state::State& x) { x = only; }));
  EXPECT_EQ(s->claudeQuota().State, "unknown");
}

TEST_F(Status, NotInstalledAndInstalled) {
  signedIn = true;
  authAnswer = R"({"loggedIn":true,"authMethod":"claude.ai","email":"ann@example.com",)"
               R"("subscriptionType":"max"})";
  auto s = start();
  json all = s->allStatus(never, false);
  EXPECT_EQ(MarshalWire(all["clis"]["codex"]),
            R"({"auth":{"account":null,"method":null,"plan":null,"state":"unknown"},)"
            R"("installed":false,"lockdown":"unknown","path":null,)"
            R"("quota":{"state":"unknown","windows":[]},"source":null,"supported":false,)"
            R"("version":null})");
  EXPECT_EQ(MarshalWire(all["clis"]["claude-code"]),
            R"({"auth":{"account":"ann@example.com","method":"claude.ai","plan":"max",)"
            R"("state":"signed_in"},"installed":true,"lockdown":"unknown","path":")" +
                claudePath() +
                R"(","quota":{"state":"unknown","windows":[]},"source":"existing",)"
                R"("supported":true,"version":"2.1.310"})");
  // The probe ran with the CLI's private configuration folder, which now exists.
  std::string cfgDir = (home / ".brellox/config/claude-code").string();
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(lastEnv.begin(), lastEnv.end(), "CLAUDE_CONFIG_DIR=" + cfgDir),
              lastEnv.end());
  }
  EXPECT_TRUE(std::filesystem::is_directory(cfgDir));
}

TEST_F(Status, LockdownVerdictShowsInTheStatus) {
  auto s = start();
  std::string key = state::LockdownKey("claude-code", claudePath(), "2.1.310");
  struct Case {
    std::optional<bool> ok;
    std::string lockdown;
    bool supported;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "unknown", true}, {true, "ok", true}, {false, "failed", false}}) {
    ASSERT_TRUE(store->Update([&](state::State& x) {
      x.Lockdown.erase(key);
      if (c.ok) {
        x.Lockdown[key] = {*c.ok, "structure", "", false, Time::Now()};
      }
    }));
    json one = s->cliStatus(never, "claude-code", false);
    EXPECT_EQ(one["lockdown"], c.lockdown);
    EXPECT_EQ(one["supported"], c.supported) << c.lockdown;
  }
}

TEST_F(Status, SignInIsCachedForTwentySeconds) {
  auto s = start();
  clis::Found cli{"claude-code", claudePath(), "2.1.310", "existing"};
  EXPECT_EQ(s->authFor(never, cli, false).first.State, "signed_out");
  clock.Advance(19s);
  s->allStatus(never, false);
  EXPECT_EQ(authRuns.load(), 1);
  s->cliStatus(never, "claude-code", true);  // forced
  EXPECT_EQ(authRuns.load(), 2);
  clock.Advance(20s);
  EXPECT_EQ(s->authFor(never, cli, false).first.State, "signed_out");
  EXPECT_EQ(authRuns.load(), 3);
  s->dropAuth("claude-code");
  (void)s->authFor(never, cli, false);
  EXPECT_EQ(authRuns.load(), 4);
  // A probe cut short by the request's cancellation is not remembered.
  s->dropAuth("claude-code");
  auto [cancelled, cancel] = never.WithCancel();
  cancel();
  (void)s->authFor(cancelled, cli, false);
  (void)s->authFor(never, cli, false);
  EXPECT_EQ(authRuns.load(), 6);
  // The probe's folder is gone every time.
  for (const auto& name : testing::Names(TempDir())) {
    EXPECT_FALSE(name.starts_with("brellox-probe-")) << name;
  }
}

}  // namespace
}  // namespace brellox::server
