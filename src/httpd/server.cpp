// The loopback HTTP/1.1 server on Asio, with Beast's request parser.
//
// One io_context on one thread owns every socket: accepting, reading requests and writing
// answers are asynchronous operations on it, and no other thread touches a socket. Handlers
// block (an upstream call, a stream that lasts minutes), so each request's handler runs as a
// task of its own on a thread; its writer queues each piece of the answer for the I/O thread,
// which writes it at once, and blocks while more than a window of bytes is unwritten. That is
// the back-pressure; waiting for every single write instead would cost two thread hand-offs
// per chunk and halve the throughput of a stream. A task per request rather than a thread per
// connection: a connection between requests costs no thread, and the I/O thread can watch for
// the client leaving while the handler works.
//
// The one exception to the I/O thread owning the sockets: a handler writes a piece itself when
// nothing of the answer is waiting for the I/O thread, with one non-blocking send. A relayed
// answer would otherwise wait for the I/O thread to wake up, and on a busy machine that
// wake-up costs more than the rest of the request. What the send cannot take right away is
// queued for the I/O thread as before, so back-pressure and the write limit are unchanged.
// The I/O thread still owns the descriptor: while a handler's send runs it only shuts the
// socket down, and the handler asks it to close the socket once the send is over, so a
// descriptor number is never written after it was closed and reused. (POSIX only; the
// Windows build queues every piece.)
//
// Plain sockets with our own timers rather than beast::tcp_stream: while a handler runs the
// connection keeps one read outstanding to see the client go away, and that same read becomes
// the wait for the next request, whose idle limit must be armed after the read started;
// tcp_stream's expiry is fixed when an operation starts.
//
// Answers are framed by hand (status line, headers, chunk sizes): the bytes are few, and
// header names and values that could break the framing are dropped on the way.

#include "httpd/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/wait_group.h"

namespace brellox::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes a client may still send after an error answer before the connection is closed, so
// that it reads the answer instead of a reset.
constexpr size_t kDrainBytes = 16 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

// The first bytes of an answer a handler may send itself. A short answer goes out at once that
// way; a long stream is better written by the I/O thread, which joins the pieces waiting for
// it into few large writes, where a send per piece would wake the reader for each.
constexpr size_t kDirectBytes = 64 << 10;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool serverOwned(std::string_view name) {
  return equalFold(name, "content-length") || equalFold(name, "transfer-encoding") ||
         equalFold(name, "connection");
}

std::string_view reason(int status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
    return "";
  }
  return {r.data(), r.size()};
}

// A request body that keeps its first cap bytes and drops the rest, so that a long body can
// be read to its end (the connection stays in step) without holding it.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool cut = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.cap - body_.data.size();
        size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        body_.cut = body_.cut || take < b.size();
        total += b.size();
      }
      ec = {};
      return total;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<CappedBody>;

// Asio hands the socket at most 64 KiB per write by default; a bigger answer queued at once
// goes out in fewer system calls.
std::size_t writeAll(const error_code& ec, std::size_t) {
  return ec ? 0 : 4u << 20;
}

}  // namespace

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return "";
}

bool Request::Has(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) {
      return true;
    }
  }
  return false;
}

std::string_view Request::Path() const {
  std::string_view t = Target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = Target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const Error& ErrGone() {
  static const Error e("httpd: client has gone away");
  return e;
}

struct Conn;

// One request and its answer, shared by the connection (I/O thread) and the handler's task.
struct Exchange : std::enable_shared_from_this<Exchange> {
  asio::io_context::executor_type exec;
  std::shared_ptr<Conn> conn;  // touched and released on the I/O thread only
  Token gone;
  CancelFunc fireGone;
  bool head = false;
  bool keepAlive = false;
  size_t window = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool broken = false;   // the client left, a write failed, or the server cut
  bool ended = false;    // the last piece is queued
  bool aborted = false;  // the handler ended the answer broken: the connection is cut
  bool endDone = false;  // the I/O thread has finished the exchange
  bool kicked = false;   // a flush is posted and has not run yet
  std::string queued;    // framed bytes not yet taken by the I/O thread
  size_t unflushed = 0;  // queued bytes and bytes being written
  // The socket for the handler's own sends; -1 once the exchange broke or the I/O thread
  // wants the socket closed, and always on Windows.
  int fd = -1;
  bool ioBusy = false;       // the I/O thread is writing bytes it took from queued
  bool direct = false;       // the handler is sending; the I/O thread must not close the socket
  bool closeWanted = false;  // the I/O thread wanted to close it during that send
  size_t directSent = 0;     // bytes of this answer the handler sent itself

  explicit Exchange(asio::io_context::executor_type e) : exec(std::move(e)) {
    auto [t, c] = Token().WithCancel();
    gone = std::move(t);
    fireGone = std::move(c);
  }

  // Gone fires first, so that a writer that sees the exchange broken also sees Gone fired.
  // Before it, the handler's own sends end: a piece put after Gone fired must not reach the
  // socket in the moment before the I/O thread closes it.
  void markBroken() {
    {
      std::lock_guard lock(mu);
      fd = -1;
    }
    fireGone();
    std::lock_guard lock(mu);
    broken = true;
    cv.notify_all();
  }

  // Queues three pieces for the I/O thread, which writes them at once, and waits while more
  // than the window is still unwritten; the last piece waits until the exchange is over.
  Result<void> put(std::string_view a, std::string_view b, std::string_view c, bool last,
                   bool abort = false);

  // I/O thread: the socket is about to close. False while a handler's send runs on it: the
  // handler asks for the close again when that is over.
  bool releaseSocket() {
    std::lock_guard lock(mu);
    fd = -1;
    if (direct) {
      closeWanted = true;
      return false;
    }
    return true;
  }

  // Sends what the socket takes at once of the three pieces, without waiting; the number of
  // bytes sent, or -1 when the connection is broken.
  static ptrdiff_t sendNow(int fd, std::string_view a, std::string_view b, std::string_view c);
};

struct Server::Impl {
  Options opts;
  uint16_t port = 0;

  // I/O thread only.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool stopping = false;
  bool acceptPaused = false;
  // The handler the thread that runs the loop will run itself, once it has handed the loop on.
  std::function<void()> handoff;

  // Shared with Close.
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
  bool closeStarted = false;
  bool closed = false;

  // Handler tasks: counted by the wait group while they run. A thread whose task is done
  // parks for the next one (up to kParked of them) instead of ending, which saves a thread
  // start per request; parked threads end at Close. The I/O loop runs on these threads too.
  // The thread that parked last is woken first: its caches are warm and its processor is
  // likely still awake, where one that has slept long may wait for a processor to wake up.
  WaitGroup handlers;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Parked {
    std::condition_variable cv;
    std::function<void()> job;
    bool stop = false;
  };
  std::mutex poolMu;
  std::vector<Parked*> idle;  // the most recently parked last
  std::vector<Worker> workers;
  bool poolStop = false;
  static constexpr size_t kParked = 16;

  void log(std::string_view msg) {
    if (opts.Log) {
      opts.Log(msg);
    }
  }

  void accept();
  void connClosed(Conn* c);
  void beginStop();
  void cut();
  void spawn(std::shared_ptr<Exchange> ex, Request req);
  void startTask(std::function<void()> job);
  void runWorker(std::function<void()> job);
  void stopWorkers();
  void close(Duration grace);

  // The I/O loop. After it ran something it keeps looking for more for a few microseconds
  // before it sleeps in the reactor: the handler's answer usually follows that soon, and
  // waking a sleeping thread for it would cost more than the request itself.
  //
  // A request read by the loop is handled by the thread that read it (leader and followers):
  // that thread hands the loop to a parked one and runs the handler at once, so a request
  // never waits for a sleeping thread to wake; the wake-up of the next loop thread happens
  // while the handler runs. One thread at a time runs the loop, and the hand-over goes
  // through the pool's lock, so what the loop owns is still touched by one thread at a time.
  void runIO() {
    constexpr auto kLinger = std::chrono::microseconds(50);
    // A thread that has just taken the loop over has run nothing yet: it does not spin first,
    // which on a busy machine would only take a processor from the handler it was woken for.
    auto last = Clock::now() - kLinger;
    while (!io.stopped()) {
      size_t ran = io.poll_one();
      if (ran == 0 && Clock::now() - last < kLinger) {
        std::this_thread::yield();
        continue;
      }
      if (ran == 0) {
        io.run_one();
      }
      last = Clock::now();
      if (handoff) {
        auto job = std::move(handoff);
        handoff = nullptr;
        startTask([this] { runIO(); });
        job();
        return;
      }
    }
  }

  // Declared last so that it goes first: connections it still holds report to the members
  // above as they go.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;

  Impl() : acceptor(std::in_place, io), acceptRetry(std::in_place, io) {}
  ~Impl() {
    acceptRetry.reset();
    acceptor.reset();
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl& srv;
  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  asio::steady_timer rtimer;
  asio::steady_timer wtimer;
  uint64_t rgen = 0;
  bool reading = false;     // an async_read_some of ours is outstanding
  size_t scanned = 0;       // bytes of buf searched for the end of the header block
  bool writing = false;     // an answer write is outstanding
  std::string out;          // the bytes being written
  bool readFailed = false;  // that read ended the input
  bool idle = false;        // waiting for the next request
  bool timedOut = false;
  std::shared_ptr<Exchange> exchange;
  size_t drained = 0;
  std::array<char, 16 * 1024> scratch{};

  Conn(Server::Impl& s, tcp::socket so) : srv(s), sock(std::move(so)), rtimer(s.io), wtimer(s.io) {}
  ~Conn() { srv.connClosed(this); }

  // A limit of zero is none: the read waits as long as the client does.
  void armRead(Duration d) {
    uint64_t gen = ++rgen;
    if (d <= Duration::zero()) {
      rtimer.cancel();
      return;
    }
    rtimer.expires_after(d);
    rtimer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->rgen) {
        return;
      }
      self->timedOut = true;
      self->closeSocket();
    });
  }
  void disarmRead() {
    ++rgen;
    rtimer.cancel();
  }

  void closeSocket() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    if (exchange && !exchange->releaseSocket()) {
      return;  // shut down, so the handler's send ends; the close follows it
    }
    sock.close(ec);
    rtimer.cancel();
    wtimer.cancel();
  }

  // Start of the first request: its header clock runs from the accept.
  void start() { readHeader(); }

  // Between requests: parse what is buffered, or wait for the client under the idle limit.
  void readNext() {
    if (srv.stopping || readFailed) {
      closeSocket();
      return;
    }
    if (buf.size() > 0 && !reading) {
      readHeader();
      return;
    }
    idle = true;
    armRead(srv.opts.IdleTimeout);
    if (!reading) {
      readSome();
    }
  }

  void readSome() {
    reading = true;
    sock.async_read_some(buf.prepare(16 * 1024),
                         [self = shared_from_this()](error_code ec, size_t n) {
                           self->reading = false;
                           self->buf.commit(n);
                           self->onSome(ec);
                         });
  }

  void onSome(error_code ec) {
    if (ec) {
      readFailed = true;
      if (exchange) {
        exchange->markBroken();
      }
      closeSocket();
      return;
    }
    if (idle) {
      idle = false;
      disarmRead();
      readHeader();
    }
    // During an exchange the bytes wait in buf for the next request.
  }

  void readHeader() {
    idle = false;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(srv.opts.MaxHeaderBytes));
    if (srv.opts.PassLongBodies) {
      parser->body_limit(boost::none);
    } else {
      parser->body_limit(srv.opts.MaxBodyBytes);
    }
    parser->get().body().cap = srv.opts.MaxBodyBytes;
    armRead(srv.opts.HeaderTimeout);
    scanned = 0;
    scanHeader();
  }

  // The header block is looked at as it was sent before the parser takes it: the parser joins
  // a folded line to the one before with a space, after which the fold cannot be seen.
  void scanHeader() {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    size_t end = have.find("\r\n\r\n", scanned);
    if (end == std::string_view::npos && have.size() <= srv.opts.MaxHeaderBytes) {
      scanned = have.size() < 3 ? 0 : have.size() - 3;
      reading = true;
      sock.async_read_some(buf.prepare(16 * 1024),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             self->reading = false;
                             self->buf.commit(n);
                             if (ec) {
                               self->disarmRead();
                               self->onReadError(ec);
                               return;
                             }
                             self->scanHeader();
                           });
      return;
    }
    // Obsolete line folding: RFC 9112 lets a server refuse it, and a relay must, since the
    // next hop may read the fold as a line of its own.
    if (end != std::string_view::npos) {
      std::string_view block = have.substr(0, end + 2);
      if (block.find("\r\n ") != std::string_view::npos ||
          block.find("\r\n\t") != std::string_view::npos) {
        disarmRead();
        answerError(400);
        return;
      }
    }
    // A block over the limit goes to the parser too, which answers it with 431.
    bhttp::async_read_header(sock, buf, *parser,
                             [self = shared_from_this()](error_code ec, size_t) {
                               self->disarmRead();
                               self->onHeader(ec);
                             });
  }

  void onHeader(error_code ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    if (srv.stopping) {
      closeSocket();
      return;
    }
    auto& msg = parser->get();
    // What the parser lets through and RFC 9112 refuses: with a transfer coding other than a
    // final chunked the body's length is unknown (its bytes would be read as the next
    // request), and with two Host lines one reader may take the first and another the last.
    if ((msg.count(bhttp::field::transfer_encoding) > 0 && !parser->chunked()) ||
        msg.count(bhttp::field::host) > 1) {
      answerError(400);
      return;
    }
    if (!parser->is_done() &&
        equalFold(std::string_view(msg[bhttp::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) {
                            self->closeSocket();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser->is_done()) {
      onRequest();
      return;
    }
    armRead(srv.opts.BodyTimeout);
    bhttp::async_read(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t) {
      self->disarmRead();
      if (ec) {
        self->onReadError(ec);
        return;
      }
      self->onRequest();
    });
  }

  void onReadError(error_code ec) {
    if (timedOut || !sock.is_open() || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == bhttp::error::partial_message) {
      closeSocket();
      return;
    }
    if (ec == bhttp::error::header_limit) {
      answerError(431);
      return;
    }
    if (ec == bhttp::error::body_limit) {
      answerError(413);
      return;
    }
    answerError(400);
  }

  // An error answer, then the rest of the client's bytes are read and dropped for a while
  // before the close, so that the client sees the answer rather than a reset.
  void answerError(int status) {
    auto text = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}\n",
                    status, reason(status), reason(status).size() + 1, reason(status)));
    armWrite();
    asio::async_write(sock, asio::buffer(*text),
                      [self = shared_from_this(), text](error_code ec, size_t) {
                        self->wtimer.cancel();
                        if (ec) {
                          self->closeSocket();
                          return;
                        }
                        error_code ignored;
                        self->sock.shutdown(tcp::socket::shutdown_send, ignored);
                        self->armRead(kDrainTime);
                        self->drain();
                      });
  }

  void drain() {
    sock.async_read_some(asio::buffer(scratch),
                         [self = shared_from_this()](error_code ec, size_t n) {
                           self->drained += n;
                           if (ec || self->drained > kDrainBytes) {
                             self->closeSocket();
                             return;
                           }
                           self->drain();
                         });
  }

  void armWrite() {
    if (srv.opts.WriteTimeout <= Duration::zero()) {
      return;
    }
    wtimer.expires_after(srv.opts.WriteTimeout);
    wtimer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) {
        return;
      }
      self->timedOut = true;
      if (self->exchange) {
        self->exchange->markBroken();
      }
      self->closeSocket();
    });
  }

  void onRequest() {
    auto& msg = parser->get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& f : msg) {
      req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.BodyCut = msg.body().cut;
    req.Body = std::move(msg.body().data);
    auto ex = std::make_shared<Exchange>(srv.io.get_executor());
    ex->conn = shared_from_this();
    ex->head = req.Method == "HEAD";
    ex->keepAlive = msg.keep_alive() && !req.BodyCut;
    ex->window = srv.opts.WriteWindow;
#if !defined(_WIN32)
    ex->fd = sock.native_handle();
#endif
    parser.reset();
    exchange = ex;
    // Watch for the client leaving while the handler works; the bytes of a pipelined request
    // already mean it is there. The watch starts on the loop's next turn, on the thread that
    // takes the loop over, so that its read is not in the way of the handler starting.
    asio::post(srv.io, [self = shared_from_this(), ex] {
      if (self->exchange == ex && self->sock.is_open() && self->buf.size() == 0 && !self->reading) {
        self->readSome();
      }
    });
    srv.spawn(std::move(ex), std::move(req));
  }

  // Writes what the handler queued, one write at a time; runs again when a write completes.
  void flush(const std::shared_ptr<Exchange>& ex) {
    if (writing) {
      return;
    }
    if (!sock.is_open()) {
      ex->markBroken();
    }
    bool last, broken, aborted;
    {
      std::lock_guard lock(ex->mu);
      ex->kicked = false;
      out.swap(ex->queued);
      ex->ioBusy = !out.empty();
      last = ex->ended;
      broken = ex->broken;
      aborted = ex->aborted;
      if (broken) {
        ex->unflushed = 0;
        ex->cv.notify_all();
      }
    }
    if (broken || out.empty()) {
      out.clear();
      if (last) {
        // What was queued before an abort has gone out; the missing end tells the client.
        finishExchange(ex, !broken && !aborted);
      }
      return;
    }
    writing = true;
    armWrite();
    asio::async_write(sock, asio::buffer(out), writeAll,
                      [self = shared_from_this(), ex](error_code ec, size_t) {
                        self->wtimer.cancel();
                        self->writing = false;
                        {
                          std::lock_guard lock(ex->mu);
                          ex->unflushed -= std::min(ex->unflushed, self->out.size());
                          ex->ioBusy = false;
                          ex->cv.notify_all();
                        }
                        self->out.clear();
                        if (ec) {
                          ex->markBroken();
                          self->closeSocket();
                        }
                        self->flush(ex);
                      });
  }

  void finishExchange(const std::shared_ptr<Exchange>& ex, bool ok) {
    endExchange(ex, ok);
    std::lock_guard lock(ex->mu);
    ex->endDone = true;
    ex->cv.notify_all();
  }

  void endExchange(const std::shared_ptr<Exchange>& ex, bool ok) {
    bool keep = ok && ex->keepAlive && !srv.stopping;
    if (exchange == ex) {
      exchange.reset();
    }
    ex->conn.reset();
    if (!keep) {
      closeSocket();
      return;
    }
    readNext();
  }
};

Result<void> Exchange::put(std::string_view a, std::string_view b, std::string_view c, bool last,
                           bool abort) {
  std::unique_lock lock(mu);
  if (ended) {
    return Fail("httpd: the answer has ended");
  }
  aborted = abort;
  if (broken && !last) {
    return std::unexpected(ErrGone());
  }
  size_t total = a.size() + b.size() + c.size();
  bool sentAll = false;
  if (!broken && total > 0 && fd >= 0 && !direct && !kicked && !ioBusy && queued.empty() &&
      directSent < kDirectBytes) {
    // Nothing waits for the I/O thread: send from here, without the lock.
    direct = true;
    int sock = fd;
    lock.unlock();
    ptrdiff_t sent = sendNow(sock, a, b, c);
    lock.lock();
    direct = false;
    if (sent < 0) {
      // The I/O thread's write of the same bytes meets the error and ends the exchange, so
      // that Gone fires there as always.
      fd = -1;
      sent = 0;
    }
    size_t n = static_cast<size_t>(sent);
    for (std::string_view* p : {&a, &b, &c}) {
      size_t take = std::min(n, p->size());
      p->remove_prefix(take);
      n -= take;
    }
    total -= static_cast<size_t>(sent);
    directSent += static_cast<size_t>(sent);
    sentAll = total == 0;
    if (closeWanted) {
      asio::post(exec, [self = shared_from_this()] {
        if (auto conn = self->conn) {
          conn->closeSocket();
        }
      });
    }
    if (sentAll && !last) {
      return {};
    }
  }
  if (!broken) {
    queued.append(a).append(b).append(c);
    unflushed += total;
  }
  ended = last;
  if (!kicked) {
    kicked = true;
    // The posted function holds the exchange; its connection is used on the I/O thread only.
    asio::post(exec, [self = shared_from_this()] {
      if (auto conn = self->conn) {
        conn->flush(self);
      }
    });
  }
  if (last && sentAll) {
    // All of it is in the socket; the I/O thread finishes the exchange on its own.
    return {};
  }
  if (last) {
    cv.wait(lock, [&] { return endDone; });
  } else {
    cv.wait(lock, [&] { return broken || unflushed <= window; });
  }
  if (broken) {
    return std::unexpected(ErrGone());
  }
  return {};
}

ptrdiff_t Exchange::sendNow(int fd, std::string_view a, std::string_view b, std::string_view c) {
#if defined(_WIN32)
  (void)fd, (void)a, (void)b, (void)c;
  return 0;
#else
  iovec iov[3];
  int n = 0;
  for (std::string_view p : {a, b, c}) {
    if (!p.empty()) {
      iov[n++] = {const_cast<char*>(p.data()), p.size()};
    }
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
  while (true) {
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      return r;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
#endif
}

namespace {

// The handler's writer: it shapes the answer and hands its pieces to the exchange.
class Writer final : public ResponseWriter {
 public:
  explicit Writer(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers_.emplace_back(std::string(name), std::string(value));
  }

  Result<void> Send(int status, std::string_view body) override {
    if (state_ != kNone) {
      return Fail("httpd: the answer has already started");
    }
    state_ = kWhole;
    status = checked(status);
    bool withBody = bodyAllowed(status);
    // A HEAD answer declares the length it would have had.
    std::string head =
        header(status, withBody ? fmt::format("Content-Length: {}\r\n", body.size()) : "");
    return ex_->put(head, withBody && !ex_->head ? body : std::string_view(), {}, true);
  }

  Result<void> Start(int status) override {
    if (state_ != kNone) {
      return Fail("httpd: the answer has already started");
    }
    state_ = kStream;
    status = checked(status);
    chunked_ = bodyAllowed(status) && !ex_->head;
    std::string head = header(status, chunked_ ? "Transfer-Encoding: chunked\r\n" : "");
    return ex_->put(head, {}, {}, false);
  }

  Result<void> Write(std::string_view chunk) override {
    if (state_ == kNone) {
      BRELLOX_TRY(Start(200));
    }
    if (state_ == kAborted) {
      return Fail("httpd: the answer has ended");
    }
    if (state_ != kStream) {
      return Fail("httpd: the answer was sent whole");
    }
    if (chunk.empty() || !chunked_) {
      return {};
    }
    char size[24];
    auto n = fmt::format_to_n(size, sizeof size, "{:x}\r\n", chunk.size()).size;
    return ex_->put(std::string_view(size, n), chunk, "\r\n", false);
  }

  void Abort() override {
    if (state_ == kWhole || state_ == kAborted) {
      return;
    }
    state_ = kAborted;
    (void)ex_->put({}, {}, {}, true, true);
  }

  Token Gone() const override { return ex_->gone; }

  // After the handler returned: the end of the answer, or a whole empty one.
  void finish(bool failed) {
    switch (state_) {
      case kNone:
        state_ = kWhole;
        (void)ex_->put(header(failed ? 500 : 200, "Content-Length: 0\r\n"), {}, {}, true);
        break;
      case kStream:
        (void)ex_->put(chunked_ ? "0\r\n\r\n" : "", {}, {}, true);
        break;
      case kWhole:
      case kAborted:
        // The last piece is queued and the end waited for.
        break;
    }
  }

 private:
  enum State { kNone, kWhole, kStream, kAborted };

  static int checked(int status) { return status < 200 || status > 999 ? 500 : status; }
  static bool bodyAllowed(int status) { return status != 204 && status != 304; }

  std::string header(int status, std::string_view framing) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    for (const auto& [k, v] : headers_) {
      // A name or value that could break the framing is dropped.
      if (!isToken(k) || serverOwned(k) ||
          v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        continue;
      }
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    h += framing;
    if (!ex_->keepAlive) {
      h += "Connection: close\r\n";
    }
    h += "\r\n";
    return h;
  }

  std::shared_ptr<Exchange> ex_;
  HeaderList headers_;
  State state_ = kNone;
  bool chunked_ = false;
};

}  // namespace

void Server::Impl::accept() {
  if (stopping) {
    return;
  }
  if (open >= opts.MaxConnections) {
    acceptPaused = true;
    return;
  }
  acceptor->async_accept([self = this](error_code ec, tcp::socket sock) {
    if (self->stopping) {
      return;
    }
    if (ec) {
      // Out of descriptors or a similar passing failure: try again shortly.
      self->log(fmt::format("httpd: accept: {}", ec.message()));
      self->acceptRetry->expires_after(std::chrono::milliseconds(100));
      self->acceptRetry->async_wait([self](error_code ec) {
        if (!ec) {
          self->accept();
        }
      });
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(*self, std::move(sock));
    self->conns.emplace(c.get(), c);
    {
      std::lock_guard lock(self->mu);
      self->open++;
    }
    c->start();
    self->accept();
  });
}

void Server::Impl::connClosed(Conn* c) {
  conns.erase(c);
  {
    std::lock_guard lock(mu);
    open--;
    cv.notify_all();
  }
  if (acceptPaused && !stopping) {
    acceptPaused = false;
    accept();
  }
}

void Server::Impl::beginStop() {
  stopping = true;
  error_code ec;
  acceptor->close(ec);
  acceptRetry->cancel();
  for (auto& [raw, weak] : conns) {
    auto c = weak.lock();
    if (c && !c->exchange) {
      c->closeSocket();
    }
  }
}

void Server::Impl::cut() {
  for (auto& [raw, weak] : conns) {
    auto c = weak.lock();
    if (!c) {
      continue;
    }
    if (c->exchange) {
      c->exchange->markBroken();
    }
    c->closeSocket();
  }
}

void Server::Impl::spawn(std::shared_ptr<Exchange> ex, Request req) {
  handlers.Add();
  std::function<void()> job = [this, ex = std::move(ex), req = std::move(req)]() mutable {
    Writer w(ex);
    bool failed = false;
    try {
      opts.Handle(req, w);
    } catch (const std::exception& e) {
      failed = true;
      log(fmt::format("httpd: handler for {} failed: {}", req.Method, e.what()));
    } catch (...) {
      failed = true;
      log(fmt::format("httpd: handler for {} failed", req.Method));
    }
    w.finish(failed);
  };
  job = [this, handler = std::move(job)]() mutable {
    handler();
    handler = nullptr;  // what the task held goes before the count says it is done
    handlers.Done();
  };
  if (!handoff) {
    handoff = std::move(job);
    return;
  }
  startTask(std::move(job));
}

void Server::Impl::startTask(std::function<void()> job) {
  std::lock_guard lock(poolMu);
  if (!idle.empty()) {
    Parked* p = idle.back();
    idle.pop_back();
    p->job = std::move(job);
    p->cv.notify_one();
    return;
  }
  // Threads that ended since the last start are joined here, so few pile up.
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, job = std::move(job), done]() mutable {
    runWorker(std::move(job));
    done->store(true);
  });
  workers.push_back(Worker{std::move(t), std::move(done)});
}

void Server::Impl::runWorker(std::function<void()> job) {
  while (true) {
    job();
    job = nullptr;
    std::unique_lock lock(poolMu);
    if (poolStop || idle.size() >= kParked) {
      return;
    }
    // Taken off idle by whoever sets job or stop.
    Parked me;
    idle.push_back(&me);
    me.cv.wait(lock, [&] { return me.job || me.stop; });
    if (!me.job) {
      return;
    }
    job = std::move(me.job);
  }
}

void Server::Impl::stopWorkers() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(poolMu);
    poolStop = true;
    for (Parked* p : idle) {
      p->stop = true;
      p->cv.notify_one();
    }
    idle.clear();
    all.swap(workers);
  }
  for (auto& w : all) {
    w.thread.join();
  }
}

void Server::Impl::close(Duration grace) {
  {
    std::unique_lock lock(mu);
    if (closeStarted) {
      cv.wait(lock, [&] { return closed; });
      return;
    }
    closeStarted = true;
  }
  asio::post(io, [this] { beginStop(); });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, grace, [&] { return open == 0; });
  }
  asio::post(io, [this] { cut(); });
  handlers.Wait();
  work.reset();
  {
    // Every socket is closed now; their last completions run and the connections go.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return open == 0; })) {
      log("httpd: connections still open after close");
    }
  }
  io.stop();
  stopWorkers();  // the loop's thread among them
  std::lock_guard lock(mu);
  closed = true;
  cv.notify_all();
}

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  if (!opts.Handle) {
    return Fail("httpd: no handler");
  }
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  error_code ec;
  auto addr = asio::ip::make_address(impl->opts.Host, ec);
  if (ec) {
    return Failf("httpd: listen on {}: {}", impl->opts.Host, ec.message());
  }
  tcp::endpoint ep(addr, impl->opts.Port);
  auto& a = *impl->acceptor;
  if (a.open(ep.protocol(), ec); !ec) {
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
  }
  if (!ec) {
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return Failf("httpd: listen on {}:{}: {}", impl->opts.Host, impl->opts.Port, ec.message());
  }
  impl->port = a.local_endpoint().port();
  impl->work.emplace(impl->io.get_executor());
  asio::post(impl->io, [p = impl.get()] { p->accept(); });
  impl->startTask([p = impl.get()] { p->runIO(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  if (impl_) {
    impl_->close(Duration::zero());
  }
}

void Server::Close(Duration grace) {
  impl_->close(grace);
}

uint16_t Server::Port() const {
  return impl_->port;
}
std::string Server::Addr() const {
  return fmt::format("{}:{}", impl_->opts.Host, impl_->port);
}
std::string Server::URL() const {
  return "http://" + Addr();
}

}  // namespace brellox::httpd
