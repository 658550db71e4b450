#pragma once
// The installer puts a verified copy of a CLI on the computer: progress events, small fetches,
// large downloads with retries and a running SHA-256, the macOS code-signature check, the
// staging folder, and the final step that checks the new program and moves it into the managed
// layout. The managed routes for Claude Code and Codex build on it; the package-manager route
// and adoption download nothing and only select the copy they find.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"
#include "catalog/catalog.h"
#include "clis/clis.h"
#include "events/events.h"
#include "execx/execx.h"
#include "http/client.h"
#include "state/state.h"

namespace brellox::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int64_t kDefaultMaxDownload = 1073741824;  // 1 GiB
inline constexpr size_t kDownloadBuffer = 262144;
inline constexpr Duration kProgressEvery = 700ms;
inline constexpr int kAttempts = 3;
inline constexpr const char* kUserAgent = "brellox-companion";
inline constexpr Duration kPackageManagerLimit = 900s;
// Where Homebrew lives, tried in this order: Apple silicon, Intel macs, Linux.
// How long "brew --prefix" may take.
inline constexpr Duration kBrewPrefixLimit = std::chrono::seconds(10);
inline constexpr const char* kBrewLocations[] = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew",
                                                 "/home/linuxbrew/.linuxbrew/bin/brew"};
// Added after a winget command's own arguments so that it never stops to ask.
inline constexpr const char* kWingetFlags[] = {
    "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"};

// Where releases are fetched from: base URLs without a trailing slash. The hosts are settings;
// the paths are the vendors'.
struct Sources {
  std::string ClaudeBase;
  std::string GitHubDownload;
  std::string GitHubAPI;
};

inline constexpr const char* kClaudeHost = "downloads.claude.ai";
inline constexpr const char* kGitHubHost = "github.com";
inline constexpr const char* kGitHubAPIHost = "api.github.com";

// The three sources on the given hosts (the vendors' hosts by default).
Sources DefaultSources(std::string_view claudeHost = kClaudeHost,
                       std::string_view githubHost = kGitHubHost,
                       std::string_view githubAPIHost = kGitHubAPIHost);

// Receives progress events; the install handler sends them as the request's events.
using ProgressFunc = std::function<void(const events::Event&)>;

// Marks a download failure as worth retrying; its text is the wrapped error's text.
struct netErr : ErrorPayload {
  explicit netErr(Error e) : err(std::move(e)) {}
  Error err;
};
Error wrapNet(const Error& e);
// The wrapped error when e is a netErr (through wraps), else none.
std::optional<Error> asNetErr(const Error& e);

// A package manager's program and its arguments.
struct pkgCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const pkgCommand&) const = default;
};

// A plain record of settings and collaborators. A request never changes the shared one: the
// install handler works on a copy with its own Progress.
class Installer {
 public:
  std::shared_ptr<http::Client> HTTP;
  execx::Func Exec;
  Sources Src;
  std::string GOOS;
  std::string GOARCH;
  std::map<std::string, std::string> Teams;  // CLI to its vendor's code-signing team
  ProgressFunc Progress;                     // empty: no events
  std::shared_ptr<clis::Finder> Finder;
  std::shared_ptr<state::Store> State;  // may be null: then no selection is recorded
  int64_t MaxDownload = 0;              // 0: kDefaultMaxDownload
  // A download whose server stops sending for this long is cut (and retried); 0: never.
  Duration IdleTimeout = 60s;
  // A download waits RetryWait * i before attempt i (from 0): 2 s, then 4 s.
  Duration RetryWait = 2s;
  // A download that has had no data for this long says it is waiting, and again each time as
  // long again passes without data.
  Duration StallNotice = 10s;
  // How that wait is spent: true when the token fired during it. Empty: Token::WaitFor. Tests
  // put in one that notes the waits asked for and returns at once.
  std::function<bool(const Token&, Duration)> WaitBeforeRetry;
  // Where Homebrew is looked for, in order; empty: kBrewLocations.
  std::vector<std::string> BrewLocations;
  // The catalog the package-manager commands come from; null: the built-in one.
  std::shared_ptr<const catalog::Catalog> Catalog;

  // The managed install of the catalog's pinned version. Errors are coded errors.
  [[nodiscard]] Result<clis::Found> Managed(const Token& token, std::string_view cli) const;

  // Runs the system's package manager (winget on Windows, Homebrew elsewhere) with the
  // catalog's command and selects the supported copy it produced. Errors are coded errors.
  [[nodiscard]] Result<clis::Found> PackageManager(const Token& token, std::string_view cli) const;
  // Selects the first supported copy already on this computer. Errors are coded errors.
  [[nodiscard]] Result<clis::Found> Adopt(const Token& token, std::string_view cli) const;

  // The catalog's package-manager command for cli on GOOS; errors are plain texts for a detail.
  [[nodiscard]] Result<pkgCommand> packageCommand(std::string_view cli) const;

  // The routes and the shared machinery; exposed for the tests and the other install routes.
  [[nodiscard]] Result<clis::Found> managedClaude(const Token& token,
                                                  std::string_view version) const;
  [[nodiscard]] Result<clis::Found> managedCodex(const Token& token,
                                                 std::string_view version) const;
  [[nodiscard]] Result<std::vector<std::string>> expectedDigests(const Token& token,
                                                                 std::string_view version,
                                                                 std::string_view asset) const;

  void say(std::string_view stage, std::string_view message,
           std::optional<int64_t> percent = std::nullopt) const;
  // The body of a 200 answer, at most limit bytes.
  [[nodiscard]] Result<std::string> get(const Token& token, std::string_view url,
                                        int64_t limit) const;
  // Downloads url to dest with up to three attempts; returns the lowercase hex SHA-256.
  [[nodiscard]] Result<std::string> download(const Token& token, std::string_view url,
                                             const fs::path& dest, int64_t expected) const;
  // One attempt; a failure worth retrying is a netErr.
  [[nodiscard]] Result<std::string> downloadOnce(const Token& token, std::string_view url,
                                                 const fs::path& dest, int64_t expected) const;
  [[nodiscard]] Result<void> verifySignature(const Token& token, std::string_view cli,
                                             const fs::path& program) const;
  [[nodiscard]] Result<fs::path> newStage(std::string_view cli) const;
  // Checks the program in stage and moves stage into the managed layout as the CLI's version
  // folder; records it as the selected copy. Errors are coded errors.
  [[nodiscard]] Result<clis::Found> finish(const Token& token, std::string_view cli,
                                           std::string_view version, const fs::path& stage,
                                           const fs::path& program) const;
};

// An Installer with the libcurl client, the standard runner, the default sources and teams,
// and the build's own system and processor names.
Installer New(std::shared_ptr<clis::Finder> finder, std::shared_ptr<state::Store> store);

// done * 100 / total capped at 100; none when total is 0 or less.
std::optional<int64_t> pct(int64_t done, int64_t total);
// 2n lowercase hex digits from the secure random source.
[[nodiscard]] Result<std::string> randHex(size_t n);
// The URL without its query, for error texts.
std::string redactURL(std::string_view url);

}  // namespace brellox::install
