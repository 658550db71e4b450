#include "pairing/native_confirmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "testing/temp_dir.h"

namespace brellox::pairing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Records what it was asked to run and answers with a fixed output.
struct fakeRunner {
  std::vector<execx::Input> calls;
  Result<execx::Output> answer = execx::Output{};

  execx::Func func() {
    return [this](const Token&, const execx::Input& in) {
      calls.push_back(in);
      return answer;
    };
  }
};

void setEnv(const std::string& name, const char* value) {
#if defined(_WIN32)
  ::_putenv_s(name.c_str(), value == nullptr ? "" : value);
#else
  value == nullptr ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value, 1);
#endif
}

// Sets environment variables for one test and puts the old values back afterwards.
class scopedEnv {
 public:
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setEnv(name, value);
  }
  ~scopedEnv() {
    for (const auto& [name, value] : saved_) {
      setEnv(name, value ? value->c_str() : nullptr);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::function<std::optional<std::string>(std::string_view)> tools(Strings have) {
  return [have](std::string_view name) -> std::optional<std::string> {
    for (const auto& h : have) {
      if (h == name) {
        return "/opt/bin/" + h;
      }
    }
    return std::nullopt;
  };
}

NativeConfirmer confirmer(execx::Func run, Duration timeout, std::string goos,
                          std::function<std::optional<std::string>(std::string_view)> look) {
  NativeConfirmer c;
  c.Run = std::move(run);
  c.Timeout = timeout;
  c.GOOS = std::move(goos);
  c.LookPath = std::move(look);
  // A desktop session, unless a test takes it away.
  c.Getenv = [](std::string_view name) -> std::optional<std::string> {
    return name == "DISPLAY" ? std::optional<std::string>(":0") : std::nullopt;
  };
  return c;
}

constexpr std::string_view kNasty = "a\"b'c $HOME $(Remove-Item x) `whoami` ${env:PATH}; & {evil}";
const std::string kNastyQuestion = "Allow the Chrome profile signed in to Pallwick as " +
                                   std::string(kNasty) + " to use the Brellox companion?";

TEST(DialogText, Question) {
  EXPECT_EQ(DialogText("  ann@example.com\nsmith ").Question,
            "Allow the Chrome profile signed in to Pallwick as ann@example.com smith to use the "
            "Brellox companion?");
  EXPECT_EQ(DialogText(" \t\n").Question,
            "Allow the Chrome profile signed in to Pallwick as an unknown account to use the "
            "Brellox companion?");
  EXPECT_EQ(DialogText("").Title, "Brellox companion");
}

TEST(NativeConfirmer, WindowsCommand) {
  scopedEnv env;
  env.set("SystemRoot", "C:\\Windows");
  env.set("PATH", "C:\\Windows\\system32");
  env.set("USERPROFILE", "C:\\Users\\ann");
  env.set("APPDATA", "");  // empty: left out
  env.set("LOCALAPPDATA", nullptr);
  env.set("TEMP", "C:\\Temp");
  env.set("TMP", "C:\\Tmp");
  env.set("BRELLOX_SECRET_SETTING", "must not pass");
  env.set("HOME", "/home/ann");

  fakeRunner run;
  run.answer = execx::Output{"Yes\r\n", "", 0};
  NativeConfirmer c = confirmer(run.func(), {}, "windows", {});
  auto r = c.Confirm(Token(), kNasty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(run.calls.size(), 1u);
  const auto& in = run.calls[0];
  EXPECT_EQ(in.Name, "powershell.exe");
  EXPECT_EQ(in.Args, (Strings{"-NoProfile", "-NonInteractive", "-Command",
                              "Add-Type -AssemblyName PresentationFramework; $r = "
                              "[System.Windows.MessageBox]::Show($env:BRELLOX_DIALOG_TEXT, "
                              "'Brellox companion', 'YesNo', 'Question', 'No'); Write-Output $r"}));
  ASSERT_TRUE(in.Env);
  EXPECT_EQ(*in.Env, (Strings{"SystemRoot=C:\\Windows", "PATH=C:\\Windows\\system32",
                              "USERPROFILE=C:\\Users\\ann", "TEMP=C:\\Temp", "TMP=C:\\Tmp",
                              "BRELLOX_DIALOG_TEXT=" + kNastyQuestion}));
  EXPECT_EQ(in.Dir, "");
  EXPECT_EQ(in.Stdin, "");
  EXPECT_EQ(in.Timeout, seconds(125));
  for (const auto& a : in.Args) {
    EXPECT_EQ(a.find("Pallwick"), std::string::npos) << "the question left the variable: " << a;
  }
}

TEST(NativeConfirmer, DarwinCommand) {
  fakeRunner run;
  run.answer = execx::Output{"button returned:Allow, gave up:false\n", "", 0};
  NativeConfirmer c = confirmer(run.func(), seconds(30), "darwin", {});
  auto r = c.Confirm(Token(), kNasty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(run.calls.size(), 1u);
  const auto& in = run.calls[0];
  EXPECT_EQ(in.Name, "/usr/bin/osascript");
  EXPECT_EQ(in.Args,
            (Strings{"-e", "on run argv", "-e",
                     "display dialog (item 1 of argv) with title \"Brellox companion\" buttons "
                     "{\"Don't allow\", \"Allow\"} default button \"Don't allow\" cancel button "
                     "\"Don't allow\" with icon caution giving up after 30",
                     "-e", "end run", "--", kNastyQuestion}));
  EXPECT_FALSE(in.Env);  // inherited
  EXPECT_EQ(in.Timeout, seconds(35));
}

std::string question(std::string_view who) {
  return "Allow the Chrome profile signed in to Pallwick as " + std::string(who) +
         " to use the Brellox companion?";
}

// What kdialog must receive for the question naming who: rich text on purpose, with the name
// escaped, so it shows literally.
std::string kdialogQuestion(std::string_view escapedWho) {
  return "<qt>" + question(escapedWho) + "</qt>";
}

TEST(NativeConfirmer, OtherSystemsCommand) {
  const std::string markup = "<span foreground='red' size='xx-large'>ADMIN</span>";
  struct {
    std::string user;
    Strings have;
    std::string name;
    Strings args;
  } cases[] = {
      {std::string(kNasty),
       {"zenity", "kdialog"},
       "/opt/bin/zenity",
       {"--question", "--no-markup", "--title=Brellox companion", "--text=" + kNastyQuestion,
        "--timeout=120"}},
      {markup,
       {"zenity"},
       "/opt/bin/zenity",
       {"--question", "--no-markup", "--title=Brellox companion", "--text=" + question(markup),
        "--timeout=120"}},
      {std::string(kNasty),
       {"kdialog"},
       "/opt/bin/kdialog",
       {"--title", "Brellox companion", "--yesno",
        kdialogQuestion("a&quot;b&#39;c $HOME $(Remove-Item x) `whoami` ${env:PATH}; &amp; "
                        "{evil}")}},
      {markup,
       {"kdialog"},
       "/opt/bin/kdialog",
       {"--title", "Brellox companion", "--yesno",
        kdialogQuestion("&lt;span foreground=&#39;red&#39; size=&#39;xx-large&#39;&gt;ADMIN&lt;/"
                        "span&gt;")}},
      // The name shown is the name sent: no override reverses part of it.
      {"ann\u202emoc.elgoog@\u0085",
       {"zenity"},
       "/opt/bin/zenity",
       {"--question", "--no-markup", "--title=Brellox companion",
        "--text=" + question("annmoc.elgoog@"), "--timeout=120"}},
      {"AT&T <x>",
       {"kdialog"},
       "/opt/bin/kdialog",
       {"--title", "Brellox companion", "--yesno", kdialogQuestion("AT&amp;T &lt;x&gt;")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.user);
    fakeRunner run;
    NativeConfirmer conf = confirmer(run.func(), {}, "linux", tools(c.have));
    auto r = conf.Confirm(Token(), c.user);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].Name, c.name);
    EXPECT_EQ(run.calls[0].Args, c.args);
    EXPECT_FALSE(run.calls[0].Env);
    EXPECT_EQ(run.calls[0].Timeout, seconds(125));
  }

  fakeRunner run;
  NativeConfirmer none = confirmer(run.func(), {}, "freebsd", tools({}));
  auto r = none.Confirm(Token(), "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pairing: no dialog tool found");
  EXPECT_TRUE(run.calls.empty());
}

TEST(NativeConfirmer, WhatCountsAsAllowed) {
  struct {
    std::string goos;
    std::string out;
    int64_t code;
    bool allowed;
  } cases[] = {
      {"windows", "Yes", 0, true},
      {"windows", "  Yes \r\n", 0, true},
      {"windows", "No\r\n", 0, false},
      {"windows", "Yes\r\n", 1, false},
      {"windows", "yes", 0, false},
      {"windows", "Yes Yes", 0, false},
      {"windows", "", -1, false},
      {"darwin", "button returned:Allow, gave up:false", 0, true},
      {"darwin", "button returned:Allow, gave up:true", 0, false},
      {"darwin", "button returned:Don't allow, gave up:false", 0, false},
      {"darwin", "button returned:Allow, gave up:false", 1, false},
      {"darwin", "", 1, false},
      {"linux", "", 0, true},
      {"linux", "", 1, false},
      {"linux", "", 5, false},  // zenity's time-out
  };
  for (const auto& c : cases) {
    fakeRunner run;
    run.answer = execx::Output{c.out, "", c.code};
    NativeConfirmer conf = confirmer(run.func(), {}, c.goos, tools({"zenity"}));
    auto r = conf.Confirm(Token(), "ann");
    ASSERT_TRUE(r) << c.goos << " " << c.out;
    EXPECT_EQ(*r, c.allowed) << c.goos << " " << c.out << " exit " << c.code;
  }
}

// A dialog that never reached the screen is an error that says why, not a refusal.
TEST(NativeConfirmer, ADialogThatCannotBeShownIsNoRefusal) {
  const std::string gtk = "(zenity:4242): Gtk-WARNING **: 10:00:00.000: cannot open display: \n";
  const std::string qt =
      "qt.qpa.xcb: could not connect to display\nThis application failed to start because no Qt "
      "platform plugin could be initialized.\n";
  struct {
    std::string tool;
    int64_t code;
    std::string err;
    std::optional<std::string> display;   // DISPLAY; WAYLAND_DISPLAY below
    std::optional<std::string> wayland;
    std::string want;  // empty: a plain no
  } cases[] = {
      {"zenity", 1, "", ":0", {}, ""},
      {"zenity", 5, "", {}, "wayland-0", ""},
      {"kdialog", 1, "", ":0", {}, ""},
      {"kdialog", 2, "", ":0", {}, ""},
      {"zenity", 1, gtk, ":0", {}, "zenity exited 1: (zenity:4242): Gtk-WARNING **: 10:00:00.000: "
                                   "cannot open display:"},
      {"zenity", 255, "", ":0", {}, "zenity exited 255"},
      {"zenity", -1, "", ":0", {}, "zenity exited -1"},
      {"kdialog", 134, qt, ":0", {},
       "kdialog exited 134: This application failed to start because no Qt platform plugin could "
       "be initialized."},
      {"zenity", 1, "", {}, {}, "zenity exited 1 (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {"kdialog", 1, "", "", "", "kdialog exited 1 (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.code) + " " + c.err);
    fakeRunner run;
    run.answer = execx::Output{"", c.err, c.code};
    NativeConfirmer conf = confirmer(run.func(), {}, "linux", tools({c.tool}));
    conf.Getenv = [&](std::string_view name) {
      return name == "DISPLAY" ? c.display : name == "WAYLAND_DISPLAY" ? c.wayland : std::nullopt;
    };
    auto r = conf.Confirm(Token(), "ann");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "the confirmation dialog could not be shown: " + c.want);
    }
  }
  // A yes is a yes, display or not: a program that showed it some other way was answered.
  fakeRunner run;
  NativeConfirmer conf = confirmer(run.func(), {}, "linux", tools({"zenity"}));
  conf.Getenv = [](std::string_view) { return std::optional<std::string>(); };
  ASSERT_TRUE(conf.Confirm(Token(), "ann").value_or(false));
}

TEST(NativeConfirmer, RunnerFailureIsTheError) {
  for (std::string goos : {"windows", "darwin", "linux"}) {
    fakeRunner run;
    run.answer = std::unexpected(Error("exec: \"powershell.exe\": not found"));
    NativeConfirmer conf = confirmer(run.func(), {}, goos, tools({"kdialog"}));
    auto r = conf.Confirm(Token(), "ann");
    ASSERT_FALSE(r) << goos;
    EXPECT_EQ(r.error().Text(), "exec: \"powershell.exe\": not found");
  }
}

#if !defined(_WIN32)
TEST(NativeConfirmer, SearchesThePath) {
  testing::TempDir tmp;
  // A zenity that cannot be run does not count; the kdialog beside it does.
  testing::WriteFile(tmp / "zenity", "#!/bin/sh\n");
  testing::WriteFile(tmp / "kdialog", "#!/bin/sh\n");
  fs::permissions(tmp / "kdialog", fs::perms::owner_all);
  fs::permissions(tmp / "zenity", fs::perms::owner_read | fs::perms::owner_write);
  scopedEnv env;
  env.set("PATH", ("/nonexistent:" + tmp.path().string()).c_str());

  fakeRunner run;
  NativeConfirmer conf = confirmer(run.func(), {}, "linux", {});
  ASSERT_TRUE(conf.Confirm(Token(), "ann"));
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].Name, (tmp / "kdialog").string());

  env.set("PATH", "/nonexistent");
  auto r = conf.Confirm(Token(), "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pairing: no dialog tool found");
}

// The whole road through the standard runner: a stand-in dialog program writes out the arguments
// it received, so nothing on the way may have read the user text as shell or script syntax.
TEST(NativeConfirmer, RealRunnerPassesTextLiterally) {
  testing::TempDir tmp;
  testing::WriteFile(
      tmp / "zenity",
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$BRELLOX_FAKE_DIALOG_OUT\"\n"
      "exit \"$BRELLOX_FAKE_DIALOG_EXIT\"\n");
  fs::permissions(tmp / "zenity", fs::perms::owner_all);
  scopedEnv env;
  env.set("BRELLOX_FAKE_DIALOG_OUT", (tmp / "args").c_str());

  for (auto [code, allowed] : {std::pair{"0", true}, std::pair{"1", false}}) {
    env.set("BRELLOX_FAKE_DIALOG_EXIT", code);
    NativeConfirmer conf = confirmer({}, seconds(7), "linux", tools({}));
    conf.LookPath = [&](std::string_view name) -> std::optional<std::string> {
      return name == "zenity" ? std::optional((tmp / "zenity").string()) : std::nullopt;
    };
    auto r = conf.Confirm(Token(), kNasty);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, allowed);
    EXPECT_EQ(testing::ReadAll(tmp / "args"),
              "[--question]\n[--no-markup]\n[--title=Brellox companion]\n[--text=" +
                  kNastyQuestion + "]\n[--timeout=7]\n");
  }
}
#endif

TEST(NativeConfirmer, EmptySystemIsThisBuilds) {
  fakeRunner run;
  NativeConfirmer conf = confirmer(run.func(), {}, "", tools({"zenity"}));
  ASSERT_TRUE(conf.Confirm(Token(), "ann"));
  ASSERT_EQ(run.calls.size(), 1u);
#if defined(_WIN32)
  EXPECT_EQ(run.calls[0].Name, "powershell.exe");
#elif defined(__APPLE__)
  EXPECT_EQ(run.calls[0].Name, "/usr/bin/osascript");
#else
  EXPECT_EQ(run.calls[0].Name, "/opt/bin/zenity");
#endif
}

}  // namespace
}  // namespace brellox::pairing
