#include "paths/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "base/win32.h"
#endif

namespace brellox::paths {
namespace {

// Sets or clears one environment variable for the length of a test.
class EnvVar {
 public:
#if defined(_WIN32)
  // The Win32 environment itself, in UTF-16, which is what the code under test reads.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    std::wstring w = win32::Widen(name);
    DWORD need = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (need != 0) {
      std::wstring old(need, L'\0');
      old.resize(GetEnvironmentVariableW(w.c_str(), old.data(), need));
      old_ = win32::Narrow(old);
    }
    set(value);
  }
#else
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
#endif
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
#if defined(_WIN32)
    std::wstring w = win32::Widen(name_);
    SetEnvironmentVariableW(w.c_str(), v ? win32::Widen(*v).c_str() : nullptr);
#else
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, HomePrefersUserProfileThenHome) {
  {
    EnvVar up("USERPROFILE", "/profile");
    EnvVar h("HOME", "/home/u");
    EXPECT_EQ(Home(), fs::path("/profile"));
  }
  {
    EnvVar up("USERPROFILE", "");
    EnvVar h("HOME", "/home/u");
    EXPECT_EQ(Home(), fs::path("/home/u"));
  }
  {
    // Neither set: the system's own notion of the home folder, never empty.
    EnvVar up("USERPROFILE", std::nullopt);
    EnvVar h("HOME", "");
    EXPECT_FALSE(Home().empty());
  }
}

TEST(Paths, Tree) {
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar h("HOME", "/h");
  EnvVar la("LOCALAPPDATA", std::nullopt);
  struct Case {
    fs::path got;
    const char* want;
  } cases[] = {
      {Brellox(), "/h/.brellox"},
      {ConfigDir("codex"), "/h/.brellox/config/codex"},
      {RunDir(), "/h/.brellox/run"},
      {StatePath(), "/h/.brellox/state.json"},
      {LogPath(), "/h/.brellox/logs/companion.log"},
      {CliRoot("claude-code"), "/h/.brellox/cli/claude-code"},
      {CliDir("claude-code", "2.1.310"), "/h/.brellox/cli/claude-code/2.1.310"},
      {CompanionRoot(), "/h/.brellox/companion"},
      {CompanionDir("2.0.0"), "/h/.brellox/companion/2.0.0"},
      {Current(), "/h/.brellox/companion/current"},
      {LocalAppData(), "/h/AppData/Local"},
      {PairingsDir(), "/h/AppData/Local/Brellox/pairings"},
      {NativeManifestDir(), "/h/AppData/Local/Brellox/native-messaging"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, fs::path(c.want));
  }
}

TEST(Paths, LocalAppDataFromEnvironment) {
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar h("HOME", "/h");
  {
    EnvVar la("LOCALAPPDATA", "/lad");
    EXPECT_EQ(PairingsDir(), fs::path("/lad/Brellox/pairings"));
  }
  {
    EnvVar la("LOCALAPPDATA", "");
    EXPECT_EQ(LocalAppData(), fs::path("/h/AppData/Local"));
  }
}

#if defined(_WIN32)
// A profile folder whose name the ANSI code page cannot spell arrives intact.
TEST(Paths, NonAsciiProfileOnWindows) {
  EnvVar up("USERPROFILE", "C:\\Users\\Zo\u00eb \u674e\u96f7 \U0001F600");
  EnvVar la("LOCALAPPDATA", std::nullopt);
  fs::path want(L"C:\\Users\\Zo\u00eb \u674e\u96f7 \U0001F600");
  EXPECT_EQ(Home().native(), want.native());
  EXPECT_EQ(PairingsDir().native(), (want / "AppData" / "Local" / "Brellox" / "pairings").native());
}
#endif

}  // namespace
}  // namespace brellox::paths
