// The relay on the project's own server and client. Each relayed request runs on the server's
// task for it and makes one upstream call with the libcurl client, bound to the writer's Gone
// token: a CLI that hangs up, or a Close that cuts the exchange, ends the upstream call too.
// The answer is handed on piece by piece as curl delivers it; the writer's window gives the
// back-pressure, so a CLI that reads slowly slows the upstream rather than filling memory.
//
// The upstream status goes out at once, before the body, since an event stream may stay silent
// for a while. Two kinds of answer are sent whole, with a length instead of a chunked stream:
// one without a body (HEAD, 204, 304, a declared length of 0), and a short one whose declared
// length fits one chunk, which is most JSON-RPC answers.

#include "mcpproxy/proxy.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "mcpproxy/sse.h"

namespace brellox::mcpproxy {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 32 << 20;
constexpr size_t kChunk = 32 * 1024;

constexpr std::string_view kForwardRequest[] = {"Content-Type", "Accept", "Mcp-Session-Id",
                                                "Mcp-Protocol-Version", "Last-Event-Id"};
constexpr std::string_view kForwardResponse[] = {"Content-Type", "Mcp-Session-Id",
                                                 "Mcp-Protocol-Version"};

void plain(httpd::ResponseWriter& w, int status, std::string_view message) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  (void)w.Send(status, std::string(message) + "\n");
}

bool bodiless(const std::string& method, const http::Response& resp) {
  return method == "HEAD" || resp.Status < 200 || resp.Status == 204 || resp.Status == 304 ||
         resp.ContentLength == 0;
}

std::shared_ptr<http::Client> defaultClient() {
  http::Options o;
  o.HeaderTimeout = 90s;
  o.IdleTimeout = Duration::zero();
  o.MaxIdle = 4;
  o.IdleConnTimeout = 30s;
  return http::NewClient(o);
}

}  // namespace

Proxy::Proxy(Config cfg) : cfg_(std::move(cfg)), token_(cfg_.Token) {}

Result<std::unique_ptr<Proxy>> Proxy::Start(Config cfg) {
  BRELLOX_TRY(ValidateURL(cfg.URL, cfg.Domain.empty() ? DefaultDomain() : cfg.Domain));
  if (!cfg.Client) {
    cfg.Client = defaultClient();
  }
  auto raw = RandomBytes(16);
  if (!raw) {
    return std::unexpected(Error::Wrap("mcpproxy: secret: ", raw.error()));
  }
  auto key = RandomBytes(16);
  if (!key) {
    return std::unexpected(Error::Wrap("mcpproxy: credential: ", key.error()));
  }
  std::unique_ptr<Proxy> p(new Proxy(std::move(cfg)));
  p->secret_ = HexEncode(*raw);
  p->credential_ = HexEncode(*key);
  httpd::Options o;
  o.Host = "127.0.0.1";
  o.Port = 0;
  o.Handle = [self = p.get()](httpd::Request& r, httpd::ResponseWriter& w) { self->handle(r, w); };
  o.MaxBodyBytes = kMaxBody;
  o.PassLongBodies = true;  // a longer body is this relay's 400, not the server's 413
  // 15 s for a request's headers and no other limit.
  o.HeaderTimeout = 15s;
  o.BodyTimeout = Duration::zero();
  o.WriteTimeout = Duration::zero();
  o.IdleTimeout = Duration::zero();
  auto srv = httpd::Server::Start(std::move(o));
  if (!srv) {
    return std::unexpected(Error::Wrap("mcpproxy: listen: ", srv.error()));
  }
  p->srv_ = std::move(*srv);
  p->addr_ = p->srv_->Addr();
  p->url_ = fmt::format("http://{}/{}/mcp", p->addr_, p->secret_);
  // Until here every Host is refused: a connection may come in before the port is known.
  p->port_.store(p->srv_->Port());
  return p;
}

Proxy::~Proxy() {
  Close();
}

void Proxy::Close() {
  if (srv_) {
    srv_->Close(2s);
  }
}

bool Proxy::SetToken(std::string_view token) {
  if (!IsBrelloxToken(token)) {
    return false;
  }
  std::lock_guard lock(mu_);
  token_ = std::string(token);
  return true;
}

Counters Proxy::Stats() const {
  return {requests_.load(), failures_.load(), ok_.load(), last_.load()};
}

agent::ProxyCounts Proxy::Counts() const {
  return {requests_.load(), failures_.load(), ok_.load()};
}

std::string Proxy::currentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

bool Proxy::hostOK(std::string_view host) const {
  uint16_t port = port_.load();
  if (port == 0) {
    return false;
  }
  std::string p = std::to_string(port);
  auto is = [&](std::string_view name) {
    return host.size() == name.size() + p.size() && HasPrefix(host, name) &&
           host.substr(name.size()) == p;
  };
  return is("127.0.0.1:") || is("localhost:");
}

bool Proxy::secretOK(std::string_view path) const {
  std::string prefix = "/" + secret_ + "/";
  // Every byte of the prefix is compared whatever the earlier ones were.
  return path.size() >= prefix.size() &&
         CRYPTO_memcmp(path.data(), prefix.data(), prefix.size()) == 0;
}

bool Proxy::credentialOK(std::string_view value) const {
  return value.size() == credential_.size() &&
         CRYPTO_memcmp(value.data(), credential_.data(), credential_.size()) == 0;
}

void Proxy::activity() const {
  if (cfg_.OnActivity) {
    cfg_.OnActivity();
  }
}

void Proxy::noteTool(std::string_view body) {
  // The key can only be there literally or spelled with \u escapes; most bodies are neither.
  if (body.find("progressToken") == std::string_view::npos &&
      body.find("\\u") == std::string_view::npos) {
    return;
  }
  json msg = json::parse(body, nullptr, false);
  if (!msg.is_object()) {
    return;  // unparsable, or a batch
  }
  auto params = msg.find("params");
  if (params == msg.end() || !params->is_object()) {
    return;
  }
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) {
    return;
  }
  auto token = meta->find("progressToken");
  if (token == meta->end()) {
    return;
  }
  std::string id;
  if (auto t = meta->find("claudecode/toolUseId"); t != meta->end() && t->is_string()) {
    id = t->get<std::string>();
  }
  std::string key = tokenText(*token);
  std::lock_guard lock(mu_);
  tools_[std::move(key)] = std::move(id);
}

std::string Proxy::toolFor(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(token);
  return it == tools_.end() ? "" : it->second;
}

void Proxy::handle(httpd::Request& r, httpd::ResponseWriter& w) {
  if (!hostOK(r.Get("Host")) || r.Has("Origin")) {
    plain(w, 403, "forbidden");
    return;
  }
  if (!secretOK(r.Path())) {
    plain(w, 404, "404 page not found");
    return;
  }
  // A leaked URL alone opens nothing: the upstream never sees a request without the header.
  if (!credentialOK(r.Get(kCredentialHeader))) {
    plain(w, 401, "unauthorized");
    return;
  }
  requests_.fetch_add(1);
  activity();

  // The incoming path after the secret and the query are not used: there is one endpoint.
  http::Request up;
  up.Method = r.Method;
  up.URL = cfg_.URL;
  up.FollowRedirects = false;  // a 3xx goes to the CLI as it came; nothing goes to its Location
  if (r.Method != "GET" && r.Method != "HEAD") {
    if (r.BodyCut) {
      plain(w, 400, "bad request");
      return;
    }
    noteTool(r.Body);
    up.Body = std::move(r.Body);  // up to 32 MiB: moved, not copied
  }
  up.Headers.emplace_back("Authorization", "Bearer " + currentToken());
  for (std::string_view name : kForwardRequest) {
    if (auto v = r.Get(name); !v.empty()) {
      up.Headers.emplace_back(std::string(name), std::string(v));
    }
  }

  // How the answer goes on: streamed chunk by chunk; whole once its one chunk is in (a short
  // answer of a declared length: the same bytes at once, with one hand-over to the server
  // instead of three); or whole and empty.
  enum class Mode { Stream, OneChunk, Empty };
  bool gotHeaders = false;
  bool started = false;
  bool events = false;
  Mode mode = Mode::Stream;
  int status = 0;
  std::string whole;
  size_t wholeSize = 0;  // the declared length of a whole answer
  bool sent = false;     // the whole answer went out as soon as its last byte came in
  sseState sse;
  const bool reportProgress = static_cast<bool>(cfg_.OnProgress);
  http::Sink sink;
  sink.OnHeaders = [&](const http::Response& resp) -> Result<void> {
    gotHeaders = true;
    status = resp.Status;
    last_.store(resp.Status);
    if (resp.Status < 400) {
      ok_.fetch_add(1);
    }
    for (std::string_view name : kForwardResponse) {
      if (auto v = resp.Get(name); !v.empty()) {
        w.SetHeader(name, v);
      }
    }
    events = resp.Get("Content-Type").find("event-stream") != std::string_view::npos;
    if (bodiless(r.Method, resp)) {
      mode = Mode::Empty;
      return {};
    }
    if (!events && resp.ContentLength > 0 && resp.ContentLength <= int64_t{kChunk}) {
      mode = Mode::OneChunk;
      wholeSize = static_cast<size_t>(resp.ContentLength);
      whole.reserve(wholeSize);
      return {};
    }
    if (!w.Start(status)) {
      return Fail("mcpproxy: the CLI has gone away");
    }
    started = true;
    return {};
  };
  sink.OnData = [&](std::string_view data) -> Result<void> {
    if (mode == Mode::Empty) {
      return {};
    }
    if (mode == Mode::OneChunk) {
      whole.append(data.substr(0, wholeSize - std::min(wholeSize, whole.size())));
      // The CLI gets it now rather than after the HTTP client has wound the transfer up.
      if (!sent && whole.size() == wholeSize) {
        sent = true;
        activity();
        (void)w.Send(status, whole);
      }
      return {};
    }
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kChunk);
      data.remove_prefix(piece.size());
      activity();
      if (!w.Write(piece)) {
        return Fail("mcpproxy: the CLI has gone away");
      }
      if (!events || !reportProgress) {
        continue;
      }
      for (const progress& p : sse.feed(piece)) {
        cfg_.OnProgress(toolFor(p.token), p.message);
      }
    }
    return {};
  };
  auto res = cfg_.Client->Stream(w.Gone(), up, sink);
  if (!gotHeaders) {
    if (!res && res.error().Is(http::ErrInvalidRequest())) {
      plain(w, 400, "bad request");
      return;
    }
    failures_.fetch_add(1);
    plain(w, 502, "bad gateway");
    return;
  }
  if (sent) {
    return;  // all of its declared length came, whatever the client said after it
  }
  // An upstream that breaks off mid-body: the CLI must see a broken answer, not a short one
  // that looks whole, so the stream (or the unsent whole answer) ends with the connection cut.
  if (!res && mode != Mode::Empty) {
    w.Abort();
    return;
  }
  if (started) {
    return;
  }
  if (!whole.empty()) {
    activity();
  }
  (void)w.Send(status, whole);
}

}  // namespace brellox::mcpproxy
