#pragma once
// Operating-system file locks: held by one open file anywhere on the machine, freed when it is
// closed or its process ends. Run slots take them without waiting; the state file and the log's
// rotation wait for them, so that companions sharing one home take turns.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace brellox {

namespace fs = std::filesystem;

// A lock held or not. Release (or destruction) closes the file, which drops the lock.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  [[nodiscard]] bool Acquired() const { return h_ != io::kNoHandle; }
  // The lock file; empty when not acquired.
  [[nodiscard]] const fs::path& Path() const { return path_; }
  // Safe to call more than once.
  void Release();

 private:
  friend Result<FileLock> TryLockFile(const fs::path& path);
  friend Result<FileLock> LockFile(const fs::path& path);
  FileLock(io::NativeHandle h, fs::path path) : h_(h), path_(std::move(path)) {}
  io::NativeHandle h_ = io::kNoHandle;
  fs::path path_;
};

// Takes an exclusive lock on path without waiting, creating the file (0600) when missing. A
// file that cannot be opened is an error; a lock held elsewhere is a FileLock not acquired.
[[nodiscard]] Result<FileLock> TryLockFile(const fs::path& path);

// Takes an exclusive lock on path, waiting while another holds it; the file is created (0600)
// when missing. Holders keep it only for a few file operations.
[[nodiscard]] Result<FileLock> LockFile(const fs::path& path);

}  // namespace brellox
