#pragma once
// The one loopback HTTP/1.1 server: the MCP relay, the stand-in model server and the tests'
// release and update hosts are built on it. A handler gets the whole request and answers through
// a ResponseWriter, with one whole answer or a chunked stream flushed chunk by chunk.
// Requests that two readers could take apart differently get 400 before any handler sees
// them: a transfer coding that does not end in chunked, folded header lines, two Host lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/timer.h"

namespace brellox::httpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compared without regard to case), or "".
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);

struct Request {
  std::string Method{};
  std::string Target{};  // as sent: path and query
  HeaderList Headers{};  // in arrival order
  std::string Body{};
  // True when the body was longer than the server's MaxBodyBytes and Body holds only its first
  // MaxBodyBytes (only with Options::PassLongBodies).
  bool BodyCut = false;

  std::string_view Get(std::string_view name) const { return HeaderValue(Headers, name); }
  bool Has(std::string_view name) const;
  std::string_view Path() const;   // Target before "?"
  std::string_view Query() const;  // Target after "?", or ""
};

// Errors of the writer: the client went away, or the server cut the exchange.
const Error& ErrGone();  // "httpd: client has gone away"

// The handler's side of one exchange. Pieces go to the socket at once: the first bytes of an
// answer with one non-blocking send from the handler's thread when nothing waits before them
// (POSIX), everything else through the I/O thread. A call blocks while more than
// Options::WriteWindow bytes are unwritten (back-pressure), and the answer's end waits until
// all of it is written. No call closes or waits on the socket itself.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers of the answer, set before the first Send, Start or Write. Content-Length,
  // Transfer-Encoding and Connection belong to the server and are ignored here.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;

  // One whole answer with a Content-Length. Only once, and only before Start or Write.
  [[nodiscard]] virtual Result<void> Send(int status, std::string_view body) = 0;
  // Starts a chunked answer and flushes its status line and headers at once.
  [[nodiscard]] virtual Result<void> Start(int status) = 0;
  // Sends one chunk (starting a 200 stream when not started); it goes to the socket at once.
  // An empty chunk sends nothing.
  [[nodiscard]] virtual Result<void> Write(std::string_view chunk) = 0;

  // Ends the answer as broken: what was written goes out, then the connection is cut without
  // the last chunk (or before any answer when none started), so that the client can tell a
  // broken answer from a whole one. Returns once the connection is cut; later calls do
  // nothing, as does one after Send.
  virtual void Abort() = 0;

  // Fires when the client has gone away, a write failed, or the server cuts the exchange; a
  // handler that waits on anything else must also wake on it. Callbacks registered on it run
  // on the server's I/O thread and must be short.
  virtual Token Gone() const = 0;
};

// Runs on a task of its own per request. A handler that returns without answering sends 200
// with an empty body; a started stream is ended with its last chunk. The request is the
// handler's own: it may move the body out instead of copying it.
using Handler = std::function<void(Request&, ResponseWriter&)>;

struct Options {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;  // 0: a free port, see Server::Port
  Handler Handle{};
  size_t MaxHeaderBytes = 64 * 1024;  // request line and headers; longer: 431
  size_t MaxBodyBytes = 32 << 20;     // longer: 413, unless PassLongBodies
  bool PassLongBodies = false;        // hand a cut body to the handler instead (Request::BodyCut)
  size_t MaxConnections = 512;        // more wait in the listen queue
  // Time limits below: zero means none.
  // Waiting for the next request on an open connection.
  Duration IdleTimeout = std::chrono::seconds(90);
  // From the accept (or the first byte of a later request) to the end of the headers, and
  // then for the whole body. A client that trickles its request is cut when one passes.
  Duration HeaderTimeout = std::chrono::seconds(15);
  Duration BodyTimeout = std::chrono::seconds(60);
  // One write to a client that does not read; the exchange is cut when it passes.
  Duration WriteTimeout = std::chrono::seconds(60);
  // Bytes of an answer that may wait for the socket before a Write blocks. Every piece is
  // written as soon as the I/O thread gets it; the window only keeps the handler from waiting
  // for each write to finish. 0: each Write returns once its chunk is in the socket.
  size_t WriteWindow = 1 << 20;
  LogFunc Log{};
};

class Server {
 public:
  // Listens on Host:Port and serves on a thread of its own.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options opts);

  ~Server();  // Close(0) when Close was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  std::string Addr() const;  // "127.0.0.1:PORT"
  std::string URL() const;   // "http://127.0.0.1:PORT"

  // Stops accepting and closes idle connections, lets running exchanges finish for up to
  // grace, then cuts the rest (their Gone fires) and waits for every handler and for the I/O
  // thread. A handler that ignores Gone keeps Close waiting, and a handler must not call it.
  // Safe to call more than once.
  void Close(Duration grace);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brellox::httpd
