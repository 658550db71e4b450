// Batch files are never run by the Windows runner: named, found through PATHEXT, in any letter
// case or with the trailing dots Windows ignores. A batch file that ran would leave its mark.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "execx/execx.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::execx {
namespace {

namespace fs = std::filesystem;

TEST(ExecxWindows, BatchFilesAreRefused) {
  testing::TempDir tmp;
  fs::path dir = tmp / "bin";
  fs::path mark = tmp / "ran.txt";
  std::string script = "@echo off\r\necho ran> \"" + mark.string() + "\"\r\n";
  testing::WriteFile(dir / "tool.cmd", script);
  testing::WriteFile(dir / "other.BAT", script);
  // A batch file first in PATH and a program later: the program is taken.
  testing::WriteFile(dir / "both.cmd", script);
  fs::create_directories(tmp / "later");
  fs::copy_file(testing::BesideSelf("brellox_execx_helper.exe"), tmp / "later" / "both.exe");
  std::string path = (dir.string() + ";" + (tmp / "later").string());
  testing::ScopedEnv pathVar("PATH", path.c_str());
  testing::ScopedEnv pathExt("PATHEXT", ".CMD;.BAT;.COM;.EXE");

  const std::string refused =
      "a batch file is not run (cmd.exe would read its arguments as commands)";
  struct Case {
    std::string name;
    std::string refusedFile;  // empty: the helper runs
  } cases[] = {
      {(dir / "tool.cmd").string(), (dir / "tool.cmd").string()},
      {(dir / "TOOL.CMD").string(), (dir / "TOOL.CMD").string()},
      {(dir / "tool.cmd. .").string(), (dir / "tool.cmd. .").string()},
      {(dir / "tool").string(), (dir / "tool.cmd").string()},
      {"tool", (dir / "tool.cmd").string()},
      {"other", (dir / "other.bat").string()},
      {"both", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = execx::Run(Token(), {.Name = c.name, .Args = {"args", "a&b", "%PATH%"}});
    if (c.refusedFile.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->ExitCode, 0);
      EXPECT_EQ(out->Stdout, "arg=a&b\narg=%PATH%\n");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "exec: " + Quote(c.refusedFile) + ": " + refused);
  }
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace brellox::execx
