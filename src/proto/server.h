#pragma once
// The request layer of the port: one read loop that validates each request envelope, refuses
// everything but the handshake until the connection has authenticated, runs each accepted
// request on its own task with its own cancellation, streams its events and ends it with
// exactly one result or error (or nothing, for routes without reply).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_func.h"
#include "nm/frame.h"
#include "pairing/confirmer.h"
#include "pairing/store.h"
#include "perr/perr.h"

namespace brellox::proto {

inline constexpr int kVersion = 2;
inline constexpr uint64_t kMaxIncomingFrame = 67108864;
inline constexpr size_t kReadBuffer = 65536;
inline constexpr size_t kMaxInFlight = 16;
inline constexpr size_t kMaxDetail = 300;
// The extension's ids are short; longer ones are refused before anything repeats them.
inline constexpr size_t kMaxID = 256;
// Before authentication only the handshake can be wanted, and its messages are a few hundred
// bytes: a longer frame is answered from its head and never read in full.
inline constexpr uint64_t kMaxUnauthenticatedFrame = 65536;
inline constexpr size_t kEnvelopeHead = 65536;
// After a request of at least this size the freed memory is handed back to the system.
inline constexpr size_t kReleaseAfter = size_t{1} << 20;
inline constexpr Duration kShutdownWait = std::chrono::seconds(12);

using brellox::LogFunc;

// Handshake information sent in answer to hello.
struct Hello {
  std::string CompanionVersion;
  std::string OS;
  std::string Arch;
  std::vector<std::string> Capabilities;
  std::string MinExtensionVersion;
};

// Reads a request's parameters from its frame; the first member of the wrong type is the error.
class Fields {
 public:
  explicit Fields(const json& obj, std::string_view text = {}) : obj_(obj), text_(text) {}
  Fields& Str(std::string_view key, std::string& out);
  Fields& Int(std::string_view key, int64_t& out);
  Fields& Bool(std::string_view key, bool& out);
  Fields& StrList(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, null when absent.
  Fields& Raw(std::string_view key, json& out);
  // Any JSON value as compact text with its members in the frame's order; empty when absent or
  // null.
  Fields& RawText(std::string_view key, std::string& out);
  const std::string& Err() const { return err_; }

 private:
  const json* find(std::string_view key);
  void mismatch(std::string_view key, const json& v, std::string_view want);
  const json& obj_;
  std::string_view text_;
  std::string err_;
};

struct conn;
class Server;

class Call {
 public:
  std::string ID;
  std::string Type;
  std::string Raw;
  std::string Profile;

  // Parses Raw with read; "bad_request" with "fields: ..." when a member has the wrong type.
  [[nodiscard]] Result<void> Decode(const std::function<void(Fields&)>& read) const;
  // Sends one event envelope for this call, numbered from 1.
  void Emit(const json& event);
  // From now on the connection refuses every request (the companion has been uninstalled).
  void RefuseFurtherRequests();

 private:
  friend class Server;
  friend struct conn;
  std::shared_ptr<conn> conn_;
  // The frame as dispatch parsed it; Decode reads it instead of parsing Raw again.
  std::shared_ptr<const json> doc_;
  std::mutex mu_;
  int64_t seq_ = 0;
};

// A handler's value is the request's result; null means an empty object.
using Handler = std::function<Result<ordered_json>(const Token&, Call&)>;

class Server {
 public:
  // The frame writer, owned together with the stream it writes to (an aliasing shared_ptr
  // serves): request tasks that outlive Serve keep both alive.
  std::shared_ptr<nm::Writer> W;
  std::shared_ptr<pairing::Store> Store;
  std::shared_ptr<pairing::Confirmer> Confirm;
  Hello Info;
  LogFunc Logf;
  Duration AuthDelay{0};
  // How long Serve waits for running requests after the port closed; 0 means 12 s.
  Duration ShutdownWait{0};

  // Routes are taken when Serve starts; register them before.
  void Handle(std::string type, Handler h);
  void HandleNoReply(std::string type, Handler h);

  // Runs one connection until its end: none on end of input or a lock-out, else the read error.
  //
  // On return the connection's token has fired and every request task has finished, unless the
  // shutdown wait ran out. A task still running then holds shared ownership of all it touches
  // (the writer, the log function, the store, the confirmer, its handler and the connection's
  // state) and never reaches this server, so the server may be destroyed at once. Such a task
  // may still emit events; its answer is dropped, except "cancelled" for a request the
  // extension had cancelled. Whatever a handler itself captures is its owner's to keep alive.
  [[nodiscard]] Result<void> Serve(const Token& token, nm::Source& input);

  // Test hook: authenticates every connection served from now on as this profile.
  void AssumeProfileForTesting(std::string profile) { assumedProfile_ = std::move(profile); }

  void sendResult(std::string_view id, const ordered_json& value);
  void sendError(std::string_view id, const perr::Error& e);
  void logf(std::string_view msg) const;

 private:
  friend struct conn;
  struct route {
    Handler h;
    bool noReply = false;
  };
  std::unordered_map<std::string, route> routes_;
  std::string assumedProfile_;
};

// The error envelope for a coded error.
ordered_json ErrorEnvelope(std::string_view id, const perr::Error& e);

}  // namespace brellox::proto
