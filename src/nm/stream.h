#pragma once
// Byte streams under the frame layer: the port's standard input and output, or memory in tests.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace brellox::nm {

// The base I/O layer's reader and writer, in the names the frame layer has always used.
using Source = io::Reader;
using Sink = io::Writer;

// A descriptor of the port (standard input) read through the I/O layer, so that Close from
// another thread wakes a blocked Read. The descriptor stays its owner's: a copy of it is read.
class FdSource : public Source {
 public:
  explicit FdSource(int fd);
  using Source::Read;
  Result<size_t> Read(std::span<char> buf) override;
  // Makes every Read from now on fail with "read /dev/stdin: file already closed".
  void Close();

 private:
  io::File f_;
};

// Writes to a descriptor of the port (standard output); never raises SIGPIPE.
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
  using Source::Read;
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
  using Source::Read;
  Result<size_t> Read(std::span<char> buf) override;
  size_t BufferSize() const { return buf_.size(); }

 private:
  Source& inner_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace brellox::nm
