#pragma once
// The reader for request frames. A frame is outside input of up to 64 MiB: it is read once, in
// one pass, with a nesting limit, and long strings are copied in runs rather than a character at
// a time, so that a frame costs little more than its own size to hold as a value.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace brellox::proto {

// Deeper nesting than any request needs; it bounds what a hostile frame can make us build.
inline constexpr size_t kMaxDepth = 256;

// Parses one JSON text (RFC 8259, strict UTF-8) into a value; nesting deeper than maxDepth,
// trailing data and every malformed form are errors.
[[nodiscard]] Result<json> ParseRequest(std::string_view text, size_t maxDepth = kMaxDepth);

}  // namespace brellox::proto
