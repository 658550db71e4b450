#include <windows.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "base/win32.h"
#include "execx/execx.h"
#include "execx/process.h"
#include "testing/temp_dir.h"

namespace brellox::execx {
namespace {

using brellox::testing::TempDir;
using namespace std::chrono_literals;

// The helper program sits beside this test program.
std::string helper() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  fs::path p(std::wstring(self, n));
  return (p.parent_path() / "brellox_execx_helper.exe").string();
}

Input run(std::vector<std::string> args) {
  return {.Name = helper(), .Args = std::move(args)};
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : Split(text, "\n")) {
    if (!l.empty()) {
      out.push_back(l);
    }
  }
  return out;
}

std::optional<std::string> ownEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// A handle that is signalled when the process ends, whoever its parent is.
HANDLE openProcess(const std::string& pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10)));
  EXPECT_NE(h, nullptr) << "pid " << pid;
  return h;
}

bool endsWithin(HANDLE h, DWORD ms) {
  bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(h, 1);
  }
  CloseHandle(h);
  return ended;
}

TEST(RunWin32, ExitCodesAndOutput) {
  for (int code : {0, 3}) {
    auto r = execx::Run(Token(), run({"exit", std::to_string(code)}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ExitCode, code);
    EXPECT_EQ(r->Stdout, "out\n");
    EXPECT_EQ(r->Stderr, "err\n");
  }
}

TEST(RunWin32, StartFailuresAreErrors) {
  TempDir tmp;
  const std::string notProgram = testing::WriteFile(tmp / "plain.exe", "not a program").string();
  struct Case {
    Input in;
    const char* want;
    bool notExist;
  } cases[] = {
      {{.Name = "brellox-no-such-program"},
       "exec: \"brellox-no-such-program\": executable file not found in %PATH%",
       true},
      {{.Name = (tmp / "missing.exe").string()}, "fork/exec", true},
      {{.Name = notProgram}, "fork/exec", false},
      {{.Name = helper(), .Dir = (tmp / "nowhere").string()}, "chdir", true},
      {{.Name = ""}, "exec: no command", false},
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), c.in);
    ASSERT_FALSE(r) << c.in.Name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_EQ(IsNotExist(r.error()), c.notExist) << r.error().Text();
  }
}

TEST(RunWin32, FindsABareNameInPathWithItsExtension) {
  // cmd.exe by its bare name, as the registrar and the sign-in launcher run it.
  auto r = execx::Run(Token(), {.Name = "cmd", .Args = {"/c", "exit 4"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 4);
}

TEST(RunWin32, ArgumentsArriveExactly) {
  std::vector<std::string> args = {"plain",     "",          "two words", "say \"hi\"",
                                   "\"",        "trail\\",   "trail\\\\", "a\\\\b",
                                   "\\\"x\\\"", "tab\there", "end \\",    "r\xc3\xa9sum\xc3\xa9"};
  std::vector<std::string> input = {"args"};
  input.insert(input.end(), args.begin(), args.end());
  auto r = execx::Run(Token(), run(input));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> want;
  for (const auto& a : args) {
    want.push_back("arg=" + a);
  }
  EXPECT_EQ(Split(TrimRight(r->Stdout, "\n"), "\n"), want);
}

TEST(RunWin32, ExplicitEnvironmentGainsSystemRoot) {
  auto root = ownEnv("SYSTEMROOT");
  ASSERT_TRUE(root && !root->empty());
  using namespace std::string_literals;
  std::wstring sysroot = L"SYSTEMROOT=" + win32::Widen(*root) + L'\0';
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::wstring want;
  } cases[] = {
      {"without it", {"A=1", "B=two words"}, L"A=1\0B=two words\0"s + sysroot + L'\0'},
      {"empty list", {}, sysroot + L'\0'},
      {"given in another case", {"SystemRoot=D:\\W", "HOME=h"}, L"SystemRoot=D:\\W\0HOME=h\0\0"s},
  };
  for (const auto& c : cases) {
    auto b = environmentBlock(c.env);
    ASSERT_TRUE(b) << c.name;
    EXPECT_TRUE(*b == c.want) << c.name << ": " << win32::Narrow(*b);
  }
  EXPECT_FALSE(environmentBlock({"A=1", std::string("B=\0", 3)}));
}

// Wine's loader puts its own WINE... variables, SystemDrive and SystemRoot into every process
// it starts; under Wine those are left out of what the child reports.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::vector<std::string> given(const std::string& out) {
  std::vector<std::string> env;
  for (auto& l : lines(out)) {
    std::string name = ToLower(l.substr(4, l.find('=', 4) - 4));
    if (underWine() &&
        (name.starts_with("wine") || name == "systemdrive" || name == "systemroot")) {
      continue;
    }
    env.push_back(l);
  }
  return env;
}

TEST(RunWin32, Environment) {
  Input in = run({"env"});
  in.Env = std::vector<std::string>{"A=1", "B=two words"};
  auto exact = execx::Run(Token(), in);
  ASSERT_TRUE(exact) << exact.error().Text();
  std::vector<std::string> want = {"env=A=1", "env=B=two words"};
  if (!underWine()) {
    want.push_back("env=SYSTEMROOT=" + ownEnv("SYSTEMROOT").value_or(""));
  }
  EXPECT_EQ(given(exact->Stdout), want);

  auto inherited = execx::Run(Token(), run({"env"}));
  ASSERT_TRUE(inherited) << inherited.error().Text();
  EXPECT_NE(ToLower(inherited->Stdout).find("env=path="), std::string::npos);
}

TEST(RunWin32, DeadlineKillsTheProgram) {
  Input in = run({"sleep"});
  in.Timeout = 200ms;
  auto r = execx::Run(Token(), in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
}

TEST(RunWin32, CancelKillsTheProgramAndWhatItStarted) {
  // The program says which child it started through a file and a named event, so that the
  // child can be watched before the cancel.
  TempDir tmp;
  fs::path pidFile = tmp / "pid";
  std::string eventName = "Local\\brellox-execx-test-" + HexEncode(*RandomBytes(8));
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, win32::Widen(eventName).c_str());
  ASSERT_NE(started, nullptr);
  auto [tok, cancel] = Token().WithCancel();
  HANDLE grandchild = nullptr;
  std::thread canceller([&, cancel = cancel] {
    if (WaitForSingleObject(started, 60000) == WAIT_OBJECT_0) {
      grandchild = openProcess(*ReadFile(pidFile));
    }
    cancel();
  });
  auto r = execx::Run(tok, run({"started", pidFile.string(), eventName}));
  canceller.join();
  CloseHandle(started);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_TRUE(endsWithin(grandchild, 10000)) << "the program's child outlived the run";
}

TEST(RunWin32, WholeOutputOfBothStreams) {
  constexpr size_t kSize = 10 * 1024 * 1024;
  auto r = execx::Run(Token(), run({"big", std::to_string(kSize)}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout.size(), kSize);
  EXPECT_EQ(r->Stderr.size(), kSize);
  EXPECT_EQ(r->Stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->Stderr.find_first_not_of('e'), std::string::npos);
}

TEST(RunWin32, StandardInput) {
  std::string big;
  for (int i = 0; big.size() < 4 * 1024 * 1024; i++) {
    big += fmt::format("line {}\n", i);
  }
  struct Case {
    const char* name;
    Input in;
    std::string want;
  } cases[] = {
      {"large, echoed", {.Name = helper(), .Args = {"echo"}, .Stdin = big}, big},
      {"not read at all", {.Name = helper(), .Args = {"cwd"}, .Stdin = big}, ""},
      {"none", {.Name = helper(), .Args = {"echo"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->ExitCode, 0) << c.name;
    if (std::string(c.name) != "not read at all") {
      EXPECT_TRUE(r->Stdout == c.want) << c.name << ": " << r->Stdout.size() << " bytes";
    }
  }
}

TEST(RunWin32, WorkingFolder) {
  TempDir tmp;
  Input in = run({"cwd"});
  in.Dir = tmp.path().string();
  auto r = execx::Run(Token(), in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::equivalent(fs::path(TrimRight(r->Stdout, "\n")), tmp.path())) << r->Stdout;
}

TEST(RunWin32, BackgroundProgramHoldingThePipesDoesNotHoldTheRun) {
  auto r = execx::Run(Token(), run({"background"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  HANDLE bg = openProcess(std::string(TrimRight(r->Stdout, "\n")));
  ASSERT_NE(bg, nullptr);
  // Left running: it was started to outlive the program.
  EXPECT_EQ(WaitForSingleObject(bg, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(bg, 1);
  CloseHandle(bg);
}

}  // namespace
}  // namespace brellox::execx
