/*
 * Checks ChildEnv against made-up companions by comparing whole lists, so order, missing entries
 * and surplus entries all count. hostOf turns a map into a Host, which lets the Windows list be
 * tested on any system, while one POSIX-only test uses the real process environment. Forbidden and
 * joinNonEmpty have small tests of their own for edge cases.
 */
#include "proc/env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brellox::proc {
namespace {

using Vars = std::map<std::string, std::string>;
using List = std::vector<std::string>;

// The map moves into the lambda, so the Host owns its variables. A name not in the map gives
// nullopt, as an unset variable would.
Host hostOf(const std::string& os, Vars vars) {
  return Host{os, [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
                auto it = vars.find(std::string(name));
                if (it == vars.end()) {
                  return std::nullopt;
                }
                return it->second;
              }};
}

// Everything a companion might have, barred or not.
const Vars kCompanion = {
    {"SystemRoot", "C:\\Windows"},
    {"USERPROFILE", "C:\\Users\\ann"},
    {"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"},
    {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
    {"TEMP", "C:\\Temp\\a"},
    {"TMP", "C:\\Temp\\b"},
    {"USERNAME", "ann"},
    {"COMSPEC", "C:\\Windows\\system32\\cmd.exe"},
    {"HOME", "/home/ann"},
    {"USER", "ann"},
    {"LOGNAME", "ann"},
    {"SHELL", "/bin/zsh"},
    {"LANG", "en_GB.UTF-8"},
    {"TMPDIR", "/var/tmp/ann"},
    {"OPENAI_API_KEY", "sk-secret"},
    {"ANTHROPIC_API_KEY", "secret"},
    {"HTTPS_PROXY", "http://proxy"},
    {"EDITOR", "vi"},
};

// The extras mix letter cases on purpose: "Aws_Region=x" is barred once raised to AWS_REGION,
// while CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC passes because only CLAUDE_CODE_USE_ is listed.
// Without SystemRoot, PATH shrinks to the program's folder alone.
TEST(ChildEnv, Windows) {
  struct Case {
    const char* name;
    Vars vars;
    std::string configValue;
    List extra;
    std::string temp;
    List want;
  } cases[] = {
      {"full",
       kCompanion,
       "C:\\cfg",
       {"openai_api_key=x", "DISABLE_UPDATES=1", "Claude_Code_Use_Bedrock=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "http_proxy=h", "HTTP_PROXY_EXTRA=1",
        "no_proxy=*", "Aws_Region=x", "GOOGLE_CLOUD_PROJECT=p", "AZURE_X=1", "ALL_PROXY=s"},
       "C:\\scratch",
       {"PATH=C:\\cli;C:\\Windows\\System32;C:\\Windows", "SystemRoot=C:\\Windows",
        "USERPROFILE=C:\\Users\\ann", "APPDATA=C:\\Users\\ann\\AppData\\Roaming",
        "LOCALAPPDATA=C:\\Users\\ann\\AppData\\Local", "TEMP=C:\\scratch", "TMP=C:\\scratch",
        "USERNAME=ann", "COMSPEC=C:\\Windows\\system32\\cmd.exe", "CLAUDE_CONFIG_DIR=C:\\cfg",
        "DISABLE_UPDATES=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}},
      {"no temporary folder given, no configuration value",
       {{"TEMP", "C:\\Temp\\a"}, {"TMP", "C:\\Temp\\b"}},
       "",
       {},
       "",
       {"PATH=C:\\cli", "TEMP=C:\\Temp\\a", "TMP=C:\\Temp\\b"}},
      {"no SystemRoot", {}, "C:\\cfg", {}, "", {"PATH=C:\\cli", "CLAUDE_CONFIG_DIR=C:\\cfg"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = ChildEnv("C:\\cli", "CLAUDE_CONFIG_DIR", tc.configValue, tc.extra, tc.temp,
                        hostOf("windows", tc.vars));
    EXPECT_EQ(env, tc.want);
  }
}

// Both "linux" and "darwin" take the POSIX branch, as does every name but "windows". The first
// row's given folder replaces the companion's TMPDIR; the second row gives none, so the
// companion's is kept.
TEST(ChildEnv, Posix) {
  struct Case {
    const char* name;
    std::string os;
    Vars vars;
    std::string configValue;
    List extra;
    std::string temp;
    List want;
  } cases[] = {
      {"full",
       "linux",
       kCompanion,
       "/home/ann/.codex",
       {"OPENAI_BASE_URL=x", "DISABLE_UPDATES=1", "https_proxy=h"},
       "/tmp/brellox-run-1",
       {"PATH=/opt/cli:/usr/local/bin:/usr/bin:/bin", "HOME=/home/ann", "USER=ann", "LOGNAME=ann",
        "SHELL=/bin/zsh", "LANG=en_GB.UTF-8", "TMPDIR=/tmp/brellox-run-1",
        "CODEX_HOME=/home/ann/.codex", "DISABLE_UPDATES=1"}},
      {"own temporary folder, no configuration value",
       "darwin",
       {{"TMPDIR", "/var/tmp/ann"}, {"LC_ALL", "C"}, {"LC_CTYPE", "UTF-8"}},
       "",
       {},
       "",
       {"PATH=/opt/cli:/usr/local/bin:/usr/bin:/bin", "LC_ALL=C", "LC_CTYPE=UTF-8",
        "TMPDIR=/var/tmp/ann"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = ChildEnv("/opt/cli", "CODEX_HOME", tc.configValue, tc.extra, tc.temp,
                        hostOf(tc.os, tc.vars));
    EXPECT_EQ(env, tc.want);
  }
}

#if !defined(_WIN32)
// With no Host argument, the system name comes from the build and the variables from lookupEnv.
// The variable set here must not leak into the result.
TEST(ChildEnv, DefaultsToThisSystemAndProcess) {
  ::setenv("BRELLOX_PROC_TEST_SECRET", "x", 1);
  auto env = ChildEnv("/opt/cli", "CODEX_HOME", "/c", {}, "/t");
  ::unsetenv("BRELLOX_PROC_TEST_SECRET");
  // PATH comes first because posixBase adds it before anything else.
  EXPECT_EQ(env.front(), "PATH=/opt/cli:/usr/local/bin:/usr/bin:/bin");
  for (const auto& e : env) {
    // Searching backwards from position 0 can match only at the start, so 0 would mean that the
    // entry begins with this name.
    EXPECT_NE(e.rfind("BRELLOX_PROC_TEST_SECRET", 0), 0U);
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=/t"), env.end());
}
#endif

// Edge rows: "Anthropic_Model" has no "=", so all of it is the name; "all_proxy=" is barred even
// with an empty value; "OPENAI=1" lacks the underscore of the prefix; "=OPENAI_" has an empty
// name, which matches no prefix.
TEST(Forbidden, Names) {
  struct Case {
    const char* entry;
    bool want;
  } cases[] = {
      {"OPENAI_API_KEY=1", true},   {"openai_api_key=1", true},
      {"Anthropic_Model", true},    {"CLAUDE_CODE_USE_VERTEX=1", true},
      {"HTTP_PROXY_X=1", true},     {"all_proxy=", true},
      {"DISABLE_UPDATES=1", false}, {"OPENAI=1", false},
      {"=OPENAI_", false},          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Forbidden(tc.entry), tc.want) << tc.entry;
  }
}

// Empty parts at the start, middle and end must leave no stray separator, and only empty parts
// give an empty string.
TEST(JoinNonEmpty, SkipsEmptyParts) {
  EXPECT_EQ(joinNonEmpty(";", {"", "a", "", "b", ""}), "a;b");
  EXPECT_EQ(joinNonEmpty(";", {"", ""}), "");
}

}  // namespace
}  // namespace brellox::proc
