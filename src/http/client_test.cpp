#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/nginx_for_tests.h"
#include "httpd/server.h"
#include "testing/temp_dir.h"

namespace brellox::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string errText(const Result<Response>& r) {
  return r ? "ok" : r.error().Text();
}

// The test's own upstream: echoes, streams, stalls and redirects on request.
class Upstream {
 public:
  Upstream() {
    auto s = httpd::Server::Start(
        {.Handle = [this](const httpd::Request& r, httpd::ResponseWriter& w) { handle(r, w); }});
    EXPECT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }
  ~Upstream() { srv->Close(0s); }
  std::string URL() const { return srv->URL(); }

  std::unique_ptr<httpd::Server> srv;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "METHOD target" of each request
  int stalls = 0;                 // stalling handlers started so far

  void waitStalls(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return stalls >= n; });
  }

 private:
  void stalled() {
    std::lock_guard lock(mu);
    stalls++;
    cv.notify_all();
  }

  void handle(const httpd::Request& r, httpd::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Method + " " + r.Target);
    }
    std::string_view p = r.Path();
    if (p == "/echo" || p == "/up/echo") {
      w.SetHeader("X-Method", r.Method);
      w.SetHeader("X-Auth", std::string(r.Get("Authorization")));
      w.SetHeader("X-Content-Type", std::string(r.Get("Content-Type")));
      std::string names;
      for (const auto& [k, v] : r.Headers) {
        names += (names.empty() ? "" : ",") + k;
      }
      w.SetHeader("X-Names", names);
      (void)w.Send(200, r.Method + " " + r.Body);
      return;
    }
    if (p == "/chunks") {
      for (auto part : {"one,", "two,", "three"}) {
        (void)w.Write(part);
      }
      return;
    }
    if (p == "/big") {
      (void)w.Send(200, std::string(10000, 'b'));
      return;
    }
    if (p == "/nolength") {
      (void)w.Write(std::string(10000, 'b'));
      return;
    }
    if (p == "/up/noheaders" || p == "/noheaders") {
      stalled();
      (void)w.Gone().WaitFor(30s);
      return;
    }
    if (p == "/up/stall" || p == "/stall") {
      (void)w.Write("first");
      stalled();
      (void)w.Gone().WaitFor(30s);
      return;
    }
    if (p == "/redirect") {
      // ?status=303&to=URL
      std::string q(r.Query());
      auto amp = q.find('&');
      int status = std::stoi(q.substr(7, amp - 7));
      w.SetHeader("Location", q.substr(amp + 4));
      (void)w.Send(status, "moved");
      return;
    }
    if (p == "/proxy-seen" || r.Method == "CONNECT") {
      (void)w.Send(403, "no tunnels here");
      return;
    }
    (void)w.Send(404, "not found");
  }
};

std::shared_ptr<Client> client(Options o = {}) {
  return NewClient(std::move(o));
}

TEST(HttpClient, TalksToHttpd) {
  Upstream up;
  auto c = client();
  Token t;
  struct Case {
    Request req;
    int status;
    std::string statusText;
    std::string body;
    std::string header;  // "Name=value" expected in the answer
  };
  for (const auto& tc : std::vector<Case>{
           // Only the headers the caller gave, none of curl's defaults.
           {{.URL = up.URL() + "/echo"}, 200, "200 OK", "GET ", "X-Names=Host"},
           {{.Method = "POST", .URL = up.URL() + "/echo", .Body = "hi"},
            200,
            "200 OK",
            "POST hi",
            "X-Names=Host,Content-Length"},
           {{.URL = up.URL() + "/echo", .Headers = {{"Accept", "text/event-stream"}}},
            200,
            "200 OK",
            "GET ",
            "X-Names=Host,Accept"},
           {{.Method = "PUT",
           .URL = up.URL() + "/echo",
           .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}},
           .Body = "{}"},
            200,
            "200 OK",
            "PUT {}",
            "X-Auth=Bearer x"},
           {{.Method = "HEAD", .URL = up.URL() + "/echo"}, 200, "200 OK", "", "X-Method=HEAD"},
           {{.URL = up.URL() + "/chunks"}, 200, "200 OK", "one,two,three", ""},
           {{.URL = up.URL() + "/nothing?q=1"}, 404, "404 Not Found", "not found", ""},
       }) {
    auto r = c->Do(t, tc.req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, tc.status) << tc.req.URL;
    EXPECT_EQ(r->StatusText, tc.statusText) << tc.req.URL;
    EXPECT_EQ(r->Body, tc.body) << tc.req.URL;
    if (!tc.header.empty()) {
      auto eq = tc.header.find('=');
      EXPECT_EQ(r->Get(tc.header.substr(0, eq)), tc.header.substr(eq + 1)) << tc.req.URL;
    }
  }
}

TEST(HttpClient, StreamsHeadersThenPieces) {
  Upstream up;
  std::vector<std::string> events;
  auto r = client()->Stream(Token(), {.URL = up.URL() + "/chunks"},
                            {.OnHeaders = [&](const Response& resp) -> Result<void> {
                               events.push_back(fmt::format("headers {}", resp.Status));
                               return {};
                             },
                             .OnData = [&](std::string_view d) -> Result<void> {
                               events.push_back(std::string(d));
                               return {};
                             }});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "headers 200");
  std::string body;
  for (size_t i = 1; i < events.size(); i++) {
    body += events[i];
  }
  EXPECT_EQ(body, "one,two,three");

  // A sink's error ends the request and comes back unchanged.
  auto stop = client()->Stream(
      Token(), {.URL = up.URL() + "/chunks"},
      {.OnData = [](std::string_view) -> Result<void> { return Fail("sink is full"); }});
  EXPECT_EQ(errText(stop), "sink is full");
}

TEST(HttpClient, CapsBodyInFlight) {
  Upstream up;
  for (std::string path : {"/big", "/nolength"}) {
    auto r = client()->Do(Token(), {.URL = up.URL() + path + "?token=secret", .MaxBytes = 9999});
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(ErrTooLarge())) << r.error().Text();
    EXPECT_EQ(r.error().Text(),
              fmt::format("GET {}{}: response body over the limit of 9999 bytes", up.URL(), path));
    auto exact = client()->Do(Token(), {.URL = up.URL() + path, .MaxBytes = 10000});
    ASSERT_TRUE(exact) << exact.error().Text();
    EXPECT_EQ(exact->Body.size(), 10000u);
  }
}

TEST(HttpClient, CancelsWhileWaitingAndWhileReading) {
  Upstream up;
  int n = 0;
  for (std::string path : {"/noheaders", "/stall"}) {
    auto [tok, cancel] = Token().WithCancel();
    std::thread canceller([&, cancel = cancel, want = ++n] {
      up.waitStalls(want);
      cancel();
    });
    auto r = client()->Do(tok, {.URL = up.URL() + path});
    canceller.join();
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(errs::Cancelled())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), fmt::format("GET {}{}: context canceled", up.URL(), path));
  }
  // A token that has fired sends nothing.
  auto [tok, cancel] = Token().WithCancel();
  cancel();
  EXPECT_EQ(errText(client()->Do(tok, {.URL = up.URL() + "/echo"})),
            fmt::format("GET {}/echo: context canceled", up.URL()));
  std::lock_guard lock(up.mu);
  EXPECT_EQ(up.seen.size(), 2u);
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
  Upstream up;
  struct Case {
    Request req;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {{.URL = "http://192.0.2.1/x?k=v"},
            "GET http://192.0.2.1/x: plain http is allowed only to loopback"},
           {{.URL = "ftp://127.0.0.1/x"},
            "GET ftp://127.0.0.1/x: only http and https URLs are allowed"},
           {{.URL = "no url"}, "GET no url: invalid URL"},
           {{.Method = "G T", .URL = up.URL()}, "G T " + up.URL() + ": invalid method"},
           {{.URL = up.URL(), .Headers = {{"X-A", "1\r\nX-B: 2"}}},
            "GET " + up.URL() + ": invalid header \"X-A\""},
       }) {
    auto r = client()->Do(Token(), tc.req);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_TRUE(r.error().Is(ErrInvalidRequest())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  std::lock_guard lock(up.mu);
  EXPECT_TRUE(up.seen.empty());
}

TEST(HttpClient, FollowsRedirectsByTheRules) {
  Upstream up;
  std::string u = up.URL();
  std::string other = "http://localhost:" + std::to_string(up.srv->Port());
  struct Case {
    Request req;
    std::string want;  // body, or the error text
  };
  for (const auto& tc : std::vector<Case>{
           // 303 turns a POST into a GET without its body.
           {{.Method = "POST", .URL = u + "/redirect?status=303&to=/echo", .Body = "x"}, "GET "},
           // 307 keeps method and body.
           {{.Method = "POST", .URL = u + "/redirect?status=307&to=/echo", .Body = "x"}, "POST x"},
           // Credentials stay on the host they were meant for.
           {{.URL = u + "/redirect?status=302&to=" + other + "/echo",
           .Headers = {{"Authorization", "Bearer t"}}},
            "GET "},
           {{.URL = u + "/redirect?status=302&to=http://192.0.2.1/x?q"},
            "GET " + u + "/redirect: redirect to http://192.0.2.1/x refused"},
           {{.URL = u + "/redirect?status=302&to=file:///etc/passwd"},
            "GET " + u + "/redirect: redirect to file:///etc/passwd refused"},
       }) {
    auto r = client()->Do(Token(), tc.req);
    EXPECT_EQ(r ? r->Body : r.error().Text(), tc.want) << tc.req.URL;
    // A hop is refused as the first URL would be.
    EXPECT_TRUE(r || r.error().Is(ErrInvalidRequest())) << tc.req.URL;
    if (r && !tc.req.Headers.empty()) {
      EXPECT_EQ(r->Get("X-Auth"), "");
      EXPECT_EQ(r->URL, other + "/echo");
    }
  }
  // Without a Location the 3xx is the answer.
  auto r = client()->Do(Token(), {.URL = u + "/redirect?status=302&to="});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 302);

  // A request that follows none gets each redirect as it came, and nothing goes to its target.
  for (int status : {301, 302, 303, 307, 308}) {
    {
      std::lock_guard lock(up.mu);
      up.seen.clear();
    }
    std::string target = fmt::format("/redirect?status={}&to={}/echo", status, other);
    auto kept = client()->Do(Token(), {.Method = "POST",
                                       .URL = u + target,
                                       .Body = "x",
                                       .FollowRedirects = false});
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(kept->Status, status);
    EXPECT_EQ(kept->Body, "moved");
    EXPECT_EQ(kept->Get("Location"), other + "/echo");
    EXPECT_EQ(kept->URL, u + target);
    std::lock_guard lock(up.mu);
    EXPECT_EQ(up.seen, std::vector<std::string>{"POST " + target});
  }
}

// A raw server that sends exactly these bytes to its one client and hangs up.
uint16_t serveOnce(std::string bytes, std::thread& t) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  t = std::thread([l, bytes = std::move(bytes)] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(c);
    ::close(l);
  });
  return ntohs(a.sin_port);
}

TEST(HttpClient, ReportsTransportFailures) {
  std::thread t;
  uint16_t port = serveOnce("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", t);
  auto r = client()->Do(Token(), {.URL = fmt::format("http://127.0.0.1:{}/f", port)});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errs::UnexpectedEOF())) << r.error().Text();

  uint16_t closed = testing::FreePort();
  r = client()->Do(Token(), {.URL = fmt::format("http://127.0.0.1:{}/x?secret=1", closed)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(fmt::format("GET http://127.0.0.1:{}/x: ", closed)))
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("127.0.0.1 port " + std::to_string(closed)), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
}

// libcurl is loaded by the first request: without it (or with a library that is not curl) every
// request fails with the library's name, again on the next try, and other clients are unaffected.
TEST(HttpClient, WithoutLibcurlRequestsFailNamingTheLibrary) {
  Upstream up;
  for (std::string lib : {"libbrellox-no-such-curl.so.4", "libz.so.1"}) {
    auto c = client({.CurlLibrary = lib});
    for (int attempt = 0; attempt < 2; attempt++) {
      auto r = c->Do(Token(), {.URL = up.URL() + "/echo?secret=1"});
      ASSERT_FALSE(r) << lib;
      EXPECT_TRUE(r.error().Text().starts_with(
          fmt::format("GET {}/echo: {} could not be loaded: ", up.URL(), lib)))
          << r.error().Text();
    }
  }
  auto r = client()->Do(Token(), {.URL = up.URL() + "/echo"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
}

TEST(HttpClient, TakesProxiesFromEnvironmentButNotForLoopback) {
  Upstream proxy;
  ::setenv("https_proxy", proxy.URL().c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // A far host goes through the proxy (which refuses the tunnel): nothing leaves loopback.
  auto far = client()->Do(Token(), {.URL = "https://far.example/x"});
  // Loopback never goes through a proxy.
  auto near = client()->Do(Token(), {.URL = proxy.URL() + "/echo"});
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().Text().find("403"), std::string::npos) << far.error().Text();
  ASSERT_TRUE(near) << near.error().Text();
  std::lock_guard lock(proxy.mu);
  EXPECT_EQ(proxy.seen, (std::vector<std::string>{"CONNECT far.example:443", "GET /echo"}));
}

// Debian's nginx: static files, a slow upstream behind it, and a TLS listener.
class HttpClientNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    www = tmp / "www";
    big = std::string(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) {
      big[i] = static_cast<char>('a' + i % 26);
    }
    brellox::testing::WriteFile(www / "small.txt", "hello\n");
    brellox::testing::WriteFile(www / "big.bin", big);
    auto cert = testing::MakeCert(tmp.path());
    ASSERT_TRUE(cert) << cert.error().Text();
    caFile = cert->CertFile.string();
    auto n = testing::Nginx::Start(
        tmp / "nginx",
        {.Root = www,
         .TLS = *cert,
         .UpstreamPort = up.srv->Port(),
         .Extra = "location = /to-tls { return 302 https://127.0.0.1:@TLS@/small.txt; }\n"
                  "    location = /to-http { return 302 http://127.0.0.1:@PORT@/small.txt; }\n"});
    ASSERT_TRUE(n) << n.error().Text();
    nginx = std::move(*n);
  }

  brellox::testing::TempDir tmp;
  fs::path www;
  std::string big;
  std::string caFile;
  Upstream up;
  std::unique_ptr<testing::Nginx> nginx;
};

TEST_F(HttpClientNginx, FetchesStaticFilesAndFollowsToTLS) {
  auto c = client({.CAFile = caFile});
  auto small = c->Do(Token(), {.URL = nginx->URL() + "/small.txt"});
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Body, "hello\n");
  EXPECT_EQ(small->ContentLength, 6);
  auto b = c->Do(Token(), {.URL = nginx->URL() + "/big.bin"});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(b->Body == big);
  auto missing = c->Do(Token(), {.URL = nginx->URL() + "/none"});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->StatusText, "404 Not Found");

  for (std::string u : {nginx->URL() + "/to-tls", nginx->TLSURL() + "/to-http"}) {
    auto r = c->Do(Token(), {.URL = u});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, "hello\n") << u;
  }
}

TEST_F(HttpClientNginx, ChecksCertificates) {
  // The test certificate is trusted only when named.
  auto r = client()->Do(Token(), {.URL = nginx->TLSURL() + "/small.txt"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  auto ok = client({.CAFile = caFile})->Do(Token(), {.URL = nginx->TLSURL() + "/small.txt"});
  ASSERT_TRUE(ok) << ok.error().Text();
  // It names 127.0.0.1 and localhost; another loopback address does not match.
  auto other =
      client({.CAFile = caFile})
          ->Do(Token(), {.URL = fmt::format("https://127.0.0.2:{}/small.txt", nginx->TLSPort)});
  EXPECT_FALSE(other);
}

TEST_F(HttpClientNginx, TimesOutOnSlowUpstream) {
  struct Case {
    std::string path;
    Request req;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"/up/noheaders", {.HeaderTimeout = 200ms}, "no response headers within 0.2s"},
           {"/up/stall", {.IdleTimeout = 200ms}, "no data for 0.2s"},
       }) {
    Request req = tc.req;
    req.URL = nginx->URL() + tc.path + "?k=v";
    auto r = client()->Do(Token(), req);
    ASSERT_FALSE(r) << tc.path;
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), fmt::format("GET {}{}: {}", nginx->URL(), tc.path, tc.want));
  }
}

}  // namespace
}  // namespace brellox::http
