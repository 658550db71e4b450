#include "signin/launcher.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "proc/scratch.h"
#include "signin/script.h"

namespace brellox::signin {
namespace {

namespace fs = std::filesystem;

// A terminal program with the arguments that come before "sh" and the script path.
struct Terminal {
  std::string Name;
  std::vector<std::string> Args;
};

// The terminals in the order they are tried; the first found on the search path is used.
// Debian's and Ubuntu's choice of the user's terminal first, then the two big desktops' own,
// then xterm, which most systems with a display have. After them a few terminals of the smaller
// desktops, each with the flag that makes the rest of the command line the command it runs.
const std::vector<Terminal> kTerminals = {
    {"x-terminal-emulator", {"-e"}},
    {"gnome-terminal", {"--"}},
    {"konsole", {"-e"}},
    {"xterm", {"-e"}},
    {"xfce4-terminal", {"-x"}},
    {"mate-terminal", {"-x"}},
    {"alacritty", {"-e"}},
    {"kitty", {}},
    {"foot", {}},
};

// Run as /bin/sh -c with: settle seconds, then the terminal command. The terminal runs in the
// background with no descriptor of the runner's, so the runner returns once this shell ends and
// the window outlives the call. The shell sleeps out the settle time; the terminal's end cuts
// that short (through the helper that waits for it) and gives the terminal's code. When the
// time passes first the terminal is up: the helper is killed, so nothing signals later, and the
// shell exits 0. The shell only ever signals its own children before reaping them.
constexpr std::string_view kDetach =
    "settle=$1; shift\n"
    "done=\n"
    "trap 'done=1; kill \"$s\" 2>/dev/null' USR2\n"
    "sleep \"$settle\" </dev/null >/dev/null 2>&1 &\n"
    "s=$!\n"
    "( \"$@\" </dev/null >/dev/null 2>&1; c=$?; kill -USR2 $$; exit \"$c\" ) </dev/null >/dev/null "
    "2>&1 &\n"
    "h=$!\n"
    "wait \"$s\" 2>/dev/null\n"
    "wait \"$s\" 2>/dev/null\n"
    "if [ -z \"$done\" ]; then\n"
    "  kill -9 \"$h\"\n"
    "  exit 0\n"
    "fi\n"
    "wait \"$h\"\n";

// Variables that tell a program where the user's desktop session is. The CLI's environment
// holds none of them, and without them its sign-in cannot open the browser on Linux.
constexpr std::string_view kSessionVars[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",          "XAUTHORITY",
    "XDG_RUNTIME_DIR",  "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE",
};

std::vector<std::string> withDesktopSession(std::vector<std::string> env) {
  for (std::string_view name : kSessionVars) {
    bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && HasPrefix(e, name) && e[name.size()] == '=';
    });
    auto v = LookupEnv(name);
    if (!given && v && !v->empty()) {
      env.push_back(std::string(name) + "=" + *v);
    }
  }
  return env;
}


std::string seconds(Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

Result<void> writeScript(const fs::path& path, const std::string& text) {
  BRELLOX_TRY(WritePrivateFile(path, text));
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return std::unexpected(PathError("chmod", path, ec));
  }
  return {};
}

Result<void> ranOK(const Result<execx::Output>& out) {
  if (!out) {
    return std::unexpected(out.error());
  }
  if (out->ExitCode != 0) {
    return Failf("signin: the terminal did not open (exit {})", out->ExitCode);
  }
  return {};
}

}  // namespace

Result<Cleanup> Launcher::Open(const Token& token, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               const std::string& message) const {
  std::string goos = GOOS.empty() ? std::string(platform::kOS) : GOOS;
  execx::Func run = Exec ? Exec : execx::Run;
  bool terminalList = goos != "windows" && goos != "darwin";

  // The script is built before anything is made on disk, so a refusal leaves nothing behind.
  BRELLOX_ASSIGN_OR_RETURN(ScriptFile script, Script(goos, program, args, message,
                                                     terminalList ? withDesktopSession(env) : env));
  fs::path dir = PathFromUTF8(Dir);
  bool made = false;
  if (dir.empty()) {
    BRELLOX_ASSIGN_OR_RETURN(dir, proc::MkTemp("brellox-signin-"));
    made = true;
  }
  fs::path path = dir / script.Name;
  Cleanup cleanup = [path, dir, made] {
    std::error_code ec;
    fs::remove(path, ec);
    if (made) {
      fs::remove(dir, ec);  // only when empty
    }
  };
  if (auto w = writeScript(path, script.Text); !w) {
    cleanup();
    return std::unexpected(w.error());
  }

  execx::Input in;
  if (goos == "darwin") {
    // Files written by a program that is itself under quarantine inherit the mark, and Terminal
    // would then refuse the script or ask first. Whether the mark was there does not matter.
    auto ignored = run(
        token, {.Name = "/usr/bin/xattr", .Args = {"-d", "com.apple.quarantine", path.string()}});
    (void)ignored;
    in = {.Name = "/usr/bin/open",
          .Args = {"-a", "Terminal", path.string()},
          .Timeout = kOpenTimeout};
  } else if (goos == "windows") {
    // The runner quotes "Brellox sign-in" for its space, and start takes it as the title.
    in = {.Name = "cmd", .Args = {"/c", "start", "Brellox sign-in", path.string()}};
  } else {
    std::function<std::optional<std::string>(std::string_view)> look = LookPath;
    if (!look) {
      look = [](std::string_view name) -> std::optional<std::string> {
        auto p = brellox::LookPath(name);
        return p ? std::optional<std::string>(p->string()) : std::nullopt;
      };
    }
    const Terminal* found = nullptr;
    std::string terminalPath;
    for (const auto& t : kTerminals) {
      if (auto p = look(t.Name)) {
        found = &t;
        terminalPath = *p;
        break;
      }
    }
    if (found == nullptr) {
      cleanup();
      return Fail("signin: no terminal program found");
    }
    in.Name = "/bin/sh";
    in.Args = {"-c", std::string(kDetach), "sh",
               seconds(Settle == Duration::zero() ? kSettle : Settle), terminalPath};
    in.Args.insert(in.Args.end(), found->Args.begin(), found->Args.end());
    in.Args.push_back("sh");
    in.Args.push_back(path.string());
  }
  auto ok = ranOK(run(token, in));
  if (!ok) {
    cleanup();
    // A cancel kills the start command too; say so rather than report its exit code.
    return std::unexpected(token.Err().value_or(ok.error()));
  }
  return cleanup;
}

std::string OpenFailureDetail(const Error& err) {
  std::string reason = err.Text();
  if (HasPrefix(reason, "signin: ")) {
    reason.erase(0, std::string_view("signin: ").size());
  }
  if (reason == "no terminal program found") {
    reason += " (install one of xterm, gnome-terminal or konsole)";
  }
  return "could not open a terminal window: " + reason;
}

bool Poll(const Token& token, Duration interval, Duration limit,
          const std::function<bool(const Token&)>& check) {
  if (interval <= Duration::zero()) {
    interval = kDefaultPollInterval;
  }
  auto [bounded, stop] = token.WithTimeout(limit);
  Clock::time_point start = Clock::now();
  // Ticks fall at start + k * interval; like a ticker with room for one, a tick missed while a
  // check ran is taken at once afterwards and any others are dropped.
  int64_t taken = 0;
  while (true) {
    if (check(token)) {
      stop();
      return true;
    }
    Clock::time_point next = start + (taken + 1) * interval;
    if (bounded.WaitFor(next - Clock::now())) {
      stop();
      return false;
    }
    taken = std::max<int64_t>(taken + 1, (Clock::now() - start) / interval);
  }
}

}  // namespace brellox::signin
