#pragma once
// The reader for request frames. A frame is outside input of up to 64 MiB: it is read once, in
// one pass, with a nesting limit and a limit on what the value built from it may cost, and long
// strings are copied in runs rather than a character at a time, so that a frame costs little
// more than its own size to hold as a value.
//
// Broken text inside a string (a lone surrogate escape, as a JavaScript string cut through an
// emoji writes it, or bytes that are not UTF-8) is read as U+FFFD, one per broken escape or byte:
// the request goes on with the rest of its text intact.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace brellox::proto {

// Deeper nesting than any request needs; it bounds what a hostile frame can make us build.
inline constexpr size_t kMaxDepth = 256;
// What the value of a frame may cost beyond the frame's own length. A frame of many tiny values
// (a flat array of 22 million "{}") would otherwise cost some 80 times its size.
inline constexpr size_t kParseSlack = size_t{16} << 20;

// The largest estimated cost of the value read from a text of n bytes.
constexpr size_t ParseBudget(size_t n) {
  return n + kParseSlack;
}

// Parses one JSON text (RFC 8259; broken text inside strings is read as U+FFFD) into a value;
// nesting deeper than maxDepth, a value costing more than budget bytes, trailing data and every
// malformed form are errors.
[[nodiscard]] Result<json> ParseRequest(std::string_view text, size_t maxDepth = kMaxDepth);
[[nodiscard]] Result<json> ParseRequest(std::string_view text, size_t maxDepth, size_t budget);
// The same, keeping the members of every object in the text's order.
[[nodiscard]] Result<ordered_json> ParseRequestOrdered(std::string_view text,
                                                       size_t maxDepth = kMaxDepth);

// How a walk over the members of a top-level object ended.
enum class Scan {
  Done,       // the object was read to its end and nothing follows it
  Cut,        // the text ended inside the object (the head of a longer frame)
  Malformed,  // a syntax error
  NotObject,  // the text is not an object
};

// Walks the top-level object of text without building any value: fn gets each member's key and
// the text of its value, and at a Cut the key and the text of the value it ends in (whole
// false). A key whose text is over 256 bytes is passed as empty. Memory does not grow with the
// text; err, when given, receives the syntax error of a Malformed walk.
using MemberFunc = std::function<void(std::string_view key, std::string_view value, bool whole)>;
Scan ScanMembers(std::string_view text, const MemberFunc& fn, std::string* err = nullptr);

}  // namespace brellox::proto
