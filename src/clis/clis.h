#pragma once
// Finding the copies of a coding CLI on this computer, learning their versions by running them,
// and picking the copy the companion uses. Nothing here reports an error: a folder that cannot
// be listed or a program that does not answer only removes that candidate.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/timer.h"
#include "execx/execx.h"
#include "state/state.h"

namespace brellox::clis {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr Duration kProbeLimit = 10s;
inline constexpr Duration kShellLimit = 10s;
inline constexpr Duration kShellCacheFor = 600s;

// One located copy.
struct Found {
  std::string CLI;      // catalog identifier, "claude-code" or "codex"
  std::string Path;     // the program file; for existing copies with links resolved
  std::string Version;  // the version the program printed
  std::string Source;   // "managed", "existing", or the source stored with the selection
  bool operator==(const Found&) const = default;
};

// One place where another product keeps copies of a CLI, one entry per version or release.
struct bundled {
  fs::path dir;         // the folder to list
  std::string match;    // RE2 pattern an entry's name must match
  std::string relPath;  // the program inside a matching entry, with forward slashes
};

// Replaces the login-shell lookup: the folders of PATH as the user's login shell sets it.
using ShellPathFunc = std::function<std::vector<std::string>(const Token&)>;

// One per running companion, shared by all requests. Set the fields before first use.
class Finder {
 public:
  execx::Func Exec;                     // runs the version probes; empty: execx::Run
  std::shared_ptr<state::Store> State;  // may be null: then no selection is consulted
  ShellPathFunc ShellPATH;              // when set, replaces the login-shell lookup
  std::vector<std::string> ExtraDirs;   // searched after the folders of PATH

  // The copy the companion uses: the selected one if it runs (whatever its version), else the
  // newest supported managed copy, the first supported existing copy, the first existing copy,
  // the newest managed copy, in that order.
  std::optional<Found> Find(const Token& token, std::string_view cli);
  // The companion's own copies that run, newest first.
  std::vector<Found> Managed(const Token& token, std::string_view cli);
  // The copies found on PATH, in the extra folders, in the login shell's PATH (only when those
  // gave nothing) and inside other products' folders, in that order; managed copies never.
  std::vector<Found> Existing(const Token& token, std::string_view cli);

  // The version the program prints for --version, or none when it does not run.
  // linkDir, when given, goes first on the probe's PATH.
  std::optional<std::string> probe(const Token& token, const fs::path& program,
                                   const fs::path& linkDir = {});
  // The login shell's PATH folders, looked up at most once per kShellCacheFor.
  std::vector<std::string> loginShellPath(const Token& token);

 private:
  std::mutex mu_;  // guards the two cache fields
  std::optional<std::vector<std::string>> shellDirs_;
  Clock::time_point shellAt_{};
};

// A Finder with the default extra folders.
std::shared_ptr<Finder> NewFinder(execx::Func exec, std::shared_ptr<state::Store> store);

// True when the catalog has a local CLI provider for cli and version is at least its minimum.
bool Supported(std::string_view cli, std::string_view version);
// The program inside a managed version folder.
fs::path ManagedBinary(std::string_view cli, std::string_view version);
// "claude" for "claude-code", "codex" for anything else, with the system's executable suffix.
std::string BinaryName(std::string_view cli);
// The first version-shaped text, or empty.
std::string ParseVersion(std::string_view text);

// Internal, exposed for tests.
std::vector<bundled> bundledCopies(std::string_view cli);
std::vector<std::string> defaultExtraDirs();
bool executable(const fs::path& path);
bool byVersionDesc(std::string_view a, std::string_view b);
#if !defined(_WIN32)
// Runs the user's login shell once through exec and returns the folders of its PATH.
std::vector<std::string> lookupLoginShellPath(const Token& token, const execx::Func& exec);
// The shell that lookup runs.
std::string loginShell();
#endif
// The folders of a PATH-style list, empty entries dropped.
std::vector<std::string> splitPathList(std::string_view list);

}  // namespace brellox::clis
