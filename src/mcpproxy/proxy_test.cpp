#include "mcpproxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "http/client.h"
#include "http/nginx_for_tests.h"
#include "httpd/server.h"
#include "proc/child.h"
#include "proc/lines.h"
#include "testing/mcp_test_server.h"
#include "testing/support.h"

namespace brellox::mcpproxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

const char* kToken = "aaaa.bbbb.cccc";

// Upstreams listen on 127.0.0.1, which the relay reaches as "localhost" in development mode.
std::string localURL(uint16_t port, std::string_view rest = "/mcp") {
  return fmt::format("http://localhost:{}{}", port, rest);
}

// A loopback upstream whose answer each test scripts; it records what reached it.
class Upstream {
 public:
  using Answer = std::function<void(const httpd::Request&, httpd::ResponseWriter&)>;

  explicit Upstream(Answer answer) : answer_(std::move(answer)) {
    auto s =
        httpd::Server::Start({.Handle = [this](const httpd::Request& r, httpd::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
          }
          answer_(r, w);
        }});
    EXPECT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  ~Upstream() { srv_->Close(2s); }

  uint16_t Port() const { return srv_->Port(); }
  std::vector<httpd::Request> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<httpd::Request> seen_;
};

// What the relay hands its callbacks, safe to collect from many tasks.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> progress;
  int activity = 0;

  void Hook(Config& cfg) {
    cfg.OnProgress = [this](const std::string& id, const std::string& msg) {
      std::lock_guard lock(mu);
      progress.emplace_back(id, msg);
      cv.notify_all();
    };
    cfg.OnActivity = [this] {
      std::lock_guard lock(mu);
      activity++;
    };
  }
  std::vector<std::pair<std::string, std::string>> Progress() {
    std::lock_guard lock(mu);
    return progress;
  }
  bool WaitProgress(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return progress.size() >= n; });
  }
};

class Relay : public ::testing::Test {
 protected:
  std::unique_ptr<Proxy> start(const std::string& upstreamURL, Calls* calls = nullptr) {
    Config cfg{.URL = upstreamURL, .Token = kToken};
    if (calls != nullptr) {
      calls->Hook(cfg);
    }
    auto p = Proxy::Start(std::move(cfg));
    EXPECT_TRUE(p) << p.error().Text();
    if (p) {
      key_ = (*p)->Credential();
    }
    return p ? std::move(*p) : nullptr;
  }

  // The headers with the credential of the relay started last, as the CLI sends it.
  http::HeaderList keyed(http::HeaderList headers = {}) const {
    headers.emplace_back(std::string(kCredentialHeader), key_);
    return headers;
  }

  // The relay's URL with its last part replaced by rest (which starts with "/").
  static std::string withPath(const Proxy& p, std::string_view rest) {
    std::string u = p.URL();
    return u.substr(0, u.size() - std::string_view("/mcp").size()) + std::string(rest);
  }

  // Sends with the credential unless headers name the credential header themselves.
  http::Response send(const std::string& url, http::HeaderList headers = {},
                      std::string method = "POST", std::string body = "{}") {
    bool own = std::any_of(headers.begin(), headers.end(),
                           [](const auto& h) { return h.first == kCredentialHeader; });
    auto r = client_->Do(Token(), {.Method = std::move(method),
                                   .URL = url,
                                   .Headers = own ? std::move(headers) : keyed(std::move(headers)),
                                   .Body = std::move(body)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::Response{};
  }

  brellox::testing::ScopedEnv dev_{"BRELLOX_COMPANION_DEV", "1"};
  std::shared_ptr<http::Client> client_ = http::NewClient();
  std::string key_;
};

Upstream::Answer jsonAnswer(std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})") {
  return [body](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(200, body);
  };
}

TEST_F(Relay, RefusesBeforeRelaying) {
  Upstream up(jsonAnswer());
  auto p = start(localURL(up.Port()));
  ASSERT_TRUE(p);
  std::string port = p->URL().substr(std::string_view("http://127.0.0.1:").size());
  port = port.substr(0, port.find('/'));
  const std::string secret = Split(p->URL(), "/")[3];
  const struct {
    const char* name;
    std::string url;
    http::HeaderList headers;
    int status;
    std::string body;
  } cases[] = {
      {"Host of another port", p->URL(), {{"Host", "127.0.0.1:1"}}, 403, "forbidden\n"},
      {"Host without port", p->URL(), {{"Host", "127.0.0.1"}}, 403, "forbidden\n"},
      {"Host in another case", p->URL(), {{"Host", "LOCALHOST:" + port}}, 403, "forbidden\n"},
      {"IPv6 Host", p->URL(), {{"Host", "[::1]:" + port}}, 403, "forbidden\n"},
      {"Origin header", p->URL(), {{"Origin", "chrome-extension://abc"}}, 403, "forbidden\n"},
      {"empty Origin header", p->URL(), {{"Origin", ""}}, 403, "forbidden\n"},
      {"secret without slash",
       "http://127.0.0.1:" + port + "/" + secret,
       {},
       404,
       "404 page not found\n"},
      {"no secret", "http://127.0.0.1:" + port + "/mcp", {}, 404, "404 page not found\n"},
      {"no credential", p->URL(), {{std::string(kCredentialHeader), ""}}, 401, "unauthorized\n"},
      {"credential one byte off",
       p->URL(),
       {{std::string(kCredentialHeader),
         p->Credential().substr(0, 31) + (p->Credential()[31] == '0' ? "1" : "0")}},
       401,
       "unauthorized\n"},
      {"credential with more after it",
       p->URL(),
       {{std::string(kCredentialHeader), p->Credential() + "0"}},
       401,
       "unauthorized\n"},
      {"secret one byte off",
       "http://127.0.0.1:" + port + "/" + secret.substr(0, 31) + (secret[31] == '0' ? "1" : "0") +
           "/mcp",
       {},
       404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = send(c.url, c.headers);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(up.Seen().empty());
  auto s = p->Stats();
  EXPECT_EQ(s.Requests, 0);
  EXPECT_EQ(s.Last, 0);

  // The loopback name is as good as the address; any last part relays to the one endpoint.
  EXPECT_EQ(send(p->URL(), {{"Host", "localhost:" + port}}).Status, 200);
  EXPECT_EQ(send(withPath(*p, "/other?x=1")).Status, 200);
  EXPECT_EQ(p->Stats().Requests, 2);
}

TEST_F(Relay, ForwardsListedHeadersBothWaysAndTheToken) {
  Upstream up([](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Mcp-Session-Id", "sess-up");
    w.SetHeader("Mcp-Protocol-Version", "2025-06-18");
    w.SetHeader("Set-Cookie", "a=b");
    w.SetHeader("X-Upstream", "1");
    (void)w.Send(201, R"({"ok":true})");
  });
  Calls calls;
  auto p = start(localURL(up.Port(), "/mcp?k=v"), &calls);
  ASSERT_TRUE(p);
  auto r = send(withPath(*p, "/elsewhere?q=1"),
                {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Mcp-Session-Id", "sess-cli"},
                 {"Mcp-Protocol-Version", "2025-06-18"},
                 {"Last-Event-ID", "41"},
                 {"Authorization", "Bearer from-the-cli"},
                 {"Cookie", "c=d"},
                 {"X-Custom", "x"}},
                "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, R"({"ok":true})");
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Get("Mcp-Session-Id"), "sess-up");
  EXPECT_EQ(r.Get("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(r.Get("Set-Cookie"), "");
  EXPECT_EQ(r.Get("X-Upstream"), "");

  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& got = seen[0];
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/mcp?k=v");
  EXPECT_EQ(got.Body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(got.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(got.Get("Mcp-Session-Id"), "sess-cli");
  EXPECT_EQ(got.Get("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(got.Get("Last-Event-Id"), "41");
  EXPECT_FALSE(got.Has("Cookie"));
  EXPECT_FALSE(got.Has("X-Custom"));
  EXPECT_FALSE(got.Has("Origin"));
  int auths = 0;
  for (const auto& [k, v] : got.Headers) {
    auths += ToLower(k) == "authorization";
  }
  EXPECT_EQ(auths, 1);

  auto s = p->Stats();
  EXPECT_EQ(s.Requests, 1);
  EXPECT_EQ(s.OK, 1);
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.Last, 201);
  std::lock_guard lock(calls.mu);
  EXPECT_GE(calls.activity, 2);  // the request and its body
}

TEST_F(Relay, TokenChangesWithSetToken) {
  Upstream up(jsonAnswer());
  auto p = start(localURL(up.Port()));
  ASSERT_TRUE(p);
  EXPECT_EQ(send(p->URL()).Status, 200);
  EXPECT_FALSE(p->SetToken("only.two"));
  EXPECT_FALSE(p->SetToken(std::string(8190, 'a') + ".bbbb.cccc"));
  EXPECT_EQ(send(p->URL()).Status, 200);
  EXPECT_TRUE(p->SetToken("dddd.eeee.ffff"));
  EXPECT_EQ(send(p->URL(), {}, "GET", "").Status, 200);
  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer aaaa.bbbb.cccc");
  EXPECT_EQ(seen[1].Get("Authorization"), "Bearer aaaa.bbbb.cccc");
  EXPECT_EQ(seen[2].Get("Authorization"), "Bearer dddd.eeee.ffff");
  EXPECT_EQ(seen[2].Method, "GET");
  EXPECT_EQ(seen[2].Body, "");
  // A bare request from the CLI carries nothing upstream but the token: no default Accept.
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[2].Headers) {
    names.push_back(k);
  }
  EXPECT_THAT(names, ElementsAre("Host", "Authorization"));
}

TEST_F(Relay, UpstreamStatusesAndFailures) {
  Upstream up([](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(401, R"({"error":"no"})");
  });
  auto p = start(localURL(up.Port()));
  ASSERT_TRUE(p);
  auto r = send(p->URL());
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"error":"no"})");
  auto s = p->Stats();
  EXPECT_EQ(s.Requests, 1);
  EXPECT_EQ(s.OK, 0);
  EXPECT_EQ(s.Last, 401);

  // Nothing listens on the upstream's port.
  auto down = start(localURL(http::testing::FreePort()));
  ASSERT_TRUE(down);
  for (int i = 0; i < 2; i++) {
    r = send(down->URL());
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(r.Body, "bad gateway\n");
  }
  s = down->Stats();
  EXPECT_EQ(s.Requests, 2);
  EXPECT_EQ(s.Failures, 2);
  EXPECT_EQ(s.OK, 0);
  EXPECT_EQ(s.Last, 0);
  auto c = down->Counts();
  EXPECT_EQ(c.Requests, 2);
  EXPECT_EQ(c.Failures, 2);
  EXPECT_EQ(c.Successes, 0);
}

TEST_F(Relay, BodyOf32MiBAtMost) {
  Upstream up([](const httpd::Request& r, httpd::ResponseWriter& w) {
    (void)w.Send(200, std::to_string(r.Body.size()));
  });
  auto p = start(localURL(up.Port()));
  ASSERT_TRUE(p);
  auto r = send(p->URL(), {}, "POST", std::string(32 << 20, 'x'));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, std::to_string(32 << 20));
  r = send(p->URL(), {}, "POST", std::string((32 << 20) + 1, 'x'));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "bad request\n");
  EXPECT_EQ(up.Seen().size(), 1u);
  auto s = p->Stats();
  EXPECT_EQ(s.Requests, 2);
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.OK, 1);
}

json toolsCall(int id, const json& meta) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}, {"_meta", meta}}}};
}

TEST_F(Relay, ProgressReportedWithTheToolIdOfItsRequest) {
  auto mcp = brellox::testing::MCPTestServer::Start({.EventStream = true, .Progress = "working"});
  ASSERT_TRUE(mcp) << mcp.error().Text();
  std::string url = ReplaceAll((*mcp)->URL(), "127.0.0.1", "localhost");
  Calls calls;
  auto p = start(url, &calls);
  ASSERT_TRUE(p);
  const http::HeaderList h = {{"Content-Type", "application/json"},
                              {"Accept", "application/json, text/event-stream"}};
  auto a =
      send(p->URL(), h, "POST",
           MarshalWire(toolsCall(1, {{"progressToken", 7}, {"claudecode/toolUseId", "toolu_A"}})));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Get("Content-Type"), "text/event-stream");
  EXPECT_THAT(a.Body, ::testing::HasSubstr("notifications/progress"));
  EXPECT_THAT(a.Body, ::testing::HasSubstr("echo: hi"));
  // A token without a tool id, and one of another type than the first: nothing mixes up.
  send(p->URL(), h, "POST", MarshalWire(toolsCall(2, {{"progressToken", "7x"}})));
  send(p->URL(), h, "POST",
       MarshalWire(toolsCall(3, {{"progressToken", "p3"}, {"claudecode/toolUseId", 5}})));
  EXPECT_THAT(calls.Progress(),
              ElementsAre(Pair("toolu_A", "working"), Pair("", "working"), Pair("", "working")));
  EXPECT_EQ((*mcp)->Calls().size(), 3u);
}

TEST_F(Relay, ProgressSplitAcrossChunksReportedOnce) {
  const std::vector<std::string> pieces = {
      "event: message\r",
      "\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{"
      "\"progressToken\":\"tk\",\"progress\":1,\"message\":\"ha",
      "lf way\"}}\r",
      "\n\r",
      "\n",
      ": comment\r\n\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\r\n\r\n",
  };
  // Each piece goes up only once the CLI's side has received the one before: so the relay
  // reads them one by one, however the sockets would have merged them. The notification is
  // reported as soon as its event has ended, before anything follows it.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  Calls calls;
  std::atomic<bool> reportedInTime{false};
  Upstream up([&](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    size_t sent = 0;
    for (const auto& piece : pieces) {
      if (&piece == &pieces.back()) {
        reportedInTime.store(calls.WaitProgress(1));
      }
      if (!w.Write(piece)) {
        return;
      }
      sent += piece.size();
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return body.size() >= sent; })) {
        return;
      }
    }
  });
  auto p = start(localURL(up.Port()), &calls);
  ASSERT_TRUE(p);
  auto r =
      client_->Stream(Token(),
                      {.Method = "POST",
                       .URL = p->URL(),
                       .Headers = keyed({{"Content-Type", "application/json"}}),
                       .Body = MarshalWire(toolsCall(
                           1, {{"progressToken", "tk"}, {"claudecode/toolUseId", "toolu_split"}}))},
                      {.OnData = [&](std::string_view d) -> Result<void> {
                        std::lock_guard lock(mu);
                        body.append(d);
                        cv.notify_all();
                        return {};
                      }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(body, Join(pieces, ""));
  EXPECT_TRUE(reportedInTime.load());
  EXPECT_THAT(calls.Progress(), ElementsAre(Pair("toolu_split", "half way")));
}

// An upstream on a bare socket for one exchange: it reads a request's headers, writes `answer`,
// waits for `release` and then closes, with a reset when `reset` is set.
class BrokenUpstream {
 public:
  BrokenUpstream(std::string answer, bool reset, std::shared_future<void> release) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), reset, release] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char ch;
      while (got.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) {
        got += ch;
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      (void)release.wait_for(10s);
      if (reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    });
  }
  ~BrokenUpstream() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that got no connection
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(Relay, UpstreamBrokenMidBodyReachesTheCLIAsBroken) {
  struct Case {
    std::string name;
    std::string answer;
    bool reset;
    std::string wantBody;  // what the CLI gets before the cut
  };
  for (const auto& c : std::vector<Case>{
           {"event stream reset",
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n",
            true, "data: 1\n\n"},
           // A short answer is relayed whole; its missing bytes must not pass as its end.
           {"declared length closed early",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
            "{\"jsonrpc\"",
            false, ""},
       }) {
    std::promise<void> release;
    auto releaseF = release.get_future().share();
    BrokenUpstream up(c.answer, c.reset, releaseF);
    auto p = start(localURL(up.Port()));
    ASSERT_TRUE(p);
    std::string body;
    bool released = false;
    auto letGo = [&] {
      if (!released) {
        released = true;
        release.set_value();
      }
    };
    if (c.wantBody.empty()) {
      letGo();
    }
    auto r =
        client_->Stream(Token(), {.URL = p->URL(), .Headers = keyed({{"Accept", "text/event-stream"}})},
                        {.OnData = [&](std::string_view d) -> Result<void> {
                          body.append(d);
                          // The reset only once the first event has reached the CLI.
                          if (body == c.wantBody) {
                            letGo();
                          }
                          return {};
                        }});
    letGo();
    EXPECT_FALSE(r) << c.name << ": the cut answer ended like a whole one";
    EXPECT_EQ(body, c.wantBody) << c.name;
    // The upstream did answer: a success as far as reaching it goes, not a failure.
    auto s = p->Stats();
    EXPECT_EQ(s.Requests, 1) << c.name;
    EXPECT_EQ(s.Failures, 0) << c.name;
    EXPECT_EQ(s.OK, 1) << c.name;
    EXPECT_EQ(s.Last, 200) << c.name;
  }
}

TEST_F(Relay, CloseCutsAnOpenStreamAfterTwoSeconds) {
  Upstream up([](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    if (w.Write(": open\n\n")) {
      w.Gone().Wait();  // a stream that stays open until its reader leaves
    }
  });
  auto p = start(localURL(up.Port()));
  ASSERT_TRUE(p);
  std::promise<void> first;
  std::promise<Result<http::Response>> ended;
  std::thread reader([&] {
    bool once = false;
    ended.set_value(client_->Stream(Token(), {.URL = p->URL(), .Headers = keyed()},
                                    {.OnData = [&](std::string_view) -> Result<void> {
                                      if (!once) {
                                        once = true;
                                        first.set_value();
                                      }
                                      return {};
                                    }}));
  });
  auto end = ended.get_future();
  ASSERT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  p->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
  reader.join();
  EXPECT_FALSE(end.get()) << "the cut stream ended like a finished one";
  EXPECT_GE(took, 1900ms) << "Close did not give the stream its grace";
  EXPECT_LT(took, 20s);
  // Closed: the port no longer answers.
  auto again = client_->Do(Token(), {.URL = p->URL()});
  EXPECT_FALSE(again);
}

// @modelcontextprotocol/server-everything from the npm registry, over streamable HTTP.
const fs::path kEverything = fs::path(BRELLOX_TEST_CLIS) /
                             "mcp-everything/node_modules/@modelcontextprotocol/server-everything/"
                             "dist/index.js";

class Everything {
 public:
  static Result<std::unique_ptr<Everything>> Start() {
    std::string last;
    // A port picked here may be taken before node binds it: then try another.
    for (int attempt = 0; attempt < 3; attempt++) {
      std::unique_ptr<Everything> e(new Everything());
      e->port_ = http::testing::FreePort();
      BRELLOX_ASSIGN_OR_RETURN(
          e->child_,
          proc::Start(BRELLOX_NODE, {kEverything.string(), "streamableHttp"},
                      {"PORT=" + std::to_string(e->port_), "PATH=/usr/local/bin:/usr/bin:/bin",
                       "HOME=" + fs::temp_directory_path().string()},
                      ""));
      auto ready = e->ready_.get_future();
      e->out_ = std::thread(
          [c = e->child_] { (void)proc::ReadLines(c->Stdout, [](std::string_view) {}); });
      e->err_ = std::thread([p = e.get()] {
        bool said = false;
        (void)proc::ReadLines(p->child_->Stderr, [&](std::string_view l) {
          if (!said && l.find("listening on port") != std::string_view::npos) {
            said = true;
            p->ready_.set_value(true);
          }
          std::lock_guard lock(p->mu_);
          p->errText_ += std::string(l) + "\n";
        });
        if (!said) {
          p->ready_.set_value(false);
        }
      });
      if (ready.wait_for(60s) == std::future_status::ready && ready.get()) {
        return e;
      }
      std::lock_guard lock(e->mu_);
      last = e->errText_;
    }
    return Failf("server-everything did not start: {}", last);
  }

  ~Everything() {
    child_->Kill();
    (void)child_->Wait();
    out_.join();
    err_.join();
  }

  uint16_t Port() const { return port_; }

 private:
  Everything() = default;
  uint16_t port_ = 0;
  std::shared_ptr<proc::Child> child_;
  std::promise<bool> ready_;
  std::thread out_, err_;
  std::mutex mu_;
  std::string errText_;
};

// A small MCP client over streamable HTTP: JSON-RPC over POST, answers as JSON or as an event
// stream, the session id from the first answer on every later request.
class MCPClient {
 public:
  MCPClient(std::shared_ptr<http::Client> c, std::string url, std::string key)
      : c_(std::move(c)), url_(std::move(url)), key_(std::move(key)) {}

  struct Answer {
    http::Response resp;
    json result;                // the message answering the request
    std::vector<json> notes{};  // notifications that came before it
  };

  Result<Answer> Call(const std::string& method, json params) {
    json msg = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    BRELLOX_ASSIGN_OR_RETURN(auto resp, post(msg));
    Answer a{resp, nullptr};
    std::vector<json> msgs;
    if (HasPrefix(resp.Get("Content-Type"), "text/event-stream")) {
      for (const auto& ev : Split(ReplaceAll(resp.Body, "\r\n", "\n"), "\n\n")) {
        std::string data;
        for (const auto& line : Split(ev, "\n")) {
          if (HasPrefix(line, "data:")) {
            data += (data.empty() ? "" : "\n") + std::string(TrimSpace(line.substr(5)));
          }
        }
        if (!data.empty()) {
          msgs.push_back(json::parse(data, nullptr, false));
        }
      }
    } else {
      msgs.push_back(json::parse(resp.Body, nullptr, false));
    }
    for (auto& m : msgs) {
      if (m.is_object() && m.contains("id") && m["id"] == id_) {
        a.result = m;
      } else {
        a.notes.push_back(m);
      }
    }
    if (a.result.is_null()) {
      return Failf("{}: no answer in {} {}", method, resp.Status, resp.Body);
    }
    return a;
  }

  Result<http::Response> Notify(const std::string& method) {
    return post({{"jsonrpc", "2.0"}, {"method", method}});
  }

  std::string Session;

 private:
  Result<http::Response> post(const json& msg) {
    http::HeaderList h = {{"Content-Type", "application/json"},
                          {"Accept", "application/json, text/event-stream"},
                          {"Mcp-Protocol-Version", "2025-06-18"},
                          {std::string(kCredentialHeader), key_}};
    if (!Session.empty()) {
      h.emplace_back("Mcp-Session-Id", Session);
    }
    BRELLOX_ASSIGN_OR_RETURN(
        auto resp,
        c_->Do(Token(), {.Method = "POST", .URL = url_, .Headers = h, .Body = MarshalWire(msg)}));
    if (Session.empty()) {
      Session = std::string(resp.Get("Mcp-Session-Id"));
    }
    return resp;
  }

  std::shared_ptr<http::Client> c_;
  std::string url_;
  std::string key_;
  int id_ = 0;
};

TEST_F(Relay, AgainstARealMCPServer) {
  ASSERT_TRUE(fs::exists(kEverything)) << "run scripts/install-test-clis";
  auto everything = Everything::Start();
  ASSERT_TRUE(everything) << everything.error().Text();
  Calls calls;
  auto p = start(localURL((*everything)->Port()), &calls);
  ASSERT_TRUE(p);
  MCPClient mcp(client_, p->URL(), p->Credential());

  auto init = mcp.Call("initialize", {{"protocolVersion", "2025-06-18"},
                                      {"capabilities", json::object()},
                                      {"clientInfo", {{"name", "relay-test"}, {"version", "1"}}}});
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(init->resp.Status, 200);
  EXPECT_THAT(std::string(init->resp.Get("Content-Type")), ::testing::HasSubstr("event-stream"));
  EXPECT_FALSE(mcp.Session.empty()) << "no Mcp-Session-Id came back through the relay";
  EXPECT_TRUE(init->result["result"].contains("serverInfo"));
  auto note = mcp.Notify("notifications/initialized");
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_EQ(note->Status, 202);

  // The session id going up: without it the server would refuse these with 400.
  auto list = mcp.Call("tools/list", json::object());
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& t : list->result["result"]["tools"]) {
    names.push_back(t.value("name", ""));
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"echo", "trigger-long-running-operation"}));

  auto echo = mcp.Call("tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->result["result"]["content"][0].value("text", ""), "Echo: hi");

  // Its progress notifications carry no message: they pass through and are not reported.
  auto longOp = mcp.Call(
      "tools/call", {{"name", "trigger-long-running-operation"},
                     {"arguments", {{"duration", 0.2}, {"steps", 2}}},
                     {"_meta", {{"progressToken", 5}, {"claudecode/toolUseId", "toolu_long"}}}});
  ASSERT_TRUE(longOp) << longOp.error().Text();
  ASSERT_EQ(longOp->notes.size(), 2u);
  EXPECT_EQ(longOp->notes[0].value("method", ""), "notifications/progress");
  EXPECT_EQ(longOp->notes[0]["params"]["progressToken"], 5);
  EXPECT_TRUE(calls.Progress().empty());

  auto s = p->Stats();
  EXPECT_EQ(s.Requests, 5);
  EXPECT_EQ(s.OK, 5);
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.Last, 200);
}

}  // namespace
}  // namespace brellox::mcpproxy
