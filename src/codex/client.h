#pragma once
// The companion's side of a conversation with "codex app-server": one JSON object per line on
// the app-server's standard input and output. Requests are numbered from 1 and wait for their
// response in a one-slot queue; notifications are queued without ever blocking the reader;
// requests from the app-server are answered on the reading task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "proc/pipe.h"

namespace brellox::codex {

// "codex: app-server closed": the app-server's output has ended. One value, compared by identity.
const Error& ErrAppServerClosed();

inline constexpr size_t kNotesCapacity = 4096;

struct Notification {
  std::string Method;
  json Params;  // null when absent
};

struct ServerRequest {
  json ID;  // echoed unchanged in the answer
  std::string Method;
  json Params;
};

// An error answer of either side. As the payload of an Error its text is
// "app-server error <code>: <message>".
struct RPCError : ErrorPayload {
  RPCError(int64_t code, std::string message) : Code(code), Message(std::move(message)) {}
  int64_t Code;
  std::string Message;
  std::string Text() const;
  Error Err() const;
};

// What OnServerRequest answers: an error when Err is set, else Result.
struct Reply {
  json Result;
  std::optional<RPCError> Err;
};

// A bounded first-in first-out queue: the producer never waits, a full queue drops the item.
class NoteQueue {
 public:
  explicit NoteQueue(size_t capacity) : cap_(capacity) {}
  // False when the queue is full and n was dropped.
  bool TryPush(Notification n);
  std::optional<Notification> TryPop();
  // The next notification, waiting for one until `until` fires; none once it has fired and the
  // queue is empty. Queued notifications come first, so a fired token still drains the queue.
  std::optional<Notification> Pop(const Token& until);
  size_t Size() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> q_;
};

class Client {
 public:
  using LineFunc = std::function<void()>;
  using RequestFunc = std::function<Reply(const ServerRequest&)>;

  // w is the app-server's standard input; it must stay open for writing until Run has returned
  // and no Call or Notify is running.
  explicit Client(std::shared_ptr<proc::Writer> w, size_t notes = kNotesCapacity);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Notifications in arrival order; still readable after Closed has fired.
  NoteQueue Notes;

  // Called on the reading task for every line that is not blank, also lines that are not JSON.
  void OnLine(LineFunc fn);
  // Answers requests from the app-server on the reading task; without one every request gets
  // error -32601 "not supported". May be set while Run is running.
  void OnServerRequest(RequestFunc fn);

  // Reads and dispatches lines until the output ends, then fires Closed. Call once.
  void Run(proc::Reader& out);

  // Sends a request and waits for its response. Errors: an RPCError, the token's error,
  // ErrAppServerClosed, or the write error. With result given, it receives the "result" member.
  [[nodiscard]] Result<void> Call(const Token& token, std::string_view method,
                                  const std::optional<json>& params = std::nullopt,
                                  json* result = nullptr);
  // The same with params whose members keep their order on the wire (a caller's schema).
  [[nodiscard]] Result<void> CallOrdered(const Token& token, std::string_view method,
                                         const ordered_json& params, json* result = nullptr);
  // Sends {"method": method}.
  [[nodiscard]] Result<void> Notify(std::string_view method);

  // Fires once when reading the output has ended.
  Token Closed() const { return closed_; }
  // Why reading ended: the read error or ErrAppServerClosed; none while it runs.
  std::optional<Error> Err() const;

 private:
  struct slot;
  Result<void> write(const json& msg);
  Result<void> writeLine(std::string line);
  Result<void> call(const Token& token, const std::function<std::string(int64_t id)>& text,
                    json* result);
  void handleLine(std::string_view line);
  void answer(const json& id, std::string method, json params);

  std::shared_ptr<proc::Writer> w_;
  std::mutex wmu_;  // one whole line at a time
  std::atomic<int64_t> nextID_{0};

  mutable std::mutex mu_;  // pending_, err_ and the firing of closed_; never held with wmu_
  std::map<int64_t, std::shared_ptr<slot>> pending_;
  std::optional<Error> err_;
  Token closed_;
  CancelFunc close_;

  std::mutex hooksMu_;  // the two hooks, copied out before each use
  std::shared_ptr<const LineFunc> onLine_;
  std::shared_ptr<const RequestFunc> onRequest_;
};

// Standard Base64; failing that, the text without its trailing "=" as unpadded Base64.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace brellox::codex
