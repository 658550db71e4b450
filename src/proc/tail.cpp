/*
 * Keeps the newest n_ bytes in buf_, with one mutex shared by writer and reader.
 */
#include "proc/tail.h"

namespace brellox::proc {

Result<void> Tail::Write(std::string_view data) {
  // Cutting data before the append keeps buf_ within 2 * n_ bytes even during a huge write.
  if (data.size() > n_) {
    data.remove_prefix(data.size() - n_);
  }
  std::lock_guard lk(mu_);
  buf_.append(data);
  if (buf_.size() > n_) {
    buf_.erase(0, buf_.size() - n_);
  }
  return {};
}

std::string Tail::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace brellox::proc
