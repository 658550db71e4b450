#pragma once
// Signed self-update: fetch the manifest, prove it, download this platform's release file, check
// its SHA-256, unpack the program, make sure it reports the promised version, and place it as a
// new versioned install folder. Switching "current" to it is a separate step the caller takes
// when no run is going on. Every failure of Check, Stage and Switch is "update_failed".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "events/events.h"
#include "execx/execx.h"
#include "http/client.h"
#include "update/manifest.h"

namespace brellox::update {

namespace fs = std::filesystem;

inline constexpr int64_t kDefaultMaxDownload = int64_t{512} << 20;
inline constexpr int64_t kMaxManifest = int64_t{1} << 20;

// The built-in manifest address (a build setting).
std::string_view DefaultManifestURL();

// Made by New for one check; used by one task at a time. Empty fields take their defaults.
struct Updater {
  std::shared_ptr<http::Client> HTTP;
  std::string ManifestURL;
  std::string Pub;      // the 32-byte Ed25519 public key
  std::string Current;  // the running companion's version
  std::string GOOS, GOARCH;
  execx::Func Exec;                                    // runs the new program for its version
  std::function<void(const events::Event&)> Progress;  // optional
  int64_t MaxDownload = 0;                             // 0: kDefaultMaxDownload
  // The companion root and the home folder; empty: those of paths.
  fs::path Root;
  fs::path Home;

  // Fetches and verifies the manifest.
  [[nodiscard]] Result<Manifest> Check(const Token& token) const;
  // True when the manifest's version is greater than Current.
  bool Newer(const Manifest& m) const;
  // Places the manifest's release as the versioned folder of its version; returns its path.
  [[nodiscard]] Result<fs::path> Stage(const Token& token, const Manifest& m) const;
  // Makes an installed version current and prunes old version folders.
  [[nodiscard]] Result<void> Switch(std::string_view version) const;

  // The platform key of "files", e.g. "linux-amd64", and the program's file name.
  std::string key() const;
  std::string exeName() const;

  // Streams url into dest (0600) while hashing it; returns the lowercase hex SHA-256.
  [[nodiscard]] Result<std::string> download(const Token& token, const std::string& url,
                                             const fs::path& dest) const;
  void say(std::string_view stage, std::string_view message) const;

 private:
  fs::path root() const;
  std::shared_ptr<http::Client> client() const;
  std::string goos() const;
};

// An updater with the default client, manifest address (BRELLOX_COMPANION_MANIFEST_URL when set
// and not empty), the build's system names, the standard runner and a 512 MiB download limit.
Updater New(std::string pub, std::string current,
            std::function<void(const events::Event&)> progress);

}  // namespace brellox::update
