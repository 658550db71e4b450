#pragma once
// Progress notifications picked out of an MCP server's event stream as it passes the relay.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brellox::mcpproxy {

// One "notifications/progress" with a non-empty message.
struct progress {
  std::string token;  // the progress token as text (tokenText)
  std::string message;

  bool operator==(const progress&) const = default;
};

// The text a progress token is matched by: a string unchanged, a number in its shortest decimal
// form (1, 1.0 and 1e0 are all "1"), null or absent "", anything else its compact JSON.
std::string tokenText(const json& token);

// The bytes of one event stream not yet parsed. Not shared between tasks.
class sseState {
 public:
  static constexpr size_t kMaxPending = 4 << 20;

  // Takes the next chunk of the stream and returns the progress items of every event it
  // completed, in stream order. An event may be split anywhere, even between CR and LF.
  std::vector<progress> feed(std::string_view chunk);

  size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;  // CR LF already made LF, except a CR at the very end
  size_t scanned_ = 0;   // bytes of pending_ already searched for an empty line
};

}  // namespace brellox::mcpproxy
