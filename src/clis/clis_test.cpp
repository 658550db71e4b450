#include "clis/clis.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/text.h"
#include "paths/paths.h"
#include "testing/temp_dir.h"

namespace brellox::clis {
namespace {

using brellox::testing::TempDir;

// Sets or clears one environment variable for the length of a test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A shell-script program at path; body runs when it is started.
fs::path program(const fs::path& path, std::string_view body) {
  brellox::testing::WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}
fs::path printing(const fs::path& path, std::string_view version) {
  return program(path, fmt::format("echo 'tool {} (build)'", version));
}

std::string real(const fs::path& p) {
  return fs::canonical(p).string();
}

std::vector<std::string> pathsOf(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) {
    out.push_back(f.Path + " " + f.Version + " " + f.Source);
  }
  return out;
}

// A temporary home with nothing installed, an empty PATH and no login-shell folders.
class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    f.Exec = execx::Run;
    f.ShellPATH = [this](const Token&) {
      shellCalls++;
      return shellDirs;
    };
  }

  void setPath(const std::vector<fs::path>& dirs) {
    std::vector<std::string> parts;
    for (const auto& d : dirs) {
      parts.push_back(d.string());
    }
    ::setenv("PATH", Join(parts, ":").c_str(), 1);
  }

  TempDir tmp;
  fs::path home = fs::canonical(tmp.path()) / "home";
  EnvVar homeVar{"HOME", home.string()};
  EnvVar profileVar{"USERPROFILE", std::nullopt};
  EnvVar localVar{"LOCALAPPDATA", std::nullopt};
  EnvVar pathVar{"PATH", ""};
  std::vector<std::string> shellDirs;
  int shellCalls = 0;
  Finder f;
};

TEST(CliNames, ProgramPathsAndSupport) {
  EnvVar h("HOME", "/h");
  EnvVar up("USERPROFILE", std::nullopt);
  EXPECT_EQ(BinaryName("claude-code"), "claude");
  EXPECT_EQ(BinaryName("codex"), "codex");
  EXPECT_EQ(BinaryName("anything"), "codex");
  EXPECT_EQ(ManagedBinary("codex", "0.164.0"), fs::path("/h/.brellox/cli/codex/0.164.0/bin/codex"));
  EXPECT_EQ(ManagedBinary("claude-code", "2.1.310"),
            fs::path("/h/.brellox/cli/claude-code/2.1.310/claude"));

  struct Case {
    const char* cli;
    const char* version;
    bool want;
  } cases[] = {
      {"codex", "0.164.0", true},
      {"codex", "0.163.99", false},
      {"codex", "1.0", true},
      {"claude-code", "2.1.300", true},
      {"claude-code", "2.1.299", false},
      {"claude-code", "", false},
      {"claude", "9.9.9", false},  // a provider id, not a CLI id
      {"hosted", "9.9.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Supported(c.cli, c.version), c.want) << c.cli << " " << c.version;
  }
}

TEST_F(Discovery, ExistingResolvesLinksAndLeavesOutManagedCopies) {
  fs::path opt = printing(tmp / "opt" / "codex", "0.170.0");
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  fs::create_symlink(opt, tmp / "a" / "codex");
  fs::create_symlink(opt, tmp / "b" / "codex");
  // A managed copy, on PATH directly and through a link.
  fs::path managed = printing(ManagedBinary("codex", "0.170.0"), "0.170.0");
  fs::create_directories(tmp / "m");
  fs::create_symlink(managed, tmp / "m" / "codex");
  fs::create_directories(tmp / "folder" / "codex");  // not a program file
  program(tmp / "stderr" / "codex", "echo 'codex-cli 0.171.0' >&2");
  program(tmp / "fails" / "codex", "echo 'codex-cli 0.172.0'; exit 1");
  program(tmp / "silent" / "codex", "echo 'no version here'");
  setPath({tmp / "a", tmp / "b", tmp / "opt", managed.parent_path(), tmp / "m", tmp / "folder",
           tmp / "stderr", tmp / "fails", tmp / "silent"});

  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")),
            (std::vector<std::string>{real(opt) + " 0.170.0 existing",
                                      real(tmp / "stderr" / "codex") + " 0.171.0 existing"}));
  EXPECT_EQ(pathsOf(f.Managed(Token(), "codex")),
            std::vector<std::string>{managed.string() + " 0.170.0 managed"});
  EXPECT_EQ(shellCalls, 0);
}

TEST_F(Discovery, ManagedNewestFirstSkippingStagingAndBrokenCopies) {
  printing(ManagedBinary("codex", "0.9.0"), "0.9.0");
  printing(ManagedBinary("codex", "0.10.0"), "0.10.1");  // the probed version counts
  program(ManagedBinary("codex", "0.11.0"), "exit 1");   // does not run: the next is tried
  printing(ManagedBinary("codex", ".tmp-0a1b"), "9.9.9");
  brellox::testing::WriteFile(paths::CliRoot("codex") / "0.12.0", "a file, not a folder");
  fs::create_directories(paths::CliDir("codex", "0.13.0"));  // no program inside

  EXPECT_EQ(pathsOf(f.Managed(Token(), "codex")),
            (std::vector<std::string>{
                ManagedBinary("codex", "0.10.0").string() + " 0.10.1 managed",
                ManagedBinary("codex", "0.9.0").string() + " 0.9.0 managed",
            }));
  // Both are below the minimum, so Find falls back to the newest.
  auto got = f.Find(Token(), "codex");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "0.10.1");
  EXPECT_TRUE(f.Managed(Token(), "claude-code").empty());
}

TEST_F(Discovery, LoginShellFoldersOnlyWhenNothingElseWasFound) {
  printing(tmp / "shell" / "codex", "0.170.0");
  shellDirs = {"", (tmp / "shell").string()};

  // An old copy on PATH is a candidate, so the login shell is not asked.
  printing(tmp / "old" / "codex", "0.1.0");
  setPath({tmp / "old"});
  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")),
            std::vector<std::string>{real(tmp / "old" / "codex") + " 0.1.0 existing"});
  EXPECT_EQ(shellCalls, 0);

  // A PATH entry whose program does not run still counts as a candidate found.
  program(tmp / "broken" / "codex", "exit 1");
  setPath({tmp / "broken"});
  EXPECT_TRUE(f.Existing(Token(), "codex").empty());
  EXPECT_EQ(shellCalls, 0);

  setPath({tmp / "empty"});
  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")),
            std::vector<std::string>{real(tmp / "shell" / "codex") + " 0.170.0 existing"});
  EXPECT_EQ(shellCalls, 1);
}

// nvm's layout: bin holds the interpreter and a link to the package's script, which starts that
// interpreter by name. (The interpreter has a name no system folder has.)
TEST_F(Discovery, LinkedScriptFindsTheInterpreterBesideTheLink) {
  fs::path bin = home / ".nvm/versions/node/v22.1.0/bin";
  fs::path pkg = home / ".nvm/versions/node/v22.1.0/lib/node_modules/@anthropic-ai/claude-code";
  program(bin / "brellox-test-node", "echo '2.1.310 (Claude Code)'");
  brellox::testing::WriteFile(pkg / "cli.js", "#!/usr/bin/env brellox-test-node\n");
  fs::permissions(pkg / "cli.js", fs::perms::owner_all);
  fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", bin / "claude");
  setPath({bin});

  auto found = f.Existing(Token(), "claude-code");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, real(pkg / "cli.js"));  // still reported where the link leads
  EXPECT_EQ(found[0].Version, "2.1.310");

  // The same script reached without a link has no interpreter beside it: not usable.
  setPath({pkg});
  fs::rename(pkg / "cli.js", pkg / "claude");
  EXPECT_TRUE(f.Existing(Token(), "claude-code").empty());
}

TEST_F(Discovery, LoginShellLookupReadsThePathBetweenMarkersAndCaches) {
  fs::path log = tmp / "calls";
  fs::path shell = program(tmp / "fake-shell", fmt::format(R"(echo "$1 $2 $3" >> '{}'
echo 'Welcome! PATH is not set yet'
[ "$1" = -i ] && [ "$2" = -l ] && [ "$3" = -c ] || exit 9
PATH='/opt/a b/bin::/opt/c' exec /bin/sh -c "$4")",
                                                           log.string()));
  EnvVar shellVar("SHELL", shell.string());
  f.ShellPATH = nullptr;

  std::vector<std::string> want{"/opt/a b/bin", "/opt/c"};
  EXPECT_EQ(f.loginShellPath(Token()), want);
  EXPECT_EQ(f.loginShellPath(Token()), want);
  // The second answer came from the cache.
  EXPECT_EQ(brellox::testing::ReadAll(log), "-i -l -c\n");
}

// A shell that will not be interactive without a terminal is asked again as a login shell.
TEST_F(Discovery, LoginShellThatRefusesInteractiveIsAskedPlainly) {
  fs::path log = tmp / "calls";
  fs::path shell = program(tmp / "fake-shell", fmt::format(R"(echo "$1" >> '{}'
[ "$1" = -l ] || exit 9
PATH=/opt/plain exec /bin/sh -c "$3")",
                                                           log.string()));
  EnvVar shellVar("SHELL", shell.string());
  f.ShellPATH = nullptr;
  EXPECT_EQ(f.loginShellPath(Token()), std::vector<std::string>{"/opt/plain"});
  EXPECT_EQ(brellox::testing::ReadAll(log), "-i\n-l\n");
}

// The real shells with a profile as people have them: nvm's line in Debian's ~/.bashrc after
// its "not interactive: return" guard, a banner holding what a fixed marker would be, and a
// prompt for input that must not make the lookup wait.
TEST_F(Discovery, LoginShellFindsWhatBashrcAddsBehindItsGuard) {
  if (::access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "no /bin/bash";
  }
  fs::create_directories(home);
  brellox::testing::WriteFile(home / ".profile", R"(echo '::brellox-path::/bogus::brellox-path::'
if [ -n "$BASH_VERSION" ] && [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi
PATH="$HOME/bin:$PATH"
)");
  brellox::testing::WriteFile(home / ".bashrc", R"(case $- in
    *i*) ;;
      *) return;;
esac
printf 'Your name? '; read name
export NVM_DIR="$HOME/.nvm"
PATH="$NVM_DIR/versions/node/v22.1.0/bin:$PATH"
)");
  EnvVar shellVar("SHELL", "/bin/bash");
  EnvVar realPath("PATH", "/usr/bin:/bin");
  f.ShellPATH = nullptr;
  auto dirs = f.loginShellPath(Token());
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], (home / "bin").string());
  EXPECT_EQ(dirs[1], (home / ".nvm/versions/node/v22.1.0/bin").string());
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), "/bogus"), 0);
}

TEST(LoginShell, StaleShellFallsBackToTheAccountsThenBinSh) {
  {
    EnvVar shellVar("SHELL", "/nonexistent/zsh");
    std::string got = loginShell();
    EXPECT_NE(got, "/nonexistent/zsh");
    EXPECT_EQ(::access(got.c_str(), X_OK), 0) << got;
  }
  {
    EnvVar shellVar("SHELL", "/bin/sh");
    EXPECT_EQ(loginShell(), "/bin/sh");
  }
  {
    EnvVar shellVar("SHELL", "relative/sh");
    EXPECT_NE(loginShell(), "relative/sh");
  }
}

TEST_F(Discovery, LoginShellThatPrintsNothingUsefulGivesNoFolders) {
  EnvVar shellVar("SHELL", program(tmp / "fake-shell", "echo /usr/bin:/bin").string());
  f.ShellPATH = nullptr;
  EXPECT_TRUE(f.loginShellPath(Token()).empty());
}

TEST_F(Discovery, CopiesInsideOtherProductsFolders) {
  std::string sys =
      fmt::format("{}-{}", platform::kOS, platform::kArch == "arm64" ? "aarch64" : "x86_64");
  fs::path vscode = home / ".vscode" / "extensions";
  fs::path desktop = home / "Library" / "Application Support" / "Wendle";
  fs::path old =
      printing(vscode / "openai.chatgpt-0.4.9-linux-x64" / "bin" / sys / "codex", "0.164.0");
  fs::path newer =
      printing(vscode / "openai.chatgpt-0.4.10-linux-x64" / "bin" / sys / "codex", "0.165.0");
  printing(vscode / "someone.chatgpt-9.9.9" / "bin" / sys / "codex", "0.199.0");
  printing(vscode / "openai.chatgpt-latest" / "bin" / sys / "codex", "0.199.0");
  fs::path cursor = printing(
      home / ".cursor" / "extensions" / "openai.chatgpt-1.0.0" / "bin" / sys / "codex", "0.166.0");
  fs::path app = printing(desktop / "codex" / "0.163.0" / "codex", "0.163.0");

  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")), (std::vector<std::string>{
                                                       real(app) + " 0.163.0 existing",
                                                       real(newer) + " 0.165.0 existing",
                                                       real(old) + " 0.164.0 existing",
                                                       real(cursor) + " 0.166.0 existing",
                                                   }));
  EXPECT_EQ(shellCalls, 1);             // PATH and the extra folders gave nothing
  auto got = f.Find(Token(), "codex");  // the first supported one in discovery order
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, real(newer));

  fs::path claude =
      printing(home / ".windsurf" / "extensions" / "anthropic.claude-code-2.1.310-linux-x64" /
                   "resources" / "native-binary" / "claude",
               "2.1.310");
  fs::path claudeApp = printing(desktop / "claude-code" / "2.1.305" / "claude", "2.1.305");
  EXPECT_EQ(pathsOf(f.Existing(Token(), "claude-code")),
            (std::vector<std::string>{real(claudeApp) + " 2.1.305 existing",
                                      real(claude) + " 2.1.310 existing"}));
}

TEST_F(Discovery, FindPrefersSelectionThenManagedThenExisting) {
  auto store = state::Open(tmp / "state.json");
  f.State = store;
  auto select = [&](const fs::path& p, std::string source) {
    ASSERT_TRUE(store->Update([&](state::State& s) {
      s.Selected["codex"] = {p.string(), source};
    }));
  };
  auto find = [&] {
    auto got = f.Find(Token(), "codex");
    return got ? got->Path + " " + got->Version + " " + got->Source : "none";
  };

  EXPECT_EQ(find(), "none");

  // Only unsupported copies: the existing one wins over the newer managed one.
  fs::path oldManaged = printing(ManagedBinary("codex", "0.100.0"), "0.100.0");
  fs::path oldExisting = printing(tmp / "bin" / "codex", "0.99.0");
  setPath({tmp / "bin"});
  EXPECT_EQ(find(), real(oldExisting) + " 0.99.0 existing");
  setPath({});
  EXPECT_EQ(find(), oldManaged.string() + " 0.100.0 managed");

  // A supported managed copy wins over a supported existing one.
  fs::path goodExisting = printing(tmp / "bin" / "codex", "0.180.0");
  fs::path goodManaged = printing(ManagedBinary("codex", "0.170.0"), "0.170.0");
  setPath({tmp / "bin"});
  EXPECT_EQ(find(), goodManaged.string() + " 0.170.0 managed");

  // The selection is used whatever its version, with its own source.
  fs::path selected = printing(tmp / "sel" / "codex", "0.1.0");
  select(selected, "package_manager");
  EXPECT_EQ(find(), selected.string() + " 0.1.0 package_manager");

  // A selection that no longer runs, or is gone, is passed over.
  program(selected, "exit 2");
  EXPECT_EQ(find(), goodManaged.string() + " 0.170.0 managed");
  select(tmp / "gone" / "codex", "managed");
  EXPECT_EQ(find(), goodManaged.string() + " 0.170.0 managed");
  (void)goodExisting;
}

TEST_F(Discovery, ProbeIsBoundedAndRunsWithAMinimalEnvironment) {
  std::mutex mu;
  std::vector<execx::Input> seen;
  f.Exec = [&](const Token& t, const execx::Input& in) {
    {
      std::lock_guard lock(mu);
      seen.push_back(in);
    }
    execx::Input shortened = in;
    shortened.Timeout = std::chrono::milliseconds(300);  // stands in for the 10 s limit
    return execx::Run(t, shortened);
  };
  program(tmp / "hangs" / "codex", "exec sleep 60");
  fs::path good = printing(tmp / "good" / "codex", "0.170.0");
  setPath({tmp / "hangs", tmp / "good"});

  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")),
            std::vector<std::string>{real(good) + " 0.170.0 existing"});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& in : seen) {
    EXPECT_EQ(in.Args, std::vector<std::string>{"--version"});
    EXPECT_EQ(in.Timeout, kProbeLimit);
    fs::path dir = fs::path(in.Name).parent_path();
    EXPECT_EQ(in.Env, (std::vector<std::string>{"HOME=" + home.string(),
                                                "PATH=" + dir.string() + ":/usr/bin:/bin"}));
  }
}

TEST(CliExtraDirs, SixFoldersInOrder) {
  EnvVar h("HOME", "/h");
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar la("LOCALAPPDATA", "/la");
  EXPECT_EQ(NewFinder(nullptr, nullptr)->ExtraDirs,
            (std::vector<std::string>{"/h/.brellox/tools/bin", "/h/.local/bin",
                                      "/la/Programs/claude", "/la/Microsoft/WinGet/Links",
                                      "/la/Programs/Codex", "/h/.claude/local"}));
}

// The real pinned programs, native and behind npm's .bin wrappers.
TEST(DiscoveryRealCLIs, FoundOnPathWithTheirVersions) {
  fs::path dir = BRELLOX_TEST_CLIS;
  fs::path nativeCodex =
      dir / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  fs::path nativeClaude = dir / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  ASSERT_TRUE(fs::exists(nativeCodex) && fs::exists(nativeClaude))
      << "run scripts/install-test-clis " << dir;
  TempDir tmp;
  EnvVar h("HOME", tmp.path().string());
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar la("LOCALAPPDATA", std::nullopt);
  std::string path = (dir / "node_modules" / ".bin").string() + ":" +
                     nativeCodex.parent_path().string() + ":" + nativeClaude.parent_path().string();
  EnvVar p("PATH", path);
  Finder f;
  f.ShellPATH = [](const Token&) { return std::vector<std::string>{}; };

  // The wrapper resolves to the package's script, a copy of its own beside the native one.
  EXPECT_EQ(pathsOf(f.Existing(Token(), "codex")),
            (std::vector<std::string>{
                real(dir / "node_modules/@openai/codex/bin/codex.js") + " 0.164.0 existing",
                real(nativeCodex) + " 0.164.0 existing",
            }));
  auto codex = f.Find(Token(), "codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->Version, "0.164.0");

  // claude's wrapper is only a stand-in until the package's install step has run; it fails
  // its probe then and is left out, and the native program is found in any case.
  auto claude = f.Existing(Token(), "claude-code");
  ASSERT_FALSE(claude.empty());
  EXPECT_EQ(claude.back().Path, real(nativeClaude));
  for (const auto& c : claude) {
    EXPECT_EQ(c.Version, "2.1.310") << c.Path;
  }
}

}  // namespace
}  // namespace brellox::clis
