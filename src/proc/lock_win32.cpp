#include <windows.h>

#include "base/win32.h"
#include "proc/lock.h"

namespace brellox::proc {

Result<Lock> TryLock(const fs::path& path) {
  // A new lock file is private to the user, as 0600 makes it on POSIX. The handle is not
  // inheritable, so no child holds the lock on.
  HANDLE h =
      CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  brellox::win32::PrivateAttributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(brellox::win32::PathError("open", path, GetLastError()));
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
