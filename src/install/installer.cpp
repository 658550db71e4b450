#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>

#include "base/win32.h"
#endif

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/owner.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/text.h"
#include "install/sha256.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "version/version.h"

namespace brellox::install {

namespace {

std::unexpected<Error> coded(std::string code, std::string detail) {
  perr::Error e(std::move(code));
  e.Detail = std::move(detail);
  return std::unexpected(Error(e));
}

// The download's file, closed on every way out.
class outFile {
 public:
  outFile() = default;
  outFile(const outFile&) = delete;
  outFile& operator=(const outFile&) = delete;
  ~outFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Result<void> open(const fs::path& path) {
    path_ = path;
    fd_ = OpenForWrite(path);
    if (fd_ < 0) {
      return std::unexpected(PathError("open", path, errno));
    }
    return {};
  }
  bool isOpen() const { return fd_ >= 0; }
  Result<void> write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(PathError("write", path_, errno));
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> close() {
    if (fd_ < 0) {
      return {};
    }
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(PathError("close", path_, errno));
    }
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

Error wrapNet(const Error& e) {
  return Error::WithPayload(e.Text(), std::make_shared<netErr>(e));
}

std::optional<Error> asNetErr(const Error& e) {
  if (const auto* n = e.Find<netErr>()) {
    return n->err;
  }
  return std::nullopt;
}

Sources DefaultSources(std::string_view claudeHost, std::string_view githubHost,
                       std::string_view githubAPIHost) {
  return Sources{
      .ClaudeBase = fmt::format("https://{}/claude-code-releases", claudeHost),
      .GitHubDownload = fmt::format("https://{}/openai/codex/releases/download", githubHost),
      .GitHubAPI = fmt::format("https://{}/repos/openai/codex/releases/tags", githubAPIHost),
  };
}

Installer New(std::shared_ptr<clis::Finder> finder, std::shared_ptr<state::Store> store) {
  Installer in;
  // No overall limit: a download of any size ends with its request's token.
  in.HTTP = http::NewClient();
  in.Exec = execx::Run;
  in.Src = DefaultSources();
  in.GOOS = std::string(platform::kOS);
  in.GOARCH = std::string(platform::kArch);
  in.Teams = {{"claude-code", "Q6L2SF6YDW"}, {"codex", "2DC432GLL2"}};
  in.Finder = std::move(finder);
  in.State = std::move(store);
  in.MaxDownload = kDefaultMaxDownload;
  return in;
}

std::optional<int64_t> pct(int64_t done, int64_t total) {
  if (total <= 0) {
    return std::nullopt;
  }
  int64_t p = done >= 0 && done <= INT64_MAX / 100 ? done * 100 / total : 100;
  return p > 100 ? 100 : p;
}

Result<std::string> randHex(size_t n) {
  BRELLOX_ASSIGN_OR_RETURN(std::string b, RandomBytes(n));
  return HexEncode(b);
}

std::string redactURL(std::string_view url) {
  return http::RedactURL(url);
}

void Installer::say(std::string_view stage, std::string_view message,
                    std::optional<int64_t> percent) const {
  if (Progress) {
    Progress(events::Progress(stage, message, percent));
  }
}

Result<std::string> Installer::get(const Token& token, std::string_view url, int64_t limit) const {
  std::string where = redactURL(url);
  http::Request req{.URL = std::string(url), .Headers = {{"User-Agent", kUserAgent}}};
  std::string body;
  http::Sink sink{
      .OnHeaders = [&](const http::Response& r) -> Result<void> {
        if (r.Status != 200) {
          return Failf("GET {}: {}", where, r.StatusText);
        }
        return {};
      },
      .OnData = [&](std::string_view d) -> Result<void> {
        if (static_cast<int64_t>(body.size() + d.size()) > limit) {
          return Failf("GET {}: too large", where);
        }
        body.append(d);
        return {};
      },
  };
  BRELLOX_TRY(HTTP->Stream(token, req, sink));
  return body;
}

Result<std::string> Installer::downloadOnce(const Token& token, std::string_view url,
                                            const fs::path& dest, int64_t expected) const {
  std::string where = redactURL(url);
  const int64_t limit = MaxDownload > 0 ? MaxDownload : kDefaultMaxDownload;
  http::Request req{
      .URL = std::string(url), .Headers = {{"User-Agent", kUserAgent}}, .IdleTimeout = IdleTimeout};
  outFile out;
  Sha256 sum;
  int64_t total = 0;
  int64_t count = 0;
  bool declared = false;
  bool ours = false;  // the failure came from the sink, not the transfer
  Clock::time_point last = Clock::now();
  // While no data comes, the person is told every StallNotice that the download is waiting:
  // the idle limit alone would leave the progress still for a minute. Each piece of data puts
  // the notice off again.
  std::mutex sayMu;  // events from this thread and the timer's go out one at a time, in order
  std::atomic<int64_t> seen{0};
  std::atomic<int64_t> seenTotal{expected};
  auto report = [&](std::string_view message, std::optional<int64_t> percent) {
    std::lock_guard lk(sayMu);
    say("download", message, percent);
  };
  const Duration stall = StallNotice;
  const bool watchStall = stall > Duration::zero() && Progress;
  std::mutex quietMu;  // the timer's call re-arms its own handle: not before it is stored
  Timer quiet;
  if (watchStall) {
    std::lock_guard lk(quietMu);
    quiet = AfterFunc(stall, [&] {
      report("Waiting for the download server", pct(seen.load(), seenTotal.load()));
      std::lock_guard again(quietMu);
      quiet.Reset(stall);
    });
  }
  // Cancelling waits for a call in progress, so none outlives what it reads here.
  struct stopQuiet {
    Timer& t;
    ~stopQuiet() { t.Cancel(); }
  } stopQuietOnReturn{quiet};
  // curl hands over pieces of its own size; they are gathered into blocks of the buffer size
  // so the file sees few large writes.
  std::string block;
  block.reserve(kDownloadBuffer);
  auto flush = [&]() -> Result<void> {
    sum.Write(block);
    BRELLOX_TRY(out.write(block));
    block.clear();
    return {};
  };
  http::Sink sink{
      .OnHeaders = [&](const http::Response& r) -> Result<void> {
        ours = true;
        if (r.Status != 200) {
          Error e(fmt::format("GET {}: {}", where, r.StatusText));
          return std::unexpected(r.Status >= 500 ? wrapNet(e) : e);
        }
        declared = r.ContentLength > 0;
        total = declared ? r.ContentLength : expected;
        seenTotal = total;
        if (total > limit) {
          return Failf("download of {} bytes is over the limit", total);
        }
        BRELLOX_TRY(out.open(dest));
        ours = false;
        return {};
      },
      .OnData = [&](std::string_view d) -> Result<void> {
        ours = true;
        count += static_cast<int64_t>(d.size());
        seen = count;
        if (watchStall) {
          std::lock_guard lk(quietMu);
          quiet.Reset(stall);
        }
        if (count > limit) {
          return Fail("download is over the limit");
        }
        while (!d.empty()) {
          size_t n = std::min(d.size(), kDownloadBuffer - block.size());
          block.append(d.substr(0, n));
          d.remove_prefix(n);
          if (block.size() == kDownloadBuffer) {
            BRELLOX_TRY(flush());
          }
        }
        if (Clock::now() - last > kProgressEvery) {
          report("", pct(count, total));
          last = Clock::now();
        }
        ours = false;
        return {};
      },
  };
  auto resp = HTTP->Stream(token, req, sink);
  if (!resp) {
    const Error& e = resp.error();
    // A request the client refuses to send (or to send on) is refused the same way again.
    if (ours || asNetErr(e) || token.Fired() || e.Is(http::ErrInvalidRequest())) {
      return std::unexpected(e);
    }
    // The body ended before its declared length.
    if (declared && count < total && e.Is(errs::UnexpectedEOF())) {
      return std::unexpected(
          wrapNet(Error(fmt::format("download ended early ({} of {} bytes)", count, total))));
    }
    return std::unexpected(wrapNet(e));
  }
  if (!out.isOpen()) {
    // A body that never reached the sink's headers callback cannot be judged.
    return Failf("GET {}: no answer", where);
  }
  BRELLOX_TRY(flush());
  BRELLOX_TRY(out.close());
  if (total > 0 && count != total && declared) {
    return std::unexpected(
        wrapNet(Error(fmt::format("download ended early ({} of {} bytes)", count, total))));
  }
  report("", pct(count, count));
  return sum.HexSum();
}

Result<std::string> Installer::download(const Token& token, std::string_view url,
                                        const fs::path& dest, int64_t expected) const {
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) {
      // Said before the wait, so that a percent starting again from the beginning is explained.
      say("download", fmt::format("The download failed ({}); trying again (attempt {} of {})",
                                  last->Text(), i + 1, kAttempts));
      if (WaitBeforeRetry ? WaitBeforeRetry(token, RetryWait * i) : token.WaitFor(RetryWait * i)) {
        return std::unexpected(*token.Err());
      }
    }
    auto r = downloadOnce(token, url, dest, expected);
    if (r) {
      return r;
    }
    auto inner = asNetErr(r.error());
    if (!inner || token.Fired()) {
      return std::unexpected(inner ? *inner : r.error());
    }
    last = *inner;
  }
  return std::unexpected(*last);
}

Result<void> Installer::verifySignature(const Token& token, std::string_view cli,
                                        const fs::path& program) const {
  auto team = Teams.find(std::string(cli));
  if (GOOS != "darwin" || team == Teams.end() || team->second.empty()) {
    return {};
  }
  execx::Func run = Exec ? Exec : execx::Func(execx::Run);
  BRELLOX_ASSIGN_OR_RETURN(execx::Output verify,
                           run(token, {.Name = "/usr/bin/codesign",
                                       .Args = {"--verify", "--strict", program.string()},
                                       .Timeout = 60s}));
  if (verify.ExitCode != 0) {
    return Fail("code signature is not valid");
  }
  BRELLOX_ASSIGN_OR_RETURN(execx::Output show,
                           run(token, {.Name = "/usr/bin/codesign",
                                       .Args = {"-dv", "--verbose=2", program.string()},
                                       .Timeout = 30s}));
  std::string text = show.Stderr + show.Stdout;
  if (text.find("TeamIdentifier=" + team->second) == std::string::npos) {
    return Fail("code signature is from another developer");
  }
  return {};
}

Result<fs::path> Installer::newStage(std::string_view cli) const {
  fs::path root = paths::CliRoot(cli);
  BRELLOX_TRY(MakePrivateDirs(root));
  // Staging folders of installs that were killed go first: they may hold a whole download.
  (void)SweepLeftovers(root, ".tmp-");
  BRELLOX_ASSIGN_OR_RETURN(std::string name, OwnedName(".tmp-"));
  fs::path stage = root / PathFromUTF8(name);
#if defined(_WIN32)
  if (!CreateDirectoryW(stage.c_str(), win32::PrivateAttributes())) {
    return std::unexpected(win32::PathError("mkdir", stage, GetLastError()));
  }
#else
  if (::mkdir(stage.c_str(), 0700) != 0) {
    return std::unexpected(PathError("mkdir", stage, errno));
  }
#endif
  return stage;
}

Result<clis::Found> Installer::finish(const Token& token, std::string_view cli,
                                      std::string_view version, const fs::path& stage,
                                      const fs::path& program) const {
  say("check", "Checking the install");
  if (auto r = verifySignature(token, cli, program); !r) {
    return coded("install_failed", r.error().Text());
  }
  execx::Func run = Exec ? Exec : execx::Func(execx::Run);
  std::string pathVar =
      "PATH=" + program.parent_path().string() + platform::kPathListSeparator + "/usr/bin:/bin";
  auto out = run(token, {.Name = program.string(),
                         .Args = {"--version"},
                         .Env = std::vector<std::string>{"HOME=" + paths::Home().string(), pathVar},
                         .Timeout = 30s});
  if (!out || out->ExitCode != 0) {
    return coded("install_failed", "the downloaded program does not run");
  }
  std::string reported = version::Find(out->Stdout + out->Stderr);
  if (reported != version) {
    return coded("cli_unsupported",
                 fmt::format("downloaded version is {}, expected {}", Quote(reported), version));
  }

  // The old folder of this version is moved aside, not deleted, until the new one is in place:
  // a failed rename then puts it back instead of leaving no copy at all.
  fs::path dest = paths::CliDir(cli, version);
  std::error_code ec;
  fs::path aside;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    auto hex = randHex(6);
    if (!hex) {
      return coded("install_failed", hex.error().Text());
    }
    aside = dest.parent_path() / (".old-" + *hex);
    if (fs::rename(dest, aside, ec); ec) {
      return coded("install_failed", PathError("rename", dest, ec).Text());
    }
  }
  if (auto r = MakePrivateDirs(dest.parent_path()); !r) {
    return coded("install_failed", r.error().Text());
  }
  if (fs::rename(stage, dest, ec); ec) {
    std::string text = PathError("rename", stage, ec).Text();
    if (!aside.empty()) {
      std::error_code ignored;
      fs::rename(aside, dest, ignored);
    }
    return coded("install_failed", text);
  }
  if (!aside.empty()) {
    (void)RemoveAll(aside);
  }

  std::string bin = clis::ManagedBinary(cli, version).string();
  if (State) {
    // The copy is in place; a selection that cannot be written only means Find picks it by
    // version instead.
    (void)State->Update([&](state::State& s) {
      s.Selected[std::string(cli)] = state::Selected{.Path = bin, .Source = "managed"};
    });
  }
  return clis::Found{
      .CLI = std::string(cli), .Path = bin, .Version = std::string(version), .Source = "managed"};
}

}  // namespace brellox::install
