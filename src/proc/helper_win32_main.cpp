// The child the proc tests start on Windows. The first argument names what it does; it reports
// on its standard output, one line at a time, as raw bytes.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "proc/child.h"
#include "proc/lock.h"
#include "proc/win32.h"

namespace {

using brellox::proc::win32::Narrow;

void say(const std::string& line) {
  std::string s = line + "\n";
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &wrote,
            nullptr);
}

std::string readLine(HANDLE in) {
  std::string line;
  char c;
  DWORD n = 0;
  while (ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    line += c;
  }
  return line;
}

[[noreturn]] void forever() {
  while (true) {
    Sleep(INFINITE);
  }
}

std::wstring self() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Prints its folder, its arguments and the environment it was given.
int info(int argc, wchar_t** argv) {
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  say("cwd=" + Narrow(cwd));
  for (int i = 2; i < argc; i++) {
    say("arg=" + Narrow(argv[i]));
  }
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    // The per-drive folders ("=C:=C:\...") are the system's own.
    if (e[0] != L'=') {
      say("env=" + Narrow(e));
    }
  }
  FreeEnvironmentStringsW(block);
  return 0;
}

int echo() {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &wrote, nullptr);
  }
  return 0;
}

BOOL WINAPI ignoreEvent(DWORD) {
  return TRUE;
}

// Ignores every console event; only an end from outside stops it.
int stubborn() {
  SetConsoleCtrlHandler(ignoreEvent, TRUE);
  say("ready");
  forever();
}

// Once told to, starts a grandchild that runs until it is ended, says which it is, and runs on
// itself (or, with "exit", ends at once). Started after this process is in its job, the
// grandchild is in it too.
int tree(bool exitAfter) {
  say("ready");
  readLine(GetStdHandle(STD_INPUT_HANDLE));
  std::wstring cmd = L"helper wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    say("error");
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  say(std::to_string(pi.dwProcessId));
  if (exitAfter) {
    return 0;
  }
  forever();
}

// Like the companion: supervises a tree of its own, says the ids of its child and grandchild,
// and runs until it is ended.
int supervise() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    env.push_back(Narrow(e));
  }
  FreeEnvironmentStringsW(block);
  auto c = brellox::proc::Start(Narrow(self()), {"tree"}, env, "");
  if (!c) {
    say("error " + c.error().Text());
    return 1;
  }
  auto readFrom = [](brellox::proc::Reader& r) {
    std::string line;
    char ch;
    while (r.Read(&ch, 1).value_or(0) == 1 && ch != '\n') {
      line += ch;
    }
    return line;
  };
  readFrom((*c)->Stdout);  // "ready"
  (void)(*c)->Stdin.Write("go\n");
  std::string grandchild = readFrom((*c)->Stdout);
  say(std::to_string((*c)->Cmd.Pid) + " " + grandchild);
  forever();
}

// Tries the lock, says whether it holds it, and keeps it until its input ends.
int lock(const wchar_t* path) {
  auto l = brellox::proc::TryLock(std::filesystem::path(path));
  if (!l) {
    say("error " + l.error().Text());
    return 1;
  }
  say(l->Acquired() ? "held" : "not held");
  readLine(GetStdHandle(STD_INPUT_HANDLE));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"exit" && argc > 2) {
    return _wtoi(argv[2]);
  }
  if (mode == L"info") {
    return info(argc, argv);
  }
  if (mode == L"echo") {
    return echo();
  }
  if (mode == L"wait") {
    say("ready");
    forever();
  }
  if (mode == L"stubborn") {
    return stubborn();
  }
  if (mode == L"tree") {
    return tree(argc > 2 && std::wstring(argv[2]) == L"exit");
  }
  if (mode == L"supervise") {
    return supervise();
  }
  if (mode == L"lock" && argc > 2) {
    return lock(argv[2]);
  }
  if (mode == L"start") {
    // How it began, before anything else runs: inside a job already, and with a console window
    // or without one.
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    say(std::string("job=") + (inJob ? "yes" : "no") +
        " window=" + (GetConsoleWindow() != nullptr ? "yes" : "no"));
    return 0;
  }
  say("unknown mode");
  return 2;
}
