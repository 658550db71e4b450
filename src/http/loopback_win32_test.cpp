// The Windows build's HTTP stack end to end: libcurl (Schannel build) against the Asio server
// on Winsock, over loopback. The full client suite needs nginx and POSIX helpers.

#include <gtest/gtest.h>

#include "http/client.h"
#include "httpd/server.h"

namespace brellox::http {
namespace {

TEST(HttpWindows, LoopbackExchange) {
  httpd::Options o;
  o.Handle = [](const httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.Path() == "/chunks") {
      if (w.Start(200) && w.Write("one,")) {
        (void)w.Write("two");
      }
      return;
    }
    (void)w.Send(r.Path() == "/echo" ? 200 : 404, r.Method + " " + r.Body);
  };
  auto srv = httpd::Server::Start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().Text();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  auto c = NewClient();

  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/echo", "hi", 200, "POST hi"},
      {"GET", "/missing", "", 404, "GET "},
      {"GET", "/chunks", "", 200, "one,two"},
  };
  for (const auto& k : cases) {
    auto r = c->Do(Token(), Request{.Method = k.method, .URL = base + k.path, .Body = k.body});
    ASSERT_TRUE(r) << k.path << ": " << r.error().Text();
    EXPECT_EQ(r->Status, k.status) << k.path;
    EXPECT_EQ(r->Body, k.want) << k.path;
  }

  // A cancelled token ends the request with its error, not a hang.
  auto [tok, cancel] = Token().WithCancel();
  cancel();
  EXPECT_FALSE(c->Do(tok, Request{.URL = base + "/echo"}));
  (*srv)->Close(std::chrono::seconds(5));
}

}  // namespace
}  // namespace brellox::http
