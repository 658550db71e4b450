// The two install routes that download nothing themselves: the system's package manager with
// the catalog's command, and adoption of a copy the user already has. Both end by recording
// the chosen copy as the CLI's selection, so that Find returns it from then on.

#include <algorithm>

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "install/installer.h"
#include "paths/paths.h"
#include "perr/perr.h"

namespace brellox::install {

namespace {

std::unexpected<Error> coded(std::string code, std::string detail) {
  perr::Error e(std::move(code));
  e.Detail = std::move(detail);
  return std::unexpected(Error(e));
}

// The words of s between runs of white space (Unicode white space, as the catalog is UTF-8).
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid && IsSpaceRune(r.cp)) {
      if (!word.empty()) {
        out.push_back(std::move(word));
        word.clear();
      }
    } else {
      word.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  if (!word.empty()) {
    out.push_back(std::move(word));
  }
  return out;
}

// The first location that exists and is not a folder (links followed).
std::optional<std::string> firstBrew(const std::vector<std::string>& locations) {
  for (const std::string& p : locations) {
    std::error_code ec;
    auto st = fs::status(PathFromUTF8(p), ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      return p;
    }
  }
  return std::nullopt;
}

// A brew on the search path, for a Homebrew installed somewhere of its own.
std::optional<std::string> brewOnPath() {
  std::vector<std::string> candidates;
  for (const std::string& dir : clis::splitPathList(LookupEnv("PATH").value_or(""))) {
    if (PathFromUTF8(dir).is_absolute()) {
      candidates.push_back((PathFromUTF8(dir) / "brew").string());
    }
  }
  return firstBrew(candidates);
}

std::string fileName(std::string_view program) {
  return PathFromUTF8(program).filename().string();
}

// Homebrew's own bin: "brew --prefix" followed by bin, else the folder brew itself is in.
std::string brewBin(const Token& token, const execx::Func& run, const std::string& brew,
                    const std::optional<std::vector<std::string>>& env) {
  auto out =
      run(token, {.Name = brew, .Args = {"--prefix"}, .Env = env, .Timeout = kBrewPrefixLimit});
  if (out && out->ExitCode == 0) {
    std::string prefix(TrimSpace(out->Stdout));
    if (!prefix.empty() && prefix.find('\n') == std::string::npos &&
        PathFromUTF8(prefix).is_absolute()) {
      return (PathFromUTF8(prefix) / "bin").string();
    }
  }
  return PathFromUTF8(brew).parent_path().string();
}

}  // namespace

Result<pkgCommand> Installer::packageCommand(std::string_view cli) const {
  const catalog::Catalog& cat = Catalog ? *Catalog : catalog::Get();
  auto p = cat.CLI(cli);
  if (!p) {
    return Fail("unknown cli");
  }
  const bool windows = (GOOS.empty() ? platform::kOS : std::string_view(GOOS)) == "windows";
  std::string line = p->brew;
  std::string word = "brew";
  if (windows) {
    if (!p->winget) {
      return Fail("no winget package for this CLI");
    }
    line = *p->winget;
    word = "winget";
  }
  std::vector<std::string> words = fields(line);
  if (words.size() < 2 || words[0] != word) {
    return Fail("the catalog has no command for this system");
  }
  pkgCommand c{.program = "", .args = {words.begin() + 1, words.end()}};
  if (windows) {
    // Found by the runner on the search path, as a user's own shell would.
    c.program = "winget";
    c.args.insert(c.args.end(), std::begin(kWingetFlags), std::end(kWingetFlags));
    return c;
  }
  std::vector<std::string> locations = BrewLocations;
  if (locations.empty()) {
    locations.assign(std::begin(kBrewLocations), std::end(kBrewLocations));
  }
  auto brew = firstBrew(locations);
  if (!brew) {
    brew = brewOnPath();
  }
  if (!brew) {
    return Fail("Homebrew is not installed");
  }
  c.program = *brew;
  return c;
}

Result<clis::Found> Installer::PackageManager(const Token& token, std::string_view cli) const {
  auto cmd = packageCommand(cli);
  if (!cmd) {
    return coded("install_failed", cmd.error().Text());
  }
  const std::string name = fileName(cmd->program);
  say("package_manager", fmt::format("Running {} {}", name, Join(cmd->args, " ")));

  const bool windows = (GOOS.empty() ? platform::kOS : std::string_view(GOOS)) == "windows";
  std::optional<std::vector<std::string>> env;  // Windows: the companion's own
  if (!windows) {
    // Only what Homebrew needs, and nothing that lets it stop to ask or update itself.
    env = std::vector<std::string>{
        "HOME=" + paths::Home().string(),
        "PATH=" + PathFromUTF8(cmd->program).parent_path().string() + platform::kPathListSeparator +
            "/usr/bin:/bin:/usr/sbin:/sbin",
        "HOMEBREW_NO_AUTO_UPDATE=1",
        "NONINTERACTIVE=1",
        "HOMEBREW_NO_ANALYTICS=1",
    };
  }
  execx::Func run = Exec ? Exec : execx::Func(execx::Run);
  auto out =
      run(token,
          {.Name = cmd->program, .Args = cmd->args, .Env = env, .Timeout = kPackageManagerLimit});
  // A cancelled request kills the run; that is the request's end, not a failed install.
  if (auto err = token.Err()) {
    return std::unexpected(*err);
  }
  if (!out) {
    return coded("install_failed", out.error().Text());
  }
  if (out->ExitCode != 0) {
    return coded("install_failed", fmt::format("{} exited {}", name, out->ExitCode));
  }

  say("check", "Looking for the new copy");
  std::vector<clis::Found> copies;
  if (Finder) {
    copies = Finder->Existing(token, cli);
    // Homebrew on Linux links what it installs into a bin of its own that nothing else searches.
    if (!windows && !std::any_of(copies.begin(), copies.end(), [&](const clis::Found& f) {
          return clis::Supported(cli, f.Version);
        })) {
      clis::Finder own;
      own.Exec = Finder->Exec;
      own.ExtraDirs = {brewBin(token, run, cmd->program, env)};
      own.ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
      for (auto& f : own.Existing(token, cli)) {
        copies.push_back(std::move(f));
      }
    }
  }
  for (clis::Found& f : copies) {
    if (!clis::Supported(cli, f.Version)) {
      continue;
    }
    f.Source = "package_manager";
    if (State) {
      // The copy is there either way; without the selection Find still reaches it by search.
      (void)State->Update([&](state::State& s) {
        s.Selected[std::string(cli)] = state::Selected{.Path = f.Path, .Source = f.Source};
      });
    }
    return f;
  }
  if (auto err = token.Err()) {
    return std::unexpected(*err);
  }
  return coded("install_failed", "the package manager finished but no supported copy was found");
}

Result<clis::Found> Installer::Adopt(const Token& token, std::string_view cli) const {
  std::vector<clis::Found> copies;
  if (Finder) {
    copies = Finder->Existing(token, cli);
  }
  if (auto err = token.Err()) {
    return std::unexpected(*err);
  }
  if (copies.empty()) {
    return std::unexpected(Error(perr::New("cli_missing")));
  }
  for (const clis::Found& f : copies) {
    if (!clis::Supported(cli, f.Version)) {
      continue;
    }
    if (State) {
      (void)State->Update([&](state::State& s) {
        s.Selected[std::string(cli)] = state::Selected{.Path = f.Path, .Source = "existing"};
      });
    }
    return f;
  }
  return coded("cli_unsupported",
               fmt::format("the copy on this computer is {}, older than the minimum",
                           copies.front().Version));
}

}  // namespace brellox::install
