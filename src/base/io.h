#pragma once
// The one I/O layer: the reader and writer every byte stream implements, an owning descriptor
// (a handle on Windows) whose reads return promptly when it is closed or a token fires, pipes,
// and a write that never raises SIGPIPE and sees a short or would-block write through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"

namespace brellox::io {

// A descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of input.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The same for a pointer and a count. A class that overrides Read says `using Reader::Read`.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) { return Read(std::span<char>(buf, n)); }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
};

void CloseNative(NativeHandle h);

// Owns one descriptor (handle) and closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, kNoHandle);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  [[nodiscard]] NativeHandle Get() const { return h_; }
  [[nodiscard]] bool Valid() const { return h_ != kNoHandle; }
  // Hands the descriptor over; the handle is empty afterwards.
  [[nodiscard]] NativeHandle Release() { return std::exchange(h_, kNoHandle); }
  void Close() {
    if (h_ != kNoHandle) {
      CloseNative(std::exchange(h_, kNoHandle));
    }
  }

 private:
  NativeHandle h_ = kNoHandle;
};

// The error of a read, write or close on a closed file: "file already closed".
const Error& ErrClosed();

// An owned descriptor. Close may be called from any task, also while another is inside Read or
// Write: that call returns at once with ErrClosed, and the descriptor itself is closed when the
// last such call has left, so it is never reused under it. Errors name the file ("read stdout:
// ...").
class File final : public Reader, public Writer {
 public:
  File(NativeHandle h, std::string name);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  using Reader::Read;
  [[nodiscard]] Result<size_t> Read(std::span<char> buf) override;
  // Also returns the token's error as soon as it fires.
  [[nodiscard]] Result<size_t> Read(const Token& token, std::span<char> buf);
  // A reader that has gone away is an error ("write stdin: broken pipe"), never a signal.
  [[nodiscard]] Result<void> Write(std::string_view data) override;
  // Closing twice is harmless; the second call reports ErrClosed.
  Result<void> Close();

  // gone hangs up once nothing that could still write to this file is alive (a child's tree has
  // ended); from then on a read takes what is left and then reports end of input, even when some
  // other process still holds the far end. Set before the first read; not owned.
  void EndWhenGone(NativeHandle gone) { gone_ = gone; }

  struct Wake;  // the system's means to wake a blocked call

 private:
  NativeHandle acquire();
  void releaseUse();
  Result<size_t> read(const Token* token, std::span<char> buf);

  std::mutex mu_;
  NativeHandle h_;
  int users_ = 0;
  bool closing_ = false;
  std::string name_;
  NativeHandle gone_ = kNoHandle;
  std::unique_ptr<Wake> wake_;
};

// A pipe whose two ends are not inherited by programs the companion starts.
struct Pipe {
  Handle r;
  Handle w;
};
[[nodiscard]] Result<Pipe> NewPipe();

// Writes all of data to h, waiting out a full pipe (would-block) and short writes; a reader that
// has gone away is an error, never SIGPIPE.
[[nodiscard]] Result<void> WriteAll(NativeHandle h, std::string_view data);
// One write of as much of data as h takes now, for a caller that polls h itself: the count, 0
// when it would block; a gone reader is an error, never SIGPIPE.
[[nodiscard]] Result<size_t> WriteSome(NativeHandle h, std::string_view data);

// Copies src to dst until src ends; returns the count copied. A write error stops the copy.
[[nodiscard]] Result<size_t> Copy(Writer& dst, Reader& src);

}  // namespace brellox::io
