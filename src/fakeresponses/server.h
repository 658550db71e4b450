#pragma once
// The stand-in model server: just enough of the Responses streaming protocol for codex to
// finish a turn. Every POST gets one fixed streamed answer and its body is kept, so the
// lockdown check can read what codex offered the model.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpd/server.h"

namespace brellox::fakeresponses {

inline constexpr size_t kMaxBody = 64 << 20;

// One event of a stream: "event: <name>\ndata: <data>\n\n", data as compact JSON with its keys
// in ascending order.
std::string Event(std::string_view name, const json& data);
// The five events of an answer whose whole text is reply.
std::vector<std::string> Answer(std::string_view reply);

class Server {
 public:
  // Listens on a free loopback port and serves on a task of its own.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(std::string reply);
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base URL codex is given: "http://127.0.0.1:<port>/v1".
  std::string URL;

  // Closes the server at once, cutting any open answer. Safe to call more than once.
  void Close();
  // The captured request bodies in arrival order.
  std::vector<std::string> Bodies() const;

 private:
  explicit Server(std::string reply) : reply_(std::move(reply)) {}
  void handle(const httpd::Request& r, httpd::ResponseWriter& w);

  const std::string reply_;
  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

}  // namespace brellox::fakeresponses
