#include "paths/paths.h"

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace brellox::paths {
namespace {

#if defined(_WIN32)
// The environment is read as UTF-16: getenv gives it in the ANSI code page, which mangles a
// profile folder whose name that code page cannot spell.
fs::path env(const char* name) {
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    return {};
  }
  std::wstring value(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (got == 0 || got >= need) {
    return {};
  }
  value.resize(got);
  return fs::path(value);
}
#else
fs::path env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? fs::path() : fs::path(v);
}
#endif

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
  return Brellox() / "config" / cli;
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
  return Brellox() / "cli" / cli;
}
fs::path CliDir(std::string_view cli, std::string_view version) {
  return CliRoot(cli) / version;
}
fs::path CompanionRoot() {
  return Brellox() / "companion";
}
fs::path CompanionDir(std::string_view version) {
  return CompanionRoot() / version;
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
