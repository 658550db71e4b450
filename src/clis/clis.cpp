#include "clis/clis.h"

#include <algorithm>
#include <cwctype>
#include <set>

#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "paths/paths.h"
#include "version/version.h"

#if defined(_WIN32)
#include <windows.h>

#include "base/random.h"
#include "base/win32.h"
#endif

namespace brellox::clis {
namespace {

#if defined(_WIN32)
// The companion's own environment for a version probe, with CODEX_HOME sent to a folder of the
// probe's own: codex makes a helper folder under its home at every start, "--version" included,
// and the user's %USERPROFILE%\.codex would collect one per probe. In the temporary folder codex
// makes none, and the folder goes when the probe ends.
std::vector<std::string> probeEnv(const fs::path& codexHome) {
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::string entry = win32::Narrow(e);
      if (ToLower(entry.substr(0, entry.find('=', 1))) != "codex_home") {
        env.push_back(std::move(entry));
      }
    }
    FreeEnvironmentStringsW(block);
  }
  env.push_back("CODEX_HOME=" + codexHome.string());
  return env;
}

struct probeHome {
  fs::path dir;
  probeHome() {
    auto rnd = RandomBytes(8);
    if (!rnd) {
      return;
    }
    fs::path d = TempDir() / ("brellox-probe-" + HexEncode(*rnd));
    if (MakePrivateDirs(d)) {
      dir = d;
    }
  }
  ~probeHome() {
    if (!dir.empty()) {
      (void)RemoveAll(dir);
    }
  }
  probeHome(const probeHome&) = delete;
  probeHome& operator=(const probeHome&) = delete;
};
#endif

// The processor part of the Codex IDE extension's program folder.
constexpr std::string_view extensionArch() {
  if (platform::kArch == "arm64") {
    return "aarch64";
  }
  return "x86_64";
}

fs::path desktopAppDir() {
  return paths::Home() / "Library" / "Application Support" / "Wendle";
}

std::vector<std::string> pathEnv() {
  return splitPathList(LookupEnv("PATH").value_or(""));
}

bool hasPrefixDir(const std::string& path, const fs::path& dir) {
  std::string prefix = dir.string();
  prefix += fs::path::preferred_separator;
  return HasPrefix(path, prefix);
}

}  // namespace

std::string BinaryName(std::string_view cli) {
  std::string name = cli == "claude-code" ? "claude" : "codex";
  name += platform::kExeSuffix;
  return name;
}

fs::path ManagedBinary(std::string_view cli, std::string_view version) {
  fs::path dir = paths::CliDir(cli, version);
  if (cli == "codex") {
    return dir / "bin" / BinaryName(cli);
  }
  return dir / BinaryName(cli);
}

bool Supported(std::string_view cli, std::string_view version) {
  auto p = catalog::Get().CLI(cli);
  return p.has_value() && version::AtLeast(version, p->versions.min);
}

std::string ParseVersion(std::string_view text) {
  return version::Find(text);
}

std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  for (auto& part : Split(list, std::string_view(&platform::kPathListSeparator, 1))) {
#if defined(_WIN32)
    // Windows PATH entries may be quoted to hold the separator.
    part = std::string(TrimLeft(TrimRight(part, "\""), "\""));
#endif
    if (!part.empty()) {
      out.push_back(part);
    }
  }
  return out;
}

std::vector<std::string> defaultExtraDirs() {
  fs::path home = paths::Home();
  fs::path local = paths::LocalAppData();
  return {
      (paths::Brellox() / "tools" / "bin").string(),
      (home / ".local" / "bin").string(),
      (local / "Programs" / "claude").string(),
      (local / "Microsoft" / "WinGet" / "Links").string(),
      (local / "Programs" / "Codex").string(),
      (home / ".claude" / "local").string(),
  };
}

std::vector<bundled> bundledCopies(std::string_view cli) {
  fs::path home = paths::Home();
  const fs::path ide[] = {home / ".vscode" / "extensions", home / ".cursor" / "extensions",
                          home / ".windsurf" / "extensions"};
  std::vector<bundled> out;
  if (cli == "claude-code") {
    out.push_back({desktopAppDir() / "claude-code", R"(^\d)", "claude"});
    for (const auto& dir : ide) {
      out.push_back({dir, R"(^anthropic\.claude-code-\d)", "resources/native-binary/claude"});
    }
    return out;
  }
  out.push_back({desktopAppDir() / "codex", R"(^\d)", "codex"});
  std::string rel = fmt::format("bin/{}-{}/codex", platform::kOS, extensionArch());
  for (const auto& dir : ide) {
    out.push_back({dir, R"(^openai\.chatgpt-\d)", rel});
  }
  return out;
}

#if defined(_WIN32)
// A batch-file shim (npm's "claude.cmd") is never a usable copy: Windows runs it through
// cmd.exe, whose parsing of the command line differs from the C runtime's, so the quoted
// arguments the companion passes could turn into commands of their own.
bool batchShim(const fs::path& path) {
  std::wstring ext = path.extension().wstring();
  for (wchar_t& c : ext) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return ext == L".cmd" || ext == L".bat";
}
#else
bool batchShim(const fs::path&) {
  return false;
}
#endif

bool executable(const fs::path& path) {
  std::error_code ec;
  return !batchShim(path) && fs::is_regular_file(fs::status(path, ec));
}

bool byVersionDesc(std::string_view a, std::string_view b) {
  return version::Compare(version::Find(a), version::Find(b)) > 0;
}

std::optional<std::string> Finder::probe(const Token& token, const fs::path& program,
                                         const fs::path& linkDir) {
  execx::Input in{.Name = program.string(), .Args = {"--version"}, .Timeout = kProbeLimit};
#if !defined(_WIN32)
  // A minimal environment, so the probe cannot be steered by the companion's own. A copy found
  // through a link sees the link's folder first: a shim's interpreter sits there.
  std::string pathList;
  if (!linkDir.empty() && linkDir != program.parent_path()) {
    pathList = linkDir.string() + platform::kPathListSeparator;
  }
  pathList += program.parent_path().string();
  pathList += platform::kPathListSeparator;
  pathList += "/usr/bin:/bin";
  in.Env = std::vector<std::string>{"HOME=" + paths::Home().string(), "PATH=" + pathList};
#else
  (void)linkDir;
  probeHome codexHome;
  if (!codexHome.dir.empty()) {
    in.Env = probeEnv(codexHome.dir);
  }
#endif
  auto out = Exec ? Exec(token, in) : execx::Run(token, in);
  if (!out || out->ExitCode != 0) {
    return std::nullopt;
  }
  std::string v = ParseVersion(out->Stdout + " " + out->Stderr);
  if (v.empty()) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string> Finder::loginShellPath(const Token& token) {
  if (ShellPATH) {
    return ShellPATH(token);
  }
#if defined(_WIN32)
  (void)token;
  return {};  // no login shell: nothing to look up or cache
#else
  {
    std::lock_guard lock(mu_);
    if (shellDirs_ && Clock::now() - shellAt_ < kShellCacheFor) {
      return *shellDirs_;
    }
  }
  // The shell runs without the lock held: two requests may both look up once, which is
  // cheaper than making every search wait up to 10 s behind another.
  execx::Func exec = Exec ? Exec : execx::Func(execx::Run);
  auto dirs = lookupLoginShellPath(token, exec);
  if (token.Fired()) {
    return dirs;  // a cut lookup is not an answer worth keeping
  }
  std::lock_guard lock(mu_);
  shellDirs_ = dirs;
  shellAt_ = Clock::now();
  return dirs;
#endif
}

std::vector<Found> Finder::Managed(const Token& token, std::string_view cli) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(paths::CliRoot(cli), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (HasPrefix(name, ".") || !fs::is_directory(it->symlink_status(sec))) {
      continue;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), byVersionDesc);
  std::vector<Found> out;
  for (const auto& name : names) {
    fs::path bin = ManagedBinary(cli, name);
    if (!executable(bin)) {
      continue;
    }
    if (auto v = probe(token, bin)) {
      out.push_back({std::string(cli), bin.string(), *v, "managed"});
    }
  }
  return out;
}

std::vector<Found> Finder::Existing(const Token& token, std::string_view cli) {
  fs::path root = paths::CliRoot(cli);
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  std::set<std::string> taken;
  struct candidate {
    std::string path;     // links resolved
    std::string linkDir;  // the folder of the path considered, when that was a link
  };
  std::vector<candidate> candidates;
  auto consider = [&](const fs::path& p) {
    std::error_code rec;
    fs::path resolved = fs::canonical(p, rec);
    std::string path = rec ? p.string() : resolved.string();
    std::string linkDir;
    if (!rec && resolved.parent_path() != fs::weakly_canonical(p.parent_path(), rec)) {
      linkDir = p.parent_path().string();
    }
    if (taken.contains(path) || !executable(PathFromUTF8(path))) {
      return;
    }
    if (hasPrefixDir(path, root) || (!realRoot.empty() && hasPrefixDir(path, realRoot))) {
      return;
    }
    taken.insert(path);
    candidates.push_back({path, linkDir});
  };

  std::string name = BinaryName(cli);
  auto dirs = pathEnv();
  dirs.insert(dirs.end(), ExtraDirs.begin(), ExtraDirs.end());
  for (const auto& dir : dirs) {
    if (!dir.empty()) {
      consider(PathFromUTF8(dir) / name);
    }
  }
  if (candidates.empty()) {
    for (const auto& dir : loginShellPath(token)) {
      if (!dir.empty()) {
        consider(PathFromUTF8(dir) / name);
      }
    }
  }
  for (const auto& loc : bundledCopies(cli)) {
    RE2 re(loc.match);
    std::vector<std::string> entries;
    std::error_code lec;
    for (fs::directory_iterator it(loc.dir, lec), end; !lec && it != end; it.increment(lec)) {
      std::string entry = it->path().filename().string();
      if (RE2::PartialMatch(entry, re)) {
        entries.push_back(std::move(entry));
      }
    }
    std::sort(entries.begin(), entries.end(), byVersionDesc);
    fs::path rel = fs::path(loc.relPath).make_preferred();
    for (const auto& entry : entries) {
      consider(loc.dir / PathFromUTF8(entry) / rel);
    }
  }

  std::vector<Found> out;
  for (const auto& c : candidates) {
    if (auto v = probe(token, PathFromUTF8(c.path), PathFromUTF8(c.linkDir))) {
      out.push_back({std::string(cli), c.path, *v, "existing"});
    }
  }
  return out;
}

std::optional<Found> Finder::Find(const Token& token, std::string_view cli) {
  if (State) {
    auto st = State->Get();
    if (auto it = st.Selected.find(std::string(cli)); it != st.Selected.end()) {
      const auto& sel = it->second;
      fs::path selected = PathFromUTF8(sel.Path);
      if (!sel.Path.empty() && executable(selected)) {
        if (auto v = probe(token, selected)) {
          return Found{std::string(cli), sel.Path, *v, sel.Source};
        }
      }
    }
  }
  auto managed = Managed(token, cli);
  for (const auto& f : managed) {
    if (Supported(cli, f.Version)) {
      return f;
    }
  }
  auto existing = Existing(token, cli);
  for (const auto& f : existing) {
    if (Supported(cli, f.Version)) {
      return f;
    }
  }
  if (!existing.empty()) {
    return existing.front();
  }
  if (!managed.empty()) {
    return managed.front();
  }
  return std::nullopt;
}

std::shared_ptr<Finder> NewFinder(execx::Func exec, std::shared_ptr<state::Store> store) {
  auto f = std::make_shared<Finder>();
  f->Exec = std::move(exec);
  f->State = std::move(store);
  f->ExtraDirs = defaultExtraDirs();
  return f;
}

}  // namespace brellox::clis
