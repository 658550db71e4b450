/*
 * Runs a real nginx and the openssl program as child processes for tests. MakeCert runs openssl to
 * its end and hands back the paths of the key and certificate, which can go into the options for
 * Nginx::Start. Start writes a configuration into the given folder, launches nginx on ports from
 * FreePort and waits until the pid file appears or standard error ends. A copier thread shares the
 * error text with Start under a mutex and signals the end through an eventfd. The destructor
 * undoes all this in a fixed order.
 */
#include "http/nginx_for_tests.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "base/text.h"

namespace brellox::http::testing {

namespace fs = std::filesystem;

namespace {

Result<std::string> runToEnd(const std::string& exe, const std::vector<std::string>& args,
                             const fs::path& dir) {
  BRELLOX_ASSIGN_OR_RETURN(
      auto c, proc::Start(exe, args, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()}, dir.string()));
  std::string out;
  // Standard error is drained on its own thread: a child blocked on that full pipe would never end
  // its standard output, and the loop below would not finish.
  std::thread errs([&] {
    char b[4096];
    while (true) {
      auto n = c->Stderr.Read(b, sizeof b);
      if (!n || *n == 0) {
        return;
      }
    }
  });
  char b[4096];
  while (true) {
    auto n = c->Stdout.Read(b, sizeof b);
    if (!n || *n == 0) {
      break;
    }
    out.append(b, *n);
  }
  auto w = c->Wait();
  errs.join();
  if (!w) {
    return Failf("{}: {}", exe, w.error().Text());
  }
  return out;
}

}  // namespace

Result<Cert> MakeCert(const fs::path& dir) {
  Cert c{dir / "cert.pem", dir / "key.pem"};
  std::string openssl = BRELLOX_OPENSSL;
  if (!fs::exists(openssl)) {
    openssl = "/usr/bin/openssl";
  }
  BRELLOX_TRY(runToEnd(openssl,
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", c.KeyFile.string(),
                        "-out", c.CertFile.string()},
                       dir));
  return c;
}

// Binding to port 0 lets the kernel choose the port, which getsockname then reads back. The result
// is 0 when either call fails.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Result<std::unique_ptr<Nginx>> Nginx::Start(const fs::path& dir, const NginxOptions& opts) {
  std::string exe = BRELLOX_NGINX;
  if (!fs::exists(exe)) {
    exe = "/usr/sbin/nginx";
  }
  if (!fs::exists(exe)) {
    return Fail("nginx is not installed (scripts/install-deps installs it)");
  }
  std::error_code ec;
  fs::create_directories(dir / "tmp", ec);
  std::string last;
  // A port picked here may be taken before nginx binds it: then try others.
  for (int attempt = 0; attempt < 3; attempt++) {
    std::unique_ptr<Nginx> n(new Nginx());
    n->Port = FreePort();
    n->TLSPort = opts.TLS.CertFile.empty() ? 0 : FreePort();
    // Without a certificate TLSPort is 0, so "@TLS@" becomes "0".
    std::string extra = ReplaceAll(ReplaceAll(opts.Extra, "@PORT@", std::to_string(n->Port)),
                                   "@TLS@", std::to_string(n->TLSPort));
    std::string up;
    if (opts.UpstreamPort != 0) {
      up = fmt::format(
          "location /up/ {{ proxy_pass http://127.0.0.1:{}; proxy_buffering off; "
          "proxy_http_version 1.1; proxy_set_header Connection \"\"; "
          "proxy_read_timeout 120s; }}\n",
          opts.UpstreamPort);
    }
    std::string d = dir.string();
    // With no daemon and no master there is a single nginx process, so killing the child ends the
    // whole server. Doubled braces are fmt's escape for one literal brace.
    std::string conf = fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {d}/nginx.pid;\n"
        "error_log stderr error;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {d}/tmp/body;\n"
        "  proxy_temp_path {d}/tmp/proxy;\n  fastcgi_temp_path {d}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {d}/tmp/uwsgi;\n  scgi_temp_path {d}/tmp/scgi;\n"
        "  default_type application/octet-stream;\n  sendfile on;\n"
        "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
        "  server {{\n    listen 127.0.0.1:{port};\n    root {root};\n    {up}    {extra}\n  }}\n",
        fmt::arg("d", d), fmt::arg("port", n->Port), fmt::arg("root", opts.Root.string()),
        fmt::arg("up", up), fmt::arg("extra", extra));
    if (n->TLSPort != 0) {
      conf += fmt::format(
          "  server {{\n    listen 127.0.0.1:{}{};\n    ssl_certificate {};\n"
          "    ssl_certificate_key {};\n    ssl_protocols TLSv1.2 TLSv1.3;\n    root {};\n"
          "    {}    {}\n  }}\n",
          n->TLSPort, " ssl", opts.TLS.CertFile.string(), opts.TLS.KeyFile.string(),
          opts.Root.string(), up, extra);
    }
    conf += "}\n";
    // The temporary stream is flushed and closed at the end of this statement, before nginx reads
    // the file.
    std::ofstream(dir / "nginx.conf") << conf;
    // A pid file left by an earlier run goes before the watch starts, and the watch starts before
    // nginx, so the ready signal cannot be missed.
    fs::remove(dir / "nginx.pid", ec);

    // nginx writes its pid file once its listeners are open: that is the ready signal.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int dead = eventfd(0, EFD_CLOEXEC);
    if (watch < 0 || dead < 0 || inotify_add_watch(watch, d.c_str(), IN_CLOSE_WRITE) < 0) {
      return Fail("nginx: cannot watch its folder");
    }
    auto child = proc::Start(exe, {"-p", d + "/", "-c", d + "/nginx.conf", "-e", "stderr"},
                             {"PATH=/usr/bin:/bin"}, d);
    if (!child) {
      ::close(watch);
      ::close(dead);
      return std::unexpected(child.error());
    }
    n->child_ = *child;
    n->deadFd_ = dead;
    Nginx* raw = n.get();
    // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
    // joins this thread before the members go. child_ must be set before the thread starts.
    n->errCopier_ = std::thread([raw, dead] {
      char b[4096];
      while (true) {
        auto r = raw->child_->Stderr.Read(b, sizeof b);
        if (!r || *r == 0) {
          break;
        }
        std::lock_guard lock(raw->mu_);
        raw->errText_.append(b, *r);
      }
      uint64_t one = 1;
      (void)!::write(dead, &one, sizeof one);
    });
    bool ready = false;
    bool died = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready && !died) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      struct pollfd p[2] = {{watch, POLLIN, 0}, {dead, POLLIN, 0}};
      // A timeout or an interrupted poll goes back to the deadline check, so one attempt waits
      // about 20 seconds at most.
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      died = (p[1].revents & POLLIN) != 0;
      alignas(inotify_event) char buf[4096];
      // The watch is non-blocking: when only the eventfd fired, read returns -1 and the loop below
      // is skipped.
      ssize_t len = ::read(watch, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0 && std::string_view(ev->name) == "nginx.pid") {
          ready = true;
        }
        // Records vary in length: "nginx.pid" is padded to 16 name bytes after a 16-byte header,
        // so the next record starts 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ::close(watch);
    // If both signals arrived together, the exit wins and another attempt is made.
    if (ready && !died) {
      return n;
    }
    {
      // After a timeout the copier may still be appending, hence the lock.
      std::lock_guard lock(n->mu_);
      last = n->errText_;
    }
    n.reset();
  }
  return Failf("nginx did not start: {}", last);
}

Nginx::~Nginx() {
  // Killing nginx ends its standard error, which lets the copier finish. The eventfd is closed
  // only after the join, because the copier's last act is to write to it.
  if (child_) {
    child_->Kill();
    (void)child_->Wait();
  }
  if (errCopier_.joinable()) {
    errCopier_.join();
  }
  if (deadFd_ >= 0) {
    ::close(deadFd_);
  }
}

}  // namespace brellox::http::testing
