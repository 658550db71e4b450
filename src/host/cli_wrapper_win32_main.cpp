// A user's wrapper around a CLI, as the unlocked controls of the real-CLI tests need one: runs the
// program named on the first line of "wrapper.txt" beside itself with the arguments it was given
// and then each further line as one more argument, on the same standard streams, and ends with
// its exit code. A catalog query ("debug", "models") goes through unchanged.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/win32.h"

namespace {

namespace fs = std::filesystem;
namespace win32 = brellox::win32;

fs::path self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::ifstream f(self().parent_path() / "wrapper.txt", std::ios::binary);
  std::vector<std::wstring> lines;
  for (std::string l; std::getline(f, l);) {
    if (!l.empty() && l.back() == '\r') {
      l.pop_back();
    }
    lines.push_back(win32::Widen(l));
  }
  if (lines.empty()) {
    return 127;
  }
  std::wstring cmd;
  win32::AppendArg(cmd, lines[0]);
  for (int i = 1; i < argc; i++) {
    win32::AppendArg(cmd, argv[i]);
  }
  if (!(argc > 1 && std::wstring(argv[1]) == L"debug")) {
    for (size_t i = 1; i < lines.size(); i++) {
      win32::AppendArg(cmd, lines[i]);
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(lines[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return 126;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
