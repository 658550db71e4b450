#include "paths/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brellox::paths {
namespace {

// Sets or clears one environment variable for the length of a test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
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

}  // namespace
}  // namespace brellox::paths
