#include "proc/lock.h"

#include <utility>

namespace brellox::proc {

Lock::Lock(Lock&& o) noexcept
    : h_(std::exchange(o.h_, kNoHandle)), path_(std::exchange(o.path_, {})) {}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    h_ = std::exchange(o.h_, kNoHandle);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void Lock::Release() {
  if (h_ == kNoHandle) {
    return;
  }
  io::CloseNative(std::exchange(h_, kNoHandle));
  path_.clear();
}

}  // namespace brellox::proc
