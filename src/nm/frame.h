#pragma once
// Native-messaging framing: a 4-byte little-endian length before every JSON message, and
// "chunk" frames for messages larger than the browser accepts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "nm/stream.h"

namespace brellox::nm {

inline constexpr uint64_t kPlausibleFrame = 1073741824;

// "nm: frame too large": the frame was skipped and the stream is still in step.
const Error& ErrFrameTooLarge();

// A payload read by NextUpTo: Text is the whole payload, or only its head when Size is larger.
struct Payload {
  std::string Text;
  uint64_t Size = 0;
  bool Cut() const { return Text.size() < Size; }
};

class Reader {
 public:
  Reader(Source& in, uint64_t max) : in_(in), max_(max) {}
  // The next payload; errs::EndOfInput() at the end, ErrFrameTooLarge() for a skipped frame.
  [[nodiscard]] Result<std::string> Next();
  // The same, but of a payload longer than keep only the first head bytes are kept and the
  // rest is drained, so a frame that cannot be wanted costs no memory of its size.
  [[nodiscard]] Result<Payload> NextUpTo(uint64_t keep, size_t head);

 private:
  Result<size_t> readFull(char* p, size_t n);
  Result<void> drain(uint64_t n);
  Source& in_;
  uint64_t max_;
};

[[nodiscard]] Result<void> WriteFrame(Sink& out, std::string_view payload);

// Asks for huge pages under a large buffer about to be filled from end to end (Linux; a hint).
void AdviseLarge(char* p, size_t n);

// Compact JSON without HTML escaping.
std::string Marshal(const ordered_json& v);

// The frame payloads for one message's JSON text.
[[nodiscard]] Result<std::vector<std::string>> Split(std::string_view id, std::string_view message,
                                                     size_t maxFrame);

// Worst-case escaped length of the character starting at s[pos], and its byte length.
struct Charge {
  size_t cost;
  size_t len;
};
Charge escapedLen(std::string_view s, size_t pos);

class Writer {
 public:
  Writer(Sink& out, size_t maxFrame) : out_(out), maxFrame_(maxFrame) {}
  // All frames of one message are written back to back under the writer's lock.
  [[nodiscard]] Result<void> Send(std::string_view id, const ordered_json& value);

 private:
  std::mutex mu_;
  Sink& out_;
  size_t maxFrame_;
};

}  // namespace brellox::nm
