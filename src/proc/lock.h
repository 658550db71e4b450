#pragma once
// Run slots and operation locks use the base file lock.

#include "base/lock.h"

namespace brellox::proc {

namespace fs = std::filesystem;

using Lock = FileLock;

// Takes an exclusive lock on path without waiting, creating the file (0600) when missing. A
// file that cannot be opened is an error; a lock held elsewhere is a Lock not acquired.
[[nodiscard]] inline Result<Lock> TryLock(const fs::path& path) {
  return TryLockFile(path);
}

}  // namespace brellox::proc
