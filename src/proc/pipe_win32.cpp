#include <windows.h>

#include "proc/pipe.h"
#include "proc/win32.h"

namespace brellox::proc::os {

namespace {
HANDLE toHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

Result<size_t> readHandle(NativeHandle h, char* buf, size_t n) {
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(toHandle(h), buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    // The writer closing its end is the end of input on an anonymous pipe.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      return 0;
    }
    return std::unexpected(win32::LastError(err));
  }
  return static_cast<size_t>(got);
}

Result<void> writeHandle(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(toHandle(h), data.data(), chunk, &wrote, nullptr)) {
      return std::unexpected(win32::LastError(GetLastError()));
    }
    data.remove_prefix(wrote);
  }
  return {};
}

void closeHandle(NativeHandle h) {
  CloseHandle(toHandle(h));
}

}  // namespace brellox::proc::os
