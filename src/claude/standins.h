#pragma once
// Test support: loopback stand-ins for what a real claude talks to in a turn. A stand-in of
// the model's streaming Messages API with a scripted model, and an MCP tool server named
// "brellox" (streamable HTTP, JSON answers) with one tool, "echo".

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpd/server.h"

namespace brellox::claude {

// The model: when a tool whose name ends in "echo" is offered and no tool result has come
// back yet, it calls that tool with {"message": "hi"}; otherwise it answers with Reply,
// streamed in a few text deltas.
class MessagesStandIn {
 public:
  static constexpr const char* kReply = "Hello from the stand-in model.";
  static constexpr int64_t kInputTokens = 21;
  static constexpr int64_t kOutputTokens = 9;

  [[nodiscard]] static Result<std::unique_ptr<MessagesStandIn>> Start();
  ~MessagesStandIn();

  std::string URL() const { return srv_->URL(); }
  // The JSON bodies of the Messages requests received, in order.
  std::vector<json> Requests() const;

 private:
  MessagesStandIn() = default;
  void handle(const httpd::Request& r, httpd::ResponseWriter& w);

  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<json> requests_;
};

class MCPStandIn {
 public:
  [[nodiscard]] static Result<std::unique_ptr<MCPStandIn>> Start();
  ~MCPStandIn();

  std::string URL() const { return srv_->URL() + "/mcp"; }
  // The params of every tools/call received.
  std::vector<json> Calls() const;

 private:
  MCPStandIn() = default;
  void handle(const httpd::Request& r, httpd::ResponseWriter& w);

  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<json> calls_;
};

}  // namespace brellox::claude
