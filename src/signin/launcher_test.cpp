#include "signin/launcher.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "signin/script.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::signin {
namespace {

namespace fs = std::filesystem;

// A runner stand-in: records each run together with the script as it was on disk during the
// run, and answers from a table by program name (exit 0 when the name is not in it).
struct FakeRunner {
  struct Run {
    execx::Input in{};
    std::string script{};  // the text of the last argument's file, when it was a file
    fs::perms perms = fs::perms::none;
  };
  std::map<std::string, Result<execx::Output>> answers;
  std::vector<Run> runs;

  execx::Func Func() {
    return [this](const Token&, const execx::Input& in) -> Result<execx::Output> {
      Run r{in};
      if (!in.Args.empty() && fs::is_regular_file(in.Args.back())) {
        r.script = testing::ReadAll(in.Args.back());
        r.perms = fs::status(in.Args.back()).permissions() & fs::perms::all;
      }
      runs.push_back(r);
      auto it = answers.find(in.Name);
      return it != answers.end() ? it->second : Result<execx::Output>(execx::Output{});
    };
  }
};

// A search path that holds only the given programs, each under /opt/term.
std::function<std::optional<std::string>(std::string_view)> only(std::set<std::string> names) {
  return [names](std::string_view n) -> std::optional<std::string> {
    if (names.contains(std::string(n))) {
      return "/opt/term/" + std::string(n);
    }
    return std::nullopt;
  };
}

const std::vector<std::string> kArgs = {"auth", "login", "--claudeai"};
const std::vector<std::string> kEnv = {"CLAUDE_CONFIG_DIR=/home/ann/.brellox/claude"};

TEST(Open, RunsTheSystemsTerminalCommandOnTheWrittenScript) {
  testing::TempDir tmp;
  struct Case {
    std::string goos;
    std::vector<std::vector<std::string>> want;  // name and arguments of each run; "S": script
    Duration wantTimeout;
  } cases[] = {
      {"windows", {{"cmd", "/c", "start", "Brellox sign-in", "S"}}, Duration::zero()},
      {"darwin",
       {{"/usr/bin/xattr", "-d", "com.apple.quarantine", "S"},
        {"/usr/bin/open", "-a", "Terminal", "S"}},
       std::chrono::seconds(120)},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    Launcher l{.Exec = fake.Func(), .GOOS = c.goos, .Dir = tmp.path().string()};
    auto cleanup = l.Open(Token{}, "/bin/claude", kArgs, kEnv, "Sign in");
    ASSERT_TRUE(cleanup) << c.goos << ": " << cleanup.error().Text();

    auto want = Script(c.goos, "/bin/claude", kArgs, "Sign in", kEnv);
    ASSERT_TRUE(want);
    std::string script = (tmp / want->Name).string();
    ASSERT_EQ(fake.runs.size(), c.want.size()) << c.goos;
    for (size_t i = 0; i < c.want.size(); i++) {
      std::vector<std::string> got{fake.runs[i].in.Name};
      got.insert(got.end(), fake.runs[i].in.Args.begin(), fake.runs[i].in.Args.end());
      std::vector<std::string> wantRun = c.want[i];
      std::replace(wantRun.begin(), wantRun.end(), std::string("S"), script);
      EXPECT_EQ(got, wantRun) << c.goos;
      EXPECT_EQ(fake.runs[i].script, want->Text) << c.goos;
#if !defined(_WIN32)
      EXPECT_EQ(fake.runs[i].perms, fs::perms::owner_all) << c.goos;
#endif
      // The terminal gets the companion's environment: it needs the user's session.
      EXPECT_FALSE(fake.runs[i].in.Env.has_value());
    }
    EXPECT_EQ(fake.runs.back().in.Timeout, c.wantTimeout) << c.goos;

    // The window's script stays until the clean-up; a configured folder stays after it.
    EXPECT_TRUE(fs::exists(script));
    (*cleanup)();
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(fs::exists(tmp.path()));
  }
}

TEST(Open, LinuxTakesTheFirstTerminalFoundAndStartsItInTheBackground) {
  struct Case {
    std::set<std::string> installed;
    std::vector<std::string> want;  // the terminal command before "sh" and the script
  } cases[] = {
      {{"xterm"}, {"/opt/term/xterm", "-e"}},
      {{"xterm", "konsole"}, {"/opt/term/konsole", "-e"}},
      {{"xterm", "konsole", "gnome-terminal"}, {"/opt/term/gnome-terminal", "--"}},
      {{"xterm", "konsole", "gnome-terminal", "x-terminal-emulator"},
       {"/opt/term/x-terminal-emulator", "-e"}},
      {{"kitty", "foot"}, {"/opt/term/kitty"}},
      {{"alacritty", "xfce4-terminal"}, {"/opt/term/xfce4-terminal", "-x"}},
  };
  testing::TempDir tmp;
  for (const auto& c : cases) {
    FakeRunner fake;
    Launcher l{.Exec = fake.Func(),
               .GOOS = "linux",
               .Dir = tmp.path().string(),
               .LookPath = only(c.installed),
               .Settle = std::chrono::milliseconds(1500)};
    auto cleanup = l.Open(Token{}, "/bin/claude", kArgs, kEnv, "Sign in");
    ASSERT_TRUE(cleanup) << c.want[0] << ": " << cleanup.error().Text();
    ASSERT_EQ(fake.runs.size(), 1u);
    const auto& in = fake.runs[0].in;
    EXPECT_EQ(in.Name, "/bin/sh");
    ASSERT_GE(in.Args.size(), 4u);
    EXPECT_EQ(in.Args[0], "-c");
    EXPECT_EQ(in.Args[2], "sh");
    EXPECT_EQ(in.Args[3], "1.500");
    std::vector<std::string> terminal(in.Args.begin() + 4, in.Args.end());
    std::vector<std::string> want = c.want;
    want.push_back("sh");
    want.push_back((tmp / "brellox-signin.sh").string());
    EXPECT_EQ(terminal, want);
    (*cleanup)();
  }
}

TEST(Open, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string goos;
    std::string program;
    std::set<std::string> installed;
    Result<execx::Output> answer;
    std::string wantErr;
    size_t wantRuns;
  } cases[] = {
      {"no terminal",
       "linux",
       "/bin/claude",
       {},
       execx::Output{},
       "signin: no terminal program found",
       0},
      {"the terminal exits 1",
       "linux",
       "/bin/claude",
       {"xterm"},
       execx::Output{.ExitCode = 1},
       "signin: the terminal did not open (exit 1)",
       1},
      {"start fails",
       "windows",
       "C:\\claude.exe",
       {},
       Fail("exec: \"cmd\": not found"),
       "exec: \"cmd\": not found",
       1},
      {"open exits -1",
       "darwin",
       "/bin/claude",
       {},
       execx::Output{.ExitCode = -1},
       "signin: the terminal did not open (exit -1)",
       2},
      {"unsafe program",
       "windows",
       "C:\\a\"b.exe",
       {},
       execx::Output{},
       "signin: unsafe value in the command",
       0},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    FakeRunner fake;
    for (const char* name : {"/bin/sh", "cmd", "/usr/bin/open"}) {
      fake.answers.emplace(name, c.answer);
    }
    Launcher l{.Exec = fake.Func(),
               .GOOS = c.goos,
               .Dir = tmp.path().string(),
               .LookPath = only(c.installed)};
    auto cleanup = l.Open(Token{}, c.program, kArgs, kEnv, "Sign in");
    ASSERT_FALSE(cleanup) << c.name;
    EXPECT_EQ(cleanup.error().Text(), c.wantErr) << c.name;
    EXPECT_EQ(fake.runs.size(), c.wantRuns) << c.name;
    EXPECT_EQ(testing::Names(tmp.path()), std::vector<std::string>{}) << c.name;
  }
}

// A cancel while the terminal starts kills the start command; Open says it was cancelled.
TEST(Open, CancelWhileStartingIsReportedAsCancel) {
  testing::TempDir tmp;
  auto [token, cancel] = Token{}.WithCancel();
  Launcher l{.Exec = [&](const Token&, const execx::Input&) -> Result<execx::Output> {
               cancel();
               return execx::Output{.ExitCode = -1};
             },
             .GOOS = "windows",
             .Dir = tmp.path().string()};
  auto cleanup = l.Open(token, "C:\\codex.exe", {"login"}, {}, "Sign in");
  ASSERT_FALSE(cleanup);
  EXPECT_TRUE(cleanup.error().Is(errs::Cancelled())) << cleanup.error().Text();
  EXPECT_EQ(testing::Names(tmp.path()), std::vector<std::string>{});
}

// Without a folder of its own, each Open makes one in the system temporary folder; the
// clean-up removes it with the script.
TEST(Open, OwnTemporaryFolderGoesWithTheCleanup) {
  FakeRunner fake;
  Launcher l{.Exec = fake.Func(), .GOOS = "windows"};
  auto cleanup = l.Open(Token{}, "C:\\codex.exe", {"login"}, {}, "Sign in");
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  fs::path script = fake.runs.at(0).in.Args.back();
  EXPECT_EQ(script.filename(), "brellox-signin.cmd");
  EXPECT_TRUE(HasPrefix(script.parent_path().filename().string(), "brellox-signin-"));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(script.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  (*cleanup)();
  EXPECT_FALSE(fs::exists(script.parent_path()));

  // A terminal that does not open takes the folder with it.
  fake.answers.emplace("cmd", execx::Output{.ExitCode = 9009});
  auto failed = l.Open(Token{}, "C:\\codex.exe", {"login"}, {}, "Sign in");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "signin: the terminal did not open (exit 9009)");
  EXPECT_FALSE(fs::exists(fs::path(fake.runs.at(1).in.Args.back()).parent_path()));
}

#if !defined(_WIN32)
// The processes whose command line is exactly args.
int countProcesses(const std::vector<std::string>& args) {
  std::string want;
  for (const auto& a : args) {
    want += a + '\0';
  }
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // A process may end while it is read: that one is simply not counted.
    auto got = ReadFile(e.path() / "cmdline");
    n += got && *got == want ? 1 : 0;
  }
  return n;
}

// The real runner and shell: a terminal that hands its window to a server exits 0 at once and
// counts as open without waiting out the settle time (an hour here); one that fails is reported
// with its code. Neither leaves the settle timer behind. A terminal that stays up is the window
// test's xterm.
TEST(Open, BackgroundStartTakesTheTerminalsOwnEnd) {
  struct Case {
    std::string terminal;
    std::string wantErr;
  } cases[] = {
      {"/bin/true", ""},
      {"/bin/false", "signin: the terminal did not open (exit 1)"},
  };
  // Unique to this run, so that parallel runs do not count each other's timers.
  Duration settle = std::chrono::hours(1) + std::chrono::milliseconds(::getpid() % 1000);
  std::string settleArg = fmt::format("{:.3f}", std::chrono::duration<double>(settle).count());
  for (const auto& c : cases) {
    testing::TempDir tmp;
    Launcher l{.GOOS = "linux",
               .Dir = tmp.path().string(),
               .LookPath = [&](std::string_view) { return std::optional<std::string>(c.terminal); },
               .Settle = settle};
    auto cleanup = l.Open(Token{}, "/bin/claude", kArgs, kEnv, "Sign in");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(cleanup) << c.terminal << ": " << cleanup.error().Text();
      (*cleanup)();
    } else {
      ASSERT_FALSE(cleanup) << c.terminal;
      EXPECT_EQ(cleanup.error().Text(), c.wantErr);
    }
    EXPECT_EQ(testing::Names(tmp.path()), std::vector<std::string>{}) << c.terminal;
    EXPECT_EQ(countProcesses({"sleep", settleArg}), 0) << c.terminal;
  }
}
#endif

TEST(Poll, ChecksAtOnceThenAtEachTick) {
  int calls = 0;
  // A long interval: a true first answer returns without waiting for a tick.
  EXPECT_TRUE(Poll(Token{}, std::chrono::hours(1), std::chrono::hours(1), [&](const Token&) {
    calls++;
    return true;
  }));
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_TRUE(Poll(Token{}, std::chrono::milliseconds(1), std::chrono::hours(1),
                   [&](const Token&) { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(Poll, TheLimitOrTheTokenEndsTheWait) {
  int calls = 0;
  auto never = [&](const Token&) {
    calls++;
    return false;
  };
  // The limit passes long before the first tick.
  EXPECT_FALSE(Poll(Token{}, std::chrono::hours(1), std::chrono::milliseconds(20), never));
  EXPECT_EQ(calls, 1);

  // A cancel while waiting ends the wait at once; the check was given the caller's token.
  calls = 0;
  auto [token, cancel] = Token{}.WithCancel();
  Timer t = AfterFunc(std::chrono::milliseconds(20), cancel);
  Token seen;
  EXPECT_FALSE(Poll(token, std::chrono::hours(1), std::chrono::hours(1), [&](const Token& tk) {
    seen = tk;
    return never(tk);
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.Fired());

  // A check that sees the token fire is not called again.
  calls = 0;
  auto [token2, cancel2] = Token{}.WithCancel();
  EXPECT_FALSE(Poll(token2, std::chrono::milliseconds(1), std::chrono::hours(1), [&](const Token&) {
    if (++calls == 2) {
      cancel2();
    }
    return false;
  }));
  EXPECT_EQ(calls, 2);
}

// The reason reaches the person, with what to do when no terminal program exists.
TEST(OpenFailureDetail, NamesTheReason) {
  EXPECT_EQ(OpenFailureDetail(Error("signin: no terminal program found")),
            "could not open a terminal window: no terminal program found (install one of xterm, "
            "gnome-terminal or konsole)");
  EXPECT_EQ(OpenFailureDetail(Error("signin: the terminal did not open (exit 1)")),
            "could not open a terminal window: the terminal did not open (exit 1)");
  EXPECT_EQ(OpenFailureDetail(Error("write /tmp/x: no space left on device")),
            "could not open a terminal window: write /tmp/x: no space left on device");
}

}  // namespace
}  // namespace brellox::signin
