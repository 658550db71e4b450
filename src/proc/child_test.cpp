#include "proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "proc/lines.h"
#include "proc/test_support.h"
#include "proc/watchdog.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = BRELLOX_PROC_HELPER;

std::shared_ptr<Child> startHelper(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {},
                                   const std::string& dir = "") {
  auto c = Start(kHelper, args, env, dir);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

std::vector<std::string> allLines(Reader& r) {
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadLines(r, [&](std::string_view l) { lines.emplace_back(l); }));
  return lines;
}

std::string waitText(Child& c) {
  auto r = c.Wait();
  return r ? "ok" : r.error().Text();
}

// A descriptor that becomes readable when the process ends, whoever its parent is.
int pidFd(int64_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(pidfd);
  return r == 1;
}

TEST(Child, StartRunsExactlyWhatItIsGiven) {
  testing::TempDir dir;
  auto c = startHelper({"info", "a b", "", "x\"y"}, {"ONLY=1", "EMPTY="}, dir.path().string());
  ASSERT_TRUE(c);
  auto lines = allLines(c->Stdout);
  std::vector<std::string> want = {"cwd=" + std::filesystem::canonical(dir.path()).string(),
                                   "arg=a b",
                                   "arg=",
                                   "arg=x\"y",
                                   "env=ONLY=1",
                                   "env=EMPTY="};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(waitText(*c), "ok");
}

TEST(Child, StartErrors) {
  struct Case {
    std::string exe, dir, want;
  } cases[] = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: No such file or directory"},
      {kHelper, "/nonexistent/dir", "chdir /nonexistent/dir: No such file or directory"},
  };
  for (const auto& tc : cases) {
    auto c = Start(tc.exe, {"exit", "0"}, {}, tc.dir);
    ASSERT_FALSE(c) << tc.exe;
    EXPECT_EQ(c.error().Text(), tc.want);
  }
}

TEST(Child, InheritsNoOtherDescriptor) {
  // Inheritable on purpose, and above the descriptors the start itself moves around.
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  int fd = ::fcntl(null, F_DUPFD, 50);
  ::close(null);
  ASSERT_GE(fd, 50);
  auto c = startHelper({"fd", std::to_string(fd)});
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->Stdout), "closed");
  EXPECT_EQ(waitText(*c), "ok");
  ::close(fd);
}

TEST(Child, WaitIsSharedByItsCallers) {
  auto c = startHelper({"exit", "3"});
  ASSERT_TRUE(c);
  Result<void> results[2] = {{}, {}};
  std::thread other([&] { results[1] = c->Wait(); });
  results[0] = c->Wait();
  other.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "exit status 3");
    ASSERT_NE(r.error().Find<ExitStatus>(), nullptr);
    EXPECT_EQ(r.error().Find<ExitStatus>()->Code, 3);
  }
  EXPECT_TRUE(c->Exited());
  EXPECT_TRUE(c->Done().Fired());
}

TEST(Child, WaitEndsTheGrandchildren) {
  auto c = startHelper({"grandchild"});
  ASSERT_TRUE(c);
  int64_t grandchild = std::stoll(readLine(c->Stdout));
  int fd = pidFd(grandchild);
  EXPECT_EQ(waitText(*c), "ok");
  EXPECT_TRUE(endsWithin(fd, 10s));
}

TEST(Child, DroppedChildIsEnded) {
  auto c = startHelper({"wait-int"});
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->Stdout), "ready");
  int fd = pidFd(c->Cmd.Pid);
  c.reset();
  EXPECT_TRUE(endsWithin(fd, 10s));
}

TEST(Child, WriteToAGoneChildFailsWithoutASignal) {
  auto c = startHelper({"exit", "0"});
  ASSERT_TRUE(c);
  EXPECT_EQ(waitText(*c), "ok");
  auto w = c->Stdin.Write("hello\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write stdin: Broken pipe");
  ASSERT_TRUE(c->Stdin.Close());
  EXPECT_FALSE(c->Stdin.Close());
}

TEST(Child, StopReturnsOnceTheChildExitsInItsGrace) {
  auto c = startHelper({"wait-int"});
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->Stdout), "ready");
  std::string result;
  std::thread waiter([&] { result = waitText(*c); });
  auto begin = Clock::now();
  c->Stop(nullptr, 60s, 120s);
  // Waiting out the grace would take a minute; it has to be the interrupt that ended it.
  EXPECT_LT(Clock::now() - begin, 60s);
  EXPECT_TRUE(c->Exited());
  waiter.join();
  EXPECT_EQ(result, "signal: interrupt");
}

// Collects the signal names a stubborn helper reports, with the time each arrived.
struct SignalLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> seen;
  std::thread reader;

  explicit SignalLog(Child& c) {
    reader = std::thread([this, &c] {
      (void)ReadLines(c.Stdout, [this](std::string_view l) {
        std::lock_guard lk(mu);
        seen.emplace_back(std::string(l), Clock::now());
      });
    });
  }
  ~SignalLog() { join(); }
  void join() {
    if (reader.joinable()) {
      reader.join();
    }
  }
};

TEST(Child, StopEscalatesOnAChildThatIgnoresSignals) {
  struct Case {
    const char* name;
    bool waited;
    bool ownInterrupt;
    std::vector<std::string> want;
  } cases[] = {
      {"nobody waits", false, false, {"INT", "TERM"}},
      {"a task waits", true, false, {"INT", "TERM"}},
      {"own interrupt action", true, true, {"TERM"}},
  };
  const Duration grace = 200ms;
  const Duration hard = 400ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = startHelper({"stubborn"});
    ASSERT_TRUE(c);
    ASSERT_EQ(readLine(c->Stdout), "ready");
    std::string result;
    std::thread waiter;
    if (tc.waited) {
      waiter = std::thread([&] { result = waitText(*c); });
    }
    int interrupts = 0;
    std::function<void()> action;
    if (tc.ownInterrupt) {
      action = [&] { interrupts++; };
    }
    SignalLog log(*c);
    auto begin = Clock::now();
    c->Stop(action, grace, hard);
    auto elapsed = Clock::now() - begin;
    // Stop returns on Done when a task waits, else only after the last 2 s.
    EXPECT_EQ(c->Exited(), tc.waited);
    if (!tc.waited) {
      EXPECT_GE(elapsed, hard + 2s);
      result = waitText(*c);
    } else {
      waiter.join();
    }
    EXPECT_EQ(result, "signal: killed");
    EXPECT_EQ(interrupts, tc.ownInterrupt ? 1 : 0);
    log.join();  // the kill ended its output
    std::vector<std::string> names;
    for (auto& [name, at] : log.seen) {
      names.push_back(name);
      if (name == "TERM") {
        EXPECT_GE(at - begin, grace);
      }
    }
    EXPECT_EQ(names, tc.want);
  }
}

TEST(Child, StopFromAWatchdogFire) {
  // The fire runs on the shared timer thread; the stop must escalate without holding it up.
  auto c = startHelper({"stubborn"});
  ASSERT_TRUE(c);
  ASSERT_EQ(readLine(c->Stdout), "ready");
  std::string result;
  std::thread waiter([&] { result = waitText(*c); });
  auto dog = NewDog({10ms, 1h, 1h}, [&c](std::string_view) { c->Stop(nullptr, 50ms, 100ms); });
  bool ended = c->Done().WaitFor(30s);
  if (!ended) {
    c->Kill();
  }
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result, "signal: killed");
  dog->Stop();
}

TEST(Child, StopOnCancel) {
  // With its own interrupt action (closing the input) the child exits cleanly; without one it
  // gets the interrupt signal.
  struct Case {
    const char* mode;
    bool closeInput;
    std::string want;
  } cases[] = {
      {"echo", true, "ok"},
      {"wait-int", false, "signal: interrupt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto c = startHelper({tc.mode});
    ASSERT_TRUE(c);
    if (std::string(tc.mode) == "wait-int") {
      ASSERT_EQ(readLine(c->Stdout), "ready");
    }
    auto [tok, cancel] = Token().WithCancel();
    std::function<void()> action;
    if (tc.closeInput) {
      action = [&c] { (void)c->Stdin.Close(); };
    }
    CancelWatch watch = c->StopOnCancel(tok, action);
    cancel();
    EXPECT_EQ(waitText(*c), tc.want);
    watch.Release();
  }
}

TEST(Child, StopOnCancelAfterReleaseDoesNothing) {
  auto c = startHelper({"echo"});
  ASSERT_TRUE(c);
  auto [tok, cancel] = Token().WithCancel();
  CancelWatch watch = c->StopOnCancel(tok, nullptr);
  watch.Release();
  cancel();
  ASSERT_TRUE(c->Stdin.Write("still here\n"));
  EXPECT_EQ(readLine(c->Stdout), "still here");
  ASSERT_TRUE(c->Stdin.Close());
  EXPECT_EQ(waitText(*c), "ok");
}

TEST(Child, OutlivesTheTaskThatStartedIt) {
  std::shared_ptr<Child> c;
  std::thread([&] { c = startHelper({"echo"}); }).join();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Stdin.Write("alive\n"));
  EXPECT_EQ(readLine(c->Stdout), "alive");
  ASSERT_TRUE(c->Stdin.Close());
  EXPECT_EQ(waitText(*c), "ok");
}

#if defined(__linux__)
TEST(Child, KilledParentLeavesNoChildBehind) {
  auto parent = startHelper({"supervise", kHelper});
  ASSERT_TRUE(parent);
  std::string line = readLine(parent->Stdout);
  ASSERT_FALSE(line.empty());
  ASSERT_NE(line.rfind("error", 0), 0U) << line;
  int fd = pidFd(std::stoll(line));
  // Only the parent: its child sits in a process group of its own, out of reach of ours.
  ASSERT_EQ(::kill(static_cast<pid_t>(parent->Cmd.Pid), SIGKILL), 0);
  EXPECT_EQ(waitText(*parent), "signal: killed");
  EXPECT_TRUE(endsWithin(fd, 10s));
}
#endif

}  // namespace
}  // namespace brellox::proc
