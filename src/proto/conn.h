#pragma once
// One connection of the protocol server (internal).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/cancel.h"
#include "base/task_group.h"
#include "proto/server.h"

namespace brellox::proto {

enum class Next { Continue, Stop };

// A connection holds its own copies of the server's collaborators, and every request task holds
// the connection: a task that outlives Serve never reaches the server, which may be gone.
struct conn : std::enable_shared_from_this<conn> {
  struct flight {
    CancelFunc cancel;
    bool cancelled = false;
  };

  std::shared_ptr<nm::Writer> w;
  LogFunc logFn;
  std::shared_ptr<pairing::Store> store;
  std::shared_ptr<pairing::Confirmer> confirm;
  Hello info;
  Duration authDelay{0};
  std::unordered_map<std::string, Server::route> routes;

  Token ctx;
  CancelFunc cancelCtx;

  std::mutex mu;
  std::string challenge;
  std::string profile;
  int failures = 0;
  std::map<std::string, flight> inflight;
  // Set once uninstall has been answered: every later request is refused.
  bool retired = false;
  // Requests out of the in-flight map whose answer is still being written; they count as in
  // flight for "busy".
  size_t answering = 0;

  // The request tasks: Serve's group, for as long as it reads (only its read loop starts one).
  TaskGroup* tasks = nullptr;

  Next dispatch(std::string payload);
  // Answers a frame that could not be read as a request, with its id when a walk over its
  // envelope finds one.
  void refuseUnread(std::string_view text, std::string_view why);
  // Answers a frame that arrived before authentication and was too long to read in full, from
  // its head.
  void refuseCut(std::string_view head);
  // The envelope checks of dispatch; the request id once they pass, none once a refusal was sent.
  std::optional<std::string> checkEnvelope(const json& env, std::string& type);
  bool authenticated();
  void run(const std::shared_ptr<Call>& call, Handler h);
  void cancel(const Call& call);

  void sendResult(std::string_view id, const ordered_json& value);
  void sendError(std::string_view id, const perr::Error& e);
  void logf(std::string_view msg) const;

  // The handshake operations.
  void hello(Call& call);
  Next auth(Call& call);
  Result<ordered_json> pair(const Token& token, Call& call);
};

}  // namespace brellox::proto
