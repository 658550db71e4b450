#pragma once
// The per-turn MCP relay: a loopback HTTP server that the CLI reaches instead of the service's
// MCP server. It admits only requests that carry its random path secret and its per-run
// credential header (the URL may be seen by other local users; the header lives only in the
// CLI's private configuration), adds the caller's
// current bearer token, forwards them to the one configured MCP URL and streams the answers
// back, counting requests and reporting tool progress on the way.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/agent.h"
#include "base/error.h"
#include "http/client.h"
#include "httpd/server.h"
#include "mcpproxy/validate.h"

namespace brellox::mcpproxy {

// The header that carries the relay's per-run credential.
inline constexpr std::string_view kCredentialHeader = "Brellox-Relay-Key";

struct Config {
  std::string URL{};    // the service's MCP endpoint; checked again by Start
  std::string Token{};  // the initial bearer token
  // (tool id, message) of each progress notification with a message; may be empty. Called on
  // the relayed request's task, so from many tasks at once.
  std::function<void(const std::string&, const std::string&)> OnProgress{};
  // Run on every relayed request and every chunk of every answer; may be empty. Called from
  // many tasks at once.
  std::function<void()> OnActivity{};
  // The upstream client; empty: NewClient with 90 s for response headers, no other time
  // limit, at most 4 idle connections kept for 30 s.
  std::shared_ptr<http::Client> Client{};
  std::string Domain{};  // the service's domain for ValidateURL; empty: DefaultDomain()
};

// What the relay counted so far.
struct Counters {
  int64_t Requests = 0;  // relayed (admitted past the Host, Origin and secret checks)
  int64_t Failures = 0;  // the upstream call failed without any response
  int64_t OK = 0;        // upstream answers with a status below 400
  int Last = 0;          // status of the latest upstream answer, 0 before the first
};

class Proxy {
 public:
  // Checks cfg.URL with ValidateURL, draws the path secret and starts serving on a free port
  // of 127.0.0.1.
  [[nodiscard]] static Result<std::unique_ptr<Proxy>> Start(Config cfg);

  ~Proxy();  // Close
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:PORT/SECRET/mcp": what the CLI is configured with.
  const std::string& URL() const { return url_; }
  // The value the CLI must send in kCredentialHeader; a request without it gets 401.
  const std::string& Credential() const { return credential_; }

  // Stops accepting and lets running requests finish for up to 2 s, then cuts open streams.
  // Returns once no request task runs any more, so no callback of Config runs after it. Safe
  // to call more than once; never from a callback.
  void Close();

  // Replaces the bearer token for the requests sent from now on, when it has the right shape
  // (IsBrelloxToken); false leaves the old one. Safe at any time from any task.
  bool SetToken(std::string_view token);

  Counters Stats() const;
  // The first three counters, as a turn's ProxyStats hook reports them.
  agent::ProxyCounts Counts() const;

 private:
  explicit Proxy(Config cfg);

  std::string currentToken() const;
  bool hostOK(std::string_view host) const;
  bool secretOK(std::string_view path) const;
  bool credentialOK(std::string_view value) const;
  void handle(httpd::Request& r, httpd::ResponseWriter& w);
  void noteTool(std::string_view body);
  std::string toolFor(const std::string& token) const;
  void activity() const;

  Config cfg_;
  std::unique_ptr<httpd::Server> srv_;
  std::string secret_;
  std::string credential_;
  std::string addr_;
  std::string url_;

  mutable std::mutex mu_;  // guards token_ and tools_
  std::string token_;
  std::unordered_map<std::string, std::string> tools_;  // progress token → tool-use id

  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> ok_{0};
  std::atomic<int> last_{0};
  std::atomic<uint16_t> port_{0};  // 0 until Start knows it
};

}  // namespace brellox::mcpproxy
