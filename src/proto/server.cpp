#include "proto/server.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>

#include <fmt/format.h>

#include "base/stack.h"
#include "base/text.h"
#include "proto/conn.h"
#include "proto/parse.h"

namespace brellox::proto {

// ---- Fields ----

const json* Fields::find(std::string_view key) {
  if (!obj_.is_object()) {
    return nullptr;
  }
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

void Fields::mismatch(std::string_view key, const json& v, std::string_view want) {
  if (err_.empty()) {
    err_ =
        fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
  }
}

Fields& Fields::Str(std::string_view key, std::string& out) {
  if (const json* v = find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, *v, "string");
    }
  }
  return *this;
}

Fields& Fields::Int(std::string_view key, int64_t& out) {
  if (const json* v = find(key)) {
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      mismatch(key, *v, "int");
    }
  }
  return *this;
}

Fields& Fields::Bool(std::string_view key, bool& out) {
  if (const json* v = find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, *v, "bool");
    }
  }
  return *this;
}

Fields& Fields::StrList(std::string_view key, std::vector<std::string>& out) {
  if (const json* v = find(key)) {
    if (!v->is_array()) {
      mismatch(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        mismatch(key, e, "string");
        return *this;
      }
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  return *this;
}

Fields& Fields::Raw(std::string_view key, json& out) {
  if (const json* v = find(key)) {
    out = *v;
  }
  return *this;
}

Fields& Fields::RawText(std::string_view key, std::string& out) {
  const json* v = find(key);
  if (v == nullptr) {
    return *this;
  }
  if (text_.empty()) {
    out = MarshalWire(*v);
    return *this;
  }
  // The parsed frame keeps keys in byte order; the member's own text keeps the caller's.
  std::string_view member;
  (void)ScanMembers(text_, [&](std::string_view k, std::string_view val, bool whole) {
    if (whole && k == key) {
      member = val;
    }
  });
  auto ordered = ParseRequestOrdered(member);
  out = ordered ? MarshalWire(*ordered) : MarshalWire(*v);
  return *this;
}

// ---- Call ----

Result<void> Call::Decode(const std::function<void(Fields&)>& read) const {
  // Dispatch has parsed the frame already; a call made elsewhere is parsed here.
  json parsed;
  if (!doc_) {
    auto obj = ParseRequest(Raw);
    if (!obj) {
      return std::unexpected(perr::Newf("bad_request", "fields: {}", obj.error().Text()));
    }
    parsed = std::move(*obj);
  }
  Fields f(doc_ ? *doc_ : parsed, Raw);
  read(f);
  if (!f.Err().empty()) {
    return std::unexpected(perr::Newf("bad_request", "fields: {}", f.Err()));
  }
  return {};
}

void Call::Emit(const json& event) {
  int64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = ++seq_;
  }
  ordered_json env;
  env["v"] = kVersion;
  env["id"] = ID;
  env["type"] = "event";
  env["seq"] = seq;
  env["event"] = event;
  if (auto r = conn_->w->Send(ID, env); !r) {
    conn_->logf(fmt::format("write event failed: {}", r.error()));
  }
}

void Call::RefuseFurtherRequests() {
  if (!conn_) {
    return;
  }
  std::lock_guard lk(conn_->mu);
  conn_->retired = true;
}

// ---- Server ----

void Server::Handle(std::string type, Handler h) {
  routes_[std::move(type)] = route{std::move(h), false};
}

void Server::HandleNoReply(std::string type, Handler h) {
  routes_[std::move(type)] = route{std::move(h), true};
}

namespace {

// Hands freed heap memory back to the system: a large request leaves its many small blocks
// free but mapped, which the allocator would otherwise keep for the life of the process.
void releaseMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void logOn(const LogFunc& log, std::string_view msg) {
  if (log) {
    log(msg);
  }
}

// At most max bytes, never ending inside a character.
std::string cutDetail(std::string_view d, size_t max) {
  if (d.size() <= max) {
    return std::string(d);
  }
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) {
    n--;
  }
  return std::string(d.substr(0, n));
}

void sendResultOn(nm::Writer& w, const LogFunc& log, std::string_view id,
                  const ordered_json& value) {
  ordered_json env;
  env["v"] = kVersion;
  env["id"] = std::string(id);
  env["type"] = "result";
  env["result"] = value.is_null() ? ordered_json::object() : value;
  if (auto r = w.Send(id, env); !r) {
    logOn(log, fmt::format("write result failed: {}", r.error()));
  }
}

void sendErrorOn(nm::Writer& w, const LogFunc& log, std::string_view id, const perr::Error& e) {
  if (auto r = w.Send(id, ErrorEnvelope(id, e)); !r) {
    logOn(log, fmt::format("write error failed: {}", r.error()));
  }
}

}  // namespace

void Server::logf(std::string_view msg) const {
  logOn(Logf, msg);
}

ordered_json ErrorEnvelope(std::string_view id, const perr::Error& e) {
  ordered_json env;
  env["v"] = kVersion;
  env["type"] = "error";
  env["code"] = e.Code;
  env["retryable"] = perr::Retryable(e.Code);
  if (!id.empty()) {
    env["id"] = std::string(id);
  }
  if (!e.ResetsAt.IsZero()) {
    env["resetsAt"] = e.ResetsAt.WireText();
  }
  if (!e.Detail.empty()) {
    env["detail"] = cutDetail(e.Detail, kMaxDetail);
  }
  return env;
}

void Server::sendResult(std::string_view id, const ordered_json& value) {
  sendResultOn(*W, Logf, id, value);
}

void Server::sendError(std::string_view id, const perr::Error& e) {
  sendErrorOn(*W, Logf, id, e);
}

Result<void> Server::Serve(const Token& token, nm::Source& input) {
  if (!W) {
    return Fail("proto: no frame writer");
  }
  auto c = std::make_shared<conn>();
  c->w = W;
  c->logFn = Logf;
  c->store = Store;
  c->confirm = Confirm;
  c->info = Info;
  c->authDelay = AuthDelay;
  c->routes = routes_;
  std::tie(c->ctx, c->cancelCtx) = token.WithCancel();
  c->profile = assumedProfile_;
  // A request task still running after the wait holds all it touches (see Serve in server.h).
  const Duration shutdownWait = ShutdownWait.count() > 0 ? ShutdownWait : kShutdownWait;
  constexpr std::string_view kLeftRunning = "requests still running 12 s after the port closed";
  TaskGroup requests("the protocol server", [c](std::string_view m) { c->logf(m); });
  requests.SetEndGrace(shutdownWait, std::string(kLeftRunning));
  c->tasks = &requests;

  std::unique_ptr<nm::BufferedSource> own;
  nm::Source* src = &input;
  auto* buffered = dynamic_cast<nm::BufferedSource*>(&input);
  if (buffered == nullptr || buffered->BufferSize() < kReadBuffer) {
    own = std::make_unique<nm::BufferedSource>(input, kReadBuffer);
    src = own.get();
  }
  nm::Reader reader(*src, kMaxIncomingFrame);

  Result<void> result;
  while (true) {
    uint64_t keep = c->authenticated() ? kMaxIncomingFrame : kMaxUnauthenticatedFrame;
    auto payload = reader.NextUpTo(keep, kEnvelopeHead);
    if (!payload) {
      if (payload.error().Is(errs::EndOfInput())) {
        break;
      }
      if (payload.error().Is(nm::ErrFrameTooLarge())) {
        c->sendError("", perr::Newf("bad_request", "frame over {} bytes", kMaxIncomingFrame));
        continue;
      }
      result = std::unexpected(payload.error());
      break;
    }
    if (payload->Cut()) {
      c->refuseCut(payload->Text);
      continue;
    }
    bool large = payload->Size >= kReleaseAfter;
    Next next = c->dispatch(std::move(payload->Text));
    if (large) {
      releaseMemory();
    }
    if (next == Next::Stop) {
      break;
    }
  }

  c->cancelCtx();
  requests.JoinWithin(shutdownWait, kLeftRunning);
  c->tasks = nullptr;
  return result;
}

// ---- conn ----

namespace {
bool isHandshake(std::string_view type) {
  return type == "hello" || type == "pair" || type == "auth";
}
}  // namespace

bool conn::authenticated() {
  std::lock_guard lk(mu);
  return !profile.empty();
}

namespace {

// The envelope members of a text that need not be whole, found by a walk that builds nothing
// but them. An id whose text is far longer than any allowed id stands in as one just too long.
json envelopeOf(std::string_view text, Scan* how, std::string* err) {
  json env = json::object();
  Scan r = ScanMembers(
      text,
      [&](std::string_view key, std::string_view value, bool whole) {
        if (key != "v" && key != "id" && key != "type") {
          return;
        }
        if (key == "id" && value.size() > 8 * kMaxID && value.starts_with('"')) {
          env[std::string(key)] = std::string(kMaxID + 1, '?');
          return;
        }
        if (!whole) {
          return;
        }
        if (auto v = ParseRequest(value)) {
          env[std::string(key)] = std::move(*v);
        }
      },
      err);
  if (how != nullptr) {
    *how = r;
  }
  return env;
}

// The id of an envelope when it is one that may be repeated in an answer, else empty.
std::string validID(const json& env) {
  auto it = env.find("id");
  if (it == env.end() || !it->is_string()) {
    return "";
  }
  const auto& id = it->get_ref<const std::string&>();
  return id.size() <= kMaxID ? id : "";
}

}  // namespace

void conn::refuseUnread(std::string_view text, std::string_view why) {
  std::string id = validID(envelopeOf(text, nullptr, nullptr));
  if (id.empty() || why.empty()) {
    sendError("", perr::New("bad_request"));
    return;
  }
  sendError(id, perr::Newf("bad_request", "{}", why));
}

void conn::refuseCut(std::string_view head) {
  Scan how;
  std::string err;
  json env = envelopeOf(head, &how, &err);
  if (how == Scan::Malformed || how == Scan::NotObject) {
    refuseUnread(head, err);
    return;
  }
  std::string type;
  auto rid = checkEnvelope(env, type);
  if (!rid) {
    return;
  }
  sendError(*rid, perr::Newf("unpaired", "a frame over {} bytes before authentication",
                             kMaxUnauthenticatedFrame));
}

std::optional<std::string> conn::checkEnvelope(const json& env, std::string& type) {
  int64_t v = 0;
  const json* id = nullptr;
  if (env.is_object()) {
    auto vi = env.find("v");
    if (vi != env.end() && !vi->is_null()) {
      if (!vi->is_number_integer()) {
        sendError("", perr::New("bad_request"));
        return std::nullopt;
      }
      v = vi->get<int64_t>();
    }
    auto ti = env.find("type");
    if (ti != env.end() && !ti->is_null()) {
      if (!ti->is_string()) {
        sendError("", perr::New("bad_request"));
        return std::nullopt;
      }
      type = ti->get<std::string>();
    }
    if (auto ii = env.find("id"); ii != env.end()) {
      id = &*ii;
    }
  }
  if (id != nullptr && (!id->is_string() || id->get_ref<const std::string&>().empty())) {
    sendError("", perr::Newf("bad_request", "id must be a non-empty string"));
    return std::nullopt;
  }
  if (id == nullptr) {
    sendError("", perr::Newf("bad_request", "missing id"));
    return std::nullopt;
  }
  // Every answer, and every chunk of it, repeats the id: a long one would multiply the answer.
  if (id->get_ref<const std::string&>().size() > kMaxID) {
    sendError("", perr::Newf("bad_request", "id is longer than {} bytes", kMaxID));
    return std::nullopt;
  }
  std::string rid = id->get<std::string>();
  if (v != kVersion) {
    sendError(rid, perr::Newf("bad_request", "v must be {}", kVersion));
    return std::nullopt;
  }
  if (type.empty()) {
    sendError(rid, perr::Newf("bad_request", "missing type"));
    return std::nullopt;
  }
  return rid;
}

Next conn::dispatch(std::string payload) {
  auto parsed = ParseRequest(payload);
  // A JSON null reads as an empty envelope, as with any absent member.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    refuseUnread(payload, parsed ? "" : parsed.error().Text());
    return Next::Continue;
  }
  auto doc = std::make_shared<const json>(std::move(*parsed));
  std::string type;
  auto checked = checkEnvelope(*doc, type);
  if (!checked) {
    return Next::Continue;
  }
  std::string rid = std::move(*checked);

  auto call = std::make_shared<Call>();
  bool duplicate;
  size_t inFlight;
  bool refused;
  {
    std::lock_guard lk(mu);
    call->Profile = profile;
    duplicate = inflight.contains(rid);
    inFlight = inflight.size() + answering;
    refused = retired;
  }
  if (refused) {
    sendError(rid, perr::Newf("unpaired", "the companion has been uninstalled"));
    return Next::Continue;
  }
  call->ID = rid;
  call->Type = type;
  call->Raw = std::move(payload);
  call->doc_ = std::move(doc);
  call->conn_ = shared_from_this();

  if (call->Profile.empty() && !isHandshake(type)) {
    sendError(rid, perr::New("unpaired"));
    return Next::Continue;
  }
  if (type == "hello") {
    hello(*call);
    return Next::Continue;
  }
  if (type == "cancel") {
    cancel(*call);
    return Next::Continue;
  }
  if (type == "auth") {
    return auth(*call);
  }
  // Routes without reply never enter the in-flight map and are never answered, so the
  // duplicate and busy checks do not apply to them.
  auto rt = routes.find(type);
  if (rt != routes.end() && rt->second.noReply) {
    try {
      (void)rt->second.h(ctx, *call);
    } catch (const std::exception& e) {
      logf(fmt::format("panic in {}: {}", type, e.what()));
    } catch (...) {
      logf(fmt::format("panic in {}: unknown failure", type));
    }
    return Next::Continue;
  }
  if (duplicate) {
    sendError(rid, perr::Newf("bad_request", "request id {} is already running", Quote(rid)));
    return Next::Continue;
  }
  if (inFlight >= kMaxInFlight) {
    sendError(rid, perr::Newf("busy", "too many requests on this port"));
    return Next::Continue;
  }
  if (type == "pair") {
    auto self = shared_from_this();
    run(call, [self](const Token& t, Call& c) { return self->pair(t, c); });
    return Next::Continue;
  }
  if (rt == routes.end()) {
    sendError(rid, perr::New("unknown_request"));
    return Next::Continue;
  }
  run(call, rt->second.h);
  return Next::Continue;
}

void conn::run(const std::shared_ptr<Call>& call, Handler h) {
  auto [reqTok, reqCancel] = ctx.WithCancel();
  {
    std::lock_guard lk(mu);
    inflight[call->ID] = flight{reqCancel, false};
  }
  // The task holds the connection, and through it the writer and the log, for as long as it runs.
  auto self = shared_from_this();
  tasks->Go([self, call, h = std::move(h), reqTok, reqCancel] {
    Result<ordered_json> res = ordered_json();
    try {
      res = h(reqTok, *call);
    } catch (const std::exception& e) {
      self->logf(fmt::format("panic in {}: {}\n{}", call->Type, e.what(), StackTrace()));
      res = std::unexpected(perr::New("unknown"));
    } catch (...) {
      self->logf(fmt::format("panic in {}: unknown failure\n{}", call->Type, StackTrace()));
      res = std::unexpected(perr::New("unknown"));
    }
    // What the frame holds is not needed for the answer.
    bool large = call->Raw.size() >= kReleaseAfter;
    if (large) {
      std::string().swap(call->Raw);
      call->doc_.reset();
    }
    bool cancelled = false;
    {
      std::lock_guard lk(self->mu);
      if (auto it = self->inflight.find(call->ID); it != self->inflight.end()) {
        cancelled = it->second.cancelled;
        self->inflight.erase(it);
      }
      self->answering++;
    }
    // The id is free again once the answer may be on the wire, but the request keeps its place
    // among the 16 until the answer is written: a browser that stops reading meets "busy"
    // instead of piling up tasks. Nothing thrown while answering (an allocation failure on a
    // huge answer) may leave the task.
    try {
      if (self->ctx.Fired()) {
        if (cancelled) {
          self->sendError(call->ID, perr::New("cancelled"));
        }
      } else if (cancelled) {
        self->sendError(call->ID, perr::New("cancelled"));
      } else if (!res) {
        self->sendError(call->ID, perr::As(res.error()));
      } else {
        self->sendResult(call->ID, *res);
      }
    } catch (const std::exception& e) {
      self->logf(fmt::format("panic answering {}: {}", call->Type, e.what()));
    } catch (...) {
      self->logf(fmt::format("panic answering {}: unknown failure", call->Type));
    }
    {
      std::lock_guard lk(self->mu);
      self->answering--;
    }
    if (large) {
      releaseMemory();
    }
    reqCancel();
  });
}

void conn::cancel(const Call& call) {
  std::string target;
  if (!call.Decode([&](Fields& f) { f.Str("target", target); })) {
    return;
  }
  CancelFunc fn;
  {
    std::lock_guard lk(mu);
    auto it = inflight.find(target);
    if (it == inflight.end()) {
      return;
    }
    it->second.cancelled = true;
    fn = it->second.cancel;
  }
  fn();
}

void conn::sendResult(std::string_view id, const ordered_json& value) {
  sendResultOn(*w, logFn, id, value);
}

void conn::sendError(std::string_view id, const perr::Error& e) {
  sendErrorOn(*w, logFn, id, e);
}

void conn::logf(std::string_view msg) const {
  logOn(logFn, msg);
}

}  // namespace brellox::proto
