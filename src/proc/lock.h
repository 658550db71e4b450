#pragma once
// Operating-system file locks: held by one open file anywhere on the machine, freed when it is
// closed or its process ends.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "proc/pipe.h"

namespace brellox::proc {

namespace fs = std::filesystem;

// A lock held or not. Release (or destruction) closes the file, which drops the lock.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  [[nodiscard]] bool Acquired() const { return h_ != kNoHandle; }
  // The lock file; empty when not acquired.
  [[nodiscard]] const fs::path& Path() const { return path_; }
  // Safe to call more than once.
  void Release();

 private:
  friend Result<Lock> TryLock(const fs::path& path);
  Lock(NativeHandle h, fs::path path) : h_(h), path_(std::move(path)) {}
  NativeHandle h_ = kNoHandle;
  fs::path path_;
};

// Takes an exclusive lock on path without waiting, creating the file (0600) when missing. A
// file that cannot be opened is an error; a lock held elsewhere is a Lock not acquired.
[[nodiscard]] Result<Lock> TryLock(const fs::path& path);

}  // namespace brellox::proc
