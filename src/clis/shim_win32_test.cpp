#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "clis/clis.h"
#include "state/state.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::clis {
namespace {

// Batch-file shims are refused whatever the letter case; real programs are taken.
TEST(ClisWindows, BatchShimsAreNotPrograms) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    bool usable;
  } cases[] = {
      {"claude.exe", true}, {"claude.cmd", false}, {"claude.CMD", false},
      {"codex.bat", false}, {"codex.Bat", false},  {"codex.com", true},
  };
  for (const auto& c : cases) {
    fs::path p = testing::WriteFile(tmp / c.name, "x");
    EXPECT_EQ(executable(p), c.usable) << c.name;
  }
  EXPECT_FALSE(executable(tmp.path())) << "a folder";
}

// A selected copy that is a shim is never run, not even for its version probe.
TEST(ClisWindows, SelectedShimIsNeverRun) {
  testing::TempDir tmp;
  testing::ScopedEnv home("USERPROFILE", tmp.path().string().c_str());
  fs::path shim = testing::WriteFile(tmp / "npm" / "claude.cmd", "@echo 2.1.310\r\n");
  auto store = state::Open(tmp / "state.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([&](state::State& s) {
    s.Selected["claude-code"] = {shim.string(), "existing"};
  }));
  Finder f;
  f.State = store;
  std::vector<std::string> ran;
  f.Exec = [&](const Token&, const execx::Input& in) -> Result<execx::Output> {
    ran.push_back(in.Name);
    return execx::Output{.Stdout = "2.1.310 (Claude Code)"};
  };
  auto found = f.Find(Token(), "claude-code");
  EXPECT_FALSE(found && found->Path == shim);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), shim.string()), 0);
}

// Sets one variable of the process's environment in UTF-16 (what discovery reads) for the
// length of a test.
class wideEnv {
 public:
  wideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need != 0) {
      std::wstring old(need, L'\0');
      old.resize(GetEnvironmentVariableW(name, old.data(), need));
      old_ = old;
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~wideEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  wideEnv(const wideEnv&) = delete;
  wideEnv& operator=(const wideEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A profile folder whose name the ANSI code page cannot spell: PATH, the profile and the
// folders under it are read and rebuilt without losing a character, so every kind of copy is
// found under it and reported at its own path.
struct NonASCIIHome : ::testing::Test {
  testing::TempDir tmp;
  fs::path home = tmp.path() / L"Zo\u00eb \u6771\u4eac";
  wideEnv profile{L"USERPROFILE", home.wstring()};
  wideEnv local{L"LOCALAPPDATA", (home / "AppData" / "Local").wstring()};
  std::vector<std::string> ran;
  Finder finder;

  NonASCIIHome() {
    finder.Exec = [this](const Token&, const execx::Input& in) -> Result<execx::Output> {
      ran.push_back(in.Name);
      return execx::Output{.Stdout = "2.1.310 (Claude Code)"};
    };
  }
};

TEST_F(NonASCIIHome, ExistingCopyOnPATH) {
  fs::path bin = home / "bin";
  fs::path program = testing::WriteFile(bin / "claude.exe", "x");
  // The managed folder on PATH as well: its copy is managed, never existing.
  fs::path managed =
      testing::WriteFile(home / ".brellox" / "cli" / "claude-code" / "2.1.310" / "claude.exe", "x");
  wideEnv path(L"PATH", managed.parent_path().wstring() + L";" + bin.wstring());
  finder.ExtraDirs = defaultExtraDirs();

  auto found = finder.Existing(Token(), "claude-code");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(PathFromUTF8(found[0].Path).wstring(), program.wstring());
  EXPECT_EQ(ran, std::vector<std::string>{program.string()});
}

TEST_F(NonASCIIHome, ManagedAndSelectedCopies) {
  wideEnv path(L"PATH", (home / "empty").wstring());
  fs::path managed =
      testing::WriteFile(home / ".brellox" / "cli" / "claude-code" / "2.1.310" / "claude.exe", "x");
  auto copies = finder.Managed(Token(), "claude-code");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(PathFromUTF8(copies[0].Path).wstring(), managed.wstring());

  fs::path chosen = testing::WriteFile(home / "tools" / "claude.exe", "x");
  auto store = state::Open(home / ".brellox" / "state.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([&](state::State& s) {
    s.Selected["claude-code"] = {chosen.string(), "existing"};
  }));
  finder.State = store;
  auto found = finder.Find(Token(), "claude-code");
  ASSERT_TRUE(found);
  EXPECT_EQ(PathFromUTF8(found->Path).wstring(), chosen.wstring());
  EXPECT_EQ(found->Source, "existing");
}

}  // namespace
}  // namespace brellox::clis
