#include "install/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "install/sha256.h"

namespace brellox::install::testing {

ReleaseServer::ReleaseServer() {
  httpd::Options o;
  o.Handle = [this](const httpd::Request& req, httpd::ResponseWriter& w) { handle(req, w); };
  auto s = httpd::Server::Start(std::move(o));
  if (!s) {
    throw std::runtime_error(s.error().Text());
  }
  srv_ = std::move(*s);
}

ReleaseServer::~ReleaseServer() {
  srv_->Close(std::chrono::seconds(1));
}

std::string ReleaseServer::URL() const {
  return srv_->URL();
}

Sources ReleaseServer::Src() const {
  return Sources{.ClaudeBase = URL() + "/claude-code-releases",
                 .GitHubDownload = URL() + "/openai/codex/releases/download",
                 .GitHubAPI = URL() + "/repos/openai/codex/releases/tags"};
}

void ReleaseServer::Set(const std::string& path, Route r) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(r);
}

void ReleaseServer::Serve(const std::string& path, std::shared_ptr<const std::string> body,
                          int status) {
  Set(path, [body = std::move(body), status](const httpd::Request&, httpd::ResponseWriter& w) {
    (void)w.Send(status, *body);
  });
}

void ReleaseServer::Serve(const std::string& path, std::string body, int status) {
  Serve(path, std::make_shared<const std::string>(std::move(body)), status);
}

int ReleaseServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void ReleaseServer::handle(const httpd::Request& req, httpd::ResponseWriter& w) {
  Route r;
  {
    std::lock_guard lock(mu_);
    std::string path(req.Path());
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) {
      r = it->second;
    }
  }
  if (!r || req.Get("User-Agent") != kUserAgent) {
    (void)w.Send(404, "not found\n");
    return;
  }
  r(req, w);
}

std::string ReleaseServer::PublishClaude(const std::string& version, const std::string& key,
                                         std::shared_ptr<const std::string> program) {
  std::string binary = "claude";
  ordered_json manifest = {
      {"version", version},
      {"buildDate", "2026-01-01T00:00:00Z"},
      {"platforms",
       {{key, {{"binary", binary}, {"checksum", HexSha256(*program)}, {"size", program->size()}}},
        {"darwin-arm64", {{"binary", binary}, {"checksum", std::string(64, 'a')}, {"size", 1}}}}},
  };
  std::string base = "/claude-code-releases/" + version;
  Serve(base + "/manifest.json", MarshalFile(manifest));
  std::string path = base + "/" + key + "/" + binary;
  Serve(path, std::move(program));
  return path;
}

std::string ReleaseServer::PublishCodex(const std::string& version, const std::string& triple,
                                        std::shared_ptr<const std::string> package) {
  std::string asset = codexAsset(triple);
  std::string sum = HexSha256(*package);
  std::string tag = "rust-v" + version;
  std::string sums = fmt::format("{}  codex-package-aarch64-apple-darwin.tar.gz\n{}  {}\n",
                                 std::string(64, 'b'), sum, asset);
  Serve("/openai/codex/releases/download/" + tag + "/codex-package_SHA256SUMS", sums);
  ordered_json meta = {
      {"tag_name", tag},
      {"assets",
       {{{"name", "codex-package-aarch64-apple-darwin.tar.gz"},
         {"digest", "sha256:" + std::string(64, 'b')}},
        {{"name", asset}, {"size", package->size()}, {"digest", "sha256:" + sum}}}},
  };
  Serve("/repos/openai/codex/releases/tags/" + tag, MarshalWire(meta));
  std::string path = "/openai/codex/releases/download/" + tag + "/" + asset;
  Serve(path, std::move(package));
  return path;
}

ReleaseServer::Route RedirectTo(std::string url) {
  return [url = std::move(url)](const httpd::Request&, httpd::ResponseWriter& w) {
    w.SetHeader("Location", url);
    (void)w.Send(307, "");
  };
}

RawOrigin::RawOrigin(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("raw origin: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawOrigin::~RawOrigin() {
  closing_ = true;
  // Wakes the accept below.
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string RawOrigin::URL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void RawOrigin::serve() {
  while (!closing_) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (closing_) {
        return;
      }
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    std::string_view out = reply_;
    while (!out.empty()) {
      ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::close(c);
  }
}

std::shared_ptr<const std::string> ReadShared(const fs::path& path) {
  auto data = ReadFile(path);
  if (!data) {
    throw std::runtime_error(data.error().Text());
  }
  return std::make_shared<const std::string>(std::move(*data));
}

std::string HexSha256(std::string_view data) {
  Sha256 h;
  h.Write(data);
  return h.HexSum();
}

fs::path TestCLIs() {
  if (const char* v = std::getenv("BRELLOX_TEST_CLIS"); v != nullptr && *v != '\0') {
    return v;
  }
  return BRELLOX_TEST_CLIS;
}

fs::path RealClaude() {
  return TestCLIs() / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

fs::path RealCodexVendor() {
  return TestCLIs() / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl";
}

fs::path PackedFolder(const fs::path& folder, const fs::path& cache, const std::string& name) {
  fs::path out = cache / name;
  if (fs::exists(out)) {
    return out;
  }
  fs::create_directories(cache);
  fs::path tmp = cache / fmt::format(".{}.{}", name, ::getpid());
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  std::vector<char> buf(1 << 20);
  for (const auto& de : fs::recursive_directory_iterator(folder)) {
    fs::path rel = fs::relative(de.path(), folder);
    auto st = de.symlink_status();
    archive_entry* e = archive_entry_new();
    archive_entry_set_mtime(e, 1700000000, 0);
    if (fs::is_directory(st)) {
      archive_entry_set_pathname(e, (rel.string() + "/").c_str());
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      archive_write_header(a, e);
    } else if (fs::is_symlink(st)) {
      archive_entry_set_pathname(e, rel.c_str());
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, fs::read_symlink(de.path()).c_str());
      archive_entry_set_perm(e, 0777);
      archive_write_header(a, e);
    } else if (fs::is_regular_file(st)) {
      archive_entry_set_pathname(e, rel.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, static_cast<unsigned>(st.permissions() & fs::perms::all));
      archive_entry_set_size(e, static_cast<la_int64_t>(fs::file_size(de.path())));
      archive_write_header(a, e);
      std::ifstream in(de.path(), std::ios::binary);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) {
          archive_write_data(a, buf.data(), static_cast<size_t>(in.gcount()));
        }
      }
    }
    archive_entry_free(e);
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  archive_write_free(a);
  fs::rename(tmp, out);
  return out;
}

}  // namespace brellox::install::testing
