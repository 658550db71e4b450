#pragma once
// The HTTP client the companion's fetches, downloads and the MCP relay go through. Callers hold
// a Client; NewClient gives the libcurl one, and tests run it against real loopback servers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"

namespace brellox::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compared without regard to case), or "".
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL{};
  HeaderList Headers{};
  std::string Body{};  // sent when not empty, and always for POST, PUT and PATCH
  // 0: the client's own limits (Options).
  Duration HeaderTimeout{0};
  Duration IdleTimeout{0};
  // Most body bytes accepted; more end the request with ErrTooLarge. 0: no cap for Stream, the
  // client's MaxBytes for Do.
  int64_t MaxBytes = 0;
  // False: a redirect is the answer, as it came, and nothing is sent to its Location.
  bool FollowRedirects = true;
};

struct Response {
  int Status = 0;
  std::string StatusText{};  // "404 Not Found": the code and the reason phrase
  HeaderList Headers{};
  int64_t ContentLength = -1;  // the declared length, -1 when none
  std::string Body{};          // Do only
  std::string URL{};           // where the answer came from, after redirects

  std::string_view Get(std::string_view name) const { return HeaderValue(Headers, name); }
};

// Where Stream delivers the answer. Either may stop the request by returning an error, which
// Stream then returns.
struct Sink {
  std::function<Result<void>(const Response&)> OnHeaders{};  // once, before any body byte
  std::function<Result<void>(std::string_view)> OnData{};    // each piece as it arrives
};

// Sentinels, found through wraps with Error::Is.
const Error& ErrTimeout();         // "http: timeout"
const Error& ErrTooLarge();        // "http: response body over the limit"
// "http: invalid request": not sent at all, or a redirect to where the rules do not let it go
const Error& ErrInvalidRequest();

// The URL up to, not including, its first "?": what error texts show.
std::string RedactURL(std::string_view url);

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and streams the answer into sink; returns once the body has ended,
  // with the final response (without Body). Statuses are results, not errors. Returns
  // promptly with the token's error wrapped when the token fires, at any point.
  [[nodiscard]] Result<Response> Stream(const Token& token, const Request& req, const Sink& sink);

  // Collects the body in Response::Body, up to the request's MaxBytes (or the client's).
  [[nodiscard]] Result<Response> Do(const Token& token, const Request& req);

 protected:
  // One request with its body cap (0: none); empty sink members are skipped.
  [[nodiscard]] virtual Result<Response> send(const Token& token, const Request& req,
                                              const Sink& sink, int64_t maxBytes) = 0;
  virtual int64_t defaultMaxBytes() const = 0;
};

struct Options {
  // From the start of a request until its response headers have arrived; 0: no limit.
  Duration HeaderTimeout = std::chrono::seconds(90);
  // Longest time without a byte of the body once headers arrived; 0: no limit (event streams
  // may stay silent while a tool works).
  Duration IdleTimeout{0};
  Duration ConnectTimeout = std::chrono::seconds(30);
  // Body cap of Do when the request names none.
  int64_t MaxBytes = 64 << 20;
  // Certificate authorities to trust instead of the system's (for tests).
  std::string CAFile{};
  // Idle connections kept for reuse, and how long one may stay idle.
  int MaxIdle = 4;
  Duration IdleConnTimeout = std::chrono::seconds(30);
  int MaxRedirects = 10;
  std::string UserAgent{};  // sent unless the request sets one; empty: none
  // The libcurl loaded by the first request where it is loaded at run time; empty:
  // "libcurl.so.4". Tests name a missing one.
  std::string CurlLibrary{};
};

// The libcurl client. https everywhere; plain http only to loopback hosts (127.0.0.0/8, ::1,
// "localhost"), which are never sent through a proxy. TLS 1.2 or newer with certificate and
// host checks always on. Other proxies come from the environment as curl reads it
// (https_proxy, HTTPS_PROXY, lower-case http_proxy, no_proxy). Unless the request says not to,
// redirects are followed, each hop checked by the same rules as the first: to https, and to
// plain http only from loopback to loopback.
std::shared_ptr<Client> NewClient(Options opts = {});

}  // namespace brellox::http
