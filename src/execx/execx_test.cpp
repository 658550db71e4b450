#include "execx/execx.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "execx/process.h"
#include "testing/temp_dir.h"

namespace brellox::execx {
namespace {

using brellox::testing::TempDir;
using namespace std::chrono_literals;

Input sh(std::string script) {
  return {.Name = "/bin/sh", .Args = {"-c", std::move(script)}};
}

// True once pid has ended (gone, or a zombie nobody has reaped yet), within a bound.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 2000; i++) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (auto p = all.rfind(')'); p != std::string::npos && all.compare(p, 3, ") Z") == 0) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Run, ExitCodes) {
  struct Case {
    const char* script;
    int64_t code;
  } cases[] = {
      {"echo out; echo err >&2", 0},
      {"echo out; echo err >&2; exit 3", 3},
      {"echo out; echo err >&2; kill -KILL $$", -1},
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), sh(c.script));
    ASSERT_TRUE(r) << c.script << ": " << r.error().Text();
    EXPECT_EQ(r->ExitCode, c.code) << c.script;
    EXPECT_EQ(r->Stdout, "out\n") << c.script;
    EXPECT_EQ(r->Stderr, "err\n") << c.script;
  }
}

TEST(Run, StartFailuresAreErrors) {
  TempDir tmp;
  const std::string notExec = brellox::testing::WriteFile(tmp / "plain", "#!/bin/sh\n").string();
  struct Case {
    Input in;
    const char* want;
    bool notExist;
  } cases[] = {
      {{.Name = "brellox-no-such-program"},
       "exec: \"brellox-no-such-program\": executable file not found in $PATH",
       true},
      {{.Name = (tmp / "missing").string()}, "fork/exec", true},
      {{.Name = notExec}, "fork/exec", false},
      {{.Name = "/bin/sh", .Dir = (tmp / "nowhere").string()}, "chdir", true},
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
  auto r = execx::Run(tok, sh("touch " + (tmp / "ran").string()));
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
  auto r = execx::Run(Token(), {.Name = "/bin/sleep", .Args = {"1000"}, .Timeout = 100ms});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
}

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

TEST(Run, WholeOutputOfBothStreams) {
  // Standard error fills first: a runner that read only standard output would stall here.
  constexpr size_t kSize = 10 * 1024 * 1024;
  auto r = execx::Run(Token(), sh(fmt::format("head -c {0} /dev/zero | tr '\\0' e >&2; "
                                              "head -c {0} /dev/zero | tr '\\0' o",
                                              kSize)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout.size(), kSize);
  EXPECT_EQ(r->Stderr.size(), kSize);
  EXPECT_EQ(r->Stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->Stderr.find_first_not_of('e'), std::string::npos);
}

TEST(Run, StandardInput) {
  std::string big;
  for (int i = 0; big.size() < 4 * 1024 * 1024; i++) {
    big += fmt::format("line {}\n", i);
  }
  struct Case {
    const char* name;
    Input in;
    std::string want;
  } cases[] = {
      // Echoed back while it is still being written: both pipes fill at once.
      {"large, echoed", {.Name = "cat", .Stdin = big}, big},
      {"not read at all", {.Name = "/bin/sh", .Args = {"-c", "exit 0"}, .Stdin = big}, ""},
      {"none", {.Name = "cat"}, ""},
  };
  for (const auto& c : cases) {
    auto r = execx::Run(Token(), c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->ExitCode, 0) << c.name;
    EXPECT_TRUE(r->Stdout == c.want) << c.name << ": " << r->Stdout.size() << " bytes";
  }
}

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

TEST(Run, WorkingFolder) {
  TempDir tmp;
  auto r = execx::Run(Token(), {.Name = "pwd", .Dir = tmp.path().string()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Stdout, std::filesystem::canonical(tmp.path()).string() + "\n");
}

TEST(Run, BackgroundProgramHoldingThePipesDoesNotHoldTheRun) {
  auto r = execx::Run(Token(), sh("sleep 1000 & echo $!"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  pid_t bg = static_cast<pid_t>(std::atoi(r->Stdout.c_str()));
  ASSERT_GT(bg, 0);
  // Left running: it was started to outlive the program.
  EXPECT_EQ(::kill(bg, 0), 0);
  ::kill(bg, SIGKILL);
}

TEST(WithSystemRoot, AddsTheOwnEntryOnlyWhenMissing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(withSystemRoot({"HOME=/h"}, "C:\\Windows"), (V{"HOME=/h", "SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(withSystemRoot({"SystemRoot=D:\\W", "PATH=x"}, "C:\\Windows"),
            (V{"SystemRoot=D:\\W", "PATH=x"}));
  EXPECT_EQ(withSystemRoot({"HOME=/h"}, std::nullopt), (V{"HOME=/h"}));
}

}  // namespace
}  // namespace brellox::execx
