#include "paths/paths.h"

#include <string>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/env.h"
#include "base/files.h"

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

fs::path PairingsDir() {
  return LocalAppData() / "Brellox" / "pairings";
}
fs::path NativeManifestDir() {
  return LocalAppData() / "Brellox" / "native-messaging";
}

}  // namespace brellox::paths
