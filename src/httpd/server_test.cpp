#include "httpd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "proc/child.h"
#include "proc/lines.h"
#include "testing/temp_dir.h"

namespace brellox::httpd {
namespace {

using namespace std::chrono_literals;

std::string curlPath() {
  std::string p = BRELLOX_CURL_CLI;
  return std::filesystem::exists(p) ? p : "/usr/bin/curl";
}

std::unique_ptr<Server> mustStart(Options o) {
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A blocking loopback socket whose reads give up after 10 s.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // False once the server has closed the connection.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or 10 s of silence).
  std::string ReadAll() {
    std::string out;
    char b[65536];
    while (true) {
      auto n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        return out;
      }
      out.append(b, static_cast<size_t>(n));
    }
  }

  // Exactly n bytes, or fewer when the connection ends first.
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Reads until the bytes read end with or contain `until`.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char c;
    while (out.find(until) == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) {
        break;
      }
      out += c;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string runCurl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-q", "-s", "-S", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  auto c = proc::Start(curlPath(), all, {"PATH=/usr/bin:/bin"}, "");
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) {
    return "";
  }
  std::string out;
  char b[65536];
  while (true) {
    auto n = (*c)->Stdout.Read(b, sizeof b);
    if (!n || *n == 0) {
      break;
    }
    out.append(b, *n);
  }
  EXPECT_TRUE((*c)->Wait());
  return out;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    n++;
  }
  return n;
}

// Echoes what it got; "/stream" answers in three chunks.
void echo(const Request& r, ResponseWriter& w) {
  if (r.Path() == "/stream") {
    for (auto part : {"a", "bb", "ccc"}) {
      if (!w.Write(part)) {
        return;
      }
    }
    return;
  }
  w.SetHeader("Content-Type", "text/plain");
  w.SetHeader("X-Method", r.Method);
  w.SetHeader("X-Query", std::string(r.Query()));
  w.SetHeader("X-Bad", "a\r\nInjected: yes");
  (void)w.Send(r.Path() == "/missing" ? 404 : 200,
               fmt::format("{} {} body={}", r.Method, r.Path(), r.Body.size()));
}

TEST(Httpd, AnswersCurl) {
  auto srv = mustStart({.Handle = echo});
  ASSERT_TRUE(srv);
  testing::TempDir tmp;
  auto big = testing::WriteFile(tmp / "big", std::string(3 << 20, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::string u = srv->URL();
  for (const auto& c : std::vector<Case>{
           {{u + "/a?x=1"}, "GET /a body=0"},
           {{"-d", "hello", u + "/p"}, "POST /p body=5"},
           // curl asks for 100-continue before a body this large.
           {{"--data-binary", "@" + big.string(), u + "/big"}, "POST /big body=3145728"},
           {{"-w", " %{http_code}", u + "/missing"}, "GET /missing body=0 404"},
           {{u + "/stream"}, "abbccc"},
           {{"-I", u + "/h"},
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Method: HEAD\r\nX-Query: \r\n"
            "Content-Length: 14\r\n\r\n"},
           // Both answers come over one connection.
           {{"-w", " %{num_connects}", u + "/1", u + "/2"}, "GET /1 body=0 1GET /2 body=0 0"},
       }) {
    EXPECT_EQ(runCurl(c.args), c.want) << c.args.back();
  }
}

TEST(Httpd, StreamReachesCurlChunkByChunk) {
  std::promise<void> seen;
  auto seenF = seen.get_future().share();
  auto srv = mustStart({.Handle = [&](const Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    ASSERT_TRUE(w.Write("first\n"));
    // The second chunk only after the client showed the first.
    if (seenF.wait_for(10s) != std::future_status::ready) {
      return;
    }
    (void)w.Write("second\n");
  }});
  ASSERT_TRUE(srv);
  auto c = proc::Start(curlPath(), {"-q", "-s", "--no-buffer", "--noproxy", "*", srv->URL()},
                       {"PATH=/usr/bin:/bin"}, "");
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(proc::ReadLines((*c)->Stdout, [&](std::string_view l) {
    lines.emplace_back(l);
    if (l == "first") {
      seen.set_value();
    }
  }));
  EXPECT_TRUE((*c)->Wait());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(Httpd, RefusesBadRequests) {
  auto srv = mustStart({.Handle = echo, .MaxHeaderBytes = 8192, .MaxBodyBytes = 100});
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    std::string request;
    std::string wantStatus;
  };
  for (const auto& c : std::vector<Case>{
           {"bad method", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"bad version", "GET / HTTP/9.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"no target", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"1 MiB header",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
           {"declared body too long",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
            "HTTP/1.1 413 Payload Too Large\r\n"},
           {"chunked body too long",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
                std::string(101, 'b') + "\r\n0\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large\r\n"},
           // Framing that two readers could take apart differently (RFC 9112): the body of
           // a request whose last coding is not chunked has no known length, and would be
           // read as the next request.
           {"last coding not chunked",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
            "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n"},
           {"chunked, then another coding",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n"},
           {"obsolete line folding",
            "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n"},
           {"folding with a tab",
            "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n"},
           {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    Raw r(srv->Port());
    ASSERT_TRUE(r.ok());
    // The server may answer before the request is all sent; it reads the rest and drops it.
    std::thread sender([&] { r.Send(c.request); });
    std::string got = r.ReadAll();
    sender.join();
    EXPECT_EQ(got.substr(0, c.wantStatus.size()), c.wantStatus) << c.name;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    // The handler never saw it, nor anything after it.
    EXPECT_EQ(got.find("body="), std::string::npos) << c.name;
  }

  // What is close to those and still sound is served.
  for (const auto& [name, request, want] : std::vector<std::array<std::string, 3>>{
           {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "POST / body=5"},
           {"white space inside a value", "X-A: one \t two\r\n\r\n", "POST / body=0"},
       }) {
    Raw r(srv->Port());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + request));
    std::string got = r.ReadAll();
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << name;
    EXPECT_TRUE(got.ends_with(want)) << name << ": " << got;
  }
}

TEST(Httpd, PassesCutBodyWhenAsked) {
  auto srv = mustStart({.Handle =
                            [](const Request& r, ResponseWriter& w) {
                              (void)w.Send(200, fmt::format("{} {}", r.Body, r.BodyCut));
                            },
                        .MaxBodyBytes = 4,
                        .PassLongBodies = true});
  ASSERT_TRUE(srv);
  Raw r(srv->Port());
  ASSERT_TRUE(r.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  std::string got = r.ReadAll();
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 9), "0123 true");
}

TEST(Httpd, CutsTricklingAndIdleClients) {
  auto srv = mustStart({.Handle = echo, .IdleTimeout = 200ms, .HeaderTimeout = 300ms});
  ASSERT_TRUE(srv);
  {
    // A header byte every 20 ms would need 2 s; the connection is closed long before.
    Raw r(srv->Port());
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(60, 's') + "\r\n\r\n";
    size_t sent = 0;
    for (; sent < req.size(); sent++) {
      if (!r.Send(req.substr(sent, 1))) {
        break;
      }
      std::this_thread::sleep_for(20ms);  // the trickle under test, not a synchronisation
    }
    EXPECT_LT(sent, req.size());
  }
  {
    // An answered connection left idle is closed after the idle limit.
    Raw r(srv->Port());
    ASSERT_TRUE(r.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = r.ReadAll();
    EXPECT_NE(got.find("GET /x body=0"), std::string::npos);
  }
}

TEST(Httpd, ZeroLimitsAreNone) {
  // Big enough that the answer waits for the socket.
  const std::string big(16 << 20, 'z');
  auto srv = mustStart(
      {.Handle = [&](const Request& r,
                     ResponseWriter& w) { (void)w.Send(200, r.Method == "POST" ? big : "again"); },
       .IdleTimeout = 0s,
       .BodyTimeout = 0s,
       .WriteTimeout = 0s});
  ASSERT_TRUE(srv);
  Raw r(srv->Port());
  // The body only after the 100 Continue came back, the second request only after the first
  // answer was read: a limit of zero that cut at once would have closed the connection.
  ASSERT_TRUE(
      r.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
             "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(r.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(r.Send("abc"));
  std::string head = r.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 16777216\r\n"), std::string::npos) << head;
  EXPECT_EQ(r.ReadN(big.size()), big);
  ASSERT_TRUE(r.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = r.ReadAll();
  EXPECT_EQ(got.substr(got.find("\r\n\r\n")), "\r\n\r\nagain");
}

TEST(Httpd, AbortCutsTheAnswerWithoutItsEnd) {
  std::promise<std::string> afterAbort;
  std::atomic<bool> reported{false};
  auto srv = mustStart({.Handle = [&](const Request& r, ResponseWriter& w) {
    if (r.Path() == "/mid") {
      (void)w.Write("part");
    }
    w.Abort();
    w.Abort();
    auto again = w.Write("more");
    if (r.Path() == "/mid" && !reported.exchange(true)) {
      afterAbort.set_value(again ? "ok" : again.error().Text());
    }
  }});
  ASSERT_TRUE(srv);
  struct Case {
    std::string path;
    std::string want;  // everything the client reads before the connection ends
  };
  for (const auto& c : std::vector<Case>{
           {"/mid", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n"},
           {"/before", ""},
       }) {
    Raw r(srv->Port());
    // A keep-alive request: only the cut ends ReadAll.
    ASSERT_TRUE(r.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(r.ReadAll(), c.want) << c.path;
  }
  EXPECT_EQ(afterAbort.get_future().get(), "httpd: the answer has ended");
  // curl reports the broken stream as an error after the part it got.
  auto c = proc::Start(curlPath(), {"-q", "-s", "--noproxy", "*", srv->URL() + "/mid"},
                       {"PATH=/usr/bin:/bin"}, "");
  ASSERT_TRUE(c) << c.error().Text();
  std::string out;
  char b[256];
  while (true) {
    auto n = (*c)->Stdout.Read(b, sizeof b);
    if (!n || *n == 0) {
      break;
    }
    out.append(b, *n);
  }
  EXPECT_EQ(out, "part");
  EXPECT_FALSE((*c)->Wait());
}

TEST(Httpd, TellsHandlerWhenClientLeaves) {
  std::map<std::string, std::promise<std::string>> results;
  results["/stream"];
  results["/wait"];
  auto srv = mustStart({.Handle = [&](const Request& r, ResponseWriter& w) {
    auto& result = results.at(std::string(r.Path()));
    if (r.Path() == "/wait") {
      // Writes nothing: only the watch on the connection can tell.
      bool fired = w.Gone().WaitFor(10s);
      result.set_value(fired ? "gone" : "not told");
      return;
    }
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100000; i++) {
      auto ok = w.Write(chunk);
      if (!ok) {
        result.set_value(ok.error().Is(ErrGone()) && w.Gone().Fired() ? "gone" : "other");
        return;
      }
    }
    result.set_value("not told");
  }});
  ASSERT_TRUE(srv);
  for (auto& [path, result] : results) {
    auto f = result.get_future();
    Raw r(srv->Port());
    ASSERT_TRUE(r.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (path == "/stream") {
      r.ReadUntil("\r\n\r\n");
    }
    r.Close();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << path;
    EXPECT_EQ(f.get(), "gone") << path;
  }
}

TEST(Httpd, CutsClientThatStopsReading) {
  std::promise<std::string> result;
  auto srv = mustStart({.Handle =
                            [&](const Request&, ResponseWriter& w) {
                              // Without back-pressure this would queue 6 GiB.
                              std::string chunk(64 * 1024, 'x');
                              for (int i = 0; i < 100000; i++) {
                                auto ok = w.Write(chunk);
                                if (!ok) {
                                  result.set_value(ok.error().Text());
                                  return;
                                }
                              }
                              result.set_value("never blocked");
                            },
                        .WriteTimeout = 200ms,
                        .WriteWindow = 64 * 1024});
  ASSERT_TRUE(srv);
  Raw r(srv->Port());
  ASSERT_TRUE(r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "httpd: client has gone away");
}

// The body of a chunked answer, or "" when its framing is broken.
std::string unchunk(std::string_view raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) {
    return "";
  }
  raw.remove_prefix(at + 4);
  std::string body;
  while (true) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) {
      return "";
    }
    size_t n = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (n == 0) {
      return body;
    }
    if (raw.size() < n + 2) {
      return "";
    }
    body.append(raw.substr(0, n));
    raw.remove_prefix(n + 2);
  }
}

// A handler sends what the socket takes at once itself and leaves the rest to the I/O thread:
// the bytes must reach the client whole and in order across that change, whether one piece
// is split (a whole answer larger than the socket takes) or many follow each other.
TEST(Httpd, AnswersArriveWholeAndInOrder) {
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  // Pieces of 1 byte to 200 KiB, so that both small and large ones meet a full socket.
  std::vector<std::string_view> pieces;
  for (size_t at = 0, n = 1; at < big.size(); at += n, n = n * 3 % 200000 + 1) {
    pieces.push_back(std::string_view(big).substr(at, std::min(n, big.size() - at)));
  }
  auto srv = mustStart({.Handle =
                            [&](const Request& r, ResponseWriter& w) {
                              if (r.Path() == "/whole") {
                                (void)w.Send(200, big);
                                return;
                              }
                              for (auto p : pieces) {
                                if (!w.Write(p)) {
                                  return;
                                }
                              }
                            },
                        .WriteWindow = 256 * 1024});
  ASSERT_TRUE(srv);
  for (std::string path : {"/whole", "/stream"}) {
    SCOPED_TRACE(path);
    Raw r(srv->Port());
    ASSERT_TRUE(r.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = r.ReadAll();
    std::string body = path == "/whole" ? got.substr(got.find("\r\n\r\n") + 4) : unchunk(got);
    ASSERT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big);
  }
}

// The thread that reads a request runs its handler and hands the I/O loop on: a handler that
// blocks must not keep other connections from being served.
TEST(Httpd, BlockedHandlerLeavesOtherConnectionsServed) {
  std::promise<void> blocked, freed;
  auto freedF = freed.get_future().share();
  auto srv = mustStart({.Handle = [&](const Request& r, ResponseWriter& w) {
    if (r.Path() == "/block") {
      blocked.set_value();
      bool ok = freedF.wait_for(10s) == std::future_status::ready;
      (void)w.Send(200, ok ? "freed" : "timed out");
      return;
    }
    (void)w.Send(200, "other");
    freed.set_value();
  }});
  ASSERT_TRUE(srv);
  Raw a(srv->Port()), b(srv->Port());
  ASSERT_TRUE(a.Send("GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(b.Send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(b.ReadAll().ends_with("\r\n\r\nother"));
  EXPECT_TRUE(a.ReadAll().ends_with("\r\n\r\nfreed"));
}

TEST(Httpd, Answers200ConcurrentConnections) {
  auto srv = mustStart({.Handle = echo});
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 200; i++) {
    conns.push_back(std::make_unique<Raw>(srv->Port()));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(
        conns[i]->Send(fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", i)));
  }
  for (int i = 0; i < 200; i++) {
    EXPECT_NE(conns[i]->ReadAll().find(fmt::format("GET /{} body=0", i)), std::string::npos);
  }
}

TEST(Httpd, BoundsOpenConnections) {
  auto srv = mustStart({.Handle = echo, .MaxConnections = 1});
  ASSERT_TRUE(srv);
  Raw first(srv->Port());
  ASSERT_TRUE(first.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(first.ReadUntil("body=0").find("GET /1"), std::string::npos);
  // The second waits in the listen queue until the first is gone.
  Raw second(srv->Port());
  ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  first.Close();
  std::string got = second.ReadAll();
  EXPECT_NE(got.find("GET /2 body=0"), std::string::npos);
}

TEST(Httpd, CloseLetsExchangesFinishWithinGrace) {
  std::promise<void> started, release;
  auto releaseF = release.get_future().share();
  auto srv = mustStart({.Handle = [&](const Request&, ResponseWriter& w) {
    ASSERT_TRUE(w.Write("one,"));
    started.set_value();
    (void)releaseF.wait_for(10s);
    (void)w.Write("two");
  }});
  ASSERT_TRUE(srv);
  Raw idle(srv->Port());
  Raw r(srv->Port());
  ASSERT_TRUE(r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.get_future().wait();
  std::thread closer([&] { srv->Close(10s); });
  // The idle connection is closed at once; the running exchange goes on.
  EXPECT_EQ(idle.ReadAll(), "");
  release.set_value();
  std::string got = r.ReadAll();
  closer.join();
  // Answered in full, and then the connection was closed (ReadAll saw its end).
  EXPECT_EQ(got.substr(got.find("\r\n\r\n")), "\r\n\r\n4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n");
}

TEST(Httpd, CloseCutsOpenStreamAtDeadline) {
  (void)TimerService::Get();  // its one thread is not the server's
  size_t before = threadCount();
  std::promise<void> started;
  std::atomic<bool> told{false};
  auto srv = mustStart({.Handle = [&](const Request&, ResponseWriter& w) {
    ASSERT_TRUE(w.Write("data: 1\n\n"));
    started.set_value();
    told = w.Gone().WaitFor(30s);
  }});
  ASSERT_TRUE(srv);
  Raw r(srv->Port());
  ASSERT_TRUE(r.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.get_future().wait();
  auto t0 = Clock::now();
  srv->Close(300ms);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_TRUE(told);
  // The stream was cut: no last chunk.
  std::string got = r.ReadAll();
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace brellox::httpd
