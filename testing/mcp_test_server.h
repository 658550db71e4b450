#pragma once
// Test support: a loopback MCP tool server (streamable HTTP, JSON-RPC over POST) with the tools
// "echo" and "fail", answering each request with JSON or with a one-shot event stream.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpd/server.h"

namespace brellox::testing {

class MCPTestServer {
 public:
  struct Options {
    bool EventStream = false;  // answer requests as "text/event-stream" instead of JSON
    // With EventStream, a tools/call carrying _meta.progressToken first gets one
    // "notifications/progress" with this message (none when empty).
    std::string Progress{};
  };

  [[nodiscard]] static Result<std::unique_ptr<MCPTestServer>> Start(Options opts);
  [[nodiscard]] static Result<std::unique_ptr<MCPTestServer>> Start() { return Start(Options{}); }
  ~MCPTestServer();
  MCPTestServer(const MCPTestServer&) = delete;
  MCPTestServer& operator=(const MCPTestServer&) = delete;

  // "http://127.0.0.1:<port>/mcp".
  std::string URL() const;
  // The methods of every JSON-RPC message received, notifications included, in order.
  std::vector<std::string> Methods() const;
  // The params of every tools/call, in order.
  std::vector<json> Calls() const;

 private:
  explicit MCPTestServer(Options opts) : opts_(std::move(opts)) {}
  void handle(const httpd::Request& r, httpd::ResponseWriter& w);
  json answer(const std::string& method, const json& params);

  const Options opts_;
  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<json> calls_;
};

}  // namespace brellox::testing
