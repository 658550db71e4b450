// The libcurl client.
//
// Each request gets a fresh easy handle driven through a multi handle that the request has to
// itself while it runs: the request's own task loops in curl_multi_poll, and a token firing
// calls curl_multi_wakeup from whatever thread fires it, so a cancel ends a transfer at once
// in any phase (resolving, connecting, waiting for headers, reading the body). The same loop
// enforces the response-header and idle limits by the timeout it gives curl_multi_poll, so no
// timer or progress callback is needed for them. Finished multi handles wait in a small pool
// with their connection caches, which is how keep-alive connections get reused.
//
// Redirects are followed here rather than by curl, because the rule (https anywhere, plain
// http only from loopback to loopback) depends on both ends of each hop.

#if defined(_WIN32)
// The Windows build's libcurl speaks TLS through Schannel, the system's own: certificates are
// checked against the Windows store (roots a company deploys included) with its revocation
// checks, and there is no CA bundle to ship or keep current.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "http/client.h"
#include "http/curl_lib.h"

namespace brellox::http {
namespace {

std::string lower(std::string_view s) {
  return ToLower(s);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string seconds(Duration d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct UrlFree {
  const Curl* c;
  void operator()(CURLU* u) const { c->urlCleanup(u); }
};

// A parsed URL and what the rules need of it.
struct Target {
  std::unique_ptr<CURLU, UrlFree> url{nullptr, UrlFree{nullptr}};
  std::string text;
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // as given, or the scheme's default
  bool loopback = false;
};

std::string urlPart(const Curl& c, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (c.urlGet(u, part, &p, flags) != CURLUE_OK || p == nullptr) {
    return "";
  }
  std::string s(p);
  c.free(p);
  return s;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

Result<Target> parseTarget(const Curl& c, std::string_view text) {
  Target t;
  t.url = std::unique_ptr<CURLU, UrlFree>(c.url(), UrlFree{&c});
  t.text = std::string(text);
  if (!t.url || c.urlSet(t.url.get(), CURLUPART_URL, t.text.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid URL");
  }
  t.scheme = lower(urlPart(c, t.url.get(), CURLUPART_SCHEME));
  t.host = lower(urlPart(c, t.url.get(), CURLUPART_HOST));
  if (t.host.size() > 1 && t.host.front() == '[') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = urlPart(c, t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.loopback = isLoopback(t.host);
  if (t.host.empty()) {
    return Fail("URL has no host");
  }
  if (t.scheme == "https") {
    return t;
  }
  if (t.scheme == "http" && t.loopback) {
    return t;
  }
  if (t.scheme == "http") {
    return Fail("plain http is allowed only to loopback");
  }
  return Fail("only http and https URLs are allowed");
}

// A pool of multi handles, each with the connection cache of the requests it ran. Handles come
// from one loaded library: the client's.
class MultiPool {
 public:
  MultiPool(size_t keep) : keep_(keep) {}
  ~MultiPool() {
    for (CURLM* m : idle_) {
      c_->multiCleanup(m);
    }
  }
  CURLM* Take(const Curl& c) {
    {
      std::lock_guard lock(mu_);
      c_ = &c;
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = c.multiInit();
    if (m != nullptr) {
      c.multiSetopt(m, CURLMOPT_MAXCONNECTS, 1L);
    }
    return m;
  }
  void Put(const Curl& c, CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < keep_) {
        idle_.push_back(m);
        return;
      }
    }
    c.multiCleanup(m);
  }

 private:
  std::mutex mu_;
  std::vector<CURLM*> idle_;
  const Curl* c_ = nullptr;
  size_t keep_;
};

// One transfer: the callbacks' state.
struct Xfer {
  const Request* req = nullptr;
  const Sink* sink = nullptr;
  const Token* token = nullptr;
  const Curl* curl = nullptr;
  std::string where;  // "GET https://host/path" for error texts
  bool follow = true;
  int64_t cap = 0;

  Response resp;
  int pendingStatus = 0;
  bool headersDone = false;
  bool redirect = false;
  int64_t got = 0;
  Clock::time_point lastByte;
  std::optional<Error> abort;
  char errbuf[CURL_ERROR_SIZE] = {};

  void fail(Error e) {
    if (!abort) {
      abort = std::move(e);
    }
  }
  void cancelled() {
    fail(Error::WrapText(fmt::format("{}: {}", where, token->Err()->Text()), *token->Err()));
  }
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (HasPrefix(line, "HTTP/")) {
    // A new response: an interim one, a redirect or the answer.
    x->resp.Headers.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int status = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; i++) {
      status = status * 10 + (rest[i] - '0');
    }
    x->pendingStatus = status;
    std::string_view phrase = TrimSpace(rest.size() > 3 ? rest.substr(3) : "");
    x->resp.StatusText =
        fmt::format("{} {}", status, phrase.empty() ? reasonPhrase(status) : phrase);
    return size * n;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !x->resp.Headers.empty()) {
      auto& value = x->resp.Headers.back().second;
      value += ' ';
      value += TrimSpace(line);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->resp.Headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }
  // The blank line after a header block.
  if (x->pendingStatus < 200) {
    return size * n;
  }
  x->resp.Status = x->pendingStatus;
  x->headersDone = true;
  x->lastByte = Clock::now();
  if (x->follow && isRedirect(x->resp.Status) && !x->resp.Get("Location").empty()) {
    x->redirect = true;
    return size * n;
  }
  auto cl = x->resp.Get("Content-Length");
  if (!cl.empty() &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      cl.size() < 19) {
    x->resp.ContentLength = std::stoll(std::string(cl));
  }
  if (x->sink->OnHeaders) {
    auto r = x->sink->OnHeaders(x->resp);
    if (!r) {
      x->fail(r.error());
      return 0;
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  size_t len = size * n;
  if (x->redirect) {
    return len;
  }
  if (x->token->Fired()) {
    x->cancelled();
    return 0;
  }
  // Counted here: curl does not hold MAXFILESIZE to bodies of unknown length mid-transfer.
  x->got += static_cast<int64_t>(len);
  if (x->cap > 0 && x->got > x->cap) {
    x->fail(Error::WrapText(
        fmt::format("{}: response body over the limit of {} bytes", x->where, x->cap),
        ErrTooLarge()));
    return 0;
  }
  if (x->sink->OnData) {
    auto r = x->sink->OnData(std::string_view(data, len));
    if (!r) {
      x->fail(r.error());
      return 0;
    }
  }
  // A sink that took its time (a slow reader downstream) is not the server being idle.
  x->lastByte = Clock::now();
  return len;
}

struct SlistFree {
  const Curl* c;
  void operator()(curl_slist* l) const { c->slistFreeAll(l); }
};
struct EasyFree {
  const Curl* c;
  void operator()(CURL* e) const { c->easyCleanup(e); }
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options o)
      : opts_(std::move(o)), pool_(static_cast<size_t>(std::max(opts_.MaxIdle, 0))) {}

 protected:
  int64_t defaultMaxBytes() const override { return opts_.MaxBytes; }

  Result<Response> send(const Token& token, const Request& req, const Sink& sink,
                        int64_t maxBytes) override {
    std::string method = req.Method.empty() ? "GET" : req.Method;
    std::string where = fmt::format("{} {}", method, RedactURL(req.URL));
    auto lib = LoadCurl(opts_.CurlLibrary.empty() ? kCurlLibrary : opts_.CurlLibrary);
    if (!lib) {
      return std::unexpected(Error::Wrap(where + ": ", lib.error()));
    }
    const Curl& c = **lib;
    if (!isToken(method)) {
      return std::unexpected(Error::WrapText(where + ": invalid method", ErrInvalidRequest()));
    }
    for (const auto& [k, v] : req.Headers) {
      if (!isToken(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected(Error::WrapText(
            fmt::format("{}: invalid header {}", where, Quote(k)), ErrInvalidRequest()));
      }
    }
    auto target = parseTarget(c, req.URL);
    if (!target) {
      return std::unexpected(
          Error::WrapText(where + ": " + target.error().Text(), ErrInvalidRequest()));
    }
    // The request of the hop being sent: the caller's own until a redirect changes it, so
    // that a large body is not copied for nothing.
    std::optional<Request> changed;
    if (method != req.Method) {
      changed = req;
      changed->Method = method;
    }
    Target at = std::move(*target);
    for (int hop = 0;; hop++) {
      const Request& cur = changed ? *changed : req;
      bool redirected = false;
      BRELLOX_ASSIGN_OR_RETURN(Response resp, once(c, token, cur, at, sink, maxBytes, redirected));
      if (!redirected) {
        resp.URL = at.text;
        return resp;
      }
      where = fmt::format("{} {}", cur.Method, RedactURL(at.text));
      if (hop >= opts_.MaxRedirects) {
        return Failf("{}: stopped after {} redirects", where, opts_.MaxRedirects);
      }
      if (!changed) {
        changed = req;
      }
      BRELLOX_TRY(nextHop(c, where, resp, *changed, at));
    }
  }

 private:
  // Points cur and at to the redirect's target, when the rules allow it.
  Result<void> nextHop(const Curl& c, const std::string& where, const Response& resp, Request& cur,
                       Target& at) {
    std::string next = resp.URL;  // the resolved Location, filled in by once
    auto t = parseTarget(c, next);
    if (!t || (t->scheme == "http" && !at.loopback)) {
      // Refused as the first URL would be: the hop is not sent.
      return std::unexpected(Error::WrapText(
          fmt::format("{}: redirect to {} refused", where, RedactURL(next)), ErrInvalidRequest()));
    }
    bool toGet = (resp.Status == 303 && cur.Method != "HEAD") ||
                 ((resp.Status == 301 || resp.Status == 302) && cur.Method == "POST");
    if (toGet) {
      cur.Method = "GET";
      cur.Body.clear();
      std::erase_if(cur.Headers, [](const auto& h) {
        return lower(h.first) == "content-type" || lower(h.first) == "content-length";
      });
    }
    if (t->host != at.host || t->port != at.port) {
      // Credentials are for the host they were given to.
      std::erase_if(cur.Headers, [](const auto& h) {
        auto n = lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    }
    cur.URL = next;
    at = std::move(*t);
    return {};
  }

  Result<Response> once(const Curl& c, const Token& token, const Request& req, const Target& at,
                        const Sink& sink, int64_t maxBytes, bool& redirected) {
    Xfer x;
    x.curl = &c;
    x.req = &req;
    x.sink = &sink;
    x.token = &token;
    x.where = fmt::format("{} {}", req.Method, RedactURL(at.text));
    x.cap = maxBytes;
    x.follow = req.FollowRedirects;
    if (token.Fired()) {
      x.cancelled();
      return std::unexpected(*x.abort);
    }
    std::unique_ptr<CURL, EasyFree> easy(c.easyInit(), EasyFree{&c});
    if (!easy) {
      return Failf("{}: cannot make a curl handle", x.where);
    }
    std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&c});
    BRELLOX_TRY(configure(easy.get(), req, at, x, headers));

    CURLM* m = pool_.Take(c);
    if (m == nullptr) {
      return Failf("{}: cannot make a curl multi handle", x.where);
    }
    c.multiAddHandle(m, easy.get());
    CURLcode code = CURLE_OK;
    {
      Registration wake = token.OnFire([m, wakeup = c.multiWakeup] { wakeup(m); });
      code = drive(m, req, x);
    }
    c.multiRemoveHandle(m, easy.get());
    pool_.Put(c, m);
    if (x.abort) {
      return std::unexpected(*x.abort);
    }
    if (code != CURLE_OK) {
      return std::unexpected(curlError(x, code));
    }
    if (!x.headersDone) {
      return Failf("{}: no response", x.where);
    }
    redirected = x.redirect;
    if (x.redirect) {
      char* loc = nullptr;
      c.easyGetinfo(easy.get(), CURLINFO_REDIRECT_URL, &loc);
      x.resp.URL = loc != nullptr ? loc : "";
    }
    return std::move(x.resp);
  }

  Result<void> configure(CURL* e, const Request& req, const Target& at, Xfer& x,
                         std::unique_ptr<curl_slist, SlistFree>& list) {
    const Curl& c = *x.curl;
    c.easySetopt(e, CURLOPT_CURLU, at.url.get());
    c.easySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
    c.easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    c.easySetopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    c.easySetopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easySetopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.CAFile.empty()) {
      c.easySetopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
    }
    if (at.loopback) {
      c.easySetopt(e, CURLOPT_NOPROXY, "*");
    }
    c.easySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easySetopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ConnectTimeout).count()));
    c.easySetopt(
        e, CURLOPT_MAXAGE_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(opts_.IdleConnTimeout).count()));
    c.easySetopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    c.easySetopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    c.easySetopt(e, CURLOPT_HEADERDATA, &x);
    c.easySetopt(e, CURLOPT_WRITEFUNCTION, onBody);
    c.easySetopt(e, CURLOPT_WRITEDATA, &x);

    const std::string& m = req.Method;
    bool withBody = !req.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "GET" && !withBody) {
      c.easySetopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      c.easySetopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") {
        c.easySetopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
      if (withBody) {
        c.easySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
        c.easySetopt(e, CURLOPT_POSTFIELDS, req.Body.data());
      }
    }

    auto add = [&](const std::string& line) -> bool {
      curl_slist* l = c.slistAppend(list.get(), line.c_str());
      if (l == nullptr) {
        return false;
      }
      (void)list.release();
      list.reset(l);
      return true;
    };
    bool ok = true;
    for (const auto& [k, v] : req.Headers) {
      // "Name;" is curl's way to send a header with an empty value.
      ok = ok && add(v.empty() ? k + ";" : k + ": " + v);
    }
    // curl would add a form content type and a 100-continue wait of its own,
    if (withBody && HeaderValue(req.Headers, "Content-Type").empty()) {
      ok = ok && add("Content-Type:");
    }
    if (HeaderValue(req.Headers, "Expect").empty()) {
      ok = ok && add("Expect:");
    }
    // and an "Accept: */*" the caller did not ask for: the relay passes on only what it got.
    if (HeaderValue(req.Headers, "Accept").empty()) {
      ok = ok && add("Accept:");
    }
    if (!opts_.UserAgent.empty() && HeaderValue(req.Headers, "User-Agent").empty()) {
      ok = ok && add("User-Agent: " + opts_.UserAgent);
    }
    if (!ok) {
      return Failf("{}: out of memory", x.where);
    }
    c.easySetopt(e, CURLOPT_HTTPHEADER, list.get());
    return {};
  }

  // Runs the transfer until it ends, a callback stops it, the token fires or a limit passes.
  CURLcode drive(CURLM* m, const Request& req, Xfer& x) {
    const Curl& c = *x.curl;
    Duration headerLimit =
        req.HeaderTimeout > Duration::zero() ? req.HeaderTimeout : opts_.HeaderTimeout;
    Duration idleLimit = req.IdleTimeout > Duration::zero() ? req.IdleTimeout : opts_.IdleTimeout;
    auto start = Clock::now();
    while (true) {
      int running = 0;
      CURLMcode mc = c.multiPerform(m, &running);
      if (mc != CURLM_OK) {
        x.fail(Error(fmt::format("{}: {}", x.where, c.multiStrerror(mc))));
        return CURLE_OK;
      }
      if (x.abort) {
        return CURLE_OK;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = c.multiInfoRead(m, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            return msg->data.result;
          }
        }
        return CURLE_OK;
      }
      if (x.token->Fired()) {
        x.cancelled();
        return CURLE_OK;
      }
      auto now = Clock::now();
      auto wait = std::chrono::milliseconds(60000);
      if (!x.headersDone && headerLimit > Duration::zero()) {
        auto left = start + headerLimit - now;
        if (left <= Duration::zero()) {
          x.fail(Error::WrapText(
              fmt::format("{}: no response headers within {}", x.where, seconds(headerLimit)),
              ErrTimeout()));
          return CURLE_OK;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      if (x.headersDone && idleLimit > Duration::zero()) {
        auto left = x.lastByte + idleLimit - now;
        if (left <= Duration::zero()) {
          x.fail(Error::WrapText(fmt::format("{}: no data for {}", x.where, seconds(idleLimit)),
                                 ErrTimeout()));
          return CURLE_OK;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      c.multiPoll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  static Error curlError(const Xfer& x, CURLcode code) {
    std::string detail = x.errbuf[0] != '\0' ? std::string(x.errbuf) : x.curl->easyStrerror(code);
    std::string text = fmt::format("{}: {}", x.where, detail);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error::WrapText(text, ErrTimeout());
      case CURLE_PARTIAL_FILE:
        // The body ended before its declared length or its last chunk.
        return Error::WrapText(text, errs::UnexpectedEOF());
      default:
        return Error(text);
    }
  }

  Options opts_;
  MultiPool pool_;
};

}  // namespace

// libcurl is loaded by the first request, not here: most starts make a client and never send.
std::shared_ptr<Client> NewClient(Options opts) {
  return std::make_shared<CurlClient>(std::move(opts));
}

}  // namespace brellox::http
