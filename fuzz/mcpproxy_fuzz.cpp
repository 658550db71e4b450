// An MCP server's event stream as the relay sees it, cut into chunks at places the input picks.
// Beyond not crashing, the progress items must not depend on where the chunks were cut: fed
// whole or in pieces, the same stream gives the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mcpproxy/sse.h"

using brellox::mcpproxy::progress;
using brellox::mcpproxy::sseState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  uint32_t seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  sseState whole;
  std::vector<progress> want = whole.feed(stream);

  sseState pieces;
  std::vector<progress> got;
  for (size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    for (auto& p : pieces.feed(stream.substr(at, n))) {
      got.push_back(std::move(p));
    }
    at += n;
  }
  for (const auto& p : got) {
    if (p.message.empty()) {
      std::abort();
    }
  }
  // The 4 MiB cap drops bytes at places that depend on the cuts; inputs stay far below it.
  if (stream.size() < sseState::kMaxPending && got != want) {
    std::abort();
  }
  return 0;
}
