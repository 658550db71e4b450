#pragma once
// Test support: a loopback release host in the vendors' published shapes (the Claude Code
// release manifest and program, the Codex package with its checksum file and release metadata),
// whose answers a test can replace path by path, and a broken origin for answers no proper
// server sends (a declared length the body does not keep).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "httpd/server.h"
#include "install/installer.h"
#include "install/release.h"

namespace brellox::install::testing {

namespace fs = std::filesystem;

class ReleaseServer {
 public:
  using Route = std::function<void(const httpd::Request&, httpd::ResponseWriter&)>;

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string URL() const;
  // The three sources on this host, with the vendors' paths.
  Sources Src() const;

  void Set(const std::string& path, Route r);
  // A whole answer; the body is shared, so a large one is held once.
  void Serve(const std::string& path, std::shared_ptr<const std::string> body, int status = 200);
  void Serve(const std::string& path, std::string body, int status = 200);
  // Requests that reached path so far.
  int Hits(const std::string& path) const;

  // The manifest and program of a Claude Code release for one platform key; returns the
  // program's path on the server.
  std::string PublishClaude(const std::string& version, const std::string& key,
                            std::shared_ptr<const std::string> program);
  // The package, the checksum file and the release metadata of a Codex release; returns the
  // package's path on the server.
  std::string PublishCodex(const std::string& version, const std::string& triple,
                           std::shared_ptr<const std::string> package);

 private:
  void handle(const httpd::Request& req, httpd::ResponseWriter& w);
  std::unique_ptr<httpd::Server> srv_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

// A server that answers every request with the same raw bytes and closes the connection.
class RawOrigin {
 public:
  explicit RawOrigin(std::string reply);
  ~RawOrigin();
  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;
  std::string URL() const;

 private:
  void serve();
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// A redirect to url (what GitHub's download host answers too).
ReleaseServer::Route RedirectTo(std::string url);

std::shared_ptr<const std::string> ReadShared(const fs::path& path);
std::string HexSha256(std::string_view data);

// The real CLIs' folder (scripts/install-test-clis) and the native programs inside it.
fs::path TestCLIs();
fs::path RealClaude();
fs::path RealCodexVendor();  // the folder that the Codex package holds: bin/codex and the rest

// The folder packed as a gzip-compressed tar, entries named relative to it, kept in cache
// (made once; later calls reuse it).
fs::path PackedFolder(const fs::path& folder, const fs::path& cache, const std::string& name);

}  // namespace brellox::install::testing
