/*
 * Serves reads from a string or through a refillable buffer, and collects writes in a string under
 * a lock. A read may return fewer bytes than asked, so a caller needing an exact count must loop
 * until it gets 0.
 */
#include <algorithm>
#include <cstring>

#include "nm/stream.h"

namespace brellox::nm {

Result<size_t> StringSource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<void> StringSink::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  data_ += data;
  return {};
}

std::string StringSink::Take() {
  std::lock_guard lk(mu_);
  // Leaves the sink empty, so a later call returns only what was written since.
  return std::exchange(data_, {});
}

BufferedSource::BufferedSource(Source& inner, size_t size) : inner_(inner), buf_(size, '\0') {}

Result<size_t> BufferedSource::Read(std::span<char> out) {
  if (out.empty()) {
    return 0;
  }
  // Refilling waits until the buffer is drained; otherwise unread bytes would be overwritten or
  // overtaken.
  if (begin_ == end_) {
    // A large read goes straight into the caller's memory.
    if (out.size() >= buf_.size()) {
      return inner_.Read(out);
    }
    auto n = inner_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      return n;
    }
    begin_ = 0;
    end_ = *n;
    if (*n == 0) {
      return 0;
    }
  }
  size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace brellox::nm
