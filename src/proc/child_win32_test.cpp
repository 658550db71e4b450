// How a supervised child begins on Windows: inside its job before its first instruction, without
// a console window, and refused with a plain reason when its command line is longer than
// Windows takes; and how the job ends the real CLIs, a Bun program and a Rust one, with all they
// started.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "base/win32.h"
#include "proc/child.h"
#include "proc/test_support.h"
#include "testing/process_tree_win32.h"
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

TEST(ChildWin32, StartsInsideItsJobWithoutAWindow) {
  // Each start is a new chance for the child to run before it is in its job.
  for (int i = 0; i < 5; i++) {
    auto c =
        Start(testing::BesideSelf("brellox_proc_helper.exe"), {"start"}, testing::OwnEnv(), "");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(readLine((*c)->Stdout), "job=yes window=no");
    EXPECT_TRUE((*c)->Wait());
  }
}

TEST(ChildWin32, ACommandLineTooLongForWindows) {
  const std::string helper = testing::BesideSelf("brellox_proc_helper.exe");
  std::wstring head;
  win32::AppendArg(head, win32::Widen(helper));
  win32::AppendArg(head, L"info");
  // The longest that fits: the head, a space and the argument, the final NUL aside.
  const size_t room = win32::kMaxCommandLine - 1 - head.size() - 1;
  auto fits = Start(helper, {"info", std::string(room, 'x')}, testing::OwnEnv(), "");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(readLine((*fits)->Stdout),
            "cwd=" + win32::Narrow(std::filesystem::current_path().wstring()));
  // The whole argument arrived; the rest is read so that the helper can finish writing.
  EXPECT_EQ(readLine((*fits)->Stdout), "arg=" + std::string(room, 'x'));
  while (!readLine((*fits)->Stdout).empty()) {
  }
  EXPECT_TRUE((*fits)->Wait());

  auto over = Start(helper, {"info", std::string(room + 1, 'x')}, testing::OwnEnv(), "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "fork/exec " + helper +
                                     ": the command line is 32767 characters long, and Windows "
                                     "takes at most 32766");
}

// The real CLIs as scripts/test-windows lays them out in the Wine prefix, each answering a first
// request and then waiting for the next: claude.exe (a Bun program) and codex.exe (a Rust one). A
// kill reaches each with everything it started.
TEST(ChildWin32, TheJobEndsTheRealCLIsWithAllTheyStarted) {
  const std::filesystem::path tools =
      std::filesystem::path(L"C:\\brellox-test-clis\\on path") / L"Zo\u00eb \u6771\u4eac tools";
  struct Case {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::string request, answer;  // the answer's first bytes
  } cases[] = {
      {tools / "claude" / "claude.exe",
       {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"initialize"}})",
       R"({"type":"control_response")"},
      {tools / "codex" / "bin" / "codex.exe",
       {"app-server"},
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":)"
       R"({"name":"t","version":"1"}}})",
       R"({"id":1,"result":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    ASSERT_TRUE(std::filesystem::exists(c.exe)) << "run scripts/test-windows";
    brellox::testing::TempDir home;
    // Their temporary files too go with the folder: a killed program cannot clean up.
    const std::string dir = win32::Narrow(home.path().wstring());
    std::vector<std::string> env;
    for (auto& e : brellox::testing::OwnEnv()) {
      std::string name = ToLower(e.substr(0, e.find('=', 1)));
      if (name != "temp" && name != "tmp") {
        env.push_back(std::move(e));
      }
    }
    for (const char* var : {"TEMP=", "TMP=", "CLAUDE_CONFIG_DIR=", "CODEX_HOME="}) {
      env.push_back(var + dir);
    }
    auto child = Start(win32::Narrow(c.exe.wstring()), c.args, env, "");
    ASSERT_TRUE(child) << child.error().Text();
    std::thread waiter([ch = *child] { (void)ch->Wait(); });
    ASSERT_TRUE((*child)->Stdin.Write(c.request + "\n"));
    EXPECT_EQ(readLine((*child)->Stdout).substr(0, c.answer.size()), c.answer);
    auto pid = static_cast<DWORD>((*child)->Cmd.Pid);
    std::vector<brellox::testing::Proc> tree = brellox::testing::Below(pid);
    tree.push_back({pid, 0, c.exe.filename().string(), OpenProcess(SYNCHRONIZE, FALSE, pid)});
    std::vector<std::string> names;
    for (const auto& p : tree) {
      names.push_back(p.name);
    }
    EXPECT_FALSE((*child)->Exited());
    (*child)->Kill();
    EXPECT_EQ(brellox::testing::StillRunning(tree, std::chrono::seconds(20)),
              std::vector<std::string>{})
        << Join(names, " ");
    waiter.join();
  }
}

}  // namespace
}  // namespace brellox::proc
