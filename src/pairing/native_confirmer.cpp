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
  if (auto zenity = look("zenity")) {
    in.Name = *zenity;
    // Without --no-markup zenity reads the text as Pango markup, and a name could restyle it.
    in.Args = {"--question", "--no-markup", "--title=" + text.Title, "--text=" + text.Question,
               fmt::format("--timeout={}", giveUp)};
  } else if (auto kdialog = look("kdialog")) {
    in.Name = *kdialog;
    in.Args = {"--title", text.Title, "--yesno", kdialogText(text.Question)};
  } else {
    return Fail("pairing: no dialog tool found");
  }
  auto out = run(token, in);
  if (!out) {
    return std::unexpected(out.error());
  }
  return ranOK(out);
}

}  // namespace brellox::pairing
