// The managed routes: the catalog's pinned build of each CLI, downloaded from its vendor and
// proven against the vendor's published checksum before it runs.

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "install/archive.h"
#include "install/installer.h"
#include "install/release.h"
#include "perr/perr.h"

namespace brellox::install {

namespace {

constexpr int64_t kManifestLimit = 4194304;
constexpr int64_t kSumsLimit = 1048576;
constexpr int64_t kMetadataLimit = 16777216;

std::unexpected<Error> failed(std::string detail, std::string code = "install_failed") {
  perr::Error e(std::move(code));
  e.Detail = std::move(detail);
  return std::unexpected(Error(e));
}

// Removes a staging folder, with everything in it, on every way out.
class stageGuard {
 public:
  explicit stageGuard(fs::path p) : path_(std::move(p)) {}
  stageGuard(const stageGuard&) = delete;
  stageGuard& operator=(const stageGuard&) = delete;
  ~stageGuard() { (void)RemoveAll(path_); }

 private:
  fs::path path_;
};

}  // namespace

Result<clis::Found> Installer::Managed(const Token& token, std::string_view cli) const {
  auto p = catalog::Get().CLI(cli);
  if (!p) {
    return failed("unknown cli", "bad_request");
  }
  if (cli == "codex") {
    return managedCodex(token, p->versions.pinned);
  }
  if (cli == "claude-code") {
    return managedClaude(token, p->versions.pinned);
  }
  return std::unexpected(Error(perr::New("bad_request")));
}

Result<clis::Found> Installer::managedClaude(const Token& token, std::string_view version) const {
  const std::string cli = "claude-code";
  auto key = claudePlatform(GOOS, GOARCH);
  if (!key) {
    return failed(fmt::format("no Claude Code build for {}/{}", GOOS, GOARCH));
  }
  say("download", fmt::format("Looking up Claude Code {}", version));
  auto body =
      get(token, fmt::format("{}/{}/manifest.json", Src.ClaudeBase, version), kManifestLimit);
  if (!body) {
    return failed(fmt::format("manifest: {}", body.error()));
  }
  auto manifest = parseClaudeManifest(*body);
  if (!manifest) {
    return failed(fmt::format("manifest: {}", manifest.error()));
  }
  auto entry = usableEntry(*manifest, version, *key);
  if (!entry) {
    return failed(fmt::format("the release manifest has no usable entry for {} {}", version, *key));
  }

  auto stage = newStage(cli);
  if (!stage) {
    return failed(stage.error().Text());
  }
  stageGuard guard(*stage);
  say("download", fmt::format("Downloading Claude Code {}", version));
  // Saved under the program name the managed layout expects, whatever the vendor calls it.
  fs::path program = *stage / clis::BinaryName(cli);
  auto digest =
      download(token, fmt::format("{}/{}/{}/{}", Src.ClaudeBase, version, *key, entry->binary),
               program, entry->size);
  if (!digest) {
    return failed(fmt::format("download: {}", digest.error()));
  }
  say("verify", "Checking the download against Anthropic's published checksum");
  if (*digest != ToLower(entry->checksum)) {
    return failed(fmt::format("got {}", *digest), "checksum_mismatch");
  }
  std::error_code ec;
  fs::permissions(program, static_cast<fs::perms>(0755), ec);
  if (ec) {
    return failed(PathError("chmod", program, ec).Text());
  }
  return finish(token, cli, version, *stage, program);
}

Result<std::vector<std::string>> Installer::expectedDigests(const Token& token,
                                                            std::string_view version,
                                                            std::string_view asset) const {
  std::vector<std::string> digests;
  // Either source may be missing or unreadable; only both together leave nothing to check.
  if (auto sums = get(
          token, fmt::format("{}/rust-v{}/codex-package_SHA256SUMS", Src.GitHubDownload, version),
          kSumsLimit)) {
    for (std::string& d : sumsDigests(*sums, asset)) {
      digests.push_back(std::move(d));
    }
  }
  if (auto meta = get(token, fmt::format("{}/rust-v{}", Src.GitHubAPI, version), kMetadataLimit)) {
    if (auto found = metadataDigests(*meta, asset)) {
      for (std::string& d : *found) {
        digests.push_back(std::move(d));
      }
    }
  }
  if (auto err = token.Err()) {
    // A cancelled install is not a release without checksums.
    return std::unexpected(*err);
  }
  if (digests.empty()) {
    return Failf("the release publishes no checksum for {}", asset);
  }
  return digests;
}

Result<clis::Found> Installer::managedCodex(const Token& token, std::string_view version) const {
  const std::string cli = "codex";
  auto triple = codexTarget(GOOS, GOARCH);
  if (!triple) {
    return failed(fmt::format("no Codex build for {}/{}", GOOS, GOARCH));
  }
  std::string asset = codexAsset(*triple);
  say("download", fmt::format("Looking up Codex {}", version));
  auto want = expectedDigests(token, version, asset);
  if (!want) {
    return failed(want.error().Text());
  }

  auto stage = newStage(cli);
  if (!stage) {
    return failed(stage.error().Text());
  }
  stageGuard guard(*stage);
  say("download", fmt::format("Downloading Codex {}", version));
  fs::path archive = *stage / "package.tar.gz";
  auto digest = download(token, fmt::format("{}/rust-v{}/{}", Src.GitHubDownload, version, asset),
                         archive, 0);
  if (!digest) {
    return failed(fmt::format("download: {}", digest.error()));
  }
  say("verify", "Checking the download against OpenAI's published checksum");
  for (const std::string& d : *want) {
    if (*digest != d) {
      return failed(fmt::format("got {}", *digest), "checksum_mismatch");
    }
  }
  say("unpack", "Unpacking");
  fs::path tree = *stage / "package";
  if (auto r = unpackTarGz(archive, tree); !r) {
    return failed(fmt::format("unpack: {}", r.error()));
  }
  std::error_code ec;
  fs::remove(archive, ec);
  std::string name = clis::BinaryName(cli);
  if (!fs::is_regular_file(tree / "bin" / name, ec)) {
    return failed(fmt::format("the package has no bin/{}", name));
  }
  fs::path ready = *stage / "ready";
  if (fs::rename(tree, ready, ec); ec) {
    return failed(PathError("rename", tree, ec).Text());
  }
  return finish(token, cli, version, ready, ready / "bin" / name);
}

}  // namespace brellox::install
