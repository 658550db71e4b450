#include "registrar/registrar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/files.h"
#include "registrar/test_support.h"
#include "testing/temp_dir.h"
#include "testing/support.h"

namespace brellox::registrar {
namespace {

using testing::ReadAll;
using testing::WriteFile;

const std::vector<std::string> kOrigins = {
    "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/",
    "chrome-extension://iiiijjjjkkkkllllmmmmnnnnoooopppp/",
    "chrome-extension://ppppoooonnnnmmmmllllkkkkjjjjiiii/",
};

constexpr std::string_view kChromeKey =
    "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\io.brellox.companion";
constexpr std::string_view kEdgeKey =
    "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\io.brellox.companion";
constexpr std::string_view kBraveKey =
    "HKCU\\Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\io.brellox.companion";
constexpr std::string_view kChromiumKey =
    "HKCU\\Software\\Chromium\\NativeMessagingHosts\\io.brellox.companion";
constexpr std::string_view kVivaldiKey =
    "HKCU\\Software\\Vivaldi\\NativeMessagingHosts\\io.brellox.companion";

TEST(Targets, EachSystemKind) {
  fs::path home = "/h";
  struct row {
    std::string goos;
    std::vector<std::pair<std::string, std::string>> want;  // name, Base or RegKey
  };
  std::string mac = "/h/Library/Application Support/";
  std::vector<row> rows = {
      {"windows",
       {{"Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts"},
        {"Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts"},
        {"Brave", "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts"},
        {"Chromium", "Software\\Chromium\\NativeMessagingHosts"},
        {"Vivaldi", "Software\\Vivaldi\\NativeMessagingHosts"}}},
      {"darwin",
       {{"Chrome", mac + "Google/Chrome"},
        {"Chrome Beta", mac + "Google/Chrome Beta"},
        {"Chrome Canary", mac + "Google/Chrome Canary"},
        {"Edge", mac + "Microsoft Edge"},
        {"Brave", mac + "BraveSoftware/Brave-Browser"},
        {"Chromium", mac + "Chromium"},
        {"Vivaldi", mac + "Vivaldi"},
        {"Arc", mac + "Arc/User Data"}}},
      {"linux",
       {{"Chrome", "/h/.config/google-chrome"},
        {"Chrome Beta", "/h/.config/google-chrome-beta"},
        {"Chrome Unstable", "/h/.config/google-chrome-unstable"},
        {"Edge", "/h/.config/microsoft-edge"},
        {"Brave", "/h/.config/BraveSoftware/Brave-Browser"},
        {"Chromium", "/h/.config/chromium"},
        {"Vivaldi", "/h/.config/vivaldi"}}},
  };
  rows.push_back(rows.back());
  rows.back().goos = "freebsd";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.goos);
    auto got = Targets(r.goos, home);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Name, r.want[i].first);
      if (r.goos == "windows") {
        EXPECT_EQ(got[i].RegKey, r.want[i].second);
        EXPECT_TRUE(got[i].Dir.empty() && got[i].Base.empty());
        continue;
      }
      EXPECT_EQ(got[i].Base, fs::path(r.want[i].second));
      EXPECT_EQ(got[i].Dir, fs::path(r.want[i].second) / "NativeMessagingHosts");
      EXPECT_TRUE(got[i].RegKey.empty());
    }
  }
}

TEST(Manifest, ExactBytes) {
  std::string got = Manifest("/home/a&b <c>/current/brellox-companion", kOrigins);
  EXPECT_EQ(got,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/\",\n"
            "    \"chrome-extension://iiiijjjjkkkkllllmmmmnnnnoooopppp/\",\n"
            "    \"chrome-extension://ppppoooonnnnmmmmllllkkkkjjjjiiii/\"\n"
            "  ],\n"
            "  \"description\": \"Brellox companion: runs your Claude Code or Codex for the "
            "Brellox Plenvia extension\",\n"
            "  \"name\": \"io.brellox.companion\",\n"
            "  \"path\": \"/home/a\\u0026b \\u003cc\\u003e/current/brellox-companion\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  // A Windows path keeps its backslashes, escaped.
  EXPECT_NE(Manifest("C:\\Users\\x\\current\\brellox-companion.exe", kOrigins)
                .find("\"path\": \"C:\\\\Users\\\\x\\\\current\\\\brellox-companion.exe\""),
            std::string::npos);
}

TEST(IsExtensionOrigin, ExactComparison) {
  struct row {
    std::string origin;
    bool want;
  };
  std::vector<row> rows = {
      {kOrigins[0], true},
      {kOrigins[2], true},
      {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh", false},
      {"chrome-extension://AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH/", false},
      {"CHROME-EXTENSION://aaaabbbbccccddddeeeeffffgggghhhh/", false},
      {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/x", false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsExtensionOrigin(r.origin, kOrigins), r.want) << r.origin;
  }
}

// A registrar for one system kind with every root in a temporary folder; the program it
// installs is the version helper built with the tests.
class RegistrarTest : public ::testing::Test {
 protected:
  // The browsers' configuration root comes from here when not given.
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  testing::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path root = home / ".brellox" / "companion";
  fs::path manifestDir = tmp / "local" / "Brellox" / "native-messaging";
  FakeRunner runner;

  Registrar make(std::string goos, std::string version = "2.0.0") {
    Registrar r = New(runner.Func(), std::move(goos), std::move(version));
    r.Exe = VERSION_HELPER;
    r.Origins = kOrigins;
    r.Home = home;
    r.Root = root;
    r.ManifestDir = manifestDir;
    r.ConfigHome = home / ".config";
    r.UserPath = (home / ".local" / "bin").string();
    return r;
  }

  std::string manifestText() { return Manifest(root / "current" / "brellox-companion", kOrigins); }

  fs::path manifestIn(const std::string& sub) {
    return home / sub / "NativeMessagingHosts" / "io.brellox.companion.json";
  }
};

TEST_F(RegistrarTest, LinuxWithoutBrowsersWritesChromeOnlyThroughTheDefaultRoots) {
  // The companion's own locations, under a temporary HOME.
  testing::ScopedEnv h("HOME", home.string().c_str());
  testing::ScopedEnv u("USERPROFILE", nullptr);
  Registrar r = New(runner.Func(), "linux", "2.0.0");
  r.Exe = VERSION_HELPER;
  r.Origins = kOrigins;

  auto rep = r.Install(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  fs::path launcher = root / "current" / "brellox-companion";
  fs::path chrome = manifestIn(".config/google-chrome");
  EXPECT_EQ(rep->Dir, root / "2.0.0");
  EXPECT_EQ(rep->Launcher, launcher);
  EXPECT_EQ(rep->Manifests, std::vector<fs::path>{chrome});
  EXPECT_TRUE(rep->Keys.empty());
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(Names(home / ".config"), std::vector<std::string>{"google-chrome"});

  EXPECT_EQ(ReadAll(chrome), Manifest(launcher, kOrigins));
  EXPECT_EQ(Mode(chrome), 0644u);
  EXPECT_EQ(Mode(root / "2.0.0"), 0755u);
  EXPECT_EQ(Mode(root / "2.0.0" / "brellox-companion"), 0755u);
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("2.0.0"));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "current"}));
  // The browsers start the launcher; through "current" it is the staged program.
  EXPECT_EQ(RunProgram(launcher, "version"), "2.0.0\n");
}

TEST_F(RegistrarTest, FolderSystemsWriteOnlyForInstalledBrowsers) {
  struct row {
    std::string goos;
    std::vector<std::string> installed;  // browser data folders present
    std::vector<std::string> want;       // folders that get the manifest, in order
  };
  std::string mac = "Library/Application Support/";
  std::vector<row> rows = {
      {"linux", {".config/BraveSoftware/Brave-Browser"}, {".config/BraveSoftware/Brave-Browser"}},
      {"linux",
       {".config/vivaldi", ".config/google-chrome-beta"},
       {".config/google-chrome-beta", ".config/vivaldi"}},
      {"darwin", {mac + "BraveSoftware/Brave-Browser"}, {mac + "BraveSoftware/Brave-Browser"}},
      {"darwin", {mac + "Arc/User Data"}, {mac + "Arc/User Data"}},
      {"darwin", {}, {mac + "Google/Chrome"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.goos + " " + (r.installed.empty() ? "none" : r.installed[0]));
    RemoveAll(home).value();
    for (const auto& b : r.installed) {
      fs::create_directories(home / b);
    }
    Registrar reg = make(r.goos);
    auto rep = reg.Install(Token());
    ASSERT_TRUE(rep) << rep.error().Text();
    std::vector<fs::path> want;
    for (const auto& w : r.want) {
      want.push_back(manifestIn(w));
      EXPECT_EQ(ReadAll(want.back()), Manifest(root / "current" / "brellox-companion", kOrigins));
    }
    EXPECT_EQ(rep->Manifests, want);
  }
}

TEST_F(RegistrarTest, InstallTwiceGivesTheSameFiles) {
  fs::create_directories(home / ".config/chromium");
  Registrar reg = make("linux");
  auto first = reg.Install(Token());
  ASSERT_TRUE(first) << first.error().Text();
  fs::path manifest = manifestIn(".config/chromium");
  std::string text = ReadAll(manifest);
  // The second run replaces, so a damaged manifest is repaired.
  WriteFile(manifest, "{}");

  auto second = reg.Install(Token());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Manifests, first->Manifests);
  EXPECT_EQ(ReadAll(manifest), text);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "current"}));
  EXPECT_EQ(RunProgram(root / "current" / "brellox-companion", "version"), "2.0.0\n");
}

TEST_F(RegistrarTest, InstallFailsClearly) {
  Registrar noOrigins = make("linux");
  noOrigins.Origins.clear();
  ASSERT_FALSE(noOrigins.Install(Token()));
  EXPECT_FALSE(fs::exists(root));

  Registrar missing = make("linux");
  missing.Exe = tmp / "no-such-program";
  auto r = missing.Install(Token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("install: open ")) << r.error().Text();
  EXPECT_FALSE(fs::exists(manifestIn(".config/google-chrome")));

  // A "current" that is a real folder is not replaced: a clear error, and nothing left behind.
  WriteFile(root / "current" / "keep", "mine");
  auto folder = make("linux").Install(Token());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(),
            "install: " + (root / "current").string() +
                " is a folder, not a link to a version: move it away and install again");
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "current"}));
  EXPECT_EQ(ReadAll(root / "current" / "keep"), "mine");
  RemoveAll(root).value();

  // A manifest folder that cannot be made is the file system's error, unwrapped.
  WriteFile(home / ".config/google-chrome", "not a folder");
  auto blocked = make("linux").Install(Token());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("mkdir ")) << blocked.error().Text();
}

TEST_F(RegistrarTest, BrowserFoldersUnderXDGConfigHome) {
  fs::path xdgHome = tmp / "xdg";
  struct row {
    std::string value;  // XDG_CONFIG_HOME; empty: unset
    fs::path want;      // the configuration root used
  };
  std::vector<row> rows = {
      {xdgHome.string(), xdgHome},
      {"", home / ".config"},
      {"relative/config", home / ".config"},  // not absolute: ignored, as the browsers do
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    RemoveAll(home).value();
    RemoveAll(xdgHome).value();
    fs::create_directories(xdgHome / "chromium");
    fs::create_directories(home / ".config/chromium");
    testing::ScopedEnv env("XDG_CONFIG_HOME", r.value.empty() ? nullptr : r.value.c_str());
    Registrar reg = make("linux");
    reg.ConfigHome.clear();
    auto rep = reg.Install(Token());
    ASSERT_TRUE(rep) << rep.error().Text();
    fs::path want = r.want / "chromium/NativeMessagingHosts/io.brellox.companion.json";
    EXPECT_EQ(rep->Manifests, std::vector<fs::path>{want});
    EXPECT_EQ(ReadAll(want), manifestText());
    auto un = reg.Uninstall(Token());
    ASSERT_TRUE(un) << un.error().Text();
    EXPECT_EQ(un->Manifests, std::vector<fs::path>{want});
  }
}

TEST_F(RegistrarTest, SandboxedBrowsersAreNamedNotSilentlyRegistered) {
  struct row {
    std::vector<std::string> present;  // sandboxed data folders below home
    std::vector<std::string> names;    // "name kind" of each note, in order
  };
  std::vector<row> rows = {
      {{".var/app/com.google.Chrome/config/google-chrome"}, {"Chrome Flatpak"}},
      {{".var/app/org.chromium.Chromium/config/chromium", "snap/chromium/common/chromium"},
       {"Chromium Flatpak", "Chromium Snap"}},
      {{"snap/chromium/common/chromium"}, {"Chromium Snap"}},
      {{}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.present.empty() ? "none" : r.present[0]);
    RemoveAll(home).value();
    for (const auto& p : r.present) {
      fs::create_directories(home / p);
    }
    auto rep = make("linux").Install(Token());
    ASSERT_TRUE(rep) << rep.error().Text();
    // The fallback manifest is still written for a Chrome installed later.
    EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifestIn(".config/google-chrome")});
    ASSERT_EQ(rep->Notes.size(), r.names.size());
    for (size_t i = 0; i < r.names.size(); i++) {
      auto space = r.names[i].find(' ');
      std::string name = r.names[i].substr(0, space), kind = r.names[i].substr(space + 1);
      EXPECT_EQ(rep->Notes[i], SandboxNote(Sandboxed{name, kind, home / r.present[i]}));
      EXPECT_NE(rep->Notes[i].find("cannot start the companion"), std::string::npos);
    }
  }
  EXPECT_EQ(SandboxNote(Sandboxed{"Chrome", "Flatpak", "/h/.var/app/x"}),
            "Not registered with Chrome from Flatpak (/h/.var/app/x): a browser in a Flatpak "
            "sandbox cannot start the companion. Use Chrome installed from a .deb package or "
            "your system's package manager.");
  // macOS and Windows have no such folders to look for.
  fs::create_directories(home / "snap/chromium/common/chromium");
  EXPECT_TRUE(make("darwin").Install(Token())->Notes.empty());
  EXPECT_TRUE(make("windows").Install(Token())->Notes.empty());
}

TEST_F(RegistrarTest, ManifestLinkIsReplacedNotWrittenThrough) {
  fs::create_directories(home / ".config/chromium/NativeMessagingHosts");
  fs::path victim = WriteFile(tmp / "victim.txt", "precious");
  fs::permissions(victim, static_cast<fs::perms>(0600));
  fs::path manifest = manifestIn(".config/chromium");
  fs::create_symlink(victim, manifest);

  auto rep = make("linux").Install(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_FALSE(fs::is_symlink(manifest));
  EXPECT_EQ(ReadAll(manifest), manifestText());
  EXPECT_EQ(Mode(manifest), 0644u);
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(Mode(victim), 0600u);
  EXPECT_EQ(Names(manifest.parent_path()), std::vector<std::string>{"io.brellox.companion.json"});
}

TEST_F(RegistrarTest, BrowserFolderThatIsAFileIsSkipped) {
  fs::create_directories(home / ".config/chromium");
  WriteFile(home / ".config/vivaldi", "not a folder");
  WriteFile(home / ".config/BraveSoftware", "not a folder either");
  Registrar reg = make("linux");
  auto rep = reg.Install(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifestIn(".config/chromium")});

  // Removal finds nothing under a file, and the install folder still goes.
  auto un = reg.Uninstall(Token());
  ASSERT_TRUE(un) << un.error().Text();
  EXPECT_EQ(un->Manifests, std::vector<fs::path>{manifestIn(".config/chromium")});
  EXPECT_TRUE(un->Warnings.empty());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(ReadAll(home / ".config/vivaldi"), "not a folder");
}

TEST_F(RegistrarTest, ParallelInstallsAllSucceed) {
  fs::create_directories(home / ".config/chromium");
  constexpr int kInstalls = 50;
  std::vector<Result<Report>> results(kInstalls, Fail("not run"));
  std::vector<std::thread> threads;
  Registrar reg = make("linux");
  for (int i = 0; i < kInstalls; i++) {
    threads.emplace_back([&, i] { results[i] = reg.Install(Token()); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kInstalls; i++) {
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().Text();
  }
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "current"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("2.0.0"));
  EXPECT_EQ(ReadAll(manifestIn(".config/chromium")), manifestText());
  EXPECT_EQ(Names(manifestIn(".config/chromium").parent_path()),
            std::vector<std::string>{"io.brellox.companion.json"});
  EXPECT_EQ(RunProgram(root / "current" / "brellox-companion", "version"), "2.0.0\n");
}

TEST_F(RegistrarTest, WindowsWritesTheManifestAndFiveKeys) {
  Registrar reg = make("windows");
  fs::path manifest = manifestDir / "io.brellox.companion.json";
  std::string suffix = " /ve /t REG_SZ /d " + manifest.string() + " /f";
  std::vector<std::string> want = {
      "reg add " + std::string(kChromeKey) + suffix,
      "reg add " + std::string(kEdgeKey) + suffix,
      "reg add " + std::string(kBraveKey) + suffix,
      "reg add " + std::string(kChromiumKey) + suffix,
      "reg add " + std::string(kVivaldiKey) + suffix,
  };
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    runner.calls.clear();
    auto rep = reg.Install(Token());
    ASSERT_TRUE(rep) << rep.error().Text();
    EXPECT_EQ(runner.Lines(), want);
    for (const auto& c : runner.calls) {
      EXPECT_FALSE(c.Env.has_value());
      EXPECT_EQ(c.Timeout, Duration::zero());
    }
    EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifest});
    EXPECT_EQ(rep->Keys, (std::vector<std::string>{
                             std::string(kChromeKey), std::string(kEdgeKey), std::string(kBraveKey),
                             std::string(kChromiumKey), std::string(kVivaldiKey)}));
    fs::path launcher = root / "current" / "brellox-companion.exe";
    EXPECT_EQ(rep->Launcher, launcher);
    EXPECT_EQ(ReadAll(manifest), Manifest(launcher, kOrigins));
#if !defined(_WIN32)
    EXPECT_EQ(Mode(manifest), 0644u);
#endif
    // "current" is a copy, not a link, and no swap leftovers remain.
    EXPECT_FALSE(fs::is_symlink(root / "current"));
    EXPECT_EQ(Names(root), (std::vector<std::string>{"2.0.0", "current"}));
    EXPECT_EQ(RunProgram(launcher, "version"), "2.0.0\n");
  }
  // No browser folders exist and none are made.
  EXPECT_FALSE(fs::exists(home / "AppData") || fs::exists(home / ".config"));
}

TEST_F(RegistrarTest, WindowsStopsAtTheFirstFailedKey) {
  struct row {
    std::string name;
    std::function<Result<execx::Output>(const execx::Input&)> answer;
  };
  auto failBrave = [](bool asError) {
    return [asError](const execx::Input& in) -> Result<execx::Output> {
      if (in.Args[1].find("Brave") == std::string::npos) {
        return execx::Output{};
      }
      if (asError) {
        return Fail("exec: \"reg\": executable file not found");
      }
      return execx::Output{"", "ERROR: Access is denied.", 1};
    };
  };
  std::vector<row> rows = {{"exit code 1", failBrave(false)}, {"runner error", failBrave(true)}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    runner.calls.clear();
    runner.answer = r.answer;
    auto rep = make("windows").Install(Token());
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().Text(), "could not write registry key " + std::string(kBraveKey));
    EXPECT_EQ(runner.calls.size(), 3u);
    EXPECT_TRUE(fs::exists(manifestDir / "io.brellox.companion.json"));
  }
}

TEST_F(RegistrarTest, UninstallRemovesWhatInstallMade) {
  WriteFile(home / ".config/chromium/Local State", "{}");
  WriteFile(home / ".config/vivaldi/NativeMessagingHosts/other.json", "{}");
  Registrar reg = make("linux");
  auto installed = reg.Install(Token());
  ASSERT_TRUE(installed) << installed.error().Text();

  auto rep = reg.Uninstall(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Manifests, installed->Manifests);
  EXPECT_TRUE(rep->Keys.empty() && rep->Warnings.empty());
  EXPECT_TRUE(rep->Dir.empty() && rep->Launcher.empty());
  EXPECT_FALSE(fs::exists(root));
  // The folder install made goes once empty; the browsers' own and anything else stay.
  EXPECT_FALSE(fs::exists(home / ".config/chromium/NativeMessagingHosts"));
  EXPECT_TRUE(fs::exists(home / ".config/chromium/Local State"));
  EXPECT_TRUE(fs::exists(home / ".config/vivaldi/NativeMessagingHosts/other.json"));
  std::vector<std::string> want = {
      manifestIn(".config/chromium").string(),
      (home / ".config/chromium/NativeMessagingHosts").string(),
      manifestIn(".config/vivaldi").string(),
      (home / ".local/bin/brellox-companion").string(),
      (home / ".local/bin").string(),
      root.string(),
  };
  EXPECT_EQ(rep->Removed, want);

  // Nothing left: an empty report.
  auto again = reg.Uninstall(Token());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Manifests.empty() && again->Warnings.empty() && again->Removed.empty());
}

TEST_F(RegistrarTest, LinuxLinksTheCommandAndSaysWhenItsFolderIsNotOnPath) {
  fs::path bin = home / ".local/bin";
  fs::path link = bin / "brellox-companion";
  Registrar reg = make("linux");
  auto rep = reg.Install(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Link, link);
  EXPECT_EQ(fs::read_symlink(link), root / "current" / "brellox-companion");
  EXPECT_TRUE(rep->Notes.empty());  // the folder is on the search path given
  // The link runs the installed program.
  EXPECT_TRUE(fs::is_regular_file(link));

  // A second install replaces its own link; a folder missing from PATH is named with the fix.
  reg.UserPath = "/usr/bin:" + bin.string() + "-other";
  auto again = reg.Install(Token());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Link, link);
  ASSERT_EQ(again->Notes.size(), 1u);
  EXPECT_EQ(again->Notes[0], bin.string() + " is not on your PATH: add it (for example with export "
                                            "PATH=\"" + bin.string() +
                                 ":$PATH\" in ~/.profile) to run brellox-companion by its name.");

  // A program of the person's own under that name is left alone, and uninstall keeps it.
  fs::remove(link);
  fs::create_symlink("/usr/bin/true", link);
  auto theirs = reg.Install(Token());
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_TRUE(theirs->Link.empty());
  ASSERT_EQ(theirs->Notes.size(), 1u);
  EXPECT_TRUE(theirs->Notes[0].starts_with("Not linked: " + link.string())) << theirs->Notes[0];
  ASSERT_TRUE(reg.Uninstall(Token()));
  EXPECT_EQ(fs::read_symlink(link), fs::path("/usr/bin/true"));

  // macOS gets no link.
  RemoveAll(home).value();
  auto mac = make("darwin").Install(Token());
  ASSERT_TRUE(mac);
  EXPECT_TRUE(mac->Link.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(RegistrarTest, UninstallFailures) {
  // A manifest that cannot be removed stops the uninstall.
  WriteFile(manifestIn(".config/google-chrome") / "inside", "x");
  auto stuck = make("linux").Uninstall(Token());
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Text().starts_with("remove ")) << stuck.error().Text();
  RemoveAll(home).value();

  // A companion folder that cannot be removed is only a warning.
  Registrar reg = make("linux");
  reg.Root = tmp / std::string(300, 'x');
  auto warned = reg.Uninstall(Token());
  ASSERT_TRUE(warned) << warned.error().Text();
  ASSERT_EQ(warned->Warnings.size(), 1u);
  EXPECT_TRUE(warned->Warnings[0].starts_with("could not remove " + reg.Root.string() + ": "))
      << warned->Warnings[0];
}

TEST_F(RegistrarTest, WindowsUninstallIgnoresFailedDeletes) {
  Registrar reg = make("windows");
  ASSERT_TRUE(reg.Install(Token()));
  runner.calls.clear();
  runner.answer = [](const execx::Input& in) -> Result<execx::Output> {
    if (in.Args[1].find("Edge") != std::string::npos) {
      return execx::Output{"", "ERROR: The system was unable to find the key", 1};
    }
    if (in.Args[1].find("Vivaldi") != std::string::npos) {
      return Fail("exec: killed");
    }
    return execx::Output{};
  };
  auto rep = reg.Uninstall(Token());
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{
                                "reg delete " + std::string(kChromeKey) + " /f",
                                "reg delete " + std::string(kEdgeKey) + " /f",
                                "reg delete " + std::string(kBraveKey) + " /f",
                                "reg delete " + std::string(kChromiumKey) + " /f",
                                "reg delete " + std::string(kVivaldiKey) + " /f",
                            }));
  EXPECT_EQ(rep->Keys, (std::vector<std::string>{std::string(kChromeKey), std::string(kBraveKey),
                                                 std::string(kChromiumKey)}));
  EXPECT_EQ(rep->Manifests, std::vector<fs::path>{manifestDir / "io.brellox.companion.json"});
  EXPECT_FALSE(fs::exists(root));

  // Nothing installed: every delete fails, and the report is empty.
  runner.answer = [](const execx::Input&) -> Result<execx::Output> {
    return execx::Output{"", "", 1};
  };
  auto empty = reg.Uninstall(Token());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Keys.empty() && empty->Manifests.empty() && empty->Warnings.empty());
}

}  // namespace
}  // namespace brellox::registrar
