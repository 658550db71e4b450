// The program the runner's Windows tests start. The first argument names what it does; it
// writes raw bytes (no line-end translation) to its standard handles.

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(DWORD which, const std::string& s) {
  HANDLE h = GetStdHandle(which);
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    DWORD wrote = 0;
    DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
    if (!WriteFile(h, p, chunk, &wrote, nullptr)) {
      return;
    }
    p += wrote;
    left -= wrote;
  }
}

void say(const std::string& line) {
  put(STD_OUTPUT_HANDLE, line + "\n");
}

// Starts this program again with the given arguments; its standard handles are ours.
DWORD spawnSelf(const wchar_t* args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = std::wstring(L"helper ") + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int echo() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    put(STD_OUTPUT_HANDLE, std::string(buf, n));
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; i++) {
      say("arg=" + utf8(argv[i]));
    }
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      // The per-drive folders ("=C:=C:\...") are the system's own, not given by the caller.
      if (e[0] != L'=') {
        say("env=" + utf8(e));
      }
    }
    FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    say(utf8(dir));
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    put(STD_OUTPUT_HANDLE, "out\n");
    put(STD_ERROR_HANDLE, "err\n");
    return _wtoi(argv[2]);
  }
  if (mode == L"echo") {
    return echo();
  }
  if (mode == L"big" && argc > 2) {
    // Standard error first: a runner that read only standard output would stall here.
    size_t n = static_cast<size_t>(_wtoi(argv[2]));
    put(STD_ERROR_HANDLE, std::string(n, 'e'));
    put(STD_OUTPUT_HANDLE, std::string(n, 'o'));
    return 0;
  }
  if (mode == L"sleep") {
    Sleep(INFINITE);
  }
  if (mode == L"background") {
    // Leaves a child that holds our output open, says which it is, and ends.
    say(std::to_string(spawnSelf(L"sleep")));
    return 0;
  }
  if (mode == L"started" && argc > 3) {
    // Starts a child, writes which it is to the file argv[2], sets the event argv[3], and runs
    // until killed.
    std::string pid = std::to_string(spawnSelf(L"sleep"));
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &wrote, nullptr);
    CloseHandle(f);
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    SetEvent(ev);
    Sleep(INFINITE);
  }
  say("unknown mode");
  return 2;
}
