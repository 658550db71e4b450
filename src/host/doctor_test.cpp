// The self-check against temporary homes: the companion installed there by the registrar, fake
// CLI programs and a dialog stand-in on PATH, and the runner replaced only for the registry.

#include "host/doctor.h"

#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"
#include "registrar/registrar.h"
#include "state/state.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::host {
namespace {

namespace fs = std::filesystem;
using brellox::testing::ScopedEnv;
using brellox::testing::TempDir;
using brellox::testing::WriteFile;

const std::vector<std::string> kOrigins = {
    "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
    "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/",
    "chrome-extension://cccccccccccccccccccccccccccccccc/",
};

fs::path program(const fs::path& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, static_cast<fs::perms>(0755));
  return path;
}

// Every entry below root with its size and modification time, to show nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    out[e.path().string()] =
        fmt::format("{:o} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return out;
}

struct Ran {
  int code = -1;
  std::string out;
  std::vector<std::string> lines;
};

// A home under a temporary folder with PATH holding only its bin folder.
class DoctorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Copies on PATH are reported with their links resolved.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  ScopedEnv homeVar{"HOME", home.c_str()};
  ScopedEnv profileVar{"USERPROFILE", nullptr};
  ScopedEnv localVar{"LOCALAPPDATA", nullptr};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv xdgDataVar{"XDG_DATA_HOME", nullptr};
  ScopedEnv pathVar{"PATH", bin.c_str()};

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    cfg.Version = "2.0.0";
    cfg.Origins = kOrigins;
    cfg.OS = "linux";
    cfg.Arch = "amd64";
  }

  // The companion staged from a stand-in program and registered with the browsers.
  void install() {
    auto reg = registrar::New(execx::Run, "linux", "2.0.0");
    reg.Exe = program(root / "built" / "brellox-companion", "exit 0");
    reg.Origins = kOrigins;
    auto rep = reg.Install(Token());
    ASSERT_TRUE(rep) << rep.error().Text();
  }
  void supportedCLIs() {
    program(bin / "claude", "echo '2.1.310 (Claude Code)'");
    program(bin / "codex", "echo 'codex-cli 0.164.0'");
  }

  Ran doctor() {
    DoctorProbes probes;
    probes.SecretService = [] { return false; };
    probes.Finder = clis::NewFinder(execx::Run, state::Open(paths::StatePath()));
    probes.Finder->ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = ::open_memstream(&buf, &len);
    Ran r;
    r.code = Doctor(cfg, f, probes);
    std::fclose(f);
    r.out.assign(buf, len);
    std::free(buf);
    for (auto& l : Split(r.out, "\n")) {
      r.lines.push_back(l);
    }
    return r;
  }

  // The text with the temporary folder written as "T".
  std::string relative(std::string_view text) const { return ReplaceAll(text, root.string(), "T"); }

  Config cfg;
};

TEST_F(DoctorTest, HealthySetUpIsUsableAndChangesNothing) {
  install();
  supportedCLIs();
  program(bin / "zenity", "exit 1");
  fs::create_directories(home / "snap/chromium/common/chromium");
  ASSERT_TRUE(state::Open(paths::StatePath())->Update([&](state::State& s) {
    s.Lockdown[state::LockdownKey("claude-code", (bin / "claude").string(), "2.1.310")] = {
        true, "canary", "", true, Time::Date(2026, 12, 1, 8, 30, 0)};
  }));

  auto before = snapshot(tmp.path());
  Ran r = doctor();
  EXPECT_EQ(snapshot(tmp.path()), before);

  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(relative(r.out),
            "Brellox companion 2.0.0 (linux/amd64)\n"
            "Installed: T/home/.brellox/companion/current -> 2.0.0\n"
            "Browsers:\n"
            "  Chrome: registered in "
            "T/home/.config/google-chrome/NativeMessagingHosts/io.brellox.companion.json\n"
            "Sandboxed browsers:\n"
            "  Not registered with Chromium from Snap (T/home/snap/chromium/common/chromium): a "
            "browser in a Snap sandbox cannot start the companion. Use Chromium installed from a "
            ".deb package or your system's package manager.\n"
            "Pairing dialog: zenity (T/bin/zenity)\n"
            "Pairing secrets: sealed with a key in T/home/.local/share/brellox/pairing.key "
            "(protected by file permissions only)\n"
            "  the key file does not exist yet: the first pairing makes it\n"
            "  no browser profile paired yet (T/home/.local/share/brellox/pairings)\n"
            "CLIs:\n"
            "  Claude Code (claude-code): 2.1.310 at T/bin/claude (existing): supported here\n"
            "  Codex (codex): 0.164.0 at T/bin/codex (existing): supported here\n"
            "Lockdown verdicts:\n"
            "  claude-code 2.1.310 at T/bin/claude: locked down, canary passed, "
            "2026-12-01T08:30:00Z\n"
            "Log: T/home/.brellox/logs/companion.log (not written yet)\n"
            "All is usable.\n");
}

TEST_F(DoctorTest, BrokenSetUpNamesEachProblem) {
  install();
  // The program the manifest starts is gone; a browser came after the install; no dialog
  // program and no CLI.
  fs::remove(home / ".brellox/companion/2.0.0/brellox-companion");
  fs::create_directories(home / ".config/microsoft-edge");

  Ran r = doctor();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(relative(r.out),
            "Brellox companion 2.0.0 (linux/amd64)\n"
            "Installed: T/home/.brellox/companion/current -> 2.0.0\n"
            "Browsers:\n"
            "  Chrome: problem: "
            "T/home/.config/google-chrome/NativeMessagingHosts/io.brellox.companion.json: "
            "\"path\" names T/home/.brellox/companion/current/brellox-companion, which does not "
            "exist\n"
            "  Edge: problem: installed (T/home/.config/microsoft-edge) but not registered; run "
            "\"brellox-companion install\"\n"
            "Sandboxed browsers: none found\n"
            "Pairing dialog: problem: neither zenity nor kdialog is on PATH, so no browser can "
            "pair; install one (on Debian: sudo apt-get install zenity)\n"
            "Pairing secrets: sealed with a key in T/home/.local/share/brellox/pairing.key "
            "(protected by file permissions only)\n"
            "  the key file does not exist yet: the first pairing makes it\n"
            "  no browser profile paired yet (T/home/.local/share/brellox/pairings)\n"
            "CLIs:\n"
            "  Claude Code (claude-code): not found\n"
            "  Codex (codex): not found\n"
            "  problem: no supported CLI found; install Claude Code or Codex (the extension "
            "offers to)\n"
            "Lockdown verdicts: none yet (the first turn of each CLI makes one)\n"
            "Log: T/home/.brellox/logs/companion.log (not written yet)\n"
            "4 problems found.\n");
}

// A packaged copy: the program where the package put it and a manifest in each all-users folder
// are healthy with no per-user registration; a missing or wrong one is named.
TEST_F(DoctorTest, PackagedRegistration) {
  fs::path program_ = program(root / "usr/lib/brellox-companion/brellox-companion", "exit 0");
  cfg.Packaged = true;
  cfg.PackagedProgram = program_.string();
  cfg.SystemManifests = {{"Chrome and Brave", (root / "etc/opt/chrome/nmh").string()},
                         {"Chromium", (root / "etc/chromium/nmh").string()}};
  for (const auto& d : cfg.SystemManifests) {
    WriteFile(fs::path(d.Dir) / "io.brellox.companion.json",
              registrar::Manifest(program_, kOrigins));
  }
  fs::create_directories(home / ".config/chromium");
  program(bin / "zenity", "exit 1");
  supportedCLIs();

  Ran r = doctor();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(
      relative(r.out).find(
          "Installed: T/usr/lib/brellox-companion/brellox-companion (from the system's "
          "package manager, which updates it)\n"
          "Browsers:\n"
          "  Chrome and Brave (all users): registered in "
          "T/etc/opt/chrome/nmh/io.brellox.companion.json\n"
          "  Chromium (all users): registered in T/etc/chromium/nmh/io.brellox.companion.json\n"
          "Sandboxed"),
      std::string::npos)
      << r.out;

  // Another build's origins in one folder, the other folder emptied, the program gone.
  WriteFile(root / "etc/opt/chrome/nmh/io.brellox.companion.json",
            registrar::Manifest(
                program_,
                std::vector<std::string>{"chrome-extension://dddddddddddddddddddddddddddddddd/"}));
  fs::remove(root / "etc/chromium/nmh/io.brellox.companion.json");
  r = doctor();
  EXPECT_EQ(r.code, 1) << r.out;
  std::string out = relative(r.out);
  EXPECT_NE(
      out.find("  Chromium (all users): problem: T/etc/chromium/nmh/io.brellox.companion.json "
               "is missing; reinstall the brellox-companion package\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("  Chrome and Brave (all users): problem: "
                     "T/etc/opt/chrome/nmh/io.brellox.companion.json: \"allowed_origins\" lacks"),
            std::string::npos)
      << out;
  fs::remove(program_);
  out = relative(doctor().out);
  EXPECT_NE(out.find("Installed: problem: T/usr/lib/brellox-companion/brellox-companion is "
                     "missing; reinstall the brellox-companion package\n"),
            std::string::npos)
      << out;
}

TEST_F(DoctorTest, NothingInstalledAtAll) {
  program(bin / "kdialog", "exit 0");
  supportedCLIs();
  Ran r = doctor();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Installed: nothing at " + (home / ".brellox/companion/current").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Browsers:\n  problem: no browser registration found; run "
                       "\"brellox-companion install\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Pairing dialog: kdialog (" + (bin / "kdialog").string() + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n1 problem found.\n"), std::string::npos) << r.out;
}

// Each way a manifest read back from Chrome's folder can fail the browser.
TEST_F(DoctorTest, ManifestFaults) {
  fs::path good = program(root / "companion", "exit 0");
  fs::path folder = root / "a-folder";
  fs::create_directories(folder);
  fs::path plain = WriteFile(root / "not-executable", "");
  fs::path file = home / ".config/google-chrome/NativeMessagingHosts/io.brellox.companion.json";
  program(bin / "zenity", "exit 1");
  supportedCLIs();

  auto manifest = [&](const std::function<void(ordered_json&)>& change) {
    auto m = ParseOrderedJSON(registrar::Manifest(good, kOrigins));
    EXPECT_TRUE(m);
    change(*m);
    return MarshalFile(*m);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // empty: registered
  };
  const Case cases[] = {
      {"as installed", manifest([](ordered_json&) {}), ""},
      {"origins in another order", manifest([](ordered_json& m) {
         m["allowed_origins"] = {kOrigins[2], kOrigins[0], kOrigins[1]};
       }),
       ""},
      {"not JSON", "{\"name\":", "the manifest is not JSON: "},
      {"not an object", "[]", "the manifest is not a JSON object"},
      {"relative path", manifest([](ordered_json& m) { m["path"] = "brellox-companion"; }),
       "\"path\" \"brellox-companion\" is not an absolute path"},
      {"path missing", manifest([](ordered_json& m) { m.erase("path"); }), "\"path\" is missing"},
      {"path a folder", manifest([&](ordered_json& m) { m["path"] = folder.string(); }),
       "\"path\" names " + folder.string() + ", which is not a program file"},
      {"path not executable", manifest([&](ordered_json& m) { m["path"] = plain.string(); }),
       "\"path\" names " + plain.string() + ", which is not executable"},
      {"an origin missing", manifest([](ordered_json& m) {
         m["allowed_origins"] = {kOrigins[0], kOrigins[1]};
       }),
       "\"allowed_origins\" lacks \"" + kOrigins[2] + "\""},
      {"a foreign origin", manifest([](ordered_json& m) {
         m["allowed_origins"].push_back("chrome-extension://dddddddddddddddddddddddddddddddd/");
       }),
       "\"allowed_origins\" holds origins this build does not serve: "
       "\"chrome-extension://dddddddddddddddddddddddddddddddd/\""},
      {"origins not a list", manifest([](ordered_json& m) { m["allowed_origins"] = kOrigins[0]; }),
       "\"allowed_origins\" is not a list of origins"},
      {"name and type", manifest([](ordered_json& m) {
         m["name"] = "io.example.other";
         m["type"] = "pipe";
       }),
       "\"name\" is not \"io.brellox.companion\"; \"type\" is not \"stdio\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, c.text);
    Ran r = doctor();
    std::string chrome;
    for (const auto& l : r.lines) {
      if (HasPrefix(l, "  Chrome: ")) {
        chrome = l;
      }
    }
    if (c.fault.empty()) {
      EXPECT_EQ(chrome, "  Chrome: registered in " + file.string());
      EXPECT_EQ(r.code, 0) << r.out;
      continue;
    }
    EXPECT_TRUE(HasPrefix(chrome, "  Chrome: problem: " + file.string() + ": " + c.fault))
        << chrome;
    EXPECT_EQ(r.code, 1);
  }
}

// Copies that cannot be used, a failed verdict of the copy in use and a key file others can
// read: the first two are problems, the old verdict and the key file are not.
TEST_F(DoctorTest, UnsupportedCopiesAndFailedLockdown) {
  install();
  program(bin / "zenity", "exit 1");
  program(bin / "claude", "echo '2.1.100 (Claude Code)'");
  program(bin / "codex", "echo 'codex-cli 0.164.0'");
  fs::path managed =
      program(home / ".brellox/cli/codex/0.170.0/bin/codex", "echo 'codex-cli 0.170.0'");
  ASSERT_TRUE(state::Open(paths::StatePath())->Update([&](state::State& s) {
    s.Lockdown[state::LockdownKey("codex", managed.string(), "0.170.0")] = {
        false, "structure", "offers apply_patch", false, Time::Date(2026, 12, 2, 9, 0, 0)};
    s.Lockdown[state::LockdownKey("codex", (bin / "codex").string(), "0.164.0")] = {
        false, "canary", "read the canary", false, Time::Date(2026, 11, 2, 9, 0, 0)};
  }));
  fs::path pairings = home / ".local/share/brellox/pairings";
  WriteFile(pairings / "profile_0123456789abcdef", "sealed");
  WriteFile(home / ".local/share/brellox/pairing.key", std::string(32, 'k'));
  fs::permissions(home / ".local/share/brellox/pairing.key", static_cast<fs::perms>(0644));

  Ran r = doctor();
  EXPECT_EQ(r.code, 1) << r.out;
  std::string out = relative(r.out);
  for (const char* want : {
           "  note: pairing: key file T/home/.local/share/brellox/pairing.key is damaged: it is "
           "open to other users (mode 644); the next pairing makes a new key, and profiles paired "
           "before pair again\n"
           "  1 browser profile paired (T/home/.local/share/brellox/pairings)\n",
           "  Claude Code (claude-code): problem: 2.1.100 at T/bin/claude (existing): not "
           "supported: older than 2.1.300\n",
           "  Codex (codex): 0.170.0 at T/home/.brellox/cli/codex/0.170.0/bin/codex (managed): "
           "supported here\n"
           "    also found: 0.164.0 at T/bin/codex (existing): supported here\n",
           "Lockdown verdicts:\n"
           "  codex 0.164.0 at T/bin/codex: failed the canary check: read the canary, "
           "2026-11-02T09:00:00Z\n"
           "  codex 0.170.0 at T/home/.brellox/cli/codex/0.170.0/bin/codex: problem: failed the "
           "tool-structure check: offers apply_patch, 2026-12-02T09:00:00Z\n",
           "\n2 problems found.\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << out;
  }
}

// The pinned CLIs as scripts/install-test-clis puts them, linked onto PATH.
TEST_F(DoctorTest, RealCLIsAreSupported) {
  fs::path cache = BRELLOX_TEST_CLIS;
  fs::path claude = cache / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  fs::path codex =
      cache / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  if (!fs::exists(claude) || !fs::exists(codex)) {
    GTEST_SKIP() << "the real CLIs are not installed in " << cache;
  }
  fs::create_symlink(claude, bin / "claude");
  fs::create_symlink(codex, bin / "codex");
  Ran r = doctor();
  for (const std::string& want : {
           "  Claude Code (claude-code): 2.1.310 at " + fs::canonical(claude).string() +
               " (existing): supported here\n",
           "  Codex (codex): 0.164.0 at " + fs::canonical(codex).string() +
               " (existing): supported here\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << r.out;
  }
}

// Windows: the keys are read back through the runner, which is asked nothing else.
TEST_F(DoctorTest, RegistryKeysReadBack) {
  cfg.OS = "windows";
  fs::path good = program(root / "companion.exe", "exit 0");
  fs::path manifest = WriteFile(root / "native-messaging" / "io.brellox.companion.json",
                                registrar::Manifest(good, kOrigins));
  fs::path gone = root / "elsewhere" / "io.brellox.companion.json";
  program(bin / "powershell.exe", "exit 0");
  supportedCLIs();

  std::vector<std::string> calls;
  cfg.Run = [&](const Token&, const execx::Input& in) -> Result<execx::Output> {
    std::vector<std::string> parts{in.Name};
    parts.insert(parts.end(), in.Args.begin(), in.Args.end());
    calls.push_back(Join(parts, " "));
    const std::string& key = in.Args.at(1);
    if (HasPrefix(key, "HKCU\\Software\\Microsoft\\Edge\\")) {
      return execx::Output{"",
                           "ERROR: The system was unable to find the specified registry key "
                           "or value.\r\n",
                           1};
    }
    fs::path value = HasPrefix(key, "HKCU\\Software\\BraveSoftware\\") ? gone : manifest;
    return execx::Output{"\r\nHKEY_CURRENT_USER\\" + key.substr(5) +
                             "\r\n    (Default)    REG_SZ    " + value.string() + "\r\n\r\n",
                         "", 0};
  };

  Ran r = doctor();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "reg query HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
                       "io.brellox.companion /ve",
                       "reg query HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\"
                       "io.brellox.companion /ve",
                       "reg query HKCU\\Software\\BraveSoftware\\Brave-Browser\\"
                       "NativeMessagingHosts\\io.brellox.companion /ve",
                       "reg query HKCU\\Software\\Chromium\\NativeMessagingHosts\\"
                       "io.brellox.companion /ve",
                       "reg query HKCU\\Software\\Vivaldi\\NativeMessagingHosts\\"
                       "io.brellox.companion /ve",
                   }));
  std::string out = relative(r.out);
  for (const char* want : {
           "Browsers:\n"
           "  Chrome: registered: HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
           "io.brellox.companion -> T/native-messaging/io.brellox.companion.json\n"
           "  Edge: problem: HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\"
           "io.brellox.companion is missing; run \"brellox-companion install\"\n"
           "  Brave: problem: HKCU\\Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\"
           "io.brellox.companion -> T/elsewhere/io.brellox.companion.json: the manifest "
           "T/elsewhere/io.brellox.companion.json does not exist\n"
           "  Chromium: registered: ",
           "Pairing dialog: PowerShell (T/bin/powershell.exe)\n",
           "\n2 problems found.\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << out;
  }
  EXPECT_EQ(out.find("Sandboxed"), std::string::npos) << out;
}

}  // namespace
}  // namespace brellox::host
