#pragma once
// Makes the companion startable by the Chrome-family browsers: stages the program into its
// versioned folder, makes that version current, writes the host manifest pointing at the
// launcher inside "current" and registers it with every browser; Uninstall undoes all of it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "execx/execx.h"

namespace brellox::registrar {

namespace fs = std::filesystem;

inline constexpr std::string_view kHostName = "io.brellox.companion";
inline constexpr std::string_view kManifestFile = "io.brellox.companion.json";
inline constexpr std::string_view kDescription =
    "Brellox companion: runs your Claude Code or Codex for the Brellox Plenvia extension";

// "brellox-companion.exe" on Windows, else "brellox-companion".
std::string exeName(std::string_view goos);

// One browser the host is registered with.
struct Target {
  std::string Name;
  fs::path Dir;        // folder of the manifest file (not on Windows)
  fs::path Base;       // the browser's data folder; it exists when the browser is installed
  std::string RegKey;  // below the current user's hive (Windows only)
};

// The browsers of the system kind ("windows", "darwin", anything else), in registration order.
// Elsewhere than Windows and macOS the data folders are under configHome (empty: home/.config).
std::vector<Target> Targets(std::string_view goos, const fs::path& home,
                            const fs::path& configHome = {});

// Where Chrome-family browsers on Linux keep their data folders: $XDG_CONFIG_HOME when it is an
// absolute path (the base-directory rule ignores a relative one), else home/.config.
fs::path ConfigHome(const fs::path& home);

// A browser found in a Flatpak or Snap sandbox. The sandbox lets it start only programs inside
// it, so no manifest can make it start the companion.
struct Sandboxed {
  std::string Name;  // "Chrome", "Chromium", ...
  std::string Kind;  // "Flatpak" or "Snap"
  fs::path Dir;      // its data folder
};

// The sandboxed browsers whose data folders exist under home (Linux only).
std::vector<Sandboxed> SandboxedBrowsers(const fs::path& home);

// What install tells the person about a sandboxed browser.
std::string SandboxNote(const Sandboxed& s);

// The host manifest's exact file text for the launcher path.
std::string Manifest(const fs::path& launcher, std::span<const std::string> origins);

// True when origin is exactly one of origins, byte for byte.
bool IsExtensionOrigin(std::string_view origin, std::span<const std::string> origins);

struct Report {
  fs::path Dir;                       // install only: the versioned install folder
  fs::path Launcher;                  // install only
  std::vector<fs::path> Manifests;    // written or removed, in order
  std::vector<std::string> Keys;      // "HKCU\<RegKey>\io.brellox.companion", in order
  std::vector<std::string> Warnings;  // uninstall only: parts that could not be removed
  std::vector<std::string> Notes;     // install only: what the person needs to know or do
  fs::path Link;                      // Linux: the command link in the user's command folder
  std::vector<std::string> Removed;   // uninstall only: everything removed, in order
};

struct Registrar {
  execx::Func Exec;     // empty: execx::Run
  std::string GOOS;     // empty: the build's own system
  std::string Version;  // the version being installed
  fs::path Exe;         // the program to install; empty: the running program

  // The extension origins written into the manifest.
  std::vector<std::string> Origins;
  // Roots, each empty for the companion's own locations.
  fs::path Home;         // where the browsers keep their data folders
  fs::path ConfigHome;   // Linux: the browsers' configuration root; empty: ConfigHome(home)
  fs::path Root;         // the companion root holding the versions and "current"
  fs::path ManifestDir;  // Windows: the folder of the manifest the registry points to
  fs::path BinDir;       // Linux: the user's command folder; empty: home/.local/bin
  // Linux: the search path the command folder is looked for in; none: the process's PATH.
  std::optional<std::string> UserPath;

  [[nodiscard]] Result<Report> Install(const Token& token) const;
  [[nodiscard]] Result<Report> Uninstall(const Token& token) const;

  // The path the browsers start, whichever version is current.
  fs::path Launcher() const;
  // The versioned folder of Version with the program in it.
  [[nodiscard]] Result<fs::path> Stage() const;

  std::string goos() const;
  fs::path home() const;
  fs::path configHome() const;
  fs::path root() const;
  fs::path manifestDir() const;
  fs::path binDir() const;
};

Registrar New(execx::Func runner, std::string goos, std::string version);

// The path of the running program.
[[nodiscard]] Result<fs::path> runningProgram();

}  // namespace brellox::registrar
