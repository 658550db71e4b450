// Which process made a temporary, on Windows: its id and creation time.

#include <windows.h>

#include "base/owner.h"

namespace brellox {

namespace {

uint64_t creationOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

// The temporary folder and the companion's folders are the user's own.
bool ownedByUser(const fs::path&) {
  return true;
}

const Owner& SelfOwner() {
  static const Owner self{GetCurrentProcessId(), creationOf(GetCurrentProcess()), 0};
  return self;
}

bool OwnerRunning(const Owner& o) {
  if (o.Pid > 0xFFFFFFFFu) {
    return false;
  }
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(o.Pid));
  if (h == nullptr) {
    // No such process; any other refusal (another user's) counts as running.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  uint64_t start = creationOf(h);
  CloseHandle(h);
  return running && (o.Start == 0 || start == 0 || start == o.Start);
}

}  // namespace brellox
