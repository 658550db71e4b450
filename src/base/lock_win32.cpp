#include <windows.h>

#include "base/lock.h"
#include "base/win32.h"

namespace brellox {

namespace {

// The handle holding an exclusive lock on byte 0, or none when it is held elsewhere (without
// waiting only).
Result<HANDLE> lockHandle(const fs::path& path, bool wait) {
  // A new lock file is private to the user, as 0600 makes it on POSIX. The handle is not
  // inheritable, so no child holds the lock on.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         win32::PrivateAttributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(win32::PathError("open", path, GetLastError()));
  }
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!wait) {
      return static_cast<HANDLE>(nullptr);
    }
    return std::unexpected(win32::PathError("lock", path, e));
  }
  return h;
}

}  // namespace

Result<FileLock> TryLockFile(const fs::path& path) {
  BRELLOX_ASSIGN_OR_RETURN(HANDLE h, lockHandle(path, false));
  if (h == nullptr) {
    return FileLock();
  }
  return FileLock(reinterpret_cast<io::NativeHandle>(h), path);
}

Result<FileLock> LockFile(const fs::path& path) {
  BRELLOX_ASSIGN_OR_RETURN(HANDLE h, lockHandle(path, true));
  return FileLock(reinterpret_cast<io::NativeHandle>(h), path);
}

}  // namespace brellox
