#pragma once
// One connection of the protocol server (internal).

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "proto/server.h"

namespace brellox::proto {

enum class Next { Continue, Stop };

struct conn : std::enable_shared_from_this<conn> {
  struct flight {
    CancelFunc cancel;
    bool cancelled = false;
  };

  Server* s = nullptr;
  Token ctx;
  CancelFunc cancelCtx;

  std::mutex mu;
  std::string challenge;
  std::string profile;
  int failures = 0;
  std::map<std::string, flight> inflight;

  // Running request tasks.
  std::mutex wgMu;
  std::condition_variable wgCv;
  int running = 0;

  Next dispatch(std::string payload);
  void run(const std::shared_ptr<Call>& call, Handler h);
  void cancel(const Call& call);
  bool waitRequests(Duration limit);

  // The handshake operations.
  void hello(Call& call);
  Next auth(Call& call);
  Result<ordered_json> pair(const Token& token, Call& call);
};

}  // namespace brellox::proto
