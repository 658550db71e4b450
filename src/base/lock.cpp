#include "base/lock.h"

#include <utility>

namespace brellox {

FileLock::FileLock(FileLock&& o) noexcept
    : h_(std::exchange(o.h_, io::kNoHandle)), path_(std::exchange(o.path_, {})) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    h_ = std::exchange(o.h_, io::kNoHandle);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void FileLock::Release() {
  if (h_ == io::kNoHandle) {
    return;
  }
  io::CloseNative(std::exchange(h_, io::kNoHandle));
  path_.clear();
}

}  // namespace brellox
