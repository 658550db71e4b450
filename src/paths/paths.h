#pragma once
// The one place that knows where the companion keeps its files. Nothing here creates anything,
// except MovePairings, which moves the pairing files to where this system keeps user data.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::paths {

namespace fs = std::filesystem;

fs::path Home();
fs::path Brellox();
fs::path ConfigDir(std::string_view cli);
fs::path RunDir();
fs::path StatePath();
fs::path LogPath();
fs::path CliRoot(std::string_view cli);
fs::path CliDir(std::string_view cli, std::string_view version);
fs::path CompanionRoot();
fs::path CompanionDir(std::string_view version);
fs::path Current();
fs::path LocalAppData();
// The folder of the pairing files and their key: on Linux $XDG_DATA_HOME/brellox (when that is
// absolute) else home/.local/share/brellox; elsewhere LocalAppData/Brellox.
fs::path DataDir();
// Linux: where the pairing files were kept before (LocalAppData/Brellox); elsewhere empty.
fs::path OldDataDir();
// Linux: the old folder and, when they are the default home/AppData/Local, the two folders
// above it, innermost first: what is left of them once empty goes. Elsewhere none.
std::vector<fs::path> OldDataDirs();
// DataDir()/pairings; on Linux the old folder's while its files are there and not moved.
fs::path PairingsDir();
fs::path NativeManifestDir();

// Linux: moves the pairings folder and its key from OldDataDir to DataDir, unless DataDir holds
// them already. True when something moved. A failed move puts back what had moved, so that
// PairingsDir goes on naming the old folder.
[[nodiscard]] Result<bool> MovePairings();

}  // namespace brellox::paths
