#pragma once
// Runs Claude Code once, locked down to the service's MCP tools, and turns its stream-json
// output into events and a result.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"

namespace brellox::claude {

inline constexpr int64_t kDefaultMaxTurns = 10;
inline constexpr size_t kStderrTail = 4096;

// Implements agent::Runner; it has no state, so calls are independent of each other.
class Adapter final : public agent::Runner {
 public:
  agent::Outcome Run(const Token& token, const agent::Job& job, const agent::Hooks& hooks,
                     const agent::Sink& sink) override;
};

// The arguments after the program: stream-json in and out, no built-in tools, only the MCP
// server of mcpPath, the system prompt from systemPath. Empty arguments are real arguments.
std::vector<std::string> Args(const agent::Job& job, const std::string& mcpPath,
                              const std::string& systemPath);

using Headers = std::vector<std::pair<std::string, std::string>>;

// {"mcpServers":{"brellox":{"type":"http","url":url,"headers":{...}}}} ("headers" only when
// there are any), or no server when url is empty. The file holds the relay's credential: it is
// written for the owner alone.
[[nodiscard]] brellox::Result<std::string> MCPConfig(std::string_view url,
                                                     const Headers& headers = {});

// env with XDG_CACHE_HOME set to dir (and no other value of it).
std::vector<std::string> WithCacheHome(const std::vector<std::string>& env, const std::string& dir);

// The user message for standard input: one JSON line, image blocks first, then the prompt.
[[nodiscard]] brellox::Result<std::string> Input(std::string_view prompt,
                                                 const std::vector<agent::Image>& images);

}  // namespace brellox::claude
