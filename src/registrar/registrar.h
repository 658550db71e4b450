#pragma once
// Makes the companion startable by the Chrome-family browsers: stages the program into its
// versioned folder, makes that version current, writes the host manifest pointing at the
// launcher inside "current" and registers it with every browser; Uninstall undoes all of it.

#include <filesystem>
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
std::vector<Target> Targets(std::string_view goos, const fs::path& home);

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
  fs::path Root;         // the companion root holding the versions and "current"
  fs::path ManifestDir;  // Windows: the folder of the manifest the registry points to

  [[nodiscard]] Result<Report> Install(const Token& token) const;
  [[nodiscard]] Result<Report> Uninstall(const Token& token) const;

  // The path the browsers start, whichever version is current.
  fs::path Launcher() const;
  // The versioned folder of Version with the program in it.
  [[nodiscard]] Result<fs::path> Stage() const;

  std::string goos() const;
  fs::path home() const;
  fs::path root() const;
  fs::path manifestDir() const;
};

Registrar New(execx::Func runner, std::string goos, std::string version);

// The path of the running program.
[[nodiscard]] Result<fs::path> runningProgram();

}  // namespace brellox::registrar
