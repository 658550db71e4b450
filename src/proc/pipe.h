#pragma once
// Byte streams to and from a child: the reader and writer interfaces the line reader and the
// tail work on, and the pipe end a child's standard streams are made of.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::proc {

// A descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most n bytes into buf; 0 means end of input.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
};

// The error of a read or write on a closed pipe end: "file already closed".
const Error& ErrClosed();

// One end of a pipe. Close may be called from any task, also while another is inside Read or
// Write: the handle is then closed when that call returns, so it is never reused under it.
class PipeEnd final : public Reader, public Writer {
 public:
  PipeEnd(NativeHandle h, std::string name) : h_(h), name_(std::move(name)) {}
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;
  // A reader that has gone away is an error ("write stdin: broken pipe"), never a signal.
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  // Closing twice is harmless; the second call reports ErrClosed.
  Result<void> Close();

 private:
  // Takes a use of the handle, or kNoHandle once closed.
  NativeHandle acquire();
  void releaseUse();

  std::mutex mu_;
  NativeHandle h_;
  int users_ = 0;
  bool closing_ = false;
  std::string name_;
};

// Copies src to dst until src ends; returns the count copied. A write error stops the copy.
[[nodiscard]] Result<size_t> Copy(Writer& dst, Reader& src);

// The platform's raw operations on a handle.
namespace os {
[[nodiscard]] Result<size_t> readHandle(NativeHandle h, char* buf, size_t n);
[[nodiscard]] Result<void> writeHandle(NativeHandle h, std::string_view data);
void closeHandle(NativeHandle h);
}  // namespace os

}  // namespace brellox::proc
