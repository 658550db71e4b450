// An upstream that resets the connection in the middle of an event stream: the relay cuts its
// client's connection too (so the cut is not taken for the stream's end), and the next request
// of the same turn goes through the same relay as usual.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/client.h"
#include "mcpproxy/proxy.h"
#include "testing/support.h"

namespace brellox::mcpproxy {
namespace {

using namespace std::chrono_literals;

// A bare-socket upstream for two exchanges: the first answers one event of a stream and, once
// `release` is set, resets the connection; the second answers a whole JSON body.
class ResettingUpstream {
 public:
  explicit ResettingUpstream(std::shared_future<void> release) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, release] {
      for (int i = 0; i < 2; i++) {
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
        std::string answer = i == 0 ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 36\r\nConnection: close\r\n\r\n"
                                      R"({"jsonrpc":"2.0","id":2,"result":{}})";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (i == 0) {
          (void)release.wait_for(10s);
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(c);
      }
    });
  }
  ~ResettingUpstream() {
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

TEST(RelayFault, UpstreamResetMidStreamCutsTheCallAndTheNextCallGoesThrough) {
  // Upstreams on 127.0.0.1 are reached as "localhost" in development mode.
  testing::ScopedEnv dev("BRELLOX_COMPANION_DEV", "1");
  std::promise<void> release;
  ResettingUpstream up(release.get_future().share());
  auto p = Proxy::Start(
      {.URL = "http://localhost:" + std::to_string(up.Port()) + "/mcp", .Token = "aaaa.bbbb.cccc"});
  ASSERT_TRUE(p) << p.error().Text();
  auto client = http::NewClient();

  std::string body;
  bool released = false;
  auto r =
      client->Stream(Token(),
                     {.URL = (*p)->URL(),
                      .Headers = {{"Accept", "text/event-stream"},
                                  {std::string(kCredentialHeader), (*p)->Credential()}}},
                     {.OnData = [&](std::string_view d) -> Result<void> {
                       body.append(d);
                       // The reset only once the first event has reached the client.
                       if (!released && body == "data: 1\n\n") {
                         released = true;
                         release.set_value();
                       }
                       return {};
                     }});
  if (!released) {
    release.set_value();
  }
  EXPECT_FALSE(r) << "the cut stream ended like a whole one";
  EXPECT_EQ(body, "data: 1\n\n");

  auto next = client->Do(Token(), {.Method = "POST",
                                   .URL = (*p)->URL(),
                                   .Headers = {{"Content-Type", "application/json"},
                                               {std::string(kCredentialHeader), (*p)->Credential()}},
                                   .Body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Status, 200);
  EXPECT_EQ(next->Body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ((*p)->Stats().Requests, 2);
}

}  // namespace
}  // namespace brellox::mcpproxy
