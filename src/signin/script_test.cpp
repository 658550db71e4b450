#include "signin/script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "execx/execx.h"
#include "testing/temp_dir.h"

namespace brellox::signin {
namespace {

const std::string kCodexWin = R"(C:\Users\Ann\AppData\Local\Brellox\clis\codex\0.164.0\codex.exe)";
const std::string kMessage =
    "Sign in to ChatGPT for Brellox. Your browser opens; come back here when it says you are "
    "signed in.";

TEST(ShQuote, EveryValueInSingleQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"login", "'login'"},
      {"it's", R"('it'\''s')"},
      {"'", R"(''\''')"},
      {"$HOME `id` \"x\" \\", R"('$HOME `id` "x" \')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shQuote(c.in), c.want) << c.in;
  }
}

struct ScriptCase {
  const char* name;
  std::string goos, program;
  std::vector<std::string> args;
  std::string message;
  std::vector<std::string> env;
  std::string wantName, wantText;
};

// What follows the CLI in a POSIX script: a failed sign-in keeps its window until Enter.
const std::string kKeepOpen =
    "status=$?\n"
    "if [ \"$status\" -ne 0 ]; then\n"
    "  printf '\\n%s\\n' \"The sign-in ended with exit code $status. Press Enter to close this "
    "window.\"\n"
    "  read -r answer\n"
    "fi\n"
    "exit \"$status\"\n";

TEST(Script, ExactText) {
  const ScriptCase cases[] = {
      {"windows: entries and message with percent signs doubled",
       "windows",
       kCodexWin,
       {"login"},
       kMessage + " 100% free",
       {R"(CODEX_HOME=C:\Users\Ann\.brellox\codex)", R"(TMP=C:\Users\100%ann\Temp)",
        "PATH=%SystemRoot%;C:\\bin"},
       "brellox-signin.cmd",
       "@echo off\r\nsetlocal\r\n"
       "set \"CODEX_HOME=C:\\Users\\Ann\\.brellox\\codex\"\r\n"
       "set \"TMP=C:\\Users\\100%%ann\\Temp\"\r\n"
       "set \"PATH=%%SystemRoot%%;C:\\bin\"\r\n"
       "echo " +
           kMessage +
           " 100%% free\r\necho.\r\n"
           "\"" +
           kCodexWin + "\" login\r\necho.\r\npause\r\n"},
      {"windows: several arguments, no entries",
       "windows",
       R"(C:\Program Files\Claude\claude.exe)",
       {"auth", "login", "--claudeai"},
       "Hi",
       {},
       "brellox-signin.cmd",
       "@echo off\r\nsetlocal\r\necho Hi\r\necho.\r\n"
       "\"C:\\Program Files\\Claude\\claude.exe\" auth login --claudeai\r\necho.\r\npause\r\n"},
      {"windows: a percent sign in the program path cannot name a variable",
       "windows",
       R"(C:\Users\a%USERNAME%b\codex.exe)",
       {"login"},
       "Hi",
       {},
       "brellox-signin.cmd",
       "@echo off\r\nsetlocal\r\necho Hi\r\necho.\r\n"
       "\"C:\\Users\\a%%USERNAME%%b\\codex.exe\" login\r\necho.\r\npause\r\n"},
      {"windows: command characters of the message are printed, not run",
       "windows",
       "C:\\c.exe",
       {},
       "Tom & Jerry > \"A & B\" | ^",
       {},
       "brellox-signin.cmd",
       "@echo off\r\nsetlocal\r\necho Tom ^& Jerry ^> \"A & B\" ^| ^^\r\necho.\r\n"
       "\"C:\\c.exe\"\r\necho.\r\npause\r\n"},
      {"darwin: a single quote of the message as '\\''",
       "darwin",
       "/Users/ann/.brellox/clis/codex/0.164.0/codex",
       {"login"},
       "You're signing in",
       {"HOME=/Users/ann", "CODEX_HOME=/Users/ann/.brellox/codex", "PATH=/usr/bin:/bin"},
       "brellox-signin.command",
       "#!/bin/sh\ncd \"$HOME\" 2>/dev/null\nclear\n"
       "printf '%s\\n\\n' 'You'\\''re signing in'\n"
       "env -i 'HOME=/Users/ann' 'CODEX_HOME=/Users/ann/.brellox/codex' "
       "'PATH=/usr/bin:/bin' '/Users/ann/.brellox/clis/codex/0.164.0/codex' 'login'\n" + kKeepOpen},
      {"linux: every value quoted, none examined",
       "linux",
       "/opt/it's here/claude",
       {"auth", "login", "--claudeai"},
       "a\nb $(id)",
       {"X=\"%\r\n'"},
       "brellox-signin.sh",
       "#!/bin/sh\ncd \"$HOME\" 2>/dev/null\nclear\n"
       "printf '%s\\n\\n' 'a\nb $(id)'\n"
       "env -i 'X=\"%\r\n'\\''' '/opt/it'\\''s here/claude' 'auth' 'login' '--claudeai'\n" + kKeepOpen},
  };
  for (const auto& c : cases) {
    auto s = Script(c.goos, c.program, c.args, c.message, c.env);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->Name, c.wantName) << c.name;
    EXPECT_EQ(s->Text, c.wantText) << c.name;
  }
}

TEST(Script, RefusesValuesThatBreakOut) {
  struct Case {
    const char* name;
    std::string goos, program;
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> env;
  } cases[] = {
      {"windows: quote in the program", "windows", "C:\\a\" & calc & \"\\codex.exe", {}, "m", {}},
      {"windows: line feed in an argument", "windows", kCodexWin, {"login\ncalc"}, "m", {}},
      {"windows: carriage return in an entry", "windows", kCodexWin, {}, "m", {"A=1\rcalc"}},
      {"windows: quote in an entry", "windows", kCodexWin, {}, "m", {"A=\" & calc"}},
      {"windows: command separator in a bare argument", "windows", kCodexWin, {"a&calc"}, "m", {}},
      {"windows: redirection in a bare argument", "windows", kCodexWin, {"a>x"}, "m", {}},
      {"windows: line break in the message", "windows", kCodexWin, {}, "m\r\ncalc", {}},
      {"linux: program taken by env as an assignment", "linux", "/tmp/a=b/codex", {}, "m", {}},
      {"linux: program taken by env as an option", "linux", "-u", {}, "m", {}},
      {"linux: entry without a name", "linux", "/bin/codex", {}, "m", {"=x"}},
      {"darwin: entry without =, taken by env as the program", "darwin", "/bin/c", {}, "m", {"X"}},
      {"linux: NUL in an argument", "linux", "/bin/codex", {std::string("a\0b", 3)}, "m", {}},
  };
  for (const auto& c : cases) {
    auto s = Script(c.goos, c.program, c.args, c.message, c.env);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(ErrUnsafeValue())) << c.name;
    EXPECT_EQ(s.error().Text(), "signin: unsafe value in the command") << c.name;
  }
}

#if !defined(_WIN32)
// The script run by a real shell: the message and the values arrive literally, nothing in them
// runs, and the program sees only the given environment.
TEST(Script, PosixScriptRunsOnlyTheGivenEnvironment) {
  testing::TempDir tmp;
  std::string pwned = (tmp / "pwned").string();
  std::string message = "It's $HOME `touch " + pwned + "`\nline two";
  auto s = Script("linux", "/usr/bin/env", {}, message,
                  {"CODEX_HOME=" + tmp.path().string(), "B=$(touch " + pwned + ") 'q'"});
  ASSERT_TRUE(s) << s.error().Text();
  auto path = testing::WriteFile(tmp / s->Name, s->Text);

  auto out = execx::Run(
      Token{}, {.Name = "/bin/sh",
                .Args = {path.string()},
                .Env = std::vector<std::string>{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                                                "BRELLOX_SIGNIN_LEAK=1"}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->ExitCode, 0) << out->Stderr;
  EXPECT_EQ(out->Stdout,
            message + "\n\nCODEX_HOME=" + tmp.path().string() + "\nB=$(touch " + pwned + ") 'q'\n");
  EXPECT_FALSE(std::filesystem::exists(pwned));
}
#endif

}  // namespace
}  // namespace brellox::signin
