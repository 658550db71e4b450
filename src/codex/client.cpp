#include "codex/client.h"

#include <limits>

#include "base/random.h"
#include "base/text.h"
#include "proc/lines.h"

namespace brellox::codex {

const Error& ErrAppServerClosed() {
  static const Error e("codex: app-server closed");
  return e;
}

std::string RPCError::Text() const {
  return fmt::format("app-server error {}: {}", Code, Message);
}

Error RPCError::Err() const {
  return Error::WithPayload(Text(), std::make_shared<RPCError>(*this));
}

bool NoteQueue::TryPush(Notification n) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= cap_) {
      return false;
    }
    q_.push_back(std::move(n));
  }
  cv_.notify_one();
  return true;
}

std::optional<Notification> NoteQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) {
    return std::nullopt;
  }
  Notification n = std::move(q_.front());
  q_.pop_front();
  return n;
}

std::optional<Notification> NoteQueue::Pop(const Token& until) {
  if (auto n = TryPop()) {
    return n;
  }
  // Taking the lock in the callback orders its wake-up after a waiter's check of Fired.
  auto reg = until.OnFire([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || until.Fired(); });
  if (q_.empty()) {
    return std::nullopt;
  }
  Notification n = std::move(q_.front());
  q_.pop_front();
  return n;
}

size_t NoteQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// The one-slot queue a Call waits on; wake is for the token or the end of the output.
struct Client::slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<json> msg;
  bool woken = false;

  void put(json m) {
    std::lock_guard lock(mu);
    msg = std::move(m);
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

Client::Client(std::shared_ptr<proc::Writer> w, size_t notes) : Notes(notes), w_(std::move(w)) {
  std::tie(closed_, close_) = Token().WithCancel();
}

void Client::OnLine(LineFunc fn) {
  auto p = fn ? std::make_shared<const LineFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(hooksMu_);
  onLine_ = std::move(p);
}

void Client::OnServerRequest(RequestFunc fn) {
  auto p = fn ? std::make_shared<const RequestFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(hooksMu_);
  onRequest_ = std::move(p);
}

std::optional<Error> Client::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Result<void> Client::write(const json& msg) {
  return writeLine(MarshalWire(msg));
}

Result<void> Client::writeLine(std::string line) {
  line += '\n';
  std::lock_guard lock(wmu_);
  auto r = w_->Write(line);
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<void> Client::Notify(std::string_view method) {
  return write(json{{"method", method}});
}

Result<void> Client::Call(const Token& token, std::string_view method,
                          const std::optional<json>& params, json* result) {
  return call(
      token,
      [&](int64_t id) {
        json msg{{"id", id}, {"method", method}};
        if (params) {
          msg["params"] = *params;
        }
        return MarshalWire(msg);
      },
      result);
}

Result<void> Client::CallOrdered(const Token& token, std::string_view method,
                                 const ordered_json& params, json* result) {
  return call(
      token,
      [&](int64_t id) {
        ordered_json msg;
        msg["id"] = id;
        msg["method"] = method;
        msg["params"] = params;
        return MarshalWire(msg);
      },
      result);
}

Result<void> Client::call(const Token& token, const std::function<std::string(int64_t id)>& text,
                          json* result) {
  int64_t id = nextID_.fetch_add(1) + 1;
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lock(mu_);
    if (closed_.Fired()) {
      return std::unexpected(ErrAppServerClosed());
    }
    pending_[id] = s;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (auto w = writeLine(text(id)); !w) {
    forget();
    return w;
  }

  std::optional<json> got;
  {
    auto onToken = token.OnFire([s] { s->wake(); });
    auto onClosed = closed_.OnFire([s] { s->wake(); });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->msg.has_value() || s->woken; });
    got = std::move(s->msg);
  }
  if (!got) {
    forget();
    if (auto e = token.Err()) {
      return std::unexpected(*e);
    }
    return std::unexpected(ErrAppServerClosed());
  }
  if (auto e = got->find("error"); e != got->end() && !e->is_null()) {
    return std::unexpected(
        RPCError((*e)["code"].get<int64_t>(), (*e)["message"].get<std::string>()).Err());
  }
  if (auto r = got->find("result"); result != nullptr && r != got->end()) {
    *result = std::move(*r);
  }
  return {};
}

void Client::Run(proc::Reader& out) {
  auto r = proc::ReadLines(out, [this](std::string_view line) { handleLine(line); });
  Error why = r ? ErrAppServerClosed() : r.error();
  std::lock_guard lock(mu_);
  if (!closed_.Fired()) {
    err_ = why;
    close_();
  }
}

namespace {

// The members a line must have the right types for, as a message of the conversation; a line
// of any other shape is not one and is ignored.
bool wellFormed(const json& m) {
  if (!m.is_object()) {
    return false;
  }
  if (auto it = m.find("method"); it != m.end() && !it->is_null() && !it->is_string()) {
    return false;
  }
  if (auto e = m.find("error"); e != m.end() && !e->is_null()) {
    if (!e->is_object()) {
      return false;
    }
    auto code = e->find("code");
    auto text = e->find("message");
    if (code == e->end() || !code->is_number_integer() ||
        (code->is_number_unsigned() &&
         code->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      return false;
    }
    if (text == e->end() || !text->is_string()) {
      return false;
    }
  }
  return true;
}

bool present(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && !it->is_null();
}

}  // namespace

void Client::handleLine(std::string_view line) {
  if (TrimSpace(line).empty()) {
    return;
  }
  std::shared_ptr<const LineFunc> onLine;
  {
    std::lock_guard lock(hooksMu_);
    onLine = onLine_;
  }
  if (onLine) {
    (*onLine)();
  }
  auto parsed = ParseJSON(line);
  if (!parsed || !wellFormed(*parsed)) {
    return;
  }
  json& m = *parsed;
  bool hasMethod = present(m, "method");
  bool hasID = present(m, "id");
  json params = m.contains("params") ? std::move(m["params"]) : json();
  if (hasMethod && hasID) {
    answer(m["id"], m["method"].get<std::string>(), std::move(params));
    return;
  }
  if (hasMethod) {
    // Dropped when full: the reader never waits on the consumer.
    (void)Notes.TryPush({m["method"].get<std::string>(), std::move(params)});
    return;
  }
  if (!hasID) {
    return;
  }
  const json& id = m["id"];
  if (!id.is_number_integer() ||
      (id.is_number_unsigned() &&
       id.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
    return;
  }
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id.get<int64_t>());
    if (it == pending_.end()) {
      return;  // nobody waits for it (any more)
    }
    s = std::move(it->second);
    pending_.erase(it);
  }
  s->put(std::move(m));
}

void Client::answer(const json& id, std::string method, json params) {
  std::shared_ptr<const RequestFunc> onRequest;
  {
    std::lock_guard lock(hooksMu_);
    onRequest = onRequest_;
  }
  Reply reply{json(), RPCError(-32601, "not supported")};
  if (onRequest) {
    reply = (*onRequest)(ServerRequest{id, std::move(method), std::move(params)});
  }
  json msg{{"id", id}};
  if (reply.Err) {
    msg["error"] = {{"code", reply.Err->Code}, {"message", reply.Err->Message}};
  } else {
    msg["result"] = std::move(reply.Result);
  }
  (void)write(msg);  // an app-server that stopped reading is noticed by the reader
}

Result<std::string> decodeBase64(std::string_view text) {
  if (auto b = Base64Decode(text, B64::Std)) {
    return b;
  }
  return Base64Decode(TrimRight(text, "="), B64::StdRaw);
}

}  // namespace brellox::codex
