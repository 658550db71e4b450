#pragma once
// The one place that knows where the companion keeps its files. Nothing here creates anything.

#include <filesystem>
#include <string_view>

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
fs::path PairingsDir();
fs::path NativeManifestDir();

}  // namespace brellox::paths
