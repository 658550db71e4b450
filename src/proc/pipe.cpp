#include "proc/pipe.h"

#include <memory>

namespace brellox::proc {

const Error& ErrClosed() {
  static const Error e("file already closed");
  return e;
}

PipeEnd::~PipeEnd() {
  if (h_ != kNoHandle) {
    os::closeHandle(h_);
  }
}

NativeHandle PipeEnd::acquire() {
  std::lock_guard lk(mu_);
  if (closing_ || h_ == kNoHandle) {
    return kNoHandle;
  }
  users_++;
  return h_;
}

void PipeEnd::releaseUse() {
  NativeHandle toClose = kNoHandle;
  {
    std::lock_guard lk(mu_);
    users_--;
    if (closing_ && users_ == 0 && h_ != kNoHandle) {
      toClose = h_;
      h_ = kNoHandle;
    }
  }
  if (toClose != kNoHandle) {
    os::closeHandle(toClose);
  }
}

Result<size_t> PipeEnd::Read(char* buf, size_t n) {
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("read " + name_ + ": ", ErrClosed()));
  }
  auto r = os::readHandle(h, buf, n);
  releaseUse();
  if (!r) {
    return std::unexpected(Error::Wrap("read " + name_ + ": ", r.error()));
  }
  return r;
}

Result<size_t> PipeEnd::Write(std::string_view data) {
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", ErrClosed()));
  }
  auto r = os::writeHandle(h, data);
  releaseUse();
  if (!r) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", r.error()));
  }
  return data.size();
}

Result<void> PipeEnd::Close() {
  NativeHandle toClose = kNoHandle;
  {
    std::lock_guard lk(mu_);
    if (closing_ || h_ == kNoHandle) {
      return std::unexpected(Error::Wrap("close " + name_ + ": ", ErrClosed()));
    }
    closing_ = true;
    if (users_ == 0) {
      toClose = h_;
      h_ = kNoHandle;
    }
  }
  if (toClose != kNoHandle) {
    os::closeHandle(toClose);
  }
  return {};
}

Result<size_t> Copy(Writer& dst, Reader& src) {
  constexpr size_t kChunk = 32 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  size_t total = 0;
  while (true) {
    auto n = src.Read(buf.get(), kChunk);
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
    total += *n;
  }
}

}  // namespace brellox::proc
