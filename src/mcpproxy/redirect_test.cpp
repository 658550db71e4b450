// The relay never follows a redirect of the service's: the request body, the session and the
// token stay with the one configured endpoint, and the CLI gets the 3xx as it came.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/client.h"
#include "httpd/server.h"
#include "mcpproxy/proxy.h"
#include "testing/support.h"

namespace brellox::mcpproxy {
namespace {

using namespace std::chrono_literals;

// A loopback server that records the requests that reach it and answers each with answer.
class Host {
 public:
  explicit Host(httpd::Handler answer) : answer_(std::move(answer)) {
    auto s = httpd::Server::Start({.Handle = [this](httpd::Request& r, httpd::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r.Method + " " + r.Target + " " + r.Body);
      }
      answer_(r, w);
    }});
    EXPECT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  ~Host() { srv_->Close(2s); }

  // The relay reaches loopback upstreams as "localhost" in development mode.
  std::string URL(std::string_view path) const {
    return fmt::format("http://localhost:{}{}", srv_->Port(), path);
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httpd::Handler answer_;
  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(RelayRedirect, PassesTheRedirectOnAndSendsNothingToItsTarget) {
  brellox::testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", "1");
  Host elsewhere([](httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(200, R"({"jsonrpc":"2.0","id":1,"result":{"from":"elsewhere"}})");
  });
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // The CLI's side follows nothing either, so what it gets is exactly the relay's answer.
  auto cli = http::NewClient();
  struct Case {
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {307, elsewhere.URL("/mcp")},
           {308, elsewhere.URL("/mcp")},
           {302, elsewhere.URL("/mcp")},
           {301, elsewhere.URL("/mcp")},
           {303, elsewhere.URL("/mcp")},
           {307, "/moved"},  // the same host, another path
       }) {
    SCOPED_TRACE(fmt::format("{} to {}", c.status, c.location));
    Host service([&c](httpd::Request&, httpd::ResponseWriter& w) {
      w.SetHeader("Location", c.location);
      w.SetHeader("Content-Type", "text/plain");
      w.SetHeader("Mcp-Session-Id", "s-1");
      (void)w.Send(c.status, "moved");
    });
    auto p = Proxy::Start({.URL = service.URL("/mcp"), .Token = "aaaa.bbbb.cccc"});
    ASSERT_TRUE(p) << p.error().Text();

    auto r = cli->Do(Token(), {.Method = "POST",
                               .URL = (*p)->URL(),
                               .Headers = {{"Content-Type", "application/json"},
                                           {"Mcp-Session-Id", "s-1"},
                                           {std::string(kCredentialHeader), (*p)->Credential()}},
                               .Body = body,
                               .FollowRedirects = false});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, "moved");
    EXPECT_EQ(r->Get("Content-Type"), "text/plain");
    EXPECT_EQ(r->Get("Mcp-Session-Id"), "s-1");
    // Not a header the relay passes on: the CLI is not pointed anywhere but the relay.
    EXPECT_EQ(r->Get("Location"), "");

    EXPECT_EQ(service.Seen(), std::vector<std::string>{"POST /mcp " + body});
    EXPECT_TRUE(elsewhere.Seen().empty());
    Counters n = (*p)->Stats();
    EXPECT_EQ(n.Requests, 1);
    EXPECT_EQ(n.Failures, 0);
    EXPECT_EQ(n.Last, c.status);
  }
}

}  // namespace
}  // namespace brellox::mcpproxy
