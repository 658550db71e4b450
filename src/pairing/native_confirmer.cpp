#include "pairing/native_confirmer.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "base/env.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "pairing/pairing.h"

namespace brellox::pairing {
namespace {

namespace fs = std::filesystem;

constexpr Duration kDefaultTimeout = std::chrono::seconds(120);
constexpr Duration kRunnerGrace = std::chrono::seconds(5);
constexpr std::string_view kTitle = "Brellox companion";
constexpr std::string_view kTextVariable = "BRELLOX_DIALOG_TEXT";

// The question is read from the environment inside the script, so no user text is ever parsed
// as PowerShell.
constexpr std::string_view kPowerShellScript =
    "Add-Type -AssemblyName PresentationFramework; $r = "
    "[System.Windows.MessageBox]::Show($env:BRELLOX_DIALOG_TEXT, 'Brellox companion', 'YesNo', "
    "'Question', 'No'); Write-Output $r";

// The question arrives as item 1 of argv, never inside the script text.
constexpr std::string_view kAppleScript =
    "display dialog (item 1 of argv) with title \"Brellox companion\" buttons {{\"Don't allow\", "
    "\"Allow\"}} default button \"Don't allow\" cancel button \"Don't allow\" with icon caution "
    "giving up after {}";


// kdialog shows a text as rich text when it looks like markup, so the question is made rich
// text on purpose and the name inside it escaped: it then shows literally either way.
std::string kdialogText(std::string_view text) {
  std::string out = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out + "</qt>";
}

bool ranOK(const Result<execx::Output>& out) {
  return out && out->ExitCode == 0;
}

// What GTK and Qt print when they find no display to open a window on.
constexpr std::string_view kNoWindowTexts[] = {
    "cannot open display", "could not connect to display", "could not connect to any x display",
    "no qt platform plugin", "failed to initialize gtk", "unable to init server",
};

// The last line the program wrote to standard error, trimmed and kept short.
std::string lastLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (size_t nl = t.find_last_of('\n'); nl != std::string_view::npos) {
    t = TrimSpace(t.substr(nl + 1));
  }
  constexpr size_t kMax = 200;
  return std::string(t.substr(0, kMax));
}

// Why a dialog that did not answer yes was never on screen, or empty when the person said no
// (or closed it, or let it time out). zenity answers no with 1 and a timeout with 5; kdialog no
// with 1 and cancel with 2; any other code is the program failing. GTK's "cannot open display"
// also ends zenity with 1, so the error text decides too.
std::string notShown(std::string_view name, const execx::Output& out, bool displaySet) {
  bool zenity = name == "zenity";
  bool answered = out.ExitCode == 1 || out.ExitCode == (zenity ? 5 : 2);
  std::string err = ToLower(out.Stderr);
  bool noWindow = false;
  for (std::string_view t : kNoWindowTexts) {
    noWindow = noWindow || err.find(t) != std::string::npos;
  }
  if (answered && !noWindow && displaySet) {
    return {};
  }
  std::string why = fmt::format("{} exited {}", name, out.ExitCode);
  if (std::string line = lastLine(out.Stderr); !line.empty()) {
    why += ": " + line;
  }
  if (!displaySet) {
    why += " (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  return why;
}

}  // namespace

DialogTexts DialogText(std::string_view user) {
  std::string who = CleanUser(user);
  if (who.empty()) {
    who = "an unknown account";
  }
  return {
      "Allow the Chrome profile signed in to Pallwick as " + who + " to use the Brellox companion?",
      std::string(kTitle)};
}

std::vector<std::string> minimalEnv() {
  std::vector<std::string> env;
  for (const char* name :
       {"SystemRoot", "PATH", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) {
    auto v = LookupEnv(name);
    if (v && !v->empty()) {
      env.push_back(std::string(name) + "=" + *v);
    }
  }
  return env;
}

Result<bool> NativeConfirmer::Confirm(const Token& token, std::string_view user) {
  execx::Func run = Run ? Run : execx::Func(execx::Run);
  Duration timeout = Timeout.count() > 0 ? Timeout : kDefaultTimeout;
  std::string goos = GOOS.empty() ? std::string(platform::kOS) : GOOS;
  long long giveUp = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  DialogTexts text = DialogText(user);

  execx::Input in;
  in.Timeout = timeout + kRunnerGrace;

  if (goos == "windows") {
    in.Name = "powershell.exe";
    in.Args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kPowerShellScript)};
    std::vector<std::string> env = minimalEnv();
    env.push_back(std::string(kTextVariable) + "=" + text.Question);
    in.Env = std::move(env);
    auto out = run(token, in);
    if (!out) {
      return std::unexpected(out.error());
    }
    return ranOK(out) && TrimSpace(out->Stdout) == "Yes";
  }

  if (goos == "darwin") {
    in.Name = "/usr/bin/osascript";
    in.Args = {"-e", "on run argv", "-e", fmt::format(kAppleScript, giveUp),
               "-e", "end run",     "--", text.Question};
    auto out = run(token, in);
    if (!out) {
      return std::unexpected(out.error());
    }
    return ranOK(out) && out->Stdout.find("button returned:Allow") != std::string::npos &&
           out->Stdout.find("gave up:true") == std::string::npos;
  }

  // Dialog programs carry the system's program suffix (none on POSIX).
  std::function<std::optional<std::string>(std::string_view)> look = LookPath;
  if (!look) {
    look = [](std::string_view name) -> std::optional<std::string> {
      auto p = brellox::LookPath(std::string(name) + std::string(platform::kExeSuffix));
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
  }
  std::string name;
  if (auto zenity = look("zenity")) {
    name = "zenity";
    in.Name = *zenity;
    // Without --no-markup zenity reads the text as Pango markup, and a name could restyle it.
    in.Args = {"--question", "--no-markup", "--title=" + text.Title, "--text=" + text.Question,
               fmt::format("--timeout={}", giveUp)};
  } else if (auto kdialog = look("kdialog")) {
    name = "kdialog";
    in.Name = *kdialog;
    in.Args = {"--title", text.Title, "--yesno", kdialogText(text.Question)};
  } else {
    return Fail("pairing: no dialog tool found");
  }
  auto out = run(token, in);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (ranOK(out)) {
    return true;
  }
  if (token.Fired()) {
    return false;  // stopped by the cancel, not a dialog that failed
  }
  std::function<std::optional<std::string>(std::string_view)> getenv = Getenv;
  if (!getenv) {
    getenv = [](std::string_view n) { return LookupEnv(n); };
  }
  auto set = [&](std::string_view n) {
    auto v = getenv(n);
    return v && !v->empty();
  };
  // Told apart from a no, so that the person learns why no question came up.
  if (std::string why = notShown(name, *out, set("DISPLAY") || set("WAYLAND_DISPLAY"));
      !why.empty()) {
    return Fail("the confirmation dialog could not be shown: " + why);
  }
  return false;
}

}  // namespace brellox::pairing
