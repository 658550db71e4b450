#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "clis/clis.h"
#include "install/installer.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::install {
namespace {

using ::brellox::testing::ScopedEnv;
using ::brellox::testing::TempDir;
using ::brellox::testing::WriteFile;

const std::vector<std::string> kWinget = {"--accept-package-agreements",
                                          "--accept-source-agreements", "--disable-interactivity"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A program that prints a version the way the CLIs do.
fs::path copyAt(const fs::path& path, std::string_view version) {
  WriteFile(path, fmt::format("#!/bin/sh\necho '{} (tool)'\n", version));
  fs::permissions(path, fs::perms::owner_all);
  return fs::canonical(path);
}

// A temporary home with an empty PATH folder and extra folder for the Finder, a Homebrew
// program of its own, and a stand-in package manager that can "install" copies there.
class PackageTest : public ::testing::Test {
 protected:
  PackageTest() {
    fs::create_directories(pathDir);
    fs::create_directories(extraDir);
    fs::create_directories(root / "brewfolder");
    WriteFile(brew, "#!/bin/sh\n");
    finder->ExtraDirs = {extraDir.string()};
    finder->ShellPATH = [](const Token&) { return std::vector<std::string>{}; };
    in = New(finder, store);
    in.GOOS = "linux";
    in.BrewLocations = {(root / "missing" / "brew").string(), (root / "brewfolder").string(),
                        brew.string(), WriteFile(root / "later" / "brew", "").string()};
    in.Progress = [this](const events::Event& e) {
      progress.push_back(
          fmt::format("{}|{}", e.at("stage").get<std::string>(),
                      e.contains("message") ? e.at("message").get<std::string>() : "-"));
    };
    in.Exec = [this](const Token& token, const execx::Input& i) -> Result<execx::Output> {
      ran.push_back(i);
      if (onRun) {
        return onRun(token);
      }
      return execx::Output{.ExitCode = exitCode};
    };
  }

  std::optional<state::Selected> selected(std::string_view cli) {
    auto s = store->Get();
    auto it = s.Selected.find(std::string(cli));
    if (it == s.Selected.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home";
  fs::path pathDir = root / "path";
  fs::path extraDir = root / "extra";
  fs::path brew = root / "brew" / "bin" / "brew";
  ScopedEnv homeVar{"HOME", home.c_str()};
  ScopedEnv profileVar{"USERPROFILE", nullptr};
  ScopedEnv localVar{"LOCALAPPDATA", nullptr};
  ScopedEnv pathVar{"PATH", pathDir.c_str()};
  std::shared_ptr<state::Store> store = state::Open(paths::StatePath());
  std::shared_ptr<clis::Finder> finder = clis::NewFinder(execx::Run, store);
  Installer in;
  std::vector<std::string> progress;
  std::vector<execx::Input> ran;
  int64_t exitCode = 0;
  std::function<Result<execx::Output>(const Token&)> onRun;
};

TEST_F(PackageTest, CommandForEachSystem) {
  auto doc = [](std::string brewLine, std::string winget) {
    std::string d(catalog::Document());
    d = ReplaceAll(d, "\"brew install --cask claude-code\"", brewLine);
    d = ReplaceAll(d, "\"winget install --id Anthropic.ClaudeCode -e\"", winget);
    auto c = catalog::Parse(d);
    EXPECT_TRUE(c.has_value());
    return std::make_shared<const catalog::Catalog>(*c);
  };
  struct Case {
    std::string what;
    std::string os;
    std::string cli;
    std::shared_ptr<const catalog::Catalog> cat;
    std::optional<pkgCommand> want;
    std::string err = "";
  };
  std::string b = brew.string();
  std::vector<Case> cases = {
      {"winget and its flags", "windows", "claude-code", nullptr,
       pkgCommand{"winget", plus({"install", "--id", "Anthropic.ClaudeCode", "-e"}, kWinget)}},
      {"codex has no winget package", "windows", "codex", nullptr, std::nullopt,
       "no winget package for this CLI"},
      {"brew on macOS", "darwin", "codex", nullptr, pkgCommand{b, {"install", "--cask", "codex"}}},
      {"brew on Linux", "linux", "claude-code", nullptr,
       pkgCommand{b, {"install", "--cask", "claude-code"}}},
      {"this build's own system", "", "claude-code", nullptr,
       pkgCommand{b, {"install", "--cask", "claude-code"}}},
      {"unknown cli", "darwin", "gemini", nullptr, std::nullopt, "unknown cli"},
      {"any white space splits", "darwin", "claude-code", doc("\" brew\\tinstall \\n x \"", "null"),
       pkgCommand{b, {"install", "x"}}},
      {"a single word", "darwin", "claude-code", doc("\"brew\"", "null"), std::nullopt,
       "the catalog has no command for this system"},
      {"another package manager", "darwin", "claude-code", doc("\"port install claude\"", "null"),
       std::nullopt, "the catalog has no command for this system"},
      {"winget string without winget", "windows", "claude-code",
       doc("\"brew install x\"", "\"choco install x\""), std::nullopt,
       "the catalog has no command for this system"},
      {"empty winget string", "windows", "claude-code", doc("\"brew install x\"", "\"\""),
       std::nullopt, "the catalog has no command for this system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.GOOS = c.os;
    in.Catalog = c.cat;
    auto got = in.packageCommand(c.cli);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST_F(PackageTest, HomebrewLocations) {
  EXPECT_EQ(std::vector<std::string>(std::begin(kBrewLocations), std::end(kBrewLocations)),
            (std::vector<std::string>{"/opt/homebrew/bin/brew", "/usr/local/bin/brew",
                                      "/home/linuxbrew/.linuxbrew/bin/brew"}));
  in.GOOS = "darwin";
  // A link counts as what it leads to: a dangling one and one to a folder are passed over.
  fs::path dangling = root / "dangling";
  fs::create_symlink(root / "nothing", dangling);
  fs::path toFolder = root / "to-folder";
  fs::create_symlink(root / "brewfolder", toFolder);
  fs::path toFile = root / "to-file";
  fs::create_symlink(brew, toFile);
  in.BrewLocations = {dangling.string(), toFolder.string(), toFile.string(), brew.string()};
  auto got = in.packageCommand("codex");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->program, toFile.string());

  in.BrewLocations = {dangling.string(), (root / "brewfolder").string()};
  got = in.packageCommand("codex");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Homebrew is not installed");
}

// Homebrew on Linux: the copy lands in brew's own bin, which only "brew --prefix" names, and a
// brew installed elsewhere is found on PATH.
TEST_F(PackageTest, LinuxHomebrewCopyInItsOwnBinAndBrewOnPath) {
  fs::path prefix = root / "linuxbrew";
  fs::path pathBrew = WriteFile(pathDir / "brew", "#!/bin/sh\n");
  fs::permissions(pathBrew, fs::perms::owner_all);
  in.BrewLocations = {(root / "missing" / "brew").string()};
  fs::path made;
  in.Exec = [&](const Token&, const execx::Input& i) -> Result<execx::Output> {
    ran.push_back(i);
    if (i.Args == std::vector<std::string>{"--prefix"}) {
      return execx::Output{.Stdout = prefix.string() + "\n"};
    }
    made = copyAt(prefix / "bin" / "claude", "2.1.310");
    return execx::Output{};
  };
  auto got = in.PackageManager(Token(), "claude-code");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Path, made.string());
  EXPECT_EQ(got->Source, "package_manager");
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].Name, pathBrew.string());
  EXPECT_EQ(ran[1].Name, pathBrew.string());
  ASSERT_TRUE(selected("claude-code").has_value());
  EXPECT_EQ(selected("claude-code")->Path, made.string());

  // A brew that cannot say its prefix: its own folder is searched.
  ran.clear();
  fs::remove_all(prefix);
  in.Exec = [&](const Token&, const execx::Input& i) -> Result<execx::Output> {
    ran.push_back(i);
    if (i.Args == std::vector<std::string>{"--prefix"}) {
      return execx::Output{.ExitCode = 1};
    }
    made = copyAt(brew.parent_path() / "codex", "0.170.0");
    return execx::Output{};
  };
  in.BrewLocations = {brew.string()};
  got = in.PackageManager(Token(), "codex");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Path, made.string());
}

TEST_F(PackageTest, WingetInstallIsFoundAndSelected) {
  in.GOOS = "windows";
  fs::path made;
  onRun = [&](const Token&) -> Result<execx::Output> {
    made = copyAt(pathDir / "claude", "2.1.310");
    return execx::Output{};
  };
  auto got = in.PackageManager(Token(), "claude-code");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (clis::Found{.CLI = "claude-code",
                               .Path = made.string(),
                               .Version = "2.1.310",
                               .Source = "package_manager"}));

  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].Name, "winget");
  EXPECT_EQ(ran[0].Args, plus({"install", "--id", "Anthropic.ClaudeCode", "-e"}, kWinget));
  EXPECT_FALSE(ran[0].Env.has_value());  // the companion's own environment
  EXPECT_EQ(ran[0].Timeout, 900s);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "package_manager|Running winget install --id Anthropic.ClaudeCode -e "
                          "--accept-package-agreements --accept-source-agreements "
                          "--disable-interactivity",
                          "check|Looking for the new copy"}));

  auto sel = selected("claude-code");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Path, made.string());
  EXPECT_EQ(sel->Source, "package_manager");
  // From now on Find returns it even when a newer managed copy appears.
  copyAt(clis::ManagedBinary("claude-code", "2.1.320"), "2.1.320");
  auto found = finder->Find(Token(), "claude-code");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Path, made.string());
  EXPECT_EQ(found->Source, "package_manager");
}

TEST_F(PackageTest, HomebrewRunGetsFiveEntriesAndTheFirstSupportedCopyWins) {
  // An old copy stays first on PATH; the package manager's new one lands in an extra folder.
  copyAt(pathDir / "codex", "0.163.9");
  fs::path made;
  onRun = [&](const Token&) -> Result<execx::Output> {
    made = copyAt(extraDir / "codex", "0.165.0");
    return execx::Output{};
  };
  auto got = in.PackageManager(Token(), "codex");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Path, made.string());
  EXPECT_EQ(got->Version, "0.165.0");
  EXPECT_EQ(got->Source, "package_manager");

  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].Name, brew.string());
  EXPECT_EQ(ran[0].Args, (std::vector<std::string>{"install", "--cask", "codex"}));
  EXPECT_EQ(ran[0].Env,
            (std::vector<std::string>{
                "HOME=" + home.string(),
                "PATH=" + brew.parent_path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
                "HOMEBREW_NO_AUTO_UPDATE=1",
                "NONINTERACTIVE=1",
                "HOMEBREW_NO_ANALYTICS=1",
            }));
  EXPECT_EQ(progress.front(), "package_manager|Running brew install --cask codex");
  auto sel = selected("codex");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Path, made.string());
  EXPECT_EQ(sel->Source, "package_manager");
}

TEST_F(PackageTest, PackageManagerFailures) {
  struct Case {
    std::string what;
    std::string os;
    std::string cli;
    std::function<Result<execx::Output>(const Token&)> run;  // null: not expected to run
    std::string detail;
  };
  auto exits = [](int64_t code) {
    return [code](const Token&) -> Result<execx::Output> {
      return execx::Output{.Stdout = "lots of output", .ExitCode = code};
    };
  };
  std::vector<Case> cases = {
      {"codex on Windows", "windows", "codex", nullptr, "no winget package for this CLI"},
      {"winget exits 1", "windows", "claude-code", exits(1), "winget exited 1"},
      {"brew exits 3", "darwin", "codex", exits(3), "brew exited 3"},
      {"the run fails", "linux", "codex",
       [](const Token&) -> Result<execx::Output> { return Fail("fork/exec brew: denied"); },
       "fork/exec brew: denied"},
      {"nothing installed", "linux", "codex", exits(0),
       "the package manager finished but no supported copy was found"},
      {"only a copy below the minimum", "linux", "claude-code",
       [this](const Token&) -> Result<execx::Output> {
         copyAt(pathDir / "claude", "2.1.299");
         return execx::Output{};
       },
       "the package manager finished but no supported copy was found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ran.clear();
    progress.clear();
    in.GOOS = c.os;
    onRun = c.run;
    auto got = in.PackageManager(Token(), c.cli);
    ASSERT_FALSE(got.has_value());
    perr::Error e = perr::As(got.error());
    EXPECT_EQ(e.Code, "install_failed");
    EXPECT_EQ(e.Detail, c.detail);
    // A brew that ran and left no copy is asked for its prefix, to look in its own bin.
    bool askedPrefix = c.os != "windows" && HasPrefix(c.detail, "the package manager finished");
    EXPECT_EQ(ran.size(), c.run ? (askedPrefix ? 2u : 1u) : 0u);
    EXPECT_FALSE(selected(c.cli).has_value());
  }

  in.BrewLocations = {(root / "missing").string()};
  auto got = in.PackageManager(Token(), "codex");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(perr::As(got.error()).Detail, "Homebrew is not installed");
}

TEST_F(PackageTest, CancelledRunIsNotAFailedInstall) {
  auto [token, cancel] = Token().WithCancel();
  onRun = [&, cancel = cancel](const Token&) -> Result<execx::Output> {
    // What the runner reports for a program it killed.
    cancel();
    return execx::Output{.ExitCode = -1};
  };
  auto got = in.PackageManager(token, "codex");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(errs::Cancelled())) << got.error().Text();
}

TEST_F(PackageTest, AdoptionPrefersASupportedCopy) {
  auto before = in.Adopt(Token(), "claude-code");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(perr::As(before.error()).Code, "cli_missing");
  EXPECT_EQ(perr::As(before.error()).Detail, "");

  copyAt(pathDir / "claude", "2.0.1");
  auto old = in.Adopt(Token(), "claude-code");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(perr::As(old.error()).Code, "cli_unsupported");
  EXPECT_EQ(perr::As(old.error()).Detail,
            "the copy on this computer is 2.0.1, older than the minimum");
  EXPECT_FALSE(selected("claude-code").has_value());

  fs::path good = copyAt(extraDir / "claude", "2.1.400");
  auto got = in.Adopt(Token(), "claude-code");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (clis::Found{.CLI = "claude-code",
                               .Path = good.string(),
                               .Version = "2.1.400",
                               .Source = "existing"}));
  auto sel = selected("claude-code");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Path, good.string());
  EXPECT_EQ(sel->Source, "existing");
  EXPECT_TRUE(ran.empty());  // adoption runs no package manager
}

}  // namespace
}  // namespace brellox::install
