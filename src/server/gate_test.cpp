// The lockdown gate's life cycle with runners that play the checks.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "paths/paths.h"
#include "server/gate.h"
#include "server/test_support.h"

namespace brellox::server {
namespace {

namespace fs = std::filesystem;
using LockdownGate = Gate;

class Gate : public HomeTest {
 protected:
  std::shared_ptr<CheckRunner> runner = std::make_shared<CheckRunner>();
  std::shared_ptr<CheckRunner> codexRunner = std::make_shared<CheckRunner>();
  clis::Found cli{"claude-code", "/opt/claude/claude", "2.1.310", "existing"};
  clis::Found codex{"codex", "/opt/codex/codex", "0.98.0", "existing"};
  std::string key = state::LockdownKey("claude-code", "/opt/claude/claude", "2.1.310");
  Token never;
  static constexpr std::string_view kWaiting =
      "lockdown: waiting for the check of claude-code already running";

  // A gate as the server builds it, over the test's state, log and clock.
  std::unique_ptr<LockdownGate> start() {
    lockdown::Checker chk;
    chk.Claude = runner;
    chk.Codex = codexRunner;
    chk.Env = [](std::string_view, const std::string&, const std::string&, const std::string&) {
      return std::vector<std::string>{};
    };
    chk.PrivateConfig = [](std::string_view id) { return paths::ConfigDir(id).string(); };
    return std::make_unique<LockdownGate>(
        LockdownGate::Config{std::move(chk), store, [this](std::string_view m) { log->Print(m); },
                             [this] { return clock.Now(); }});
  }
  std::optional<state::Lockdown> verdict() {
    auto s = store->Get();
    auto it = s.Lockdown.find(key);
    return it == s.Lockdown.end() ? std::nullopt : std::optional(it->second);
  }
  void expectVerdict(bool ok, std::string_view stage, bool canary) {
    auto v = verdict();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->OK, ok);
    EXPECT_EQ(v->Stage, stage);
    EXPECT_EQ(v->Canary, canary);
    EXPECT_FALSE(v->CheckedAt.IsZero());
  }
  void expectRuns(int structures, int canaries) {
    EXPECT_EQ(runner->structures.load(), structures);
    EXPECT_EQ(runner->canaries.load(), canaries);
  }
};

TEST_F(Gate, SignedInRunsBothOnceThenPassesFresh) {
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(1, 1);
  expectVerdict(true, "canary", true);
  EXPECT_TRUE(logged("lockdown structure passed for claude-code 2.1.310"));
  EXPECT_TRUE(logged("lockdown canary passed for claude-code 2.1.310"));
  ASSERT_TRUE(s->Ensure(never, cli, true));
  ASSERT_TRUE(s->Ensure(never, cli, false));
  expectRuns(1, 1);
  EXPECT_EQ(s->State(cli), "ok");
}

TEST_F(Gate, NotSignedInPassesOnTheStructureAlone) {
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, false));
  expectRuns(1, 0);
  expectVerdict(true, "structure", false);
  ASSERT_TRUE(s->Ensure(never, cli, false));
  expectRuns(1, 0);
  // Signed in later: only the canary is missing.
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(1, 1);
  expectVerdict(true, "canary", true);
}

TEST_F(Gate, ARestartRunsTheStructureCheckOnly) {
  ASSERT_TRUE(start()->Ensure(never, cli, true));
  Time checked = verdict()->CheckedAt;
  clock.Advance(10s);
  auto again = start();  // a new process: the stored verdict is OK with canary
  ASSERT_TRUE(again->Ensure(never, cli, true));
  expectRuns(2, 1);
  expectVerdict(true, "canary", true);
  EXPECT_TRUE(verdict()->CheckedAt.Equal(checked));  // left untouched
}

TEST_F(Gate, AFailedStructureIsRefusedAndRetriedEveryTime) {
  runner->offersTool = true;
  auto s = start();
  for (int i = 1; i <= 2; i++) {
    auto r = s->Ensure(never, cli, true);
    ASSERT_FALSE(r);
    auto e = perr::As(r.error());
    EXPECT_EQ(e.Code, "cli_unsupported");
    EXPECT_EQ(e.Detail,
              "lockdown: claude-code 2.1.310 has tools of its own that Brellox cannot switch off "
              "(Bash), so it is not used; install the copy the extension offers, or update this "
              "one");
    expectRuns(i, 0);
  }
  expectVerdict(false, "structure", false);
  EXPECT_EQ(verdict()->Reason, "the CLI has tools of its own: Bash");
  EXPECT_EQ(s->State(cli), "failed");
  EXPECT_TRUE(logged(
      "lockdown structure failed for claude-code 2.1.310: the CLI has tools of its own: Bash"));
  runner->offersTool = false;
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(3, 1);
}

// A check that could not run says so in a sentence; the raw failure is for the log.
TEST_F(Gate, ACheckThatCouldNotRunIsExplainedAndLogged) {
  runner->failsToStart = true;
  auto s = start();
  auto r = s->Ensure(never, cli, true);
  ASSERT_FALSE(r);
  auto e = perr::As(r.error());
  EXPECT_EQ(e.Code, "cli_unsupported");
  EXPECT_EQ(e.Detail,
            "lockdown: claude-code 2.1.310 could not be checked for tools of its own (the "
            "companion's log has the details), so it is not used; install the copy the extension "
            "offers, or update this one");
  EXPECT_TRUE(logged("lockdown structure failed for claude-code 2.1.310: the CLI never listed its "
                     "tools (cli_unsupported: model catalog: parse error at line 1, column 1)"));
}

TEST_F(Gate, ACanaryFailureClearsTheStructureVerdict) {
  runner->canary = CheckRunner::Canary::Leak;
  auto s = start();
  auto r = s->Ensure(never, cli, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(perr::As(r.error()).Detail,
            "lockdown: claude-code 2.1.310 could read a file Brellox had kept from it, so it is "
            "not used; install the copy the extension offers, or update this one");
  expectVerdict(false, "canary", false);
  EXPECT_TRUE(logged("lockdown canary failed for claude-code 2.1.310: the CLI read the canary"));
  runner->canary = CheckRunner::Canary::Pass;
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(2, 2);  // both again
  expectVerdict(true, "canary", true);
}

TEST_F(Gate, AnInconclusiveCanaryIsRetriedOnlyAfterFiveMinutes) {
  runner->canary = CheckRunner::Canary::Hung;
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, true));  // allowed meanwhile
  expectRuns(1, 1);
  expectVerdict(true, "structure", false);
  EXPECT_TRUE(logged("lockdown canary for claude-code could not run: cli_hung"));
  clock.Advance(299s);
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(1, 1);
  clock.Advance(2s);
  runner->canary = CheckRunner::Canary::Pass;
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(1, 2);
  expectVerdict(true, "canary", true);
}

TEST_F(Gate, InvalidationRepeatsBothChecks) {
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, true));
  s->Invalidate(cli, "the CLI ran a tool");
  expectVerdict(false, "turn", false);
  EXPECT_EQ(verdict()->Reason, "the CLI ran a tool");
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(2, 2);
}

TEST_F(Gate, AnotherCopyOrVersionStartsUnverified) {
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, false));
  clis::Found newer = cli;
  newer.Version = "2.1.311";
  ASSERT_TRUE(s->Ensure(never, newer, false));
  clis::Found moved = cli;
  moved.Path = "/home/ann/bin/claude";
  ASSERT_TRUE(s->Ensure(never, moved, false));
  expectRuns(3, 0);
}

// The same path and version with another file behind it (a copy replaced, or rewritten in
// place) is checked again, in this process and after a restart alike.
TEST_F(Gate, AReplacedFileAtTheSamePathAndVersionIsCheckedAgain) {
  const fs::path bin = home / "bin" / "claude";
  testing::WriteFile(bin, "#!/bin/sh\necho one\n");
  cli.Path = bin.string();
  key = state::LockdownKey(cli.CLI, cli.Path, cli.Version);
  auto s = start();
  ASSERT_TRUE(s->Ensure(never, cli, true));
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(1, 1);
  const std::string first = verdict()->File;
  EXPECT_FALSE(first.empty());

  // Another file of the same size moved into its place.
  testing::WriteFile(home / "other", "#!/bin/sh\necho two\n");
  fs::rename(home / "other", bin);
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(2, 2);
  expectVerdict(true, "canary", true);
  const std::string second = verdict()->File;
  EXPECT_NE(second, first);
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(2, 2);

  // Rewritten in place, then a new process: the stored canary pass is not trusted.
  testing::WriteFile(bin, "#!/bin/sh\necho 3!\n");
  ASSERT_TRUE(start()->Ensure(never, cli, true));
  expectRuns(3, 3);
  EXPECT_NE(verdict()->File, second);

  // A turn's withdrawal counts for whatever file is there now.
  s->Invalidate(cli, "the CLI ran a tool");
  expectVerdict(false, "turn", false);
  ASSERT_TRUE(s->Ensure(never, cli, true));
  expectRuns(4, 4);
}

// The second request must meet the first's check still running: it either waits for it or,
// where the gate let it through, enters the checker beside it.
TEST_F(Gate, TwoConcurrentPreparationsRunOneCheck) {
  runner->holdStructure = true;
  auto g = start();
  Result<void> first, second;
  std::jthread a([&] { first = g->Ensure(never, cli, true); });
  ASSERT_TRUE(runner->WaitStarted());
  std::jthread b([&] { second = g->Ensure(never, cli, true); });
  ASSERT_TRUE(eventually([&] { return logged(kWaiting) || runner->structures.load() > 1; }));
  runner->Release();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(runner->mostInside.load(), 1);
  expectRuns(1, 1);
}

// A request waiting on another's check is answered as soon as it is cancelled, and the check
// it waited on goes on.
TEST_F(Gate, ACancelledWaitEndsWhileTheOtherCheckRuns) {
  runner->holdStructure = true;
  auto g = start();
  Result<void> first, second;
  std::atomic<bool> firstDone{false};
  std::jthread a([&] {
    first = g->Ensure(never, cli, true);
    firstDone = true;
  });
  ASSERT_TRUE(runner->WaitStarted());
  auto [token, cancel] = never.WithCancel();
  std::jthread b([&] { second = g->Ensure(token, cli, true); });
  ASSERT_TRUE(eventually([&] { return logged(kWaiting); }));
  cancel();
  b.join();
  EXPECT_FALSE(firstDone);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(errs::Cancelled()));
  runner->Release();
  a.join();
  EXPECT_TRUE(first);
  expectRuns(1, 1);
  expectVerdict(true, "canary", true);
}

TEST_F(Gate, OneCLIsCheckDoesNotHoldUpTheOthers) {
  runner->holdStructure = true;
  auto g = start();
  Result<void> first;
  std::atomic<bool> firstDone{false};
  std::jthread a([&] {
    first = g->Ensure(never, cli, true);
    firstDone = true;
  });
  ASSERT_TRUE(runner->WaitStarted());
  // This stand-in sends the model server nothing, so Codex's check fails; that it ran to its
  // end meanwhile is the point.
  auto r = g->Ensure(never, codex, false);
  EXPECT_FALSE(firstDone);
  ASSERT_FALSE(r);
  EXPECT_EQ(perr::As(r.error()).Code, "cli_unsupported");
  EXPECT_EQ(codexRunner->structures.load(), 1);
  EXPECT_FALSE(logged("waiting"));
  runner->Release();
  a.join();
  EXPECT_TRUE(first);
  expectRuns(1, 1);
}

TEST_F(Gate, ACancelledCheckRecordsNothing) {
  runner->offersTool = true;  // what a check cut short may look like
  auto s = start();
  auto [token, cancel] = never.WithCancel();
  cancel();
  auto r = s->Ensure(token, cli, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errs::Cancelled()));
  EXPECT_FALSE(verdict());
}

}  // namespace
}  // namespace brellox::server
