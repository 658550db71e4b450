#include <windows.h>

#include <fmt/format.h>

#include "base/stack.h"
#include "base/win32.h"

namespace brellox {

// Module and offset per frame: enough to find the place with the program's map file, without
// shipping debug information.
std::string StackTrace() {
  void* frames[64];
  // Frame 0 is this function.
  USHORT n = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; i++) {
    HMODULE mod = nullptr;
    std::string name = "?";
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(frames[i]), &mod)) {
      wchar_t file[MAX_PATH];
      DWORD len = GetModuleFileNameW(mod, file, MAX_PATH);
      std::wstring_view path(file, len);
      name = win32::Narrow(path.substr(path.find_last_of(L"\\/") + 1));
    }
    auto offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(mod);
    out += fmt::format("{}+0x{:x}\n", name, offset);
  }
  return out;
}

}  // namespace brellox
