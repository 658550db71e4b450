#include "paths/paths.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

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
  EnvVar xdg("XDG_DATA_HOME", std::nullopt);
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
#if defined(__linux__)
      {PairingsDir(), "/h/.local/share/brellox/pairings"},
#else
      {PairingsDir(), "/h/AppData/Local/Brellox/pairings"},
#endif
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
    EnvVar xdg("XDG_DATA_HOME", "/xdg");
#if defined(__linux__)
    EXPECT_EQ(PairingsDir(), fs::path("/xdg/brellox/pairings"));
#else
    EXPECT_EQ(PairingsDir(), fs::path("/lad/Brellox/pairings"));
#endif
  }
  {
    EnvVar la("LOCALAPPDATA", "");
    EXPECT_EQ(LocalAppData(), fs::path("/h/AppData/Local"));
  }
}

#if defined(__linux__)
// A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
TEST(Paths, DataDirOnLinux) {
  EnvVar h("HOME", "/h");
  EnvVar up("USERPROFILE", std::nullopt);
  {
    EnvVar xdg("XDG_DATA_HOME", "rel/data");
    EXPECT_EQ(DataDir(), fs::path("/h/.local/share/brellox"));
  }
  {
    EnvVar xdg("XDG_DATA_HOME", "");
    EXPECT_EQ(DataDir(), fs::path("/h/.local/share/brellox"));
  }
  EXPECT_EQ(OldDataDir(), fs::path("/h/AppData/Local/Brellox"));
}

class MovePairingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brellox-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  fs::path home;
};

TEST_F(MovePairingsTest, MovesOnceAndRemovesTheEmptyOldFolders) {
  EnvVar h("HOME", home.string());
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar la("LOCALAPPDATA", std::nullopt);
  EnvVar xdg("XDG_DATA_HOME", (home / "data").string());
  fs::path old = home / "AppData/Local/Brellox";
  write(old / "pairings/Default", "sealed");
  write(old / "pairing.key", "key");
  EXPECT_EQ(PairingsDir(), old / "pairings");

  auto moved = MovePairings();
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(PairingsDir(), home / "data/brellox/pairings");
  EXPECT_TRUE(fs::exists(home / "data/brellox/pairings/Default"));
  EXPECT_TRUE(fs::exists(home / "data/brellox/pairing.key"));
  EXPECT_FALSE(fs::exists(home / "AppData"));

  // Nothing left to move: a second start does nothing.
  auto again = MovePairings();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(MovePairingsTest, AFailedMoveKeepsTheOldFolderInUse) {
  EnvVar h("HOME", home.string());
  EnvVar up("USERPROFILE", std::nullopt);
  EnvVar la("LOCALAPPDATA", std::nullopt);
  EnvVar xdg("XDG_DATA_HOME", (home / "data").string());
  fs::path old = home / "AppData/Local/Brellox";
  write(old / "pairings/Default", "sealed");
  write(old / "native-messaging/other", "kept");
  write(home / "data/brellox", "a file where the folder goes");

  EXPECT_FALSE(MovePairings());
  EXPECT_EQ(PairingsDir(), old / "pairings");
  EXPECT_TRUE(fs::exists(old / "pairings/Default"));
}
#endif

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
