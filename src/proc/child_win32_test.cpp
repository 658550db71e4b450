/*
 * Starts real children through Start and checks what they receive, how they end and what is left
 * of their process tree. Most tests run the helper program in one of its modes, read a line from
 * Stdout to know how far it has got, then end it and compare the text from waitText. Where a
 * process must die, watch opens a handle while it still runs and endsWithin later waits on that
 * handle and closes it, so a reused process id cannot mislead the check. The tree type sets up the
 * child and grandchild shared by two of the job tests.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "proc/child.h"
#include "proc/lines.h"
#include "proc/test_support.h"
#include "proc/win32.h"
#include "testing/temp_dir.h"

namespace brellox::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper program sits beside this test program.
std::string helper() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The returned length n bounds the string, so it does not depend on a terminator in the buffer.
  return (fs::path(std::wstring(self, n)).parent_path() / "brellox_proc_helper.exe").string();
}

// The test's own environment, for children that need nothing in particular.
std::vector<std::string> ownEnv() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one: "A=1", "B=2", "" gives
  // two entries, each step skipping the text and its terminator.
  for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    env.push_back(win32::Narrow(e));
  }
  // The entries are copies by now, so the block can go back to Windows.
  FreeEnvironmentStringsW(block);
  return env;
}

// The empty folder makes Start pass null, so the child runs in this process's current directory. A
// failed start is recorded here and returned as null; gtest's ASSERT macros cannot be used in a
// function that returns a value, so callers assert on the pointer.
std::shared_ptr<Child> startHelper(const std::vector<std::string>& args) {
  auto c = Start(helper(), args, ownEnv(), "");
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Folds both outcomes of Wait into one comparable string: exit code 0 gives "ok", code 3 gives
// "exit status 3" as waitExit formats it.
std::string waitText(Child& c) {
  auto r = c.Wait();
  return r ? "ok" : r.error().Text();
}

// A handle that is signalled when the process ends, whoever its parent is; opened while the
// process surely runs.
HANDLE watch(int64_t pid) {
  // SYNCHRONIZE is what the wait in endsWithin needs, PROCESS_TERMINATE what its clean-up needs.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  EXPECT_NE(h, nullptr) << "pid " << pid;
  return h;
}

// Takes over h: it is closed on every path except the null one, so callers must not use it again.
// Null counts as not ended.
bool endsWithin(HANDLE h, std::chrono::milliseconds limit) {
  if (h == nullptr) {
    return false;
  }
  bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  // A process that outlives the limit is ended so that a failed test leaves nothing running; the
  // result stays false.
  if (!ended) {
    TerminateProcess(h, 1);
  }
  CloseHandle(h);
  return ended;
}

// Wine's loader puts its own WINE... variables, SystemDrive and SystemRoot into every process
// it starts; under Wine those are left out of what the child reports.
bool addedByWine(std::string_view line) {
  // Only Wine's ntdll exports this name. The static keeps the answer, so the lookup happens once.
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine || !line.starts_with("env=")) {
    return false;
  }
  // In "env=SystemRoot=C:\x" the second "=" is at 14, so 14 - 4 = 10 characters give "SystemRoot".
  // It is lowered because Windows variable names ignore case.
  std::string name = ToLower(line.substr(4, line.find('=', 4) - 4));
  return name.starts_with("wine") || name == "systemdrive" || name == "systemroot";
}

// The info mode reports its working folder on the first line behind a four-character prefix, then
// one "arg=" line per argument and one "env=" line per variable.
TEST(ChildWin32, StartRunsExactlyWhatItIsGiven) {
  testing::TempDir dir;
  // A program path with a space in it, and arguments that only survive exact quoting.
  fs::create_directories(dir / "with space");
  fs::path exe = dir / "with space" / "helper.exe";
  fs::copy_file(helper(), exe);
  // Covers an empty argument, inner quotes, trailing backslashes that could swallow a closing
  // quote, a tab, and UTF-8 bytes that Start must widen.
  std::vector<std::string> args = {"a b",       "",        "x\"y",
                                   "trail\\",   "two\\\\", "\\\"q\\\"",
                                   "tab\there", "end \\",  "r\xc3\xa9sum\xc3\xa9"};
  std::vector<std::string> all = {"info"};
  all.insert(all.end(), args.begin(), args.end());
  auto c = Start(exe.string(), all, {"ONLY=1", "EMPTY="}, dir.path().string());
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> lines;
  // Output is read before the wait, since a child blocked on a full pipe would not exit.
  ASSERT_TRUE(ReadLines((*c)->Stdout, [&](std::string_view l) {
    if (!addedByWine(l)) {
      lines.emplace_back(l);
    }
  }));
  ASSERT_FALSE(lines.empty());
  // Compares the folders themselves, because one folder can be spelled in several ways, such as
  // with a short name.
  EXPECT_TRUE(fs::equivalent(fs::path(lines[0].substr(4)), dir.path())) << lines[0];
  std::vector<std::string> want;
  for (const auto& a : args) {
    want.push_back("arg=" + a);
  }
  want.push_back("env=ONLY=1");
  want.push_back("env=EMPTY=");
  // Comparing the whole list means that a variable added by Start would fail the test, and that
  // "EMPTY=" must arrive as set but empty.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  EXPECT_EQ(waitText(**c), "ok");
}

// The two rows fail at different points: the bad folder is caught before the pipes are made, the
// missing program only by CreateProcessW. Both must still be recognised by IsNotExist.
TEST(ChildWin32, StartErrors) {
  testing::TempDir dir;
  struct Case {
    std::string exe, dir, want;
  } cases[] = {
      {(dir / "missing.exe").string(), "", "fork/exec "},
      {helper(), (dir / "nowhere").string(), "chdir "},
  };
  for (const auto& tc : cases) {
    auto c = Start(tc.exe, {"exit", "0"}, ownEnv(), tc.dir);
    ASSERT_FALSE(c) << tc.exe;
    EXPECT_TRUE(c.error().Text().starts_with(tc.want)) << c.error().Text();
    EXPECT_TRUE(IsNotExist(c.error())) << c.error().Text();
  }
}

// Two threads wait at once, and both must get the same exit error with its ExitStatus payload,
// whichever came first.
TEST(ChildWin32, WaitIsSharedByItsCallers) {
  auto c = startHelper({"exit", "3"});
  ASSERT_TRUE(c);
  Result<void> results[2] = {{}, {}};
  // Each thread writes its own slot, and the join comes before either is read, so no lock is
  // needed.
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
}

// A child whose grandchild was started after the child joined its job.
struct tree {
  std::shared_ptr<Child> child;
  HANDLE childWatch = nullptr;
  HANDLE grandchild = nullptr;

  // A constructor cannot report failure, so the members stay null when a step fails and each test
  // asserts on child and grandchild first.
  explicit tree(bool childExits) {
    child = startHelper(childExits ? std::vector<std::string>{"tree", "exit"}
                                   : std::vector<std::string>{"tree"});
    if (!child) {
      return;
    }
    EXPECT_EQ(readLine(child->Stdout), "ready");
    childWatch = watch(child->Cmd.Pid);
    // Start has returned by now, so attach has run and a grandchild spawned on "go" is born in the
    // job. One spawned earlier could escape it.
    EXPECT_TRUE(child->Stdin.Write("go\n"));
    std::string pid = readLine(child->Stdout);
    // stoll throws on an empty string; "0" instead makes OpenProcess fail, which watch reports.
    grandchild = watch(std::stoll(pid.empty() ? "0" : pid));
  }
};

// The "exit status 1" rows show the code that signalGroup hands to TerminateJobObject.
TEST(ChildWin32, TheJobEndsChildAndGrandchild) {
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

// No Wait was called, so dropping the last reference makes the destructor kill the tree. The watch
// handles are separate from the child's own and stay valid afterwards.
TEST(ChildWin32, DroppedChildIsEndedWithItsTree) {
  tree t(false);
  ASSERT_TRUE(t.child && t.grandchild);
  t.child.reset();
  EXPECT_TRUE(endsWithin(t.childWatch, 10s));
  EXPECT_TRUE(endsWithin(t.grandchild, 10s));
}

TEST(ChildWin32, ClosingTheJobWithItsOwnerEndsTheTree) {
  // A supervisor outside any job of ours, started here by hand: when it is ended abruptly its
  // job handle closes, and the job takes its child and grandchild along.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  // The attributes made both ends inheritable; the read end is taken back, so only the write end
  // is meant for the supervisor.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // The program comes from the first parameter of CreateProcessW, so "helper" merely fills the
  // place of argv[0]. The command line must be a writable buffer.
  std::wstring cmd = L"helper supervise";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(win32::Widen(helper()).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &si, &pi));
  // If this copy stayed open, the read loop below would hang when the supervisor ended without
  // printing a line.
  CloseHandle(writeEnd);
  CloseHandle(pi.hThread);
  std::string line;
  char ch;
  DWORD n = 0;
  // One byte at a time, so the loop stops at the newline while the supervisor keeps running and
  // holds the pipe open.
  while (::ReadFile(readEnd, &ch, 1, &n, nullptr) && n == 1 && ch != '\n') {
    line += ch;
  }
  auto ids = Split(line, " ");
  ASSERT_EQ(ids.size(), 2u) << line;
  HANDLE child = watch(std::stoll(ids[0]));
  HANDLE grandchild = watch(std::stoll(ids[1]));
  // The supervisor gets no chance to clean up, so only the system closing its handles can end the
  // other two.
  TerminateProcess(pi.hProcess, 9);
  EXPECT_TRUE(endsWithin(pi.hProcess, 10s));
  EXPECT_TRUE(endsWithin(child, 10s));
  EXPECT_TRUE(endsWithin(grandchild, 10s));
  CloseHandle(readEnd);
}

// Start closed its own copy of the child's read end, so once the child is gone the pipe has no
// reader and the write fails instead of filling the buffer.
TEST(ChildWin32, WriteToAGoneChildFails) {
  auto c = startHelper({"exit", "0"});
  ASSERT_TRUE(c);
  EXPECT_EQ(waitText(*c), "ok");
  auto w = c->Stdin.Write("hello\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("write stdin: ")) << w.error().Text();
  ASSERT_TRUE(c->Stdin.Close());
  // The first Close succeeds even after the child has gone; a second one must report an error.
  EXPECT_FALSE(c->Stdin.Close());
}

// The rows differ in whether a thread sits in Wait during Stop and whether Stop is given an
// action.
TEST(ChildWin32, StopEscalatesOnAChildThatIgnoresEverything) {
  // Windows has no interrupt for the child: the job is terminated after the grace period.
  struct Case {
    const char* name;
    bool waited;
    bool ownInterrupt;
  } cases[] = {
      {"nobody waits", false, false},
      {"a task waits", true, false},
      {"own interrupt action", true, true},
  };
  const Duration grace = 200ms;
  const Duration hard = 400ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = startHelper({"stubborn"});
    ASSERT_TRUE(c);
    ASSERT_EQ(readLine(c->Stdout), "ready");
    HANDLE process = watch(c->Cmd.Pid);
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
    auto begin = Clock::now();
    c->Stop(action, grace, hard);
    auto elapsed = Clock::now() - begin;
    // Exited follows the wait, not the process: with no waiter it is still false after the child
    // was ended.
    EXPECT_EQ(c->Exited(), tc.waited);
    if (!tc.waited) {
      // Nobody fires Done: the whole escalation runs, and the child is ended all the same.
      EXPECT_GE(elapsed, hard + 2s);
      EXPECT_TRUE(endsWithin(process, 10s));
      // endsWithin closed the handle, so the stale value is dropped.
      process = nullptr;
      result = waitText(*c);
    } else {
      // The waiter writes result, so it must be joined before result is read.
      waiter.join();
      EXPECT_TRUE(endsWithin(process, 10s));
    }
    EXPECT_EQ(result, "exit status 1");
    // The action runs once, although the child ignores it and Stop goes on to harder levels.
    EXPECT_EQ(interrupts, tc.ownInterrupt ? 1 : 0);
  }
}

TEST(ChildWin32, StopOnCancel) {
  struct Case {
    const char* mode;
    bool closeInput;
    std::string want;
  } cases[] = {
      // Its own interrupt action (closing the input) lets the child end cleanly.
      {"echo", true, "ok"},
      // Without one nothing reaches it until the terminate after 3 s.
      {"wait", false, "exit status 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto c = startHelper({tc.mode});
    ASSERT_TRUE(c);
    // Only this mode announces itself; echo prints nothing until it is sent a line, so reading
    // here would block.
    if (std::string(tc.mode) == "wait") {
      ASSERT_EQ(readLine(c->Stdout), "ready");
    }
    auto [tok, cancel] = Token().WithCancel();
    std::function<void()> action;
    if (tc.closeInput) {
      action = [&c] { (void)c->Stdin.Close(); };
    }
    CancelWatch w = c->StopOnCancel(tok, action);
    cancel();
    EXPECT_EQ(waitText(*c), tc.want);
    w.Release();
  }
}

// After Release the cancel must not reach the child: it still echoes a line and ends with "ok"
// once its input is closed.
TEST(ChildWin32, StopOnCancelAfterReleaseDoesNothing) {
  auto c = startHelper({"echo"});
  ASSERT_TRUE(c);
  auto [tok, cancel] = Token().WithCancel();
  CancelWatch w = c->StopOnCancel(tok, nullptr);
  w.Release();
  cancel();
  ASSERT_TRUE(c->Stdin.Write("still here\n"));
  EXPECT_EQ(readLine(c->Stdout), "still here");
  ASSERT_TRUE(c->Stdin.Close());
  EXPECT_EQ(waitText(*c), "ok");
}

}  // namespace
}  // namespace brellox::proc
