#include "proc/tail.h"

namespace brellox::proc {

Result<size_t> Tail::Write(std::string_view data) {
  size_t count = data.size();
  if (data.size() > n_) {
    data.remove_prefix(data.size() - n_);
  }
  std::lock_guard lk(mu_);
  buf_.append(data);
  if (buf_.size() > n_) {
    buf_.erase(0, buf_.size() - n_);
  }
  return count;
}

std::string Tail::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace brellox::proc
