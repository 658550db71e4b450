// Arbitrary bytes sent to the loopback server as one client's whole input: requests,
// pipelined requests, broken framing. The server must answer or close, never crash or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/leak.h"
#include "httpd/server.h"

namespace {

using namespace brellox;

void handle(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (r.Path() == "/s") {
    (void)w.Write(r.Body);
    (void)w.Write(r.Target);
    return;
  }
  w.SetHeader("X-Echo", std::string(r.Get("X-Echo")));
  (void)w.Send(r.Body.empty() ? 200 : 201, r.Body);
}

uint16_t port() {
  // Lives for the whole run: the fuzzer ends the process without unwinding.
  static auto& srv = Leak<std::unique_ptr<httpd::Server>>([] {
    auto s = httpd::Server::Start({.Handle = handle,
                                   .MaxHeaderBytes = 4096,
                                   .MaxBodyBytes = 4096,
                                   .IdleTimeout = std::chrono::seconds(2),
                                   .HeaderTimeout = std::chrono::seconds(2),
                                   .BodyTimeout = std::chrono::seconds(2)});
    if (!s) {
      std::abort();
    }
    return std::move(*s);
  }());
  return srv->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The fuzzer's own timer signal may interrupt the connect, which then goes on by itself.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINTR || ::poll(&p, 1, 10000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err != 0 ? err : errno));
      std::abort();
    }
  }
  for (size_t off = 0; off < size;) {
    auto n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  while (true) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      break;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // A server that neither answers nor closes within the limits is a hang.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::fprintf(stderr, "no answer and no close within 30 s\n");
        std::abort();
      }
      break;
    }
  }
  ::close(fd);
  return 0;
}
