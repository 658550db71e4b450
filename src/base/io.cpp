/*
 * Counts the calls inside a File so that its descriptor outlives them, forwards both public reads
 * to the private one, and copies streams in chunks.
 */
#include "base/io.h"

namespace brellox::io {

const Error& ErrClosed() {
  static const Error e("file already closed");
  return e;
}

NativeHandle File::acquire() {
  std::lock_guard lk(mu_);
  if (closing_ || h_ == kNoHandle) {
    return kNoHandle;
  }
  users_++;
  return h_;
}

void File::releaseUse() {
  NativeHandle toClose = kNoHandle;
  {
    std::lock_guard lk(mu_);
    users_--;
    // With two calls inside at Close, the first to leave brings users_ to 1 and closes nothing;
    // the second reaches 0 and takes the handle.
    if (closing_ && users_ == 0 && h_ != kNoHandle) {
      toClose = h_;
      h_ = kNoHandle;
    }
  }
  if (toClose != kNoHandle) {
    CloseNative(toClose);
  }
}

Result<size_t> File::Read(std::span<char> buf) {
  return read(nullptr, buf);
}

Result<size_t> File::Read(const Token& token, std::span<char> buf) {
  return read(&token, buf);
}

Result<size_t> Copy(Writer& dst, Reader& src) {
  constexpr size_t kChunk = 32 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  size_t total = 0;
  while (true) {
    auto n = src.Read(std::span<char>(buf.get(), kChunk));
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return total;
    }
    auto w = dst.Write(std::string_view(buf.get(), *n));
    if (!w) {
      return std::unexpected(w.error());
    }
    // Counted only after the whole chunk was written.
    total += *n;
  }
}

}  // namespace brellox::io
