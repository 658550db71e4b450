// The contract of a supervised child, one suite for both systems: the rows and expectations
// that differ say so; the tree and descriptor tests that only one system can show sit under its
// condition.

#include "proc/child.h"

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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "execx/execx.h"
#include "proc/lines.h"
#include "proc/test_support.h"
#include "proc/watchdog.h"
#if defined(_WIN32)
#include "proc/win32.h"
#endif
#include "testing/support.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(_WIN32)
// The helper sits beside this test program; it needs the test's environment to start.
const std::string kHelper = testing::BesideSelf("brellox_proc_helper.exe");
const std::vector<std::string> kHelperEnv = testing::OwnEnv();
// No interrupt reaches a child on Windows, and the job's terminate ends it with exit code 1.
const std::string kInterrupted = "exit status 1";
const std::string kKilled = "exit status 1";
#else
const std::string kHelper = BRELLOX_PROC_HELPER;
const std::vector<std::string> kHelperEnv = {};
const std::string kInterrupted = "signal: interrupt";
const std::string kKilled = "signal: killed";
#endif

std::shared_ptr<Child> startHelper(const std::vector<std::string>& args) {
  auto c = Start(kHelper, args, kHelperEnv, "");
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

[[maybe_unused]] std::vector<std::string> allLines(Reader& r) {
  std::vector<std::string> lines;
  EXPECT_TRUE(ReadLines(r, [&](std::string_view l) { lines.emplace_back(l); }));
  return lines;
}

std::string waitText(Child& c) {
  auto r = c.Wait();
  return r ? "ok" : r.error().Text();
}

// Something that turns ready when the process ends, whoever its parent is.
#if defined(_WIN32)
using Watch = HANDLE;

Watch watch(int64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  EXPECT_NE(h, nullptr) << "pid " << pid;
  return h;
}

bool endsWithin(Watch h, std::chrono::milliseconds limit) {
  if (h == nullptr) {
    return false;
  }
  bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(h, 1);
  }
  CloseHandle(h);
  return ended;
}
#else
using Watch = int;

// -1 when the process has ended and been reaped already.
Watch watch(int64_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  EXPECT_TRUE(fd >= 0 || errno == ESRCH) << std::strerror(errno);
  return fd;
}

bool endsWithin(Watch pidfd, std::chrono::milliseconds limit) {
  if (pidfd < 0) {
    return true;
  }
  struct pollfd p = {pidfd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(pidfd);
  return r == 1;
}
#endif

#if defined(_WIN32)
// Wine's loader puts its own WINE... variables, SystemDrive and SystemRoot into every process
// it starts; under Wine those are left out of what the child reports.
bool addedByWine(std::string_view line) {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine || !line.starts_with("env=")) {
    return false;
  }
  std::string name = ToLower(line.substr(4, line.find('=', 4) - 4));
  return name.starts_with("wine") || name == "systemdrive" || name == "systemroot";
}

TEST(Child, StartRunsExactlyWhatItIsGiven) {
  testing::TempDir dir;
  // A program path with a space in it, and arguments that only survive exact quoting.
  fs::create_directories(dir / "with space");
  fs::path exe = dir / "with space" / "helper.exe";
  fs::copy_file(kHelper, exe);
  std::vector<std::string> args = {"a b",       "",        "x\"y",
                                   "trail\\",   "two\\\\", "\\\"q\\\"",
                                   "tab\there", "end \\",  "r\xc3\xa9sum\xc3\xa9"};
  std::vector<std::string> all = {"info"};
  all.insert(all.end(), args.begin(), args.end());
  auto c = Start(exe.string(), all, {"ONLY=1", "EMPTY="}, dir.path().string());
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadLines((*c)->Stdout, [&](std::string_view l) {
    if (!addedByWine(l)) {
      lines.emplace_back(l);
    }
  }));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fs::equivalent(fs::path(lines[0].substr(4)), dir.path())) << lines[0];
  std::vector<std::string> want;
  for (const auto& a : args) {
    want.push_back("arg=" + a);
  }
  want.push_back("env=ONLY=1");
  want.push_back("env=EMPTY=");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  EXPECT_EQ(waitText(**c), "ok");
}

#else
TEST(Child, StartRunsExactlyWhatItIsGiven) {
  testing::TempDir dir;
  auto started =
      Start(kHelper, {"info", "a b", "", "x\"y"}, {"ONLY=1", "EMPTY="}, dir.path().string());
  ASSERT_TRUE(started) << started.error().Text();
  auto c = *started;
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

#endif

TEST(Child, StartErrors) {
  testing::TempDir dir;
  const std::string missing = (dir / "missing.exe").string();
  const std::string nowhere = (dir / "nowhere").string();
  struct Case {
    std::string exe, dir, want;
  } cases[] = {
      {missing, "", "fork/exec " + missing},
      {kHelper, nowhere, "chdir " + nowhere},
  };
  for (const auto& tc : cases) {
    auto c = Start(tc.exe, {"exit", "0"}, kHelperEnv, tc.dir);
    ASSERT_FALSE(c) << tc.exe;
    EXPECT_TRUE(c.error().Text().starts_with(tc.want)) << c.error().Text();
#if defined(_WIN32)
    EXPECT_TRUE(IsNotExist(c.error())) << c.error().Text();
#else
    EXPECT_EQ(c.error().Text(), tc.want + ": No such file or directory");
#endif
  }
}

#if !defined(_WIN32)
TEST(Child, GetsOnlyTheThreeStandardDescriptors) {
  // Inheritable on purpose, and above the descriptors the start itself moves around.
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  int fd = ::fcntl(null, F_DUPFD, 50);
  ASSERT_GE(fd, 50);
  auto c = startHelper({"fds"});
  ASSERT_TRUE(c);
  std::vector<std::string> want = {"0", "1", "2"};
  EXPECT_EQ(allLines(c->Stdout), want);
  EXPECT_EQ(waitText(*c), "ok");
  ::close(fd);
  ::close(null);
}

#endif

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

#if !defined(_WIN32)
TEST(Child, WaitEndsTheGrandchildren) {
  auto c = startHelper({"grandchild"});
  ASSERT_TRUE(c);
  int64_t grandchild = std::stoll(readLine(c->Stdout));
  int fd = watch(grandchild);
  EXPECT_EQ(waitText(*c), "ok");
  EXPECT_TRUE(endsWithin(fd, 10s));
}

#endif

TEST(Child, DroppedChildIsEnded) {
  auto c = startHelper({"wait"});
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->Stdout), "ready");
  Watch w = watch(c->Cmd.Pid);
  c.reset();
  EXPECT_TRUE(endsWithin(w, 10s));
}

TEST(Child, WriteToAGoneChildFailsWithoutASignal) {
  auto c = startHelper({"exit", "0"});
  ASSERT_TRUE(c);
  EXPECT_EQ(waitText(*c), "ok");
  auto w = c->Stdin.Write("hello\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("write stdin: ")) << w.error().Text();
#if !defined(_WIN32)
  EXPECT_EQ(w.error().Text(), "write stdin: Broken pipe");
#endif
  ASSERT_TRUE(c->Stdin.Close());
  EXPECT_FALSE(c->Stdin.Close());
}

#if !defined(_WIN32)
// Only POSIX has an interrupt that reaches the child.
TEST(Child, StopReturnsOnceTheChildExitsInItsGrace) {
  auto c = startHelper({"wait"});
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

#endif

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
#if defined(_WIN32)
    // Nothing reaches the child but the job's terminate, which it cannot ignore.
    {"nobody waits", false, false, {}},
    {"a task waits", true, false, {}},
    {"own interrupt action", true, true, {}},
#else
    {"nobody waits", false, false, {"INT", "TERM"}},
    {"a task waits", true, false, {"INT", "TERM"}},
    {"own interrupt action", true, true, {"TERM"}},
#endif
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
    EXPECT_EQ(result, kKilled);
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
  EXPECT_EQ(result, kKilled);
  dog->Stop();
}

TEST(Child, StopOnCancel) {
  // With its own interrupt action (closing the input) the child exits cleanly; without one it
  // gets the interrupt signal (on Windows, the terminate 3 s later).
  struct Case {
    const char* mode;
    bool closeInput;
    std::string want;
  } cases[] = {
      {"echo", true, "ok"},
      {"wait", false, kInterrupted},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto c = startHelper({tc.mode});
    ASSERT_TRUE(c);
    if (std::string(tc.mode) == "wait") {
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

#if defined(_WIN32)
// A child whose grandchild was started after the child joined its job.
struct tree {
  std::shared_ptr<Child> child;
  HANDLE childWatch = nullptr;
  HANDLE grandchild = nullptr;

  explicit tree(bool childExits) {
    child = startHelper(childExits ? std::vector<std::string>{"tree", "exit"}
                                   : std::vector<std::string>{"tree"});
    if (!child) {
      return;
    }
    EXPECT_EQ(readLine(child->Stdout), "ready");
    childWatch = watch(child->Cmd.Pid);
    EXPECT_TRUE(child->Stdin.Write("go\n"));
    std::string pid = readLine(child->Stdout);
    grandchild = watch(std::stoll(pid.empty() ? "0" : pid));
  }
};

TEST(Child, TheJobEndsChildAndGrandchild) {
  struct Case {
    const char* name;
    bool childExits;
    std::function<void(std::shared_ptr<Child>&)> end;
    std::string want;
  } cases[] = {
      {"terminate", false, [](auto& c) { c->Terminate(); }, "exit status 1"},
      {"kill", false, [](auto& c) { c->Kill(); }, "exit status 1"},
      // The child ends by itself; the wait ends what it left running.
      {"child exits", true, [](auto&) {}, "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tree t(tc.childExits);
    ASSERT_TRUE(t.child && t.grandchild);
    tc.end(t.child);
    EXPECT_EQ(waitText(*t.child), tc.want);
    EXPECT_TRUE(endsWithin(t.childWatch, 10s));
    EXPECT_TRUE(endsWithin(t.grandchild, 10s));
  }
}

TEST(Child, DroppedChildIsEndedWithItsTree) {
  tree t(false);
  ASSERT_TRUE(t.child && t.grandchild);
  t.child.reset();
  EXPECT_TRUE(endsWithin(t.childWatch, 10s));
  EXPECT_TRUE(endsWithin(t.grandchild, 10s));
}

TEST(Child, ClosingTheJobWithItsOwnerEndsTheTree) {
  // A supervisor outside any job of ours, started here by hand: when it is ended abruptly its
  // job handle closes, and the job takes its child and grandchild along.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = L"helper supervise";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(win32::Widen(kHelper).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(writeEnd);
  CloseHandle(pi.hThread);
  std::string line;
  char ch;
  DWORD n = 0;
  while (::ReadFile(readEnd, &ch, 1, &n, nullptr) && n == 1 && ch != '\n') {
    line += ch;
  }
  auto ids = Split(line, " ");
  ASSERT_EQ(ids.size(), 2u) << line;
  HANDLE child = watch(std::stoll(ids[0]));
  HANDLE grandchild = watch(std::stoll(ids[1]));
  TerminateProcess(pi.hProcess, 9);
  EXPECT_TRUE(endsWithin(pi.hProcess, 10s));
  EXPECT_TRUE(endsWithin(child, 10s));
  EXPECT_TRUE(endsWithin(grandchild, 10s));
  CloseHandle(readEnd);
}

#endif

#if defined(__linux__)
// The process ids in a helper's line, each as a descriptor that turns readable when it ends.
std::vector<int> pidFds(const std::string& line) {
  std::vector<int> fds;
  std::istringstream in(line);
  for (int64_t pid; in >> pid;) {
    fds.push_back(watch(pid));
  }
  EXPECT_FALSE(fds.empty()) << line;
  return fds;
}

void expectAllEnd(std::vector<int>& fds) {
  for (size_t i = 0; i < fds.size(); i++) {
    EXPECT_TRUE(endsWithin(fds[i], 2s)) << "process " << i << " of the tree lives on";
  }
  fds.clear();
}

// The shapes of tree a CLI can leave behind; every one is ended with its run.
const char* const kShapes[] = {"group", "setsid", "daemon", "noterm"};

TEST(Child, StopEndsTheWholeTreeAndTheRun) {
  enum Trigger { kStop, kWatchdog, kCancel };
  const std::pair<Trigger, const char*> triggers[] = {
      {kStop, "Stop"}, {kWatchdog, "watchdog"}, {kCancel, "cancellation"}};
  for (const char* shape : kShapes) {
    for (auto [trigger, name] : triggers) {
      SCOPED_TRACE(std::string(shape) + " / " + name);
      auto c = startHelper({"tree", shape});
      ASSERT_TRUE(c);
      auto fds = pidFds(readLine(c->Stdout));
      // The adapters' shape: read every line, then wait.
      auto [readDone, markRead] = Token().WithCancel();
      std::string result;
      std::thread reader([&, markRead = markRead] {
        (void)ReadLines(c->Stdout, [](std::string_view) {});
        markRead();
        result = waitText(*c);
      });
      std::shared_ptr<Dog> dog;
      CancelWatch watch;
      // Short levels for every trigger: the tree that ignores interrupt and terminate ends
      // only by the kill, and waiting out the cancellation's own 3 s and 5 s proves nothing
      // more about it. The child by value: the watchdog's call may still be in Stop when this
      // iteration ends.
      auto stop = [c] { c->Stop(nullptr, 50ms, 100ms); };
      if (trigger == kStop) {
        stop();
      } else if (trigger == kWatchdog) {
        dog = NewDog({10ms, 1h, 1h}, [stop](std::string_view) { stop(); });
      } else {
        auto [tok, cancel] = Token().WithCancel();
        watch = c->StopOnCancel(tok, nullptr, 50ms, 100ms);
        cancel();
      }
      bool read = readDone.WaitFor(10s);
      EXPECT_TRUE(read) << "line reading did not return";
      if (!read) {
        c->Kill();
      }
      reader.join();
      expectAllEnd(fds);
      EXPECT_EQ(result, std::string(shape) == "noterm" ? "signal: killed" : "signal: interrupt");
      if (dog) {
        dog->Stop();
      }
    }
  }
}

TEST(Child, TheRunEndsWithTheCliEvenWhenSomethingHoldsItsOutput) {
  auto c = startHelper({"echo"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Stdin.Write("up\n"));
  ASSERT_EQ(readLine(c->Stdout), "up");
  // A process outside the tree (this one) holds the CLI's standard output open.
  int held = ::open(("/proc/" + std::to_string(c->Cmd.Pid) + "/fd/1").c_str(), O_WRONLY);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_TRUE(c->Stdin.Write("last\n"));
  ASSERT_TRUE(c->Stdin.Close());
  auto [readDone, markRead] = Token().WithCancel();
  std::vector<std::string> lines;
  std::thread reader([&, markRead = markRead] {
    lines = allLines(c->Stdout);
    markRead();
  });
  bool read = readDone.WaitFor(10s);
  EXPECT_TRUE(read);
  ::close(held);  // lets a stuck reader go, so the test ends either way
  reader.join();
  EXPECT_EQ(lines, std::vector<std::string>{"last"});
  EXPECT_EQ(waitText(*c), "ok");
}

// Runs the helper under the command runner, outside any tree of this test's, so that only the
// helper's own supervision can end what it starts; returns the ids it reports through the file
// BRELLOX_PIDS names, once it has.
class Companion {
 public:
  explicit Companion(std::vector<std::string> args) {
    fifo_ = (dir_.path() / "pids").string();
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    in_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(in_, 0);
    runner_ = std::thread([this, args = std::move(args)] {
      run_ = execx::Run(Token(), {.Name = kHelper,
                                  .Args = args,
                                  .Env = std::vector<std::string>{"BRELLOX_PIDS=" + fifo_}});
    });
  }
  ~Companion() {
    ::close(in_);
    runner_.join();
  }

  std::vector<int64_t> Pids() {
    struct pollfd p = {in_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "no ids reported";
      return {};
    }
    char buf[256];
    ssize_t n = ::read(in_, buf, sizeof buf - 1);
    std::vector<int64_t> pids;
    std::istringstream line(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    for (int64_t pid; line >> pid;) {
      pids.push_back(pid);
    }
    return pids;
  }

  // Kills it the hard way; the runner then returns.
  void Kill(int64_t pid) {
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    runner_.join();
    ASSERT_TRUE(run_) << run_.error().Text();
    EXPECT_EQ(run_->ExitCode, -1);
    runner_ = std::thread([] {});
  }

 private:
  testing::TempDir dir_;
  std::string fifo_;
  int in_ = -1;
  Result<execx::Output> run_ = std::unexpected(Error("not run"));
  std::thread runner_;
};

TEST(Child, KilledSupervisorLeavesNoProcessOfTheTree) {
  for (const char* shape : kShapes) {
    SCOPED_TRACE(shape);
    Companion companion({"supervise", kHelper, "tree", shape});
    auto pids = companion.Pids();
    ASSERT_EQ(pids.size(), 3U);
    std::vector<int> fds;
    for (size_t i = 1; i < pids.size(); i++) {
      fds.push_back(watch(pids[i]));
    }
    companion.Kill(pids[0]);
    expectAllEnd(fds);
  }
}

TEST(Child, KilledCompanionTakesItsRunnerProgramWithIt) {
  Companion companion({"runner"});
  auto pids = companion.Pids();
  ASSERT_EQ(pids.size(), 2U);
  std::vector<int> fds = {watch(pids[1])};
  companion.Kill(pids[0]);
  expectAllEnd(fds);
}
#endif

}  // namespace
}  // namespace brellox::proc
