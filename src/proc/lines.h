#pragma once
// Reading a CLI's line-delimited output with a hard bound on line length.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "proc/pipe.h"

namespace brellox::proc {

inline constexpr size_t kLineBuffer = 262144;      // 256 KiB
inline constexpr size_t kMaxLineBytes = 67108864;  // 64 MiB, line feed included

// "proc: output line too long"
const Error& ErrLineTooLong();

// A reader with a buffer of its own. ReadLines keeps the bytes it read ahead in the buffer, so
// reading lines from it can stop and go on later without losing any.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = kLineBuffer);
  using Reader::Read;
  [[nodiscard]] Result<size_t> Read(std::span<char> out) override;
  size_t Size() const { return size_; }

 private:
  friend Result<void> ReadLines(Reader&, const std::function<void(std::string_view)>&, size_t);
  Reader& src_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of the buffered bytes
};

// Calls fn with each line of r, without its trailing line feeds and carriage returns (empty
// lines included), and with a last unterminated line. A line over maxLine bytes ends the read
// with ErrLineTooLong and never reaches fn. The bytes passed are valid only during the call.
// Returns nothing at end of input, else the read error unchanged.
[[nodiscard]] Result<void> ReadLines(Reader& r, const std::function<void(std::string_view)>& fn,
                                     size_t maxLine = kMaxLineBytes);

// Line without its trailing "\n" and "\r" bytes.
std::string_view trimEOL(std::string_view line);

}  // namespace brellox::proc
