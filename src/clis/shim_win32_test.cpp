#include <algorithm>

#include <gtest/gtest.h>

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
  ASSERT_TRUE(store->Update(
      [&](state::State& s) { s.Selected["claude-code"] = {shim.string(), "existing"}; }));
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

}  // namespace
}  // namespace brellox::clis
