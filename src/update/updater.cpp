#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/owner.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/text.h"
#include "install/sha256.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "registrar/install_dirs.h"
#include "update/unpack.h"
#include "version/version.h"

namespace brellox::update {
namespace {

constexpr Duration kVersionRunLimit = std::chrono::seconds(20);

std::unexpected<Error> failed(std::string detail) {
  perr::Error e("update_failed");
  e.Detail = std::move(detail);
  return std::unexpected(Error(e));
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Result<void> writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view DefaultManifestURL() {
  return BRELLOX_DEFAULT_MANIFEST_URL;
}

Updater New(std::string pub, std::string current,
            std::function<void(const events::Event&)> progress) {
  Updater u;
  u.HTTP = http::NewClient();
  const char* env = std::getenv("BRELLOX_COMPANION_MANIFEST_URL");
  u.ManifestURL =
      env != nullptr && *env != '\0' ? std::string(env) : std::string(DefaultManifestURL());
  u.Pub = std::move(pub);
  u.Current = std::move(current);
  u.GOOS = platform::kOS;
  u.GOARCH = platform::kArch;
  u.Exec = execx::Run;
  u.Progress = std::move(progress);
  u.MaxDownload = kDefaultMaxDownload;
  return u;
}

fs::path Updater::root() const {
  return Root.empty() ? paths::CompanionRoot() : Root;
}

std::shared_ptr<http::Client> Updater::client() const {
  return HTTP ? HTTP : http::NewClient();
}

std::string Updater::goos() const {
  return GOOS.empty() ? std::string(platform::kOS) : GOOS;
}

std::string Updater::key() const {
  return goos() + "-" + (GOARCH.empty() ? std::string(platform::kArch) : GOARCH);
}

std::string Updater::exeName() const {
  return goos() == "windows" ? "brellox-companion.exe" : "brellox-companion";
}

void Updater::say(std::string_view stage, std::string_view message) const {
  if (Progress) {
    Progress(events::Progress(stage, message));
  }
}

bool Updater::Newer(const Manifest& m) const {
  return version::Compare(m.Version, Current) > 0;
}

Result<Manifest> Updater::Check(const Token& token) const {
  say("check", "Looking for a newer companion");
  std::string body;
  std::optional<std::string> status;
  bool cut = false;
  static const Error stop("manifest read");
  http::Sink sink{
      .OnHeaders = [&](const http::Response& r) -> Result<void> {
        if (r.Status != 200) {
          status = r.StatusText;
          return std::unexpected(stop);
        }
        return {};
      },
      .OnData = [&](std::string_view d) -> Result<void> {
        // Beyond the limit nothing is read: the cut text then fails verification.
        size_t room = static_cast<size_t>(kMaxManifest) - body.size();
        body.append(d.substr(0, room));
        if (d.size() > room) {
          cut = true;
          return std::unexpected(stop);
        }
        return {};
      },
  };
  auto resp = client()->Stream(token, http::Request{.URL = ManifestURL}, sink);
  if (status) {
    return failed("manifest: " + *status);
  }
  if (!resp && !(cut && resp.error().Is(stop))) {
    if (resp.error().Is(http::ErrInvalidRequest())) {
      return failed(resp.error().Text());
    }
    return failed("manifest: " + resp.error().Text());
  }
  auto m = Verify(body, Pub);
  if (!m) {
    return failed(m.error().Text());
  }
  return m;
}

Result<std::string> Updater::download(const Token& token, const std::string& url,
                                      const fs::path& dest) const {
  int64_t limit = MaxDownload > 0 ? MaxDownload : kDefaultMaxDownload;
  FdCloser file{-1};
  install::Sha256 hash;
  int64_t total = 0;
  std::optional<Error> own;  // a failure of ours, returned as it is
  auto stopWith = [&](Error e) -> Result<void> {
    own = e;
    return std::unexpected(std::move(e));
  };
  http::Sink sink{
      .OnHeaders = [&](const http::Response& r) -> Result<void> {
        if (r.Status != 200) {
          return stopWith(Error(r.StatusText));
        }
        if (r.ContentLength > limit) {
          return stopWith(Error("download is over the limit"));
        }
        file.fd = OpenForWrite(dest);
        if (file.fd < 0) {
          return stopWith(PathError("open", dest, errno));
        }
        return {};
      },
      .OnData = [&](std::string_view d) -> Result<void> {
        if (total + static_cast<int64_t>(d.size()) > limit) {
          return stopWith(Error("download is over the limit"));
        }
        total += static_cast<int64_t>(d.size());
        hash.Write(d);
        if (auto w = writeAll(file.fd, d, dest); !w) {
          return stopWith(w.error());
        }
        return {};
      },
  };
  auto resp = client()->Stream(token, http::Request{.URL = url}, sink);
  if (own) {
    return std::unexpected(*own);
  }
  if (!resp) {
    return std::unexpected(resp.error());
  }
  if (file.fd < 0) {
    return Fail("no answer");
  }
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) {
    return std::unexpected(PathError("close", dest, errno));
  }
  return hash.HexSum();
}

Result<fs::path> Updater::Stage(const Token& token, const Manifest& m) const {
  if (!validVersion(m.Version)) {
    return failed(fmt::format("manifest version {} is not a version", Quote(m.Version)));
  }
  if (!Newer(m)) {
    return failed(fmt::format("version {} is not newer than {}", m.Version, Current));
  }
  auto f = m.Files.find(key());
  if (f == m.Files.end() || f->second.URL.empty() || f->second.SHA256.size() != 64) {
    return failed(fmt::format("no download for {}", key()));
  }
  const File& file = f->second;

  fs::path root = this->root();
  if (auto r = MakeDirs(root, static_cast<fs::perms>(0755)); !r) {
    return failed(r.error().Text());
  }
  // Staging folders of updates that were killed go first.
  (void)SweepLeftovers(root, ".update-");
  auto name = OwnedName(".update-");
  if (!name) {
    return failed(name.error().Text());
  }
  fs::path staging = root / PathFromUTF8(*name);
  std::error_code ec;
  if (!fs::create_directory(staging, ec)) {
    return failed(ec ? PathError("mkdir", staging, ec).Text()
                     : "mkdir " + staging.string() + ": file exists");
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { (void)RemoveAll(dir); }
  } cleanup{staging};
  fs::permissions(staging, static_cast<fs::perms>(0700), ec);

  say("download", "Downloading " + m.Version);
  auto sum = download(token, file.URL, staging / "download");
  if (!sum) {
    return failed("download: " + sum.error().Text());
  }

  say("verify", "Checking the download");
  if (ToLower(*sum) != ToLower(file.SHA256)) {
    return failed("the download does not match the manifest's checksum");
  }

  say("unpack", "Unpacking");
  fs::path out = staging / "out";
  if (auto r = MakeDirs(out, static_cast<fs::perms>(0755)); !r) {
    return failed(r.error().Text());
  }
  if (auto r = unpack(staging / "download", file.URL, out, exeName()); !r) {
    return failed("unpack: " + r.error().Text());
  }

  execx::Func run = Exec ? Exec : execx::Run;
  auto ran = run(
      token,
      execx::Input{
          .Name = (out / exeName()).string(),
          .Args = {"version"},
          .Env = std::vector<std::string>{"HOME=" + (Home.empty() ? paths::Home() : Home).string()},
          .Timeout = kVersionRunLimit});
  if (!ran || ran->ExitCode != 0 || TrimSpace(ran->Stdout) != m.Version) {
    return failed(fmt::format("the new binary does not report version {}", m.Version));
  }

  fs::path dir = root / m.Version;
  if (auto r = RemoveAll(dir); !r) {
    return failed(r.error().Text());
  }
  fs::rename(out, dir, ec);
  if (ec) {
    return failed(PathError("rename", out, ec).Text());
  }
  return dir;
}

Result<void> Updater::Switch(std::string_view version) const {
  say("switch", "Switching to " + std::string(version));
  fs::path root = this->root();
  if (auto r = registrar::SwitchCurrent(goos(), version, root); !r) {
    return failed(r.error().Text());
  }
  registrar::Prune({std::string(version)}, root);
  return {};
}

}  // namespace brellox::update
