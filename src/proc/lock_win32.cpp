#include <windows.h>

#include "proc/lock.h"
#include "proc/win32.h"

namespace brellox::proc {

Result<Lock> TryLock(const fs::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(
        Error::Wrap("open " + path.string() + ": ", win32::LastError(GetLastError())));
  }
  // Byte 0, exclusive, never waiting.
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    CloseHandle(h);
    return Lock();
  }
  return Lock(reinterpret_cast<NativeHandle>(h), path);
}

}  // namespace brellox::proc
