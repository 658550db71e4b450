// The runner's contract, one suite for both systems. Each shared row names its program for
// both: a mode of the helper program on Windows, a shell script on POSIX. What only one system
// has sits under its condition.

#include "execx/execx.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "execx/process.h"
#include "testing/support.h"
#include "testing/temp_dir.h"
#if defined(_WIN32)
#include "base/win32.h"
#endif

namespace brellox::execx {
namespace {

using brellox::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(_WIN32)
// The helper program sits beside this test program.
std::string helper() {
  return testing::BesideSelf("brellox_execx_helper.exe");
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

// The program of a row: the helper with winArgs here.
Input both(std::vector<std::string> winArgs, std::string /*posixScript*/) {
  return run(std::move(winArgs));
}

bool processLivesOn(const std::string& pid) {
  HANDLE h = openProcess(pid);
  if (h == nullptr) {
    return false;
  }
  bool alive = WaitForSingleObject(h, 0) == static_cast<DWORD>(WAIT_TIMEOUT);
  TerminateProcess(h, 1);
  CloseHandle(h);
  return alive;
}
#else
Input sh(std::string script) {
  return {.Name = "/bin/sh", .Args = {"-c", std::move(script)}};
}

// The program of a row: posixScript run by the shell here.
Input both(std::vector<std::string> /*winArgs*/, std::string posixScript) {
  return sh(std::move(posixScript));
}

bool processLivesOn(const std::string& pid) {
  pid_t p = static_cast<pid_t>(std::atoi(pid.c_str()));
  if (p <= 0) {
    return false;
  }
  bool alive = ::kill(p, 0) == 0;
  ::kill(p, SIGKILL);
  return alive;
}

// True once pid has ended (gone, or a zombie nobody has reaped yet), within a bound.
bool endsSoon(pid_t pid) {
  // The process descriptor turns readable once the process has ended, reaped or not.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;
  }
  struct pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, 10000);
  ::close(fd);
  return r == 1;
}

#endif

TEST(Run, ExitCodes) {
  struct Case {
    Input in;
    int64_t code;
  } cases[] = {
    {both({"exit", "0"}, "echo out; echo err >&2"), 0},
    {both({"exit", "3"}, "echo out; echo err >&2; exit 3"), 3},
#if !defined(_WIN32)
    {sh("echo out; echo err >&2; kill -KILL $$"), -1},
#endif
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), c.in);
    ASSERT_TRUE(r) << c.code << ": " << r.error().Text();
    EXPECT_EQ(r->ExitCode, c.code);
    EXPECT_EQ(r->Stdout, "out\n") << c.code;
    EXPECT_EQ(r->Stderr, "err\n") << c.code;
  }
}

TEST(Run, StartFailuresAreErrors) {
  TempDir tmp;
#if defined(_WIN32)
  const std::string notProgram = testing::WriteFile(tmp / "plain.exe", "not a program").string();
  const std::string notFound =
      "exec: \"brellox-no-such-program\": executable file not found in %PATH%";
  const std::string someProgram = helper();
#else
  const std::string notProgram = testing::WriteFile(tmp / "plain", "#!/bin/sh\n").string();
  const std::string notFound =
      "exec: \"brellox-no-such-program\": executable file not found in $PATH";
  const std::string someProgram = "/bin/sh";
#endif
  struct Case {
    Input in;
    std::string want;
    bool notExist;
  } cases[] = {
      {{.Name = "brellox-no-such-program"}, notFound, true},
      {{.Name = (tmp / "missing.exe").string()}, "fork/exec", true},
      {{.Name = notProgram}, "fork/exec", false},
      {{.Name = someProgram, .Dir = (tmp / "nowhere").string()}, "chdir", true},
      {{.Name = ""}, "exec: no command", false},
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), c.in);
    ASSERT_FALSE(r) << c.in.Name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_EQ(IsNotExist(r.error()), c.notExist) << r.error().Text();
  }
}

TEST(Run, FiredTokenRunsNothing) {
  TempDir tmp;
  auto [tok, cancel] = Token().WithCancel();
  cancel();
  auto r = execx::Run(tok, both({"exit", "0"}, "touch " + (tmp / "ran").string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errs::Cancelled()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

TEST(Run, DefaultTimeLimit) {
  EXPECT_EQ(kDefaultTimeout, 30s);
  EXPECT_EQ(TimeLimit(Input{}), kDefaultTimeout);
  EXPECT_EQ(TimeLimit(Input{.Timeout = 5s}), 5s);
}

TEST(Run, DeadlineKillsTheProgram) {
  Input in = both({"sleep"}, "exec /bin/sleep 1000");
  in.Timeout = 200ms;
  auto r = execx::Run(Token(), in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
}

#if defined(_WIN32)
TEST(Run, CancelKillsTheProgramAndWhatItStarted) {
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

#else
TEST(Run, CancelKillsTheProgramAndWhatItStarted) {
  TempDir tmp;
  const auto fifo = tmp / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [tok, cancel] = Token().WithCancel();

  pid_t grandchild = 0;
  std::jthread canceller([&, cancel = cancel] {
    // Cancels once the program has started its own child and said which it is.
    int f = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string text;
    pollfd p{f, POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
      char buf[64];
      ssize_t n = ::read(f, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(f);
    grandchild = static_cast<pid_t>(std::atoi(text.c_str()));
    cancel();
  });
  auto r = execx::Run(tok, sh("echo started; sleep 1000 & echo $! > " + fifo.string() + "; wait"));
  canceller.join();

  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Stdout, "started\n");
  ASSERT_GT(grandchild, 0);
  bool gone = endsSoon(grandchild);
  if (!gone) {
    ::kill(grandchild, SIGKILL);
  }
  EXPECT_TRUE(gone) << "the program's child outlived the run";
}

#endif

TEST(Run, WholeOutputOfBothStreams) {
  // Standard error fills first: a runner that read only standard output would stall here.
  constexpr size_t kSize = execx::kMaxOutput;
  auto r = execx::Run(Token(), both({"big", std::to_string(kSize)},
                                    fmt::format("head -c {0} /dev/zero | tr '\\0' e >&2; "
                                                "head -c {0} /dev/zero | tr '\\0' o",
                                                kSize)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout.size(), kSize);
  EXPECT_EQ(r->Stderr.size(), kSize);
  EXPECT_EQ(r->Stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->Stderr.find_first_not_of('e'), std::string::npos);
}

// A program that writes without end (a probe gone wrong wrote 400 MB) is stopped once one output
// passes the cap, and the run says why.
TEST(Run, OutputPastTheCapStopsTheProgram) {
  auto r = execx::Run(Token(), both({"big", std::to_string(execx::kMaxOutput + 1)},
                                    "yes 'a line of output'"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("more than 4 MiB of output, so it was stopped"),
            std::string::npos)
      << r.error().Text();
}

TEST(Run, StandardInput) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; i++) {
    big += fmt::format("line {}\n", i);
  }
  auto with = [](Input in, std::string stdinText) {
    in.Stdin = std::move(stdinText);
    return in;
  };
  struct Case {
    const char* name;
    Input in;
    std::string want;
  } cases[] = {
      // Echoed back while it is still being written: both pipes fill at once.
      {"large, echoed", with(both({"echo"}, "exec cat"), big), big},
      {"not read at all", with(both({"exit", "0"}, "exit 0"), big), ""},
      {"none", both({"echo"}, "exec cat"), ""},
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

#if defined(_WIN32)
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

TEST(Run, Environment) {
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

#else
TEST(Run, Environment) {
  auto exact = execx::Run(
      Token(), {.Name = "/usr/bin/env", .Env = std::vector<std::string>{"A=1", "B=two words"}});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Stdout, "A=1\nB=two words\n");

  auto empty = execx::Run(Token(), {.Name = "/usr/bin/env", .Env = std::vector<std::string>{}});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Stdout, "");

  auto inherited = execx::Run(Token(), {.Name = "/usr/bin/env"});
  ASSERT_TRUE(inherited) << inherited.error().Text();
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(inherited->Stdout.find(std::string("PATH=") + path + "\n"), std::string::npos);
}

#endif

TEST(Run, WorkingFolder) {
  TempDir tmp;
  Input in = both({"cwd"}, "pwd");
  in.Dir = tmp.path().string();
  auto r = execx::Run(Token(), in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::equivalent(fs::path(TrimRight(r->Stdout, "\n")), tmp.path())) << r->Stdout;
}

TEST(Run, BackgroundProgramHoldingThePipesDoesNotHoldTheRun) {
  auto r = execx::Run(Token(), both({"background"}, "sleep 1000 & echo $!"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  // Left running: it was started to outlive the program.
  EXPECT_TRUE(processLivesOn(std::string(TrimRight(r->Stdout, "\n"))));
}

#if defined(_WIN32)
TEST(Run, FindsABareNameInPathWithItsExtension) {
  // cmd.exe by its bare name, as the registrar and the sign-in launcher run it.
  auto r = execx::Run(Token(), {.Name = "cmd", .Args = {"/c", "exit 4"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 4);
}

TEST(Run, ArgumentsArriveExactly) {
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

TEST(Run, ExplicitEnvironmentGainsSystemRoot) {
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

#else
TEST(Run, ProgramGetsOnlyTheThreeStandardDescriptors) {
  // Inheritable on purpose; the shell lists what it has without opening anything itself.
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  int fd = ::fcntl(null, F_DUPFD, 50);
  ASSERT_GE(fd, 50);
  auto r = execx::Run(Token(), sh("i=0; while [ $i -lt 256 ]; do "
                                  "[ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done"));
  ::close(fd);
  ::close(null);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Stdout, "0\n1\n2\n");
}

#endif

TEST(WithSystemRoot, AddsTheOwnEntryOnlyWhenMissing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(withSystemRoot({"HOME=/h"}, "C:\\Windows"), (V{"HOME=/h", "SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(withSystemRoot({"SystemRoot=D:\\W", "PATH=x"}, "C:\\Windows"),
            (V{"SystemRoot=D:\\W", "PATH=x"}));
  EXPECT_EQ(withSystemRoot({"HOME=/h"}, std::nullopt), (V{"HOME=/h"}));
}

}  // namespace
}  // namespace brellox::execx
