#include <gtest/gtest.h>

#include "base/platform.h"
#include "codex/adapter.h"
#include "paths/paths.h"
#include "server/server.h"
#include "server/test_support.h"

namespace brellox::server {
namespace {

class ServerTest : public HomeTest {};

TEST_F(ServerTest, DefaultsFillOnlyEmptyFields) {
  auto s = New(config());
  const Config& c = s->config();
  EXPECT_TRUE(c.Exec);
  EXPECT_TRUE(c.Finder);
  EXPECT_EQ(c.Finder->State, store);
  EXPECT_TRUE(c.Claude);
  ASSERT_TRUE(c.Codex);
  auto* cx = dynamic_cast<codex::Adapter*>(c.Codex.get());
  ASSERT_NE(cx, nullptr);
  EXPECT_EQ(cx->Version, "2.0.0");
  EXPECT_EQ(c.Slots.Dir, paths::RunDir());
  EXPECT_EQ(c.Slots.N, 2);
  EXPECT_EQ(c.Limits.First, 45s);
  EXPECT_EQ(c.Limits.Silence, 120s);
  EXPECT_EQ(c.Limits.Total, 600s);
  ASSERT_TRUE(c.Installer);
  EXPECT_EQ(c.Installer->Finder, c.Finder);
  EXPECT_EQ(c.Installer->State, store);
  EXPECT_EQ(c.Installer->MaxDownload, 1073741824);
  ASSERT_TRUE(c.Registrar);
  EXPECT_EQ(c.Registrar->Version, "2.0.0");
  EXPECT_EQ(c.SigninPoll, 3s);
  EXPECT_EQ(c.SigninLimit, 600s);
  EXPECT_TRUE(s->Idle());
  // Nothing is created by New.
  EXPECT_FALSE(std::filesystem::exists(home / ".brellox"));

  // One limit given: the others stay zero.
  Config one = config();
  one.Limits.Silence = 5s;
  auto s2 = New(one);
  EXPECT_EQ(s2->config().Limits.First, 0s);
  EXPECT_EQ(s2->config().Limits.Silence, 5s);
  EXPECT_EQ(s2->config().Limits.Total, 0s);
}

TEST_F(ServerTest, DefaultsUseTheFilledRunner) {
  int runs = 0;
  Config c = config();
  c.Exec = [&runs](const Token&, const execx::Input&) -> Result<execx::Output> {
    runs++;
    return execx::Output{};
  };
  auto s = New(c);
  Token never;
  (void)s->config().Finder->Exec(never, {});
  (void)s->config().Installer->Exec(never, {});
  (void)s->config().Registrar->Exec(never, {});
  (void)s->config().Signin->Exec(never, {});
  (void)dynamic_cast<codex::Adapter&>(*s->config().Codex).Exec(never, {});
  EXPECT_EQ(runs, 5);
}

TEST_F(ServerTest, KnownCLIAndRunner) {
  auto claudeRunner = std::make_shared<CheckRunner>();
  auto codexRunner = std::make_shared<CheckRunner>();
  Config c = config();
  c.Claude = claudeRunner;
  c.Codex = codexRunner;
  auto s = New(c);
  struct Case {
    std::string id;
    bool known;
    agent::Runner* runner;
  };
  for (const auto& k : std::vector<Case>{{"claude-code", true, claudeRunner.get()},
                                         {"codex", true, codexRunner.get()},
                                         {"claude", false, claudeRunner.get()},
                                         {"chatgpt", false, claudeRunner.get()},
                                         {"", false, claudeRunner.get()},
                                         {"Codex", false, claudeRunner.get()}}) {
    auto p = s->knownCLI(k.id);
    EXPECT_EQ(p.has_value(), k.known) << k.id;
    if (p) {
      EXPECT_EQ(p->cli, k.id);
    } else {
      auto e = perr::As(p.error());
      EXPECT_EQ(e.Code, "bad_request") << k.id;
      EXPECT_EQ(e.Detail, "unknown cli") << k.id;
    }
    EXPECT_EQ(&s->runner(k.id), k.runner) << k.id;
  }
}

TEST_F(ServerTest, ChildEnvironmentPerCLI) {
  testing::ScopedEnv user("USER", "ann");
  testing::ScopedEnv logname("LOGNAME", nullptr), shell("SHELL", nullptr), lang("LANG", nullptr),
      all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr);
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-leak");
  auto s = New(config());
  EXPECT_EQ(s->env("claude-code", "/opt/claude/bin/claude", "/cfg", "/scratch"),
            (std::vector<std::string>{
                "PATH=/opt/claude/bin:/usr/local/bin:/usr/bin:/bin",
                "HOME=" + home.path().string(),
                "USER=ann",
                "TMPDIR=/scratch",
                "CLAUDE_CONFIG_DIR=/cfg",
                "DISABLE_UPDATES=1",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            }));
  auto cx = s->env("codex", "/opt/codex", "/cfg", "");
  EXPECT_EQ(cx.front(), "PATH=/opt:/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(cx.back(), "CODEX_HOME=/cfg");
  for (const auto& e : cx) {
    EXPECT_FALSE(e.starts_with("CLAUDE_") || e.starts_with("DISABLE_") ||
                 e.starts_with("ANTHROPIC_"))
        << e;
  }
}

TEST(SupportedHere, SystemAndVersion) {
  catalog::Provider p = *catalog::Get().CLI("codex");
  EXPECT_TRUE(supportedHere("0.164.0", p));
  EXPECT_TRUE(supportedHere("0.170.1", p));
  EXPECT_FALSE(supportedHere("0.163.9", p));
  EXPECT_FALSE(supportedHere("", p));
  catalog::Provider elsewhere = p;
  elsewhere.os = {"windows-but-not-this"};
  EXPECT_FALSE(supportedHere("0.164.0", elsewhere));
  elsewhere.os = {std::string(platform::kOS)};
  EXPECT_TRUE(supportedHere("0.164.0", elsewhere));
  catalog::Provider claude = *catalog::Get().CLI("claude-code");
  EXPECT_FALSE(supportedHere("2.1.299", claude));
  EXPECT_TRUE(supportedHere("2.1.300", claude));
}

TEST(DogTouch, BindReplacesAndTouchBeforeBindDoesNothing) {
  dogTouch d;
  d.touch();
  int a = 0, b = 0;
  d.bind([&] { a++; });
  d.touch();
  d.bind([&] { b++; });
  d.touch();
  d.touch();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST(DogTouch, BindAndTouchFromTwoTasks) {
  dogTouch d;
  std::atomic<int> n{0};
  std::thread toucher([&] {
    for (int i = 0; i < 10000; i++) {
      d.touch();
    }
  });
  for (int i = 0; i < 100; i++) {
    d.bind([&] { n++; });
  }
  toucher.join();
  d.touch();
  EXPECT_GE(n.load(), 1);
}

}  // namespace
}  // namespace brellox::server
