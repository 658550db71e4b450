#pragma once
// Byte streams under the frame layer: the port's standard input and output, or memory in tests.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brellox::nm {

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to buf.size() bytes; 0 means end of input.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
};

// A descriptor read with poll, so that Close from another thread wakes a blocked Read.
class FdSource : public Source {
 public:
  explicit FdSource(int fd);
  ~FdSource() override;
  Result<size_t> Read(std::span<char> buf) override;
  // Makes every Read from now on fail with "file already closed" and closes the descriptor.
  void Close();

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
#if defined(_WIN32)
  // The thread inside Read, whose blocking read Close cancels; null when none is.
  void* reader_ = nullptr;
  std::condition_variable left_;
#endif
};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringSink : public Sink {
 public:
  Result<void> Write(std::string_view data) override;
  std::string Take();

 private:
  std::mutex mu_;
  std::string data_;
};

// A buffered source: the one per-connection read buffer.
class BufferedSource : public Source {
 public:
  BufferedSource(Source& inner, size_t size);
  Result<size_t> Read(std::span<char> buf) override;
  size_t BufferSize() const { return buf_.size(); }

 private:
  Source& inner_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace brellox::nm
