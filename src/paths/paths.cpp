#include "paths/paths.h"

#include <string>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/env.h"
#include "base/files.h"
#include "base/platform.h"

namespace brellox::paths {
namespace {

fs::path env(const char* name) {
  return PathFromUTF8(LookupEnv(name).value_or(""));
}

fs::path systemHome() {
#if !defined(_WIN32)
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
#endif
  return {};
}

}  // namespace

fs::path Home() {
  if (auto v = env("USERPROFILE"); !v.empty()) {
    return v;
  }
  if (auto v = env("HOME"); !v.empty()) {
    return v;
  }
  if (auto h = systemHome(); !h.empty()) {
    return h;
  }
  return ".";
}

fs::path Brellox() {
  return Home() / ".brellox";
}
fs::path ConfigDir(std::string_view cli) {
  return Brellox() / "config" / PathFromUTF8(cli);
}
fs::path RunDir() {
  return Brellox() / "run";
}
fs::path StatePath() {
  return Brellox() / "state.json";
}
fs::path LogPath() {
  return Brellox() / "logs" / "companion.log";
}
fs::path CliRoot(std::string_view cli) {
  return Brellox() / "cli" / PathFromUTF8(cli);
}
fs::path CliDir(std::string_view cli, std::string_view version) {
  return CliRoot(cli) / PathFromUTF8(version);
}
fs::path CompanionRoot() {
  return Brellox() / "companion";
}
fs::path CompanionDir(std::string_view version) {
  return CompanionRoot() / PathFromUTF8(version);
}
fs::path Current() {
  return CompanionRoot() / "current";
}

fs::path LocalAppData() {
  if (auto v = env("LOCALAPPDATA"); !v.empty()) {
    return v;
  }
  return Home() / "AppData" / "Local";
}

namespace {

constexpr std::string_view kPairings = "pairings";
constexpr std::string_view kKey = "pairing.key";

bool onLinux() {
  return platform::kOS == "linux";
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool holdsPairings(const fs::path& dir) {
  return present(dir / kPairings) || present(dir / kKey);
}

// The old folder while it holds pairing files and the new one none.
bool oldInUse() {
  return onLinux() && !holdsPairings(DataDir()) && holdsPairings(OldDataDir());
}

}  // namespace

fs::path DataDir() {
  if (!onLinux()) {
    return LocalAppData() / "Brellox";
  }
  if (auto v = env("XDG_DATA_HOME"); v.is_absolute()) {
    return v / "brellox";
  }
  return Home() / ".local" / "share" / "brellox";
}

fs::path OldDataDir() {
  return onLinux() ? LocalAppData() / "Brellox" : fs::path();
}

std::vector<fs::path> OldDataDirs() {
  if (!onLinux()) {
    return {};
  }
  std::vector<fs::path> dirs{OldDataDir()};
  if (fs::path local = Home() / "AppData" / "Local"; LocalAppData() == local) {
    dirs.push_back(local);
    dirs.push_back(local.parent_path());
  }
  return dirs;
}

fs::path PairingsDir() {
  return (oldInUse() ? OldDataDir() : DataDir()) / kPairings;
}

Result<bool> MovePairings() {
  if (!oldInUse()) {
    return false;
  }
  fs::path from = OldDataDir();
  fs::path to = DataDir();
  BRELLOX_TRY(MakePrivateDirs(to));
  std::error_code ec;
  bool movedDir = false;
  if (present(from / kPairings)) {
    fs::rename(from / kPairings, to / kPairings, ec);
    // Another companion starting at the same moment may have moved them first.
    if (ec == std::errc::no_such_file_or_directory && holdsPairings(to)) {
      return false;
    }
    if (ec) {
      return std::unexpected(PathError("rename", from / kPairings, ec));
    }
    movedDir = true;
  }
  if (present(from / kKey)) {
    fs::rename(from / kKey, to / kKey, ec);
    if (ec) {
      Error err = PathError("rename", from / kKey, ec);
      if (movedDir) {
        std::error_code back;
        fs::rename(to / kPairings, from / kPairings, back);
      }
      return std::unexpected(err);
    }
  }
  // The old folder and the Windows-style parents made only for it go once empty.
  for (const fs::path& dir : OldDataDirs()) {
    fs::remove(dir, ec);  // only an empty folder
  }
  return true;
}
fs::path NativeManifestDir() {
  return LocalAppData() / "Brellox" / "native-messaging";
}

}  // namespace brellox::paths
