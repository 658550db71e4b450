// The sign-in window for real: xterm on a private Xvfb display opens the script, which runs a
// stand-in claude whose "auth login" signs in; Poll sees it through "auth status".

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "claude/auth.h"
#include "proc/child.h"
#include "proc/test_support.h"
#include "signin/launcher.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::signin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXterm = "/usr/bin/xterm";
const std::string kMessage =
    "Sign in to Claude for Brellox. Your browser opens; come back here when it says you are "
    "signed in.";

// Signs in by writing the state "auth status" reports, notes the environment it was given,
// then waits at its prompt as the real one does, which keeps the window up.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
state="$CLAUDE_CONFIG_DIR/auth.json"
case "$*" in
"auth status")
  if [ -f "$state" ]; then cat "$state"; exit 0; fi
  echo '{"loggedIn": false, "authMethod": "none"}'
  exit 1
  ;;
"auth login --claudeai")
  echo "Opening your browser to sign in to your Claude account..."
  env > "$CLAUDE_CONFIG_DIR/login.env"
  echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "ann@example.com", "subscriptionType": "max"}' > "$state.tmp"
  mv "$state.tmp" "$state"
  echo "Login successful. You can close this window."
  read -r answer
  ;;
*)
  exit 2
  ;;
esac
)";

// An X server of the test's own, on a display it picks itself; it dies with the test, and the
// terminals on it end when it does.
class Display {
 public:
  Display() {
    auto c = proc::Start("/usr/bin/Xvfb",
                         {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "760x420x24"},
                         testing::OwnEnv(), "");
    if (!c) {
      error_ = c.error().Text();
      return;
    }
    child_ = *c;
    errCopier_ = std::thread([this] {
      char buf[4096];
      while (true) {
        auto n = child_->Stderr.Read(buf, sizeof buf);
        if (!n || *n == 0) {
          return;
        }
        log_.append(buf, *n);
      }
    });
    // Xvfb writes its display number once it takes connections; a hung start is stopped.
    auto [limit, cancel] = Token{}.WithTimeout(std::chrono::seconds(30));
    auto watch = child_->StopOnCancel(limit, {});
    std::string n = proc::readLine(child_->Stdout);
    watch.Release();
    cancel();
    if (n.empty()) {
      error_ = "Xvfb gave no display number";
      return;
    }
    name_ = ":" + n;
  }
  ~Display() {
    if (child_) {
      child_->Kill();
      (void)child_->Wait();
      errCopier_.join();
    }
  }

  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }
  std::string Log() const { return log_; }

 private:
  std::shared_ptr<proc::Child> child_;
  std::thread errCopier_;
  std::string log_, name_, error_;
};

Launcher xtermLauncher() {
  return Launcher{.GOOS = "linux",
                  .LookPath = [](std::string_view n) -> std::optional<std::string> {
                    return n == "xterm" ? std::optional<std::string>(kXterm) : std::nullopt;
                  }};
}

TEST(Window, XtermRunsTheSignInAndPollSeesIt) {
  ASSERT_TRUE(fs::exists(kXterm) && fs::exists("/usr/bin/Xvfb"))
      << "scripts/install-deps --test installs xterm and xvfb";
  Display display;
  ASSERT_TRUE(display.Error().empty()) << display.Error();

  testing::TempDir tmp;
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "home");
  auto claude = testing::WriteFile(tmp / "claude", kFakeClaude);
  fs::permissions(claude, fs::perms::owner_all);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (tmp / "home").string(),
                                  "CLAUDE_CONFIG_DIR=" + (tmp / "config").string()};
  // The terminal inherits the companion's environment; the CLI gets only its own list and the
  // desktop session's variables.
  testing::ScopedEnv displayVar("DISPLAY", display.Name().c_str());
  testing::ScopedEnv leak("BRELLOX_SIGNIN_LEAK", "1");

  ASSERT_EQ(claude::AuthStatus(Token{}, {}, claude.string(), env).State, "signed_out");
  auto cleanup = xtermLauncher().Open(Token{}, claude.string(), {"auth", "login", "--claudeai"},
                                      env, kMessage);
  ASSERT_TRUE(cleanup) << cleanup.error().Text() << "\n" << display.Log();

  bool signedIn =
      Poll(Token{}, std::chrono::milliseconds(50), std::chrono::seconds(60), [&](const Token& t) {
        return claude::AuthStatus(t, {}, claude.string(), env).State == "signed_in";
      });
  EXPECT_TRUE(signedIn);

  // For a person to look at: the window must say what it is for.
  fs::path shot = fs::path(BRELLOX_SIGNIN_OUTPUT) / "signin-window.png";
  fs::create_directories(shot.parent_path());
  auto took = execx::Run(
      Token{},
      {.Name = "import", .Args = {"-display", display.Name(), "-window", "root", shot.string()}});
  ASSERT_TRUE(took) << took.error().Text();
  EXPECT_EQ(took->ExitCode, 0) << took->Stderr;
  EXPECT_GT(fs::file_size(shot), 0u);

  std::string seen = testing::ReadAll(tmp / "config" / "login.env");
  EXPECT_NE(seen.find("CLAUDE_CONFIG_DIR=" + (tmp / "config").string() + "\n"), std::string::npos);
  EXPECT_NE(seen.find("DISPLAY=" + display.Name() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("BRELLOX_SIGNIN_LEAK"), std::string::npos) << seen;

  (*cleanup)();
}

// Fails the way a sign-in does when its server cannot be reached, after noting its own process
// and the one that started it.
constexpr std::string_view kFailingClaude = R"(#!/bin/sh
echo "Opening your browser to sign in to your Claude account..."
echo "Error: could not reach the sign-in server (connect ECONNREFUSED 127.0.0.1:9)."
echo "$$ $PPID" > "$CLAUDE_CONFIG_DIR/failed.tmp"
mv "$CLAUDE_CONFIG_DIR/failed.tmp" "$CLAUDE_CONFIG_DIR/failed"
exit 1
)";

std::vector<std::string> argsOf(int pid) {
  std::string raw = testing::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t start = 0, end; start < raw.size(); start = end + 1) {
    end = raw.find('\0', start);
    if (end == std::string::npos) {
      end = raw.size();
    }
    out.push_back(raw.substr(start, end - start));
  }
  return out;
}

// The window of a failed sign-in stays, with the CLI's last words, until a key is pressed.
TEST(Window, AFailedSignInKeepsTheWindowOpen) {
  ASSERT_TRUE(fs::exists(kXterm) && fs::exists("/usr/bin/Xvfb"))
      << "scripts/install-deps --test installs xterm and xvfb";
  Display display;
  ASSERT_TRUE(display.Error().empty()) << display.Error();
  testing::TempDir tmp;
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "script");
  auto claude = testing::WriteFile(tmp / "claude", kFailingClaude);
  fs::permissions(claude, fs::perms::owner_all);
  testing::ScopedEnv displayVar("DISPLAY", display.Name().c_str());
  Launcher l = xtermLauncher();
  l.Dir = (tmp / "script").string();
  auto cleanup = l.Open(Token{}, claude.string(), {"auth", "login", "--claudeai"},
                        {"PATH=/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + (tmp / "config").string()},
                        kMessage);
  ASSERT_TRUE(cleanup) << cleanup.error().Text() << "\n" << display.Log();

  fs::path failed = tmp / "config" / "failed";
  ASSERT_TRUE(Poll(Token{}, std::chrono::milliseconds(50), std::chrono::seconds(60),
                   [&](const Token&) { return fs::exists(failed); }));
  int pid = 0, parent = 0;
  std::istringstream(testing::ReadAll(failed)) >> pid >> parent;
  ASSERT_GT(parent, 1);
  // Once the CLI has gone, the script that ran it is still there, waiting for the key.
  ASSERT_TRUE(Poll(Token{}, std::chrono::milliseconds(50), std::chrono::seconds(30),
                   [&](const Token&) { return !fs::exists("/proc/" + std::to_string(pid)); }));
  auto args = argsOf(parent);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "sh");
  EXPECT_EQ(args[1], (tmp / "script" / "brellox-signin.sh").string());

  // For a person to look at: the CLI's error and how to close the window.
  fs::path shot = fs::path(BRELLOX_SIGNIN_OUTPUT) / "signin-window-failed.png";
  fs::create_directories(shot.parent_path());
  auto took = execx::Run(
      Token{},
      {.Name = "import", .Args = {"-display", display.Name(), "-window", "root", shot.string()}});
  ASSERT_TRUE(took) << took.error().Text();
  EXPECT_EQ(took->ExitCode, 0) << took->Stderr;

  ::kill(parent, SIGKILL);
  (*cleanup)();
}

TEST(Window, XtermWithoutADisplayIsReported) {
  ASSERT_TRUE(fs::exists(kXterm)) << "scripts/install-deps --test installs xterm";
  testing::TempDir tmp;
  testing::ScopedEnv noDisplay("DISPLAY", nullptr);
  testing::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  Launcher l = xtermLauncher();
  l.Dir = tmp.path().string();
  auto cleanup = l.Open(Token{}, "/bin/true", {}, {"PATH=/usr/bin:/bin"}, kMessage);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Text(), "signin: the terminal did not open (exit 1)");
  EXPECT_EQ(testing::Names(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace brellox::signin
