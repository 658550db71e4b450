#include "proc/lines.h"

#include <cstring>
#include <string>

namespace brellox::proc {

const Error& ErrLineTooLong() {
  static const Error e("proc: output line too long");
  return e;
}

std::string_view trimEOL(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), size_(size == 0 ? 1 : size), buf_(std::make_unique<char[]>(size_)) {}

Result<size_t> BufferedReader::Read(std::span<char> out) {
  char* buf = out.data();
  size_t n = out.size();
  if (n == 0) {
    return 0;
  }
  if (r_ == w_) {
    r_ = w_ = 0;
    if (n >= size_) {
      return src_.Read(buf, n);
    }
    auto got = src_.Read(buf_.get(), size_);
    if (!got || *got == 0) {
      return got;
    }
    w_ = *got;
  }
  size_t take = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.get() + r_, take);
  r_ += take;
  return take;
}

Result<void> ReadLines(Reader& r, const std::function<void(std::string_view)>& fn, size_t maxLine) {
  std::unique_ptr<BufferedReader> own;
  auto* b = dynamic_cast<BufferedReader*>(&r);
  if (b == nullptr || b->Size() < kLineBuffer) {
    own = std::make_unique<BufferedReader>(r, kLineBuffer);
    b = own.get();
  }
  char* buf = b->buf_.get();
  std::string longLine;  // pieces of a line that did not fit the buffer
  // Bytes after r_ already known to hold no line feed, so small reads never rescan them.
  size_t scanned = 0;
  while (true) {
    while (b->r_ < b->w_) {
      const char* start = buf + b->r_;
      size_t avail = b->w_ - b->r_;
      const void* nl = std::memchr(start + scanned, '\n', avail - scanned);
      if (nl == nullptr) {
        scanned = avail;
        break;
      }
      scanned = 0;
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      if (longLine.size() + len > maxLine) {
        return std::unexpected(ErrLineTooLong());
      }
      b->r_ += len;
      if (longLine.empty()) {
        fn(trimEOL(std::string_view(start, len)));
        continue;
      }
      longLine.append(start, len);
      fn(trimEOL(longLine));
      longLine.clear();
    }
    if (b->r_ == b->w_) {
      b->r_ = b->w_ = 0;
    } else if (b->r_ > 0) {
      std::memmove(buf, buf + b->r_, b->w_ - b->r_);
      b->w_ -= b->r_;
      b->r_ = 0;
    }
    if (b->w_ == b->Size()) {
      // A full buffer without a line feed: keep it as a piece of a longer line.
      if (longLine.size() + b->w_ > maxLine) {
        return std::unexpected(ErrLineTooLong());
      }
      longLine.append(buf, b->w_);
      b->r_ = b->w_ = 0;
      scanned = 0;
    }
    auto n = b->src_.Read(buf + b->w_, b->Size() - b->w_);
    if (n && *n > 0) {
      b->w_ += *n;
      continue;
    }
    size_t left = longLine.size() + (b->w_ - b->r_);
    if (left > 0) {
      if (left > maxLine) {
        return std::unexpected(ErrLineTooLong());
      }
      longLine.append(buf + b->r_, b->w_ - b->r_);
      b->r_ = b->w_ = 0;
      scanned = 0;
      fn(trimEOL(longLine));
    }
    if (!n) {
      return std::unexpected(n.error());
    }
    return {};
  }
}

}  // namespace brellox::proc
