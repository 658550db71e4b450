#pragma once
// The last bytes of a child's standard error, kept for the log.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proc/pipe.h"

namespace brellox::proc {

// Keeps the last n bytes written. Write and String may run on different tasks at once: the
// stderr copier may still be in its last write when the run reads the tail.
class Tail final : public Writer {
 public:
  explicit Tail(size_t n) : n_(n) {}

  // Always takes the whole of data and never fails, so a copy into the tail never stops early.
  [[nodiscard]] Result<void> Write(std::string_view data) override;
  std::string String() const;

 private:
  const size_t n_;
  mutable std::mutex mu_;
  std::string buf_;
};

inline std::shared_ptr<Tail> NewTail(size_t n) {
  return std::make_shared<Tail>(n);
}

}  // namespace brellox::proc
