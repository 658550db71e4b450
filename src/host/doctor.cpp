// The self-check. Each section asks what the component that owns it would use, through that
// component's public pieces and never its writing half:
//
// - Registrations are read back the way a browser finds them: the registrar's targets and, on
//   Windows, the registry keys through the runner ("reg query"), then the manifest each names,
//   checked for what the browser needs (its name and type, a "path" that is a program, this
//   build's origins).
// - The dialog program is looked up as the confirmer looks it up; nothing is shown.
// - The pairing key is only ever loaded with create off, and the keyring is only asked whether
//   it answers (which never prompts), so no key file or keyring item comes into being.
// - CLIs are found by the finder the request handlers use; that runs each copy's --version.
// - The state file is read whole and never written.

#include "host/doctor.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "pairing/pairing.h"
#include "paths/paths.h"
#include "registrar/registrar.h"
#include "state/state.h"

#if !defined(_WIN32)
#include <openssl/crypto.h>

#include "pairing/seal.h"
#endif

namespace brellox::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallHint = "run \"brellox-companion install\"";

// The lines printed and how many of them name a fault.
class report {
 public:
  explicit report(FILE* out) : out_(out) {}

  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
  }
  // A finding that keeps the extension from using the companion.
  void problem(std::string_view lead, std::string_view text) {
    problems_++;
    line(std::string(lead) + "problem: " + std::string(text));
  }
  int problems() const { return problems_; }

 private:
  FILE* out_;
  int problems_ = 0;
};

std::string str(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path fromUTF8(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}


// What keeps the manifest's "path" from starting a program, or nothing. A browser on Windows
// takes a relative path from the manifest's folder; elsewhere it must be absolute.
std::optional<std::string> programFault(const fs::path& manifest, std::string_view text,
                                        bool windows) {
  fs::path p = fromUTF8(text);
  if (p.is_relative()) {
    if (!windows) {
      return fmt::format("\"path\" {} is not an absolute path", Quote(text));
    }
    p = manifest.parent_path() / p;
  }
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st)) {
    return fmt::format("\"path\" names {}, which does not exist", str(p));
  }
  if (!fs::is_regular_file(st)) {
    return fmt::format("\"path\" names {}, which is not a program file", str(p));
  }
#if !defined(_WIN32)
  if (::access(p.c_str(), X_OK) != 0) {
    return fmt::format("\"path\" names {}, which is not executable", str(p));
  }
#endif
  return std::nullopt;
}

std::string quoteAll(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& i : items) {
    q.push_back(Quote(i));
  }
  return Join(q, ", ");
}

// Everything in the manifest file that keeps a browser from starting the companion for the
// extension; empty when it is sound.
std::vector<std::string> manifestFaults(const fs::path& file, std::span<const std::string> origins,
                                        bool windows) {
  auto text = ReadFile(file);
  if (!text) {
    if (IsNotExist(text.error())) {
      return {"the manifest " + str(file) + " does not exist"};
    }
    return {"the manifest cannot be read: " + text.error().Text()};
  }
  auto m = ParseJSON(*text);
  if (!m) {
    return {"the manifest is not JSON: " + m.error().Text()};
  }
  if (!m->is_object()) {
    return {"the manifest is not a JSON object"};
  }
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = m->find(key);
    if (it == m->end() || !it->is_string()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };

  std::vector<std::string> faults;
  if (member("name") != registrar::kHostName) {
    faults.push_back(fmt::format("\"name\" is not {}", Quote(registrar::kHostName)));
  }
  if (member("type") != "stdio") {
    faults.push_back("\"type\" is not \"stdio\"");
  }
  if (auto path = member("path"); !path) {
    faults.push_back("\"path\" is missing");
  } else if (auto why = programFault(file, *path, windows)) {
    faults.push_back(*why);
  }

  std::vector<std::string> listed;
  auto it = m->find("allowed_origins");
  bool list = it != m->end() && it->is_array();
  if (list) {
    for (const auto& o : *it) {
      if (!o.is_string()) {
        list = false;
        break;
      }
      listed.push_back(o.get<std::string>());
    }
  }
  if (!list) {
    faults.push_back("\"allowed_origins\" is not a list of origins");
    return faults;
  }
  // The order is the browser's business; the set must be exactly the build's.
  std::vector<std::string> missing, extra;
  for (const auto& o : origins) {
    if (std::find(listed.begin(), listed.end(), o) == listed.end()) {
      missing.push_back(o);
    }
  }
  for (const auto& o : listed) {
    if (std::find(origins.begin(), origins.end(), o) == origins.end()) {
      extra.push_back(o);
    }
  }
  if (!missing.empty()) {
    faults.push_back("\"allowed_origins\" lacks " + quoteAll(missing));
  }
  if (!extra.empty()) {
    faults.push_back("\"allowed_origins\" holds origins this build does not serve: " +
                     quoteAll(extra));
  }
  return faults;
}

void installed(report& r, const registrar::Registrar& reg) {
  fs::path current = reg.root() / "current";
  std::error_code ec;
  auto st = fs::symlink_status(current, ec);
  if (!fs::exists(st)) {
    r.line("Installed: nothing at " + str(current));
    return;
  }
  if (fs::is_symlink(st)) {
    r.line("Installed: " + str(current) + " -> " + str(fs::read_symlink(current, ec)));
    return;
  }
  r.line("Installed: " + str(current));
}

// A packaged copy: the program where the package put it.
void packagedProgram(report& r, const Config& cfg) {
  constexpr std::string_view lead = "Installed: ";
  fs::path p = fromUTF8(cfg.PackagedProgram);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) {
    r.problem(lead, str(p) + " is missing; reinstall the brellox-companion package");
    return;
  }
  r.line(std::string(lead) + str(p) + " (from the system's package manager, which updates it)");
}

// A packaged copy: the manifests the package put into the browsers' all-users folders. The same
// checks as for a user's own registration; each browser reads only its own folder.
void systemRegistrations(report& r, const Config& cfg) {
  for (const auto& d : cfg.SystemManifests) {
    std::string lead = "  " + d.Browsers + " (all users): ";
    fs::path file = fromUTF8(d.Dir) / registrar::kManifestFile;
    if (!present(file)) {
      r.problem(lead, str(file) + " is missing; reinstall the brellox-companion package");
      continue;
    }
    auto faults = manifestFaults(file, cfg.Origins, false);
    if (faults.empty()) {
      r.line(lead + "registered in " + str(file));
      continue;
    }
    r.problem(lead, str(file) + ": " + Join(faults, "; "));
  }
  if (cfg.SystemManifests.empty()) {
    r.problem("  ", "this packaged build names no all-users manifest folder");
  }
}

// Linux and macOS: a manifest file in each browser's folder. Beside a packaged copy these are
// optional (the all-users manifests serve every browser), so only the ones present are shown.
void folderRegistrations(report& r, const registrar::Registrar& reg, bool packaged) {
  int shown = 0;
  for (const auto& t : registrar::Targets(reg.goos(), reg.home(), reg.configHome())) {
    std::string lead = "  " + t.Name + ": ";
    fs::path file = t.Dir / registrar::kManifestFile;
    if (!present(file)) {
      // A browser installed after the companion was.
      if (isFolder(t.Base) && !packaged) {
        shown++;
        r.problem(lead,
                  fmt::format("installed ({}) but not registered; {}", str(t.Base), kInstallHint));
      }
      continue;
    }
    shown++;
    auto faults = manifestFaults(file, reg.Origins, false);
    if (faults.empty()) {
      r.line(lead + "registered in " + str(file));
      continue;
    }
    r.problem(lead, str(file) + ": " + Join(faults, "; "));
  }
  if (shown == 0 && !packaged) {
    r.problem("  ", fmt::format("no browser registration found; {}", kInstallHint));
  }
}

// The default value of a "reg query ... /ve" answer.
std::optional<std::string> regValue(std::string_view answer) {
  constexpr std::string_view kType = "REG_SZ";
  for (const auto& l : Split(answer, "\n")) {
    auto at = l.find(kType);
    if (at == std::string::npos) {
      continue;
    }
    std::string_view v = TrimSpace(std::string_view(l).substr(at + kType.size()));
    if (!v.empty()) {
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Windows: one registry key per browser whose default value names the manifest.
void registryRegistrations(report& r, const registrar::Registrar& reg, const execx::Func& run,
                           const Token& token) {
  for (const auto& t : registrar::Targets("windows", {})) {
    std::string lead = "  " + t.Name + ": ";
    std::string key = "HKCU\\" + t.RegKey + "\\" + std::string(registrar::kHostName);
    execx::Input in;
    in.Name = "reg";
    in.Args = {"query", key, "/ve"};
    auto out = run(token, in);
    if (!out) {
      r.problem(lead, "could not read " + key + ": " + out.error().Text());
      continue;
    }
    if (out->ExitCode != 0) {
      r.problem(lead, fmt::format("{} is missing; {}", key, kInstallHint));
      continue;
    }
    auto value = regValue(out->Stdout);
    if (!value) {
      r.problem(lead, key + " names no manifest");
      continue;
    }
    fs::path file = fromUTF8(*value);
    auto faults = manifestFaults(file, reg.Origins, true);
    if (faults.empty()) {
      r.line(lead + "registered: " + key + " -> " + str(file));
      continue;
    }
    r.problem(lead, key + " -> " + str(file) + ": " + Join(faults, "; "));
  }
}

void sandboxed(report& r, const registrar::Registrar& reg) {
  auto found = registrar::SandboxedBrowsers(reg.home());
  if (found.empty()) {
    r.line("Sandboxed browsers: none found");
    return;
  }
  r.line("Sandboxed browsers:");
  for (const auto& s : found) {
    r.line("  " + registrar::SandboxNote(s));
  }
}

void dialog(report& r, std::string_view goos) {
  constexpr std::string_view lead = "Pairing dialog: ";
  if (goos == "windows") {
    if (auto p = LookPath("powershell.exe")) {
      r.line(std::string(lead) + "PowerShell (" + str(*p) + ")");
      return;
    }
    r.problem(lead, "powershell.exe is not on PATH");
    return;
  }
  if (goos == "darwin") {
    fs::path osascript = "/usr/bin/osascript";
    std::error_code ec;
    if (fs::is_regular_file(osascript, ec)) {
      r.line(std::string(lead) + "osascript (" + str(osascript) + ")");
      return;
    }
    r.problem(lead, "/usr/bin/osascript is missing");
    return;
  }
  std::string suffix(platform::kExeSuffix);
  for (std::string_view name : {"zenity", "kdialog"}) {
    if (auto p = LookPath(std::string(name) + suffix)) {
      r.line(std::string(lead) + std::string(name) + " (" + str(*p) + ")");
      return;
    }
  }
  r.problem(lead,
            "neither zenity nor kdialog is on PATH, so no browser can pair; install one (on "
            "Debian: sudo apt-get install zenity)");
}

int pairedProfiles(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code fec;
    if (e.is_regular_file(fec) && pairing::ValidProfile(e.path().filename().string())) {
      n++;
    }
  }
  return n;
}

[[maybe_unused]] bool secretServiceAnswers(const DoctorProbes& probes) {
  if (probes.SecretService) {
    return probes.SecretService();
  }
#if defined(__linux__)
  return pairing::SecretServiceAnswers();
#else
  return false;
#endif
}

// The store is chosen when the program is built (DPAPI on Windows, sealed files elsewhere), so
// this section follows the build, not the configured system name.
void secrets(report& r, const DoctorProbes& probes) {
  fs::path dir = paths::PairingsDir();
#if defined(_WIN32)
  (void)probes;
  r.line("Pairing secrets: protected with DPAPI for this user");
#else
  if (secretServiceAnswers(probes)) {
    r.line("Pairing secrets: sealed with a key kept in the Secret Service");
  } else {
    auto file = pairing::NewKeyFile(pairing::KeyFilePath(dir));
    r.line("Pairing secrets: sealed with " + file->Describe());
    auto key = file->Load(false);
    if (key) {
      OPENSSL_cleanse(key->data(), key->size());
    } else if (IsNotExist(key.error())) {
      r.line("  the key file does not exist yet: the first pairing makes it");
    } else {
      r.line("  note: " + key.error().Text() +
             "; the next pairing makes a new key, and profiles paired before pair again");
    }
  }
#endif
  int n = pairedProfiles(dir);
  if (n == 0) {
    r.line("  no browser profile paired yet (" + str(dir) + ")");
    return;
  }
  r.line(fmt::format("  {} browser profile{} paired ({})", n, n == 1 ? "" : "s", str(dir)));
}

// Why this version of the provider's CLI cannot run here, or nothing.
std::optional<std::string> unsupported(const catalog::Provider& p, std::string_view version,
                                       std::string_view goos) {
  if (std::find(p.os.begin(), p.os.end(), goos) == p.os.end()) {
    return fmt::format("not supported on {}", goos);
  }
  if (!clis::Supported(p.cli, version)) {
    return fmt::format("not supported: older than {}", p.versions.min);
  }
  return std::nullopt;
}

std::string copyText(const clis::Found& f) {
  return fmt::format("{} at {} ({})", f.Version, f.Path, f.Source);
}

// The copy of each CLI the companion would use, by CLI id.
std::map<std::string, clis::Found> cliCopies(report& r, clis::Finder& finder, std::string_view goos,
                                             const Token& token) {
  r.line("CLIs:");
  std::map<std::string, clis::Found> used;
  int usable = 0;
  for (const auto& p : catalog::Get().providers) {
    if (p.kind != "local_cli") {
      continue;
    }
    std::string lead = fmt::format("  {} ({}): ", p.cliName, p.cli);
    auto found = finder.Find(token, p.cli);
    if (!found) {
      r.line(lead + "not found");
      continue;
    }
    used[p.cli] = *found;
    if (auto why = unsupported(p, found->Version, goos)) {
      r.problem(lead, copyText(*found) + ": " + *why);
    } else {
      usable++;
      r.line(lead + copyText(*found) + ": supported here");
    }
    auto others = finder.Managed(token, p.cli);
    auto existing = finder.Existing(token, p.cli);
    others.insert(others.end(), existing.begin(), existing.end());
    for (const auto& o : others) {
      if (o.Path == found->Path) {
        continue;
      }
      auto why = unsupported(p, o.Version, goos);
      r.line("    also found: " + copyText(o) + ": " + (why ? *why : "supported here"));
    }
  }
  if (usable == 0) {
    r.problem("  ",
              "no supported CLI found; install Claude Code or Codex (the extension offers "
              "to)");
  }
  return used;
}

std::string verdictText(const state::Lockdown& v) {
  std::string when = v.CheckedAt.IsZero() ? "" : ", " + v.CheckedAt.UTC().RFC3339();
  if (v.OK) {
    return std::string("locked down") + (v.Canary ? ", canary passed" : "") + when;
  }
  std::string what;
  if (v.Stage == "structure") {
    what = "failed the tool-structure check";
  } else if (v.Stage == "canary") {
    what = "failed the canary check";
  } else if (v.Stage == "turn") {
    what = "withdrawn after a failed run";
  } else {
    what = "failed (" + v.Stage + ")";
  }
  return what + (v.Reason.empty() ? "" : ": " + v.Reason) + when;
}

// A failed verdict counts against the copy in use only; the others are history.
void verdicts(report& r, const state::State& st, const std::map<std::string, clis::Found>& used) {
  if (st.Lockdown.empty()) {
    r.line("Lockdown verdicts: none yet (the first turn of each CLI makes one)");
    return;
  }
  r.line("Lockdown verdicts:");
  std::set<std::string> inUse;
  for (const auto& [cli, f] : used) {
    inUse.insert(state::LockdownKey(cli, f.Path, f.Version));
  }
  for (const auto& [key, v] : st.Lockdown) {
    // cli|path|version: the path may hold "|" itself, the other two never do.
    auto first = key.find('|');
    auto last = key.rfind('|');
    std::string what = key;
    if (first != std::string::npos && last > first) {
      what = fmt::format("{} {} at {}", key.substr(0, first), key.substr(last + 1),
                         key.substr(first + 1, last - first - 1));
    }
    std::string lead = "  " + what + ": ";
    if (!v.OK && inUse.contains(key)) {
      r.problem(lead, verdictText(v));
      continue;
    }
    r.line(lead + verdictText(v));
  }
}

void logFile(report& r) {
  fs::path file = paths::LogPath();
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    r.line("Log: " + str(file) + " (not written yet)");
    return;
  }
  r.line(fmt::format("Log: {} ({} bytes)", str(file), size));
  fs::path previous = file;
  previous += ".1";
  if (present(previous)) {
    r.line("  and the one before it: " + str(previous));
  }
}

}  // namespace

int Doctor(const Config& cfg, FILE* out, const DoctorProbes& probes) {
  execx::Func run = cfg.Run ? cfg.Run : execx::Func(execx::Run);
  std::string goos = cfg.OS.empty() ? std::string(platform::kOS) : cfg.OS;
  std::string arch = cfg.Arch.empty() ? std::string(platform::kArch) : cfg.Arch;
  auto reg = registrar::New(run, goos, cfg.Version);
  reg.Origins = cfg.Origins;
  auto store = state::Open(paths::StatePath());
  auto finder = probes.Finder ? probes.Finder : clis::NewFinder(run, store);
  Token token;

  report r(out);
  r.line(fmt::format("Brellox companion {} ({}/{})", cfg.Version, goos, arch));
  bool packaged = cfg.Packaged && goos != "windows";
  if (packaged) {
    packagedProgram(r, cfg);
  } else {
    installed(r, reg);
  }
  r.line("Browsers:");
  if (goos == "windows") {
    registryRegistrations(r, reg, run, token);
  } else {
    if (packaged) {
      systemRegistrations(r, cfg);
    }
    folderRegistrations(r, reg, packaged);
  }
  if (goos != "windows" && goos != "darwin") {
    sandboxed(r, reg);
  }
  dialog(r, goos);
  secrets(r, probes);
  auto used = cliCopies(r, *finder, goos, token);
  verdicts(r, store->Get(), used);
  logFile(r);

  int n = r.problems();
  if (n == 0) {
    r.line("All is usable.");
  } else {
    r.line(fmt::format("{} problem{} found.", n, n == 1 ? "" : "s"));
  }
  std::fflush(out);
  return n == 0 ? 0 : 1;
}

}  // namespace brellox::host
