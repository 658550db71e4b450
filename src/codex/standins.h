#pragma once
// Test support: a scripted stand-in of the Responses API for the real codex, built on the
// stand-in model server's event format. It can answer with text, call a tool first through the
// code-mode wrapper's "exec", or hold the answer back until the run gives up.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "httpd/server.h"

namespace brellox::codex {

// The ten stand-in provider arguments that send codex's model requests to url.
std::vector<std::string> ProviderArgs(const std::string& url);

class ModelStandIn {
 public:
  enum class Mode {
    Reply,          // every request: the reply text
    ToolThenReply,  // first a custom_tool_call of exec running Script, then the reply
    Hold,           // no answer until the client goes away or the stand-in closes
  };
  static constexpr const char* kReply = "Hello from the stand-in model.";
  static constexpr const char* kScript =
      R"(const r = await tools.mcp__brellox__echo({message: "hi"}); text(JSON.stringify(r));)";

  [[nodiscard]] static Result<std::unique_ptr<ModelStandIn>> Start(Mode mode);
  ~ModelStandIn();

  // The base URL for the provider: "http://127.0.0.1:<port>/v1".
  std::string URL() const;
  std::vector<json> Requests() const;
  // Fires when the first request has arrived.
  Token FirstRequest() const { return first_; }
  std::vector<std::string> ProviderArgs() const;

 private:
  explicit ModelStandIn(Mode mode) : mode_(mode) {}
  void handle(const httpd::Request& r, httpd::ResponseWriter& w);

  const Mode mode_;
  std::unique_ptr<httpd::Server> srv_;
  Token first_;
  CancelFunc fireFirst_;
  Token closing_;
  CancelFunc close_;
  mutable std::mutex mu_;
  std::vector<json> requests_;
};

}  // namespace brellox::codex
